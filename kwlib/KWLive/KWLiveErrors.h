// The result codes of the message library (the KWLive error facility, 0x1100) and the
// handler that gives their names as text.
//
// Every code's text is its name ("KWLIVE_BAD_MESSAGE_READ"); a code of the facility
// that is not in the table reads "Error string not found". Some codes are defined for
// completeness and returned by nothing (KWLIVE_CONTAINER_BUFFER_OVERFLOW, ...).
//
// KW::KWLiveErrStrHandler::Get_Instance creates the handler on its first call and
// registers it with the error-facility registry (KWCore/ErrorType.h), which owns it;
// from then on any KW::ErrorType of the facility reads as its text. The protocol hash
// calls it before the first message is exchanged; anything else may call it as well.
//
// Thread safety: Get_Instance may run on any thread (the first call builds the handler
// once); the table never changes afterwards.
#pragma once

#include <cstdint>
#include <map>

#include "KWCore/ErrorType.h"
#include "platform/Types.h"

constexpr uint16_t KWLIVE_ERROR_FACILITY = 0x1100;  // 4352

constexpr uint16_t KWLIVE_NOT_ENOUGH_DATA = 4353;
constexpr uint16_t KWLIVE_CONTAINER_BUFFER_OVERFLOW = 4354;
constexpr uint16_t KWLIVE_CONTAINER_HEADER_CRC_PROBLEM = 4355;
constexpr uint16_t KWLIVE_CONTAINER_CRC_PROBLEM = 4356;
constexpr uint16_t KWLIVE_INVALID_CONTAINER_HEADER_VERSION = 4357;
constexpr uint16_t KWLIVE_NO_SUCH_MSG_ID = 4358;
constexpr uint16_t KWLIVE_MESSAGE_TOO_LONG = 4359;
constexpr uint16_t KWLIVE_BAD_MESSAGE_READ = 4360;
constexpr uint16_t KWLIVE_CONTAINER_SEQUENCE_INVALID = 4361;
constexpr uint16_t KWLIVE_NO_SUCH_CONNECTION = 4362;
constexpr uint16_t KWLIVE_CONNECTION_IMPL_NOT_INITIALIZED = 4363;
constexpr uint16_t KWLIVE_SECURITY_BAD_MD5 = 4364;
constexpr uint16_t KWLIVE_STREAM_NOT_LARGE_ENOUGH_TO_COMPRESS = 4365;
constexpr uint16_t KWLIVE_COMPRESSION_ERROR = 4366;

namespace KW {

class KWLiveErrStrHandler : public ErrorStringHandlerClass {
 public:
  // The one handler, registered for KWLIVE_ERROR_FACILITY by the first call.
  static KWLiveErrStrHandler* Get_Instance();

  KWLiveErrStrHandler();
  KW_string Get_Error_String(uint16_t code) const override;

 private:
  std::map<uint16_t, KW_string> Texts;
};

}  // namespace KW
