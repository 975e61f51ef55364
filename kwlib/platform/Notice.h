// Notices of the platform layer: facts worth one line in the log that the thin OS
// wrappers cannot return (a priority raise that fell back, an OS feature missing).
//
// The wrappers themselves never log; they call Platform_Notice, which forwards to a
// hook that the logging front end installs at start-up. Until then notices go to
// stderr and are kept (the first PLATFORM_EARLY_NOTICE_LIMIT of them), so that the
// logging front end can pass them to the log once it is open
// (Replay_Early_Platform_Notices): a refusal met before the log exists still reaches
// it. A notice given on one thread while another installs the hook and replays reaches
// the hook once: kept and replayed, or passed on. Platform_Notice_Once reports a given key
// only the first time.
//
// Thread safety: callable from any thread, also while the process exits (the keys seen
// are never destroyed).
#pragma once

using PlatformNoticeHook = void (*)(const char* text);

PlatformNoticeHook Set_Platform_Notice_Hook(PlatformNoticeHook hook);
void Platform_Notice(const char* text);
// Reports text only on the first call with this key (a string literal's address is a
// fine key: compared by content).
void Platform_Notice_Once(const char* key, const char* text);

inline constexpr unsigned PLATFORM_EARLY_NOTICE_LIMIT = 64;
// Passes the notices kept while no hook was installed to the current hook and forgets
// them; nothing without a hook.
void Replay_Early_Platform_Notices();
