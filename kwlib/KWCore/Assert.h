// The library's one assert entry.
//
// Every failed check of the library goes to Assert_Handler with the condition text,
// the source file and line, a 64-bit facility mask (passed as two 32-bit halves),
// an optional problem text and a fatal flag. The entry forwards to a hook: the full
// handler (reports, ignore lists, dialogs, crash path) lives above this layer and
// connects itself with Set_Assert_Handler_Hook at start-up. Until then the default
// writes the assert to stderr and aborts the process when the assert is fatal, so
// code never runs on after a failed fatal check.
//
// Thread safety: any thread may assert; the hook is swapped atomically.
#pragma once

#include <cstdint>

// Facility bits of the assert mask. 0 is GLOBAL_FACILITY, all bits set INVALID_FACILITY.
enum AssertFacilityBit : uint32_t {
  INITIALIZATION_FACILITY_BIT = 0,
  SERVICE_FACILITY_BIT = 1,
  SHUTDOWN_FACILITY_BIT = 2,
  INPUT_FACILITY_BIT = 3,
  AUDIO_FACILITY_BIT = 4,
  GUI_FACILITY_BIT = 5,
  THREADING_FACILITY_BIT = 6,
  COMPONENT_FACILITY_BIT = 7,
  COMPONENT_SYSTEM_FACILITY_BIT = 8,
  SILENT_ASSERT_BIT = 9,
  ENUM_CONVERSION_FACILITY_BIT = 10,
  SCRIPT_FACILITY_BIT = 11,
  PLAYER_FACILITY_BIT = 12,
  NETWORK_FACILITY_BIT = 13,
  PERSISTENCE_FACILITY_BIT = 14,
  TORVE_GRAPHICS_FACILITY_BIT = 15,
  THREAD_HEAPS_BIT = 16,
  FILESYSTEM_FACILITY_BIT = 17,
  MOVEMENT_FACILITY_BIT = 18,
  EDITOR_FACILITY_BIT = 19,
  LOOT_FACILITY_BIT = 20,
  ABILITY_FACILITY_BIT = 21,
  CLIENT_FACILITY_BIT = 22,
  SERVER_FACILITY_BIT = 23,
  METRIC_FACILITY_BIT = 24,
  ACTION_CONDITION_FACILITY_BIT = 25,
  PHYSICS_FACILITY_BIT = 26,
  MISSION_FACILITY_BIT = 27,
  INVENTORY_FACILITY_BIT = 28,
  STEAM_FACILITY_BIT = 29,
  BEHAVIOR_FACILITY_BIT = 30,
  INTERACTION_FACILITY_BIT = 31,
  EXPRESSION_ENGINE_FACILITY_BIT = 32,
  BAD_DATA_FACILITY_BIT = 33,
  MONIKER_FACILITY_BIT = 34,
  REWARD_FACILITY_BIT = 35,
  TARGETING_FACILITY_BIT = 36,
  EVENT_SIGNAL_FACILITY_BIT = 37,
  UNIQUE_NAME_FACILITY_BIT = 38,
  ITEM_FACILITY_BIT = 39,
  SPAWN_FACILITY_BIT = 40,
  ATTRIBUTE_FACILITY_BIT = 41,
  EFFECT_FACILITY_BIT = 42,
  EFFECT_COMPONENT_FACILITY_BIT = 43,
  RESOURCE_LOCKING_FACILITY_BIT = 44,
  ROUND_FACILITY_BIT = 45,
  CHAT_SERVICE_FACILITY_BIT = 46,
  RMT_SERVICE_FACILITY_BIT = 47,
  FATAL_IN_DEV_FACILITY_BIT = 48,
  SAVE_LOAD_FACILITY_BIT = 49,
  CHA_CHING_FACILITY_BIT = 50,
  CONSOLE_COMMAND_FACILITY_BIT = 51,
  REPLAY_FACILITY_BIT = 52,
};

constexpr uint64_t Facility_Mask(AssertFacilityBit bit) { return uint64_t(1) << bit; }

