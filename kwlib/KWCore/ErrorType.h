// KW::ErrorType, the library's error value, and the error-facility registry that turns
// one into text.
//
// An error value is a 16-bit code (high byte the facility, low byte the number within
// it; 0 is success) and a signed 32-bit system error code that only the system facility
// (0x100) uses: on this platform it holds an errno value. A library part that returns
// codes of its own registers an ErrorStringHandlerClass for its facility; any value of
// that facility then reads as the handler's text.
//
// Texts (Get_Error_Text):
//   facility 0x100         the system's text of the system error (Format_System_Error)
//   registered facility    the handler's Get_Error_String of the code
//   anything else          "Not Completely implemented yet, Error Number is: <code>
//                          Facility is: <facility>" (decimal)
//
// Ownership: the registry owns every handler registered with it; registering another
// handler for a facility, or unregistering it, destroys the old one. Whoever keeps a
// pointer to a registered handler (a handler singleton) must not unregister its facility.
// The registry is never destroyed, so texts can be asked for during process exit.
//
// Thread safety: ErrorType is a value. The registry locks itself; handlers are called
// under its lock and must not call back into it.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Types.h"

namespace KW {

// The facility whose values carry a system error code.
constexpr uint16_t SYSTEM_ERROR_FACILITY = 0x100;

class ErrorType {
 public:
  constexpr ErrorType() = default;
  // Implicit, so that a code can be returned where an error value is expected.
  constexpr ErrorType(uint16_t code, int32_t system_error = 0)
      : Code(code), SystemError(system_error) {}

  constexpr bool ok() const { return Code == 0; }
  // The system error for the system facility, the code otherwise.
  constexpr int32_t getError() const {
    return Get_Facility() == SYSTEM_ERROR_FACILITY ? SystemError : int32_t(Code);
  }

  constexpr uint16_t Get_Code() const { return Code; }
  constexpr uint16_t Get_Facility() const { return uint16_t(Code & 0xFF00); }
  constexpr int32_t Get_System_Error() const { return SystemError; }

  // The registry's text of this value (see the header comment).
  void Get_Error_Text(KW_string& out) const;
  // Format_System_Error of the system error field.
  void Get_System_Error_Text(KW_string& out) const;
  // The system text for the system facility, Get_Error_Text otherwise.
  void Get_Text(KW_string& out) const;

  constexpr bool operator==(const ErrorType& other) const = default;

 private:
  uint16_t Code = 0;
  int32_t SystemError = 0;
};

}  // namespace KW

// The provider of the texts of one facility's codes.
class ErrorStringHandlerClass {
 public:
  virtual ~ErrorStringHandlerClass() = default;
  virtual KW_string Get_Error_String(uint16_t code) const = 0;
};

// Stores the handler under facility & 0xFF00, replacing (and destroying) an earlier one.
// A null handler is the same as Unregister_Error_Facility.
void Register_Error_Facility(uint16_t facility, std::unique_ptr<ErrorStringHandlerClass> handler);
// Destroys the facility's handler and removes its entry; nothing when there is none.
void Unregister_Error_Facility(uint16_t facility);
// Whether a handler is registered for the facility of this code.
bool Is_Error_Facility_Registered(uint16_t facility);

// The text of a system error code: an HRESULT-shaped code whose facility field (bits 16
// to 28) is 8 is reduced to its low 16 bits; the text is the system's description of
// the code, or "(unknown error: 0x<hex>)" when the system has none.
void Format_System_Error(KW_string& out, int32_t code);
