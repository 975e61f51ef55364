/*
 * Fills the process-wide enum registry with the library's names and values. The included tables
 * supply one array per enum, LIBRARY_ENUMS ties each to its enum name and bit-field flag, and the
 * registering function walks that list, then the signal types and the loading-context flags. An
 * atomic flag lets this happen once per process.
 */
#include "KWData/LibraryEnums.h"

#include <atomic>
#include <cstdint>

#include "KWCore/EnumConverter.h"
#include "KWCore/SignalType.h"

namespace {

struct LibraryEnumValue {
  const char* Name;
  uint32_t Value;
};

#include "KWData/LibraryEnumTables.inc"

struct LibraryEnum {
  const char* Name;
  bool BitField;
  const LibraryEnumValue* Values;
  size_t Count;
};

// N is deduced from the table, so Count follows when values are added or removed.
template <size_t N>
constexpr LibraryEnum Make_Enum(const char* name, bool bit_field,
                                const LibraryEnumValue (&values)[N]) {
  return {name, bit_field, values, N};
}

constexpr LibraryEnum LIBRARY_ENUMS[] = {
    Make_Enum("EncodeType", false, ENCODE_TYPE),
    Make_Enum("HttpStatusCode", false, HTTP_STATUS_CODE),
    Make_Enum("KeyboardBehaviorModifierEnum", true, KEYBOARD_BEHAVIOR_MODIFIER),
    Make_Enum("KeyboardGestureType", false, KEYBOARD_GESTURE_TYPE),
    Make_Enum("KeyboardKeyModifierEnum", true, KEYBOARD_KEY_MODIFIER),
    Make_Enum("KeyboardKeyStateEnum", true, KEYBOARD_KEY_STATE),
    Make_Enum("VirtualKeyType", false, VIRTUAL_KEY_TYPE),
    Make_Enum("LanguageType", false, LANGUAGE_TYPE),
    Make_Enum("ProfileDataTypeEnum", false, PROFILE_DATA_TYPE),
    Make_Enum("ProfileObjectTypeEnum", false, PROFILE_OBJECT_TYPE),
};

std::atomic<bool> g_registered{false};

}  // namespace

bool Register_Library_Enums() {
  // The flag is set before the work starts, so a first call that fails is not repeated by later
  // calls.
  if (g_registered.exchange(true, std::memory_order_acq_rel)) return true;
  EnumConverterClass* registry = EnumConverterClass::Get_Instance();
  // Add_Enum stands left of && ok throughout, so one refused value does not stop the rest from
  // being added.
  bool ok = true;
  for (const LibraryEnum& e : LIBRARY_ENUMS) {
    for (size_t i = 0; i < e.Count; ++i)
      ok = registry->Add_Enum(e.Name, e.Values[i].Name, e.Values[i].Value, e.BitField) && ok;
  }
  for (const SignalTypeName& signal : KW_SIGNAL_TYPE_NAMES)
    ok = registry->Add_Enum(KW_SIGNAL_TYPE_ENUM_NAME, signal.Name, uint32_t(signal.Value),
                            KW_SIGNAL_TYPE_IS_BIT_FIELD) &&
         ok;
  for (size_t i = 0; i < std::size(LOADING_CONTEXT_FLAGS); ++i)
    ok = registry->Add_Enum("LoadingContextFlagsType", LOADING_CONTEXT_FLAGS[i].Name,
                            LOADING_CONTEXT_FLAGS[i].Value, true) &&
         ok;
  return ok;
}
