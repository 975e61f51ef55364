/*
 * Builds the code-to-name table of the message library and hands it to the error-facility
 * registry. The table is filled once in the constructor and only read after that, so lookups need
 * no lock. Error objects of this facility find their text here once the accessor has run for the
 * first time.
 */
#include "KWLive/KWLiveErrors.h"

#include <memory>
#include <mutex>

namespace KW {

KWLiveErrStrHandler::KWLiveErrStrHandler()
    : Texts{
          {KWLIVE_NOT_ENOUGH_DATA, "KWLIVE_NOT_ENOUGH_DATA"},
          {KWLIVE_CONTAINER_BUFFER_OVERFLOW, "KWLIVE_CONTAINER_BUFFER_OVERFLOW"},
          {KWLIVE_CONTAINER_HEADER_CRC_PROBLEM, "KWLIVE_CONTAINER_HEADER_CRC_PROBLEM"},
          {KWLIVE_CONTAINER_CRC_PROBLEM, "KWLIVE_CONTAINER_CRC_PROBLEM"},
          {KWLIVE_INVALID_CONTAINER_HEADER_VERSION, "KWLIVE_INVALID_CONTAINER_HEADER_VERSION"},
          {KWLIVE_NO_SUCH_MSG_ID, "KWLIVE_NO_SUCH_MSG_ID"},
          {KWLIVE_MESSAGE_TOO_LONG, "KWLIVE_MESSAGE_TOO_LONG"},
          {KWLIVE_BAD_MESSAGE_READ, "KWLIVE_BAD_MESSAGE_READ"},
          {KWLIVE_CONTAINER_SEQUENCE_INVALID, "KWLIVE_CONTAINER_SEQUENCE_INVALID"},
          {KWLIVE_NO_SUCH_CONNECTION, "KWLIVE_NO_SUCH_CONNECTION"},
          {KWLIVE_CONNECTION_IMPL_NOT_INITIALIZED, "KWLIVE_CONNECTION_IMPL_NOT_INITIALIZED"},
          {KWLIVE_SECURITY_BAD_MD5, "KWLIVE_SECURITY_BAD_MD5"},
          {KWLIVE_STREAM_NOT_LARGE_ENOUGH_TO_COMPRESS,
           "KWLIVE_STREAM_NOT_LARGE_ENOUGH_TO_COMPRESS"},
          {KWLIVE_COMPRESSION_ERROR, "KWLIVE_COMPRESSION_ERROR"},
      } {}

// The key is the whole code, facility bits included: 4360 finds "KWLIVE_BAD_MESSAGE_READ", while
// 4352, the bare facility number, has no entry and gets the fallback text.
KW_string KWLiveErrStrHandler::Get_Error_String(uint16_t code) const {
  auto found = Texts.find(code);
  return found != Texts.end() ? found->second : KW_string("Error string not found");
}

KWLiveErrStrHandler* KWLiveErrStrHandler::Get_Instance() {
  static std::once_flag once;
  static KWLiveErrStrHandler* instance = nullptr;
  std::call_once(once, [] {
    auto handler = std::make_unique<KWLiveErrStrHandler>();
    // The plain pointer is kept before the move, because the move on the next line leaves handler
    // empty.
    instance = handler.get();
    Register_Error_Facility(KWLIVE_ERROR_FACILITY, std::move(handler));
  });
  return instance;
}

}  // namespace KW
