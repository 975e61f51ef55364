/*
 * Checks the texts of the error codes both straight from the handler and through the facility
 * registry, and that repeated calls give the same registered handler.
 */
#include "KWLive/KWLiveErrors.h"

#include <gtest/gtest.h>

TEST(KWLiveErrors, EveryCodeReadsAsItsName) {
  struct Case {
    uint16_t code;
    const char* text;
  };
  // The codes are written as plain numbers, so renumbering a constant in the header makes a row
  // fail. The last three rows probe around the table: 4352 lies just below the first code, 4367
  // just above the last, and 0x11FF far above it.
  const Case cases[] = {
      {4353, "KWLIVE_NOT_ENOUGH_DATA"},
      {4354, "KWLIVE_CONTAINER_BUFFER_OVERFLOW"},
      {4355, "KWLIVE_CONTAINER_HEADER_CRC_PROBLEM"},
      {4356, "KWLIVE_CONTAINER_CRC_PROBLEM"},
      {4357, "KWLIVE_INVALID_CONTAINER_HEADER_VERSION"},
      {4358, "KWLIVE_NO_SUCH_MSG_ID"},
      {4359, "KWLIVE_MESSAGE_TOO_LONG"},
      {4360, "KWLIVE_BAD_MESSAGE_READ"},
      {4361, "KWLIVE_CONTAINER_SEQUENCE_INVALID"},
      {4362, "KWLIVE_NO_SUCH_CONNECTION"},
      {4363, "KWLIVE_CONNECTION_IMPL_NOT_INITIALIZED"},
      {4364, "KWLIVE_SECURITY_BAD_MD5"},
      {4365, "KWLIVE_STREAM_NOT_LARGE_ENOUGH_TO_COMPRESS"},
      {4366, "KWLIVE_COMPRESSION_ERROR"},
      {4352, "Error string not found"},
      {4367, "Error string not found"},
      {0x11FF, "Error string not found"},
  };
  KW::KWLiveErrStrHandler* handler = KW::KWLiveErrStrHandler::Get_Instance();
  ASSERT_NE(handler, nullptr);
  for (const Case& c : cases) {
    EXPECT_EQ(handler->Get_Error_String(c.code), c.text) << c.code;
    // The same text through the facility registry.
    KW_string text;
    KW::ErrorType(c.code).Get_Text(text);
    EXPECT_EQ(text, c.text) << c.code;
  }
  // Pins the numbering in hex: 4353 is 0x1101, so its high byte is 0x11, and 4360 is 0x1108.
  static_assert(KWLIVE_NOT_ENOUGH_DATA >> 8 == 0x11 && KWLIVE_BAD_MESSAGE_READ == 0x1108);
}

TEST(KWLiveErrors, OneHandlerRegisteredOnce) {
  KW::KWLiveErrStrHandler* first = KW::KWLiveErrStrHandler::Get_Instance();
  EXPECT_EQ(KW::KWLiveErrStrHandler::Get_Instance(), first);
  EXPECT_TRUE(Is_Error_Facility_Registered(KWLIVE_ERROR_FACILITY));
  KW_string text;
  KW::ErrorType(KWLIVE_NO_SUCH_MSG_ID).Get_Error_Text(text);
  EXPECT_EQ(text, "KWLIVE_NO_SUCH_MSG_ID");
}
