// KWSignalType: the signal types of the library's signal generators, and the names the
// enum registry holds for them ("KWSignalType", a plain enum, not a bit field).
//
// Saved signal tables store the CRC of a type's name, so the names here are a stored
// format: never rename or renumber them. The registry entries are made by whoever needs
// them (the signal save and load register any that are missing).
#pragma once

#include <cstdint>

enum KWSignalType : int32_t {
  OBJECT_DELETE_PENDING = 0,
  LUA_SCRIPT_SHUTDOWN = 1,
  OBJECT_CREATED = 2,
  OBJECT_SPAWNED = 3,
  COMPONENT_STATE_CHANGED = 4,
  OBJECT_EXISTENCE_IMPORTED = 5,
  PLAYER_GROUP_CHANGED = 6,
  COMPONENT_ENABLED = 7,
  COMPONENT_DISABLED = 8,
  GRAPHICS_SETTINGS_CHANGED = 9,
  GAME_SETTINGS_CHANGED = 10,
  ENVIRONMENT_DETAIL_CHANGED = 11,
  REPLAYS_UPDATED = 12,
  INPUT_CONTEXTS_UPDATED = 13,
  KW_SIGNAL_AUDIO_HUD_VOICE_SFXEVENT = 14,
};

inline constexpr char KW_SIGNAL_TYPE_ENUM_NAME[] = "KWSignalType";
inline constexpr bool KW_SIGNAL_TYPE_IS_BIT_FIELD = false;

struct SignalTypeName {
  const char* Name;
  KWSignalType Value;
};

inline constexpr SignalTypeName KW_SIGNAL_TYPE_NAMES[] = {
    {"OBJECT_DELETE_PENDING", OBJECT_DELETE_PENDING},
    {"LUA_SCRIPT_SHUTDOWN", LUA_SCRIPT_SHUTDOWN},
    {"OBJECT_CREATED", OBJECT_CREATED},
    {"OBJECT_SPAWNED", OBJECT_SPAWNED},
    {"COMPONENT_STATE_CHANGED", COMPONENT_STATE_CHANGED},
    {"OBJECT_EXISTENCE_IMPORTED", OBJECT_EXISTENCE_IMPORTED},
    {"PLAYER_GROUP_CHANGED", PLAYER_GROUP_CHANGED},
    {"COMPONENT_ENABLED", COMPONENT_ENABLED},
    {"COMPONENT_DISABLED", COMPONENT_DISABLED},
    {"GRAPHICS_SETTINGS_CHANGED", GRAPHICS_SETTINGS_CHANGED},
    {"GAME_SETTINGS_CHANGED", GAME_SETTINGS_CHANGED},
    {"ENVIRONMENT_DETAIL_CHANGED", ENVIRONMENT_DETAIL_CHANGED},
    {"REPLAYS_UPDATED", REPLAYS_UPDATED},
    {"INPUT_CONTEXTS_UPDATED", INPUT_CONTEXTS_UPDATED},
    {"KW_SIGNAL_AUDIO_HUD_VOICE_SFXEVENT", KW_SIGNAL_AUDIO_HUD_VOICE_SFXEVENT},
};
static_assert(sizeof(KW_SIGNAL_TYPE_NAMES) / sizeof(KW_SIGNAL_TYPE_NAMES[0]) == 15);