constexpr uint64_t GLOBAL_FACILITY = 0;
constexpr uint64_t INVALID_FACILITY = ~uint64_t(0);
constexpr uint64_t INITIALIZATION_FACILITY = Facility_Mask(INITIALIZATION_FACILITY_BIT);
constexpr uint64_t THREADING_FACILITY = Facility_Mask(THREADING_FACILITY_BIT);
constexpr uint64_t COMPONENT_FACILITY = Facility_Mask(COMPONENT_FACILITY_BIT);
constexpr uint64_t SILENT_ASSERT = Facility_Mask(SILENT_ASSERT_BIT);
constexpr uint64_t ENUM_CONVERSION_FACILITY = Facility_Mask(ENUM_CONVERSION_FACILITY_BIT);
constexpr uint64_t SCRIPT_FACILITY = Facility_Mask(SCRIPT_FACILITY_BIT);
constexpr uint64_t NETWORK_FACILITY = Facility_Mask(NETWORK_FACILITY_BIT);
constexpr uint64_t PERSISTENCE_FACILITY = Facility_Mask(PERSISTENCE_FACILITY_BIT);
constexpr uint64_t THREAD_HEAPS = Facility_Mask(THREAD_HEAPS_BIT);
constexpr uint64_t FILESYSTEM_FACILITY = Facility_Mask(FILESYSTEM_FACILITY_BIT);
constexpr uint64_t EDITOR_FACILITY = Facility_Mask(EDITOR_FACILITY_BIT);
constexpr uint64_t METRIC_FACILITY = Facility_Mask(METRIC_FACILITY_BIT);
constexpr uint64_t EXPRESSION_ENGINE_FACILITY = Facility_Mask(EXPRESSION_ENGINE_FACILITY_BIT);
constexpr uint64_t BAD_DATA_FACILITY = Facility_Mask(BAD_DATA_FACILITY_BIT);
constexpr uint64_t EVENT_SIGNAL_FACILITY = Facility_Mask(EVENT_SIGNAL_FACILITY_BIT);
constexpr uint64_t FATAL_IN_DEV_FACILITY = Facility_Mask(FATAL_IN_DEV_FACILITY_BIT);
constexpr uint64_t SAVE_LOAD_FACILITY = Facility_Mask(SAVE_LOAD_FACILITY_BIT);

using AssertHandlerHook = void (*)(const char* expression, const char* file, int32_t line,
                                   uint32_t mask_low, uint32_t mask_high, const char* problem,
                                   bool fatal);

// Installs the hook every assert goes to; null restores the default. Returns the previous hook.
AssertHandlerHook Set_Assert_Handler_Hook(AssertHandlerHook hook);
AssertHandlerHook Get_Assert_Handler_Hook();

// The default: the assert on stderr, abort() when fatal.
void Default_Assert_Handler(const char* expression, const char* file, int32_t line,
                            uint32_t mask_low, uint32_t mask_high, const char* problem, bool fatal);

void Assert_Handler(const char* expression, const char* file, int32_t line, uint32_t mask_low,
                    uint32_t mask_high, const char* problem, bool fatal);

inline void Assert_Handler_Mask(const char* expression, const char* file, int32_t line,
                                uint64_t mask, const char* problem, bool fatal) {
  Assert_Handler(expression, file, line, uint32_t(mask), uint32_t(mask >> 32), problem, fatal);
}

// KW_ASSERT_EX: the full form. The condition text reported is `text`.
#define KW_ASSERT_EX(cond, text, facility, problem, fatal)                                  \
  do {                                                                                     \
    if (!(cond)) [[unlikely]]                                                              \
      ::Assert_Handler_Mask((text), __FILE__, __LINE__, uint64_t(facility), (problem), (fatal)); \
  } while (0)

// A failed check of our own code: fatal.
#define KW_FATAL_ASSERT(cond) KW_ASSERT_EX(cond, #cond, GLOBAL_FACILITY, nullptr, true)
#define KW_FATAL_ASSERT_TEXT(cond, text) KW_ASSERT_EX(cond, text, GLOBAL_FACILITY, nullptr, true)
// A check that outside bytes (files, packets, messages, command lines) can fail: reported,
// never fatal; the caller fails the operation cleanly.
#define KW_DATA_ASSERT(cond, facility) KW_ASSERT_EX(cond, #cond, facility, nullptr, false)
// A non-fatal check.
#define KW_ASSERT(cond) KW_ASSERT_EX(cond, #cond, GLOBAL_FACILITY, nullptr, false)
#define KW_ASSERT_MSG(cond, problem) KW_ASSERT_EX(cond, #cond, GLOBAL_FACILITY, problem, false)
