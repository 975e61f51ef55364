/*
 * Checks error values and their texts: the accessors at compile time, the fallback text, the
 * system's text, and the lifetime of registered handlers. The registry is shared by the whole
 * process, so a handler registered in a test stays there until it is replaced or unregistered.
 * CountingHandler makes its destruction visible through a counter that the test owns.
 */
#include "KWCore/ErrorType.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

class CountingHandler : public ErrorStringHandlerClass {
 public:
  explicit CountingHandler(int* destroyed) : Destroyed(destroyed) {}
  ~CountingHandler() override { ++*Destroyed; }
  KW_string Get_Error_String(uint16_t code) const override {
    return code == 0x7A01 ? "first" : "Error string not found!";
  }

 private:
  // Points at the test's counter, which must outlive the handler because the destructor writes to
  // it.
  int* Destroyed;
};

}  // namespace

TEST(ErrorType, CodeFacilityAndOk) {
  constexpr KW::ErrorType none;
  static_assert(none.ok() && none.getError() == 0);
  constexpr KW::ErrorType live(0x1108);
  static_assert(!live.ok());
  static_assert(live.Get_Facility() == 0x1100 && live.getError() == 0x1108);
  // The system facility reports its system error code.
  constexpr KW::ErrorType system(0x105, 2);
  static_assert(system.getError() == 2);
}

TEST(ErrorType, UnregisteredFacilityText) {
  KW_string text;
  // 0x2001 is 8193 in decimal, and its facility 0x2000 is 8192.
  KW::ErrorType(0x2001).Get_Error_Text(text);
  EXPECT_EQ(text, "Not Completely implemented yet, Error Number is: 8193 Facility is: 8192");
}

TEST(ErrorType, SystemFacilityReadsAsTheSystemText) {
  KW_string text;
  KW::ErrorType(0x105, ENOENT).Get_Error_Text(text);
  EXPECT_EQ(text, strerrordesc_np(ENOENT));
  KW_string same;
  KW::ErrorType(0x105, ENOENT).Get_Text(same);
  EXPECT_EQ(same, text);
}

TEST(ErrorType, FormatSystemError) {
  KW_string text;
  // The text shows the code as unsigned 32-bit hex, so -5 reads as 0xFFFFFFFB.
  Format_System_Error(text, -5);
  EXPECT_EQ(text, "(unknown error: 0xFFFFFFFB)");
  Format_System_Error(text, 100000);
  EXPECT_EQ(text, "(unknown error: 0x186A0)");
  // A code with facility field 8 keeps only its low 16 bits.
  Format_System_Error(text, int32_t(0x00080000u | ENOENT));
  EXPECT_EQ(text, strerrordesc_np(ENOENT));
}

TEST(ErrorType, RegistryDispatchesByFacilityAndOwnsHandlers) {
  int destroyed = 0;
  // Only the high byte names the facility: 0x7A55 is stored under 0x7A00.
  Register_Error_Facility(0x7A55, std::make_unique<CountingHandler>(&destroyed));
  EXPECT_TRUE(Is_Error_Facility_Registered(0x7A00));

  KW_string text;
  KW::ErrorType(0x7A01).Get_Error_Text(text);
  EXPECT_EQ(text, "first");
  KW::ErrorType(0x7A02).Get_Text(text);
  EXPECT_EQ(text, "Error string not found!");

  // Replacing destroys the earlier handler; unregistering the new one.
  Register_Error_Facility(0x7A00, std::make_unique<CountingHandler>(&destroyed));
  EXPECT_EQ(destroyed, 1);
  // Must happen before the test returns, since the handler points at the local counter.
  Unregister_Error_Facility(0x7A00);
  EXPECT_EQ(destroyed, 2);
  EXPECT_FALSE(Is_Error_Facility_Registered(0x7A00));
  KW::ErrorType(0x7A01).Get_Error_Text(text);
  EXPECT_EQ(text, "Not Completely implemented yet, Error Number is: 31233 Facility is: 31232");
  Unregister_Error_Facility(0x7A00);  // nothing registered: nothing happens
}
