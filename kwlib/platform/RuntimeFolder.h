// The per-user runtime folder that holds named kernel objects (named mutexes, named
// shared memory) as files.
//
// The folder is $XDG_RUNTIME_DIR/kw when XDG_RUNTIME_DIR names a usable folder (an
// absolute path to a folder owned by this user, closed to group and others), else
// /tmp/kw-<uid>. It is created mode 0700. A folder that is not owned by this user, is
// open to group or others, or is a symbolic link is refused: /tmp is shared, and
// another user could otherwise plant or watch our objects.
//
// Object names are the system's own texts ("MireHGClient0_UP", "KWLAUNCHER_ULock3")
// and are case-sensitive. Make_Runtime_Object_File_Name turns a name into one safe,
// readable file name: [A-Za-z0-9_.-] stay as they are (except a leading '.'), every
// other byte becomes %XX, and a name too long for a file name keeps a readable prefix
// followed by '#' and a 64-bit hash of the whole name. The kind suffix (".mutex",
// ".shm") keeps the kinds apart. The mapping is one-to-one except for hashed names.
//
// Thread safety: all functions are reentrant. The folder is looked up again on every
// call, so a change of XDG_RUNTIME_DIR applies to objects opened afterwards.
#pragma once

#include "platform/Types.h"

// The folder's path as Open_Runtime_Folder chooses it (neither created nor checked).
KW_string Get_Runtime_Folder_Path();

// Creates the folder when missing and opens it after checking owner and mode. A
// descriptor of the folder (O_DIRECTORY, close-on-exec) that the caller closes; -1
// when the folder cannot be made or is refused (refusals are reported once through
// Platform_Notice, which keeps what comes before the log is open for the log). When
// XDG_RUNTIME_DIR is not used, the fallback and its reason are reported once the same
// way.
int Open_Runtime_Folder();
// Why the calling thread's latest Open_Runtime_Folder failed ("open to group or
// others", "owned by another user", "not a folder", or the system's error text).
KW_string Get_Runtime_Folder_Refusal();

// The file name of object `name` of the kind whose suffix is given; empty for a null
// or empty name. The result never contains '/', is never "." or "..", and never
// contains '~' (left for temporary names) or is longer than 255 bytes.
KW_string Make_Runtime_Object_File_Name(const char* name, const char* suffix);

// A name in the runtime folder for a file in the making or on its way out: `base`, '~'
// (in no object file name, and the name ends in no kind's suffix, so nobody takes it
// for an object) and 16 random hex digits, which another process cannot take first by
// guessing them. False only when the system gives no random bytes.
bool Make_Runtime_Temporary_Name(const KW_string& base, KW_string& name);
