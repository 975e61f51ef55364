// Path texts of the platform layer.
//
// The system writes its paths with '\' and was built for a case-insensitive file
// system; game data names are often spelled with another case than on disk. Every
// file operation of the layer therefore passes its path through Resolve_Path:
//   - a path of MAX_PATH (260) bytes or more, terminator included, is refused, never
//     cut to a prefix;
//   - '\' becomes '/';
//   - when that path does not exist as written, each component is looked up in its
//     folder: a component that exists as written is kept, otherwise the folder's
//     entries are compared case-insensitively (ASCII letters only) and the first match
//     in byte order is taken. From the first component that matches nothing on, the
//     rest is kept as written, so a new file in an existing folder resolves too.
// Path texts handed back to the system (Get_Current_Directory, Canonicalize_Path of a
// '/' path) keep '/' and are accepted by every function here.
//
// Thread safety: all functions are reentrant; they read the current directory, which
// the process must not change while another thread resolves a relative path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Types.h"

// The system's path limit in bytes, terminator included.
inline constexpr size_t MAX_PATH = 260;

// True when path is non-null and shorter than MAX_PATH bytes.
bool Is_Path_Length_Valid(const char* path);

// The path with every '\' turned into '/' (no other change).
KW_string To_System_Path(const char* path);

// The OS path for a system path text as described above; empty on failure (null,
// empty or over-long path).
KW_string Resolve_Path(const char* path);

// first without its trailing '\' and '/' characters, the separator, second without its
// leading ones. Null texts count as empty.
KW_string Join_Path(const char* first, const char* second, char separator);
// The same into a buffer; false (buffer empty) when it does not fit.
bool Join_Path(char* buffer, size_t size, const char* first, const char* second,
               char separator);

// Lexical canonical form: "." components go, ".." removes the component before it
// (at the root it goes; leading ".." of a relative path stay), runs of separators
// become one. The separator written is '\' when the path contains one, else '/'. A
// leading root and a trailing separator are kept; a relative path that collapses to
// nothing gives ".". Empty on failure (null, empty or over-long path).
KW_string Canonicalize_Path(const char* path);
bool Canonicalize_Path(char* buffer, size_t size, const char* path);

// The current directory as the OS writes it ('/'); false when it does not fit in
// `length` bytes with its terminator.
bool Get_Current_Directory(uint32_t length, char* buffer);

// File-name pattern match of the file system: '*' any run of characters, '?' any one
// character, ASCII letters compared without case. "*.*" matches every name, and a
// pattern ending in ".*" also matches the name without that extension ("foo.*"
// matches "foo"), as directory searches of the original platform do.
bool File_Name_Matches_Pattern(const char* name, const char* pattern);
