/*
 * Turns error values into text. Handlers are kept per facility in a mutex-guarded map that lives
 * to the end of the process. ErrorType's text methods send system errors to the C library's
 * descriptions, ask the registered handler for other facilities, and fall back to a numeric
 * message when there is none.
 */
#include "KWCore/ErrorType.h"

#include <cstring>
#include <map>
#include <mutex>

#include "platform/Format.h"
#include "platform/ImmortalObject.h"

namespace {

struct FacilityRegistry {
  std::mutex Lock;
  std::map<uint16_t, std::unique_ptr<ErrorStringHandlerClass>> Handlers;
};

FacilityRegistry& Facility_Registry() {
  // Never destroyed: error texts may be asked for while static objects go away.
  static ImmortalObject<FacilityRegistry> registry;
  return *registry;
}

// Drops the low byte, so 0x1234 and 0x1200 share one handler slot.
constexpr uint16_t Facility_Key(uint16_t facility) { return uint16_t(facility & 0xFF00); }

}  // namespace

void Register_Error_Facility(uint16_t facility, std::unique_ptr<ErrorStringHandlerClass> handler) {
  if (handler == nullptr) {
    // Must come before the lock is taken: the call locks the same non-recursive mutex.
    Unregister_Error_Facility(facility);
    return;
  }
  std::unique_ptr<ErrorStringHandlerClass> previous;
  FacilityRegistry& registry = Facility_Registry();
  std::lock_guard<std::mutex> guard(registry.Lock);
  std::unique_ptr<ErrorStringHandlerClass>& slot = registry.Handlers[Facility_Key(facility)];
  // The old handler goes after the lock is released, with `previous`.
  previous = std::move(slot);
  slot = std::move(handler);
}

void Unregister_Error_Facility(uint16_t facility) {
  // Declared before the guard and so destroyed after it: the handler's destructor runs with the
  // mutex released.
  std::unique_ptr<ErrorStringHandlerClass> previous;
  FacilityRegistry& registry = Facility_Registry();
  std::lock_guard<std::mutex> guard(registry.Lock);
  auto found = registry.Handlers.find(Facility_Key(facility));
  if (found == registry.Handlers.end()) return;
  previous = std::move(found->second);
  registry.Handlers.erase(found);
}

bool Is_Error_Facility_Registered(uint16_t facility) {
  FacilityRegistry& registry = Facility_Registry();
  std::lock_guard<std::mutex> guard(registry.Lock);
  return registry.Handlers.count(Facility_Key(facility)) != 0;
}

void Format_System_Error(KW_string& out, int32_t code) {
  // The mask ignores the top three bits: 0x80080002 gives 8 here and is cut to error number 2,
  // which is no longer negative.
  if (((uint32_t(code) >> 16) & 0x1FFF) == 8) code &= 0xFFFF;
  // strerrordesc_np gives static text (strerror may share a buffer between threads).
  const char* text = code >= 0 ? strerrordesc_np(code) : nullptr;
  if (text != nullptr) {
    out = text;
    return;
  }
  char buffer[64];
  Format_String(buffer, sizeof(buffer), "(unknown error: 0x%X)", uint32_t(code));
  out = buffer;
}

namespace KW {

void ErrorType::Get_Error_Text(KW_string& out) const {
  if (Get_Facility() == SYSTEM_ERROR_FACILITY) {
    Format_System_Error(out, SystemError);
    return;
  }
  {
    FacilityRegistry& registry = Facility_Registry();
    std::lock_guard<std::mutex> guard(registry.Lock);
    // Keys have a zero low byte and this lookup does not mask, so only a facility in that form can
    // match.
    auto found = registry.Handlers.find(Get_Facility());
    if (found != registry.Handlers.end()) {
      // Runs under the lock, which keeps the handler alive during the call; a handler must
      // therefore not call the registration functions itself.
      out = found->second->Get_Error_String(Code);
      return;
    }
  }
  char buffer[128];
  Format_String(buffer, sizeof(buffer),
                "Not Completely implemented yet, Error Number is: %u Facility is: %u",
                unsigned(Code), unsigned(Get_Facility()));
  out = buffer;
}

void ErrorType::Get_System_Error_Text(KW_string& out) const { Format_System_Error(out, SystemError); }

void ErrorType::Get_Text(KW_string& out) const {
  if (Get_Facility() == SYSTEM_ERROR_FACILITY) {
    Get_System_Error_Text(out);
    return;
  }
  Get_Error_Text(out);
}

}  // namespace KW
