// What the crash collector reads of the crashed process's command line: the dump type its
// options choose (Choose_Child_Dump_Type: DUMP_MINI, DUMP_MAX, DUMP_FULL).
//
// The arguments come from /proc/<pid>/cmdline, one per NUL-terminated piece. Each
// argument after the program is read as at most one option, as the launcher hands it on:
// an argument without a blank is one token; NAME=value with a blank in its value is one
// option with that value; an argument with a blank before any "=" (a phrase such as
// "x DUMP_FULL") and one that cannot reach the children as one token
// (Check_Child_Argument) are no option at all. So only an argument that is itself an
// option sets the dump type, never a word inside another one.
//
// Thread safety: the functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Types.h"

// The most of /proc/<pid>/cmdline read; a longer line is not read at all (a mini dump).
inline constexpr size_t COLLECTOR_MAX_COMMAND_LINE_BYTES = size_t(8) << 20;

// The pieces of /proc/<pid>/cmdline bytes, byte for byte: argv[0] first, empty
// arguments kept; a last piece without its NUL (a rewritten title) counts too.
std::vector<KW_string> Split_Process_Arguments(const KW_string& bytes);
// The dump type that arguments[1..] choose, each read as described above.
int32_t Choose_Dump_Type_From_Arguments(const std::vector<KW_string>& arguments);
// Of a running process; a mini dump when its command line cannot be read.
int32_t Read_Process_Dump_Type(uint32_t process_id);
