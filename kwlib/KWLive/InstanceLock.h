// Instance locks: a per-machine index taken from a family of named mutexes.
//
// Acquire_Instance_Lock_Index(name, count) gives this process the first index i in
// 0..count-1 whose named mutex "<NAME>_ULock<i>" (the base name upper-cased in the C
// locale) this process created, i.e. that no other process of the user holds open.
// The mutex stays open until the process ends, so the index stays taken: two
// processes asking for the same name get different indexes. A process that died
// releases its index (its mutex is abandoned; the next process to ask creates it
// anew). The launcher takes one of 64 indexes for "KWLAUNCHER", the IPC system one of
// two per channel name (which side of the channel a process plays).
//
// The result is cached per upper-cased name: asking again with the same name (in any
// letter case) returns the same index without creating any mutex, for the life of the
// process as long as the name still leads to the mutex file taken (one look at the
// file per call). Another process of the user can remove that file (or put another in
// its place): the index is then free for whoever asks next, so this process no longer
// holds it: the call closes the old handle and searches again, as a first call would
// (the same index when nobody took it meanwhile). -1 when every index is taken (or
// count is not positive); that result is not cached, so a later call searches again.
//
// Thread safety: callable from any thread; the cache is locked.
#pragma once

#include <cstdint>

#include "platform/Types.h"

inline constexpr char INSTANCE_LOCK_NAME_FORMAT[] = "%s_ULock%d";

int32_t Acquire_Instance_Lock_Index(const KW_string& name, int32_t count);

// The name of the mutex behind index `index` of `name` (upper-cased as above).
KW_string Get_Instance_Lock_Mutex_Name(const KW_string& name, int32_t index);
