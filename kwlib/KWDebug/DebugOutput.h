// Debug text output: a small, log4cxx-independent text output for low-level
// diagnostics, and the program-folder helpers of start-up.
//
// - The debug log file ("_LogFile.txt" unless another name is set) is emptied at its
//   first successful write of the run (and again after Set_Debug_Log_File_And_Truncate)
//   and appended to afterwards. Every LF of a text is written as CR LF. The text also
//   goes to the debug output callback when one is set, even when the file cannot be
//   opened (files that cannot be opened are skipped without a message).
// - Debug files named through Debug_File_Printf are emptied at their first use of the
//   run (and again after Forget_Debug_File).
// - The ring buffer keeps the latest formatted messages in memory; Write_Debug_Buffer_
//   To_File writes them oldest first.
//
// Paths: the process never changes its current directory after start-up, where
// Set_Current_Directory_To_Program makes the program's folder current (threads may be
// resolving relative paths at any later time). Debug files and ring-buffer files named
// by a relative path are taken relative to the program's folder (an absolute path is
// built); the debug log file name is used as given (the current directory, which is the
// program's folder once start-up has run).
//
// Bounds: a formatted text is cut to its buffer: 256 characters, or, when the format
// itself is longer than 256 characters, three times the format's length (at most
// 65,535 characters). File names of more than 255 (debug log file) or 259 (debug
// files) characters are refused. An append longer than the ring keeps its first
// ring-size bytes.
//
// Thread safety: every function may run on any thread. Debug_File_Printf and
// Forget_Debug_File serialise on the debug-print lock; Debug_Print_To_Log_File takes no
// lock of its own around an appending write (each call opens, writes and closes the
// file). Every debug file is written in append mode, where the kernel finds the end and
// writes in one step, so texts written at once by several threads or processes each
// arrive once and whole. The write that empties the debug log file is made by one
// thread at a time; the others wait for it and then append, so the emptying never
// erases a text written after it. The ring
// buffer has its own lock; Get_Debug_Buffer_Text returns the calling thread's own copy,
// valid until that thread calls it again.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/Types.h"

inline constexpr char DEFAULT_DEBUG_LOG_FILE_NAME[] = "_LogFile.txt";
// The name buffer of the debug log file, terminator included.
inline constexpr size_t DEBUG_LOG_FILE_NAME_SIZE = 256;
// The longest debug file name of Debug_File_Printf.
inline constexpr size_t DEBUG_FILE_NAME_MAX_LENGTH = 259;
// The format buffer, terminator included, and the limit of the larger one used for
// formats longer than DEBUG_FORMAT_BUFFER_SIZE - 1 characters.
inline constexpr size_t DEBUG_FORMAT_BUFFER_SIZE = 257;
inline constexpr size_t DEBUG_LARGE_FORMAT_BUFFER_LIMIT = 65536;
// The ring buffer's size until Set_Debug_Buffer_Size changes it.
inline constexpr uint32_t DEFAULT_DEBUG_BUFFER_SIZE = 65536;

// Receives every text written to a debug file, after the LF to CR LF conversion.
using DebugOutputCallback = void (*)(const char* text, size_t length);
// Null: none (nothing in the system sets one). Returns the previous callback.
DebugOutputCallback Set_Debug_Output_Callback(DebugOutputCallback callback);

// Writes text to the debug log file (see above). Nothing when debug print is disabled or
// the text is null or empty. The debugger copy of the original platform does nothing.
void Debug_Print_To_Log_File(const char* text, bool also_to_debugger = false);

// False (name unchanged) for a null name or one longer than 255 characters.
bool Set_Debug_Log_File_Name(const char* name);
KW_string Get_Debug_Log_File_Name();
// Sets the name and empties the file at its next write.
bool Set_Debug_Log_File_And_Truncate(const char* name);

// On at start.
bool Is_Debug_Print_Enabled();
void Set_Debug_Print_Enabled(bool enabled);

// The debug-print lock is created on first use; these make and free it explicitly.
// Delete_Debug_Print_Lock is for shutdown, after the printers have stopped: it waits for
// a thread still inside Debug_File_Printf or Forget_Debug_File and never frees the lock
// under it, but a print that starts afterwards creates a new lock.
void Create_Debug_Print_Lock();
void Delete_Debug_Print_Lock();

// The folder of the running executable with a trailing '/'; false (out empty) when it
// cannot be read.
bool Get_Program_Folder(KW_string& out);
// An absolute path as is; a relative one (either separator) joined to the program's
// folder. The name as given when the folder cannot be read; empty for a null name.
KW_string Make_Program_Folder_Path(const char* name);
// Makes the program's folder the current directory when the switch is on (it is at
// start). For the main thread at start-up, before other threads resolve relative paths.
// True when the directory was changed.
bool Set_Current_Directory_To_Program();
void Enable_Set_Current_Directory_To_Program(bool enabled);

// Formats into `out` under the bounds above.
void Format_Debug_Text_V(KW_string& out, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Appends the formatted text to a debug file (emptied at its first use in the run). Only
// while debug print is enabled; a null or over-long file name or a null format writes
// nothing.
void Debug_File_Printf(const char* file_name, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Removes the first equal name (case-sensitive) from the files already used; false when
// it is not there.
bool Forget_Debug_File(const char* file_name);

// Formats a message and appends it (without a terminator) to the ring buffer.
void Debug_Buffer_Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Appends bytes to the ring buffer, allocating it on first use.
void Append_To_Debug_Buffer(const char* bytes, size_t length);
// A different size frees the buffer; the next append allocates it anew.
void Set_Debug_Buffer_Size(uint32_t size);
uint32_t Get_Debug_Buffer_Size();
// The text from the buffer's start to its write position, terminated; null without a
// buffer or when the write position is at the end of the buffer.
const char* Get_Debug_Buffer_Text();
// Writes the ring's text oldest first, each LF as CR LF, and a final CR LF. The file is
// emptied on the first call of the run or when truncate is asked, else appended to.
// Afterwards frees the buffer when asked, otherwise with reset empties it. False when
// there is no buffer, no name, or the file cannot be opened.
bool Write_Debug_Buffer_To_File(const char* name, bool free_buffer, bool truncate, bool reset);

// The library's disabled debug print: callers keep their format strings, nothing is
// printed.
void Debug_Printf_Noop(const char* format, ...);
