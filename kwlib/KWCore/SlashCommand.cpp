/*
 * Runs typed or queued lines against registered command objects and keeps a sorted index for name
 * searches. A line is converted to UTF-8 in a fixed stack buffer, split there into token and
 * arguments, and matched against Commands in registration order. Failed matches and help text are
 * left in Response, which stays until it is replaced or cleared. Adding or removing a command only
 * marks Sorted stale; the next search from a valid start index rebuilds it, so positions must come
 * from a search made after the change.
 */
#include "KWCore/SlashCommand.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "KWCore/StringConvert.h"

namespace {

constexpr const char SPECIAL_COMMAND_PREFIX[] = "__SLASHCOMMAND__";
constexpr size_t SPECIAL_COMMAND_PREFIX_LENGTH = sizeof(SPECIAL_COMMAND_PREFIX) - 1;

// name begins with prefix[0, length), without regard to case.
bool Name_Starts_With(const KW_string& name, const char* prefix, size_t length) {
  return name.size() >= length && strncasecmp(name.c_str(), prefix, length) == 0;
}

KW_string Upper_Name(const KW_string& name) {
  KW_string upper = name;
  for (char& c : upper) {
    // toupper needs a value in the unsigned char range, so a negative char (a byte of a multi-byte
    // UTF-8 character) is cast first.
    c = char(toupper(static_cast<unsigned char>(c)));
  }
  return upper;
}

}  // namespace

void SlashCommandClass::Get_Help_Text(KW_string& out) const {
  Get_Description(out);
  if (Debug_Only) {
    out += "\t(Debug Build Only)";
  }
}

SlashCommandManagerClass::~SlashCommandManagerClass() { Delete_All_Commands(); }

void SlashCommandManagerClass::Add_Command(SlashCommandClass* command) {
  if (command == nullptr) {
    return;
  }
  // A pointer added twice is stored twice, so an owning manager needs each command added once.
  Commands.push_back(command);
  Sorted_Valid = false;
}

bool SlashCommandManagerClass::Remove_Command(SlashCommandClass* command) {
  auto found = std::find(Commands.begin(), Commands.end(), command);
  if (found == Commands.end()) {
    return false;
  }
  Commands.erase(found);
  Sorted_Valid = false;
  return true;
}

void SlashCommandManagerClass::Delete_All_Commands() {
  // Without ownership nothing happens here: the commands stay registered.
  if (!Owns) {
    return;
  }
  for (SlashCommandClass* command : Commands) {
    delete command;
  }
  Commands.clear();
  Sorted.clear();
  Sorted_Valid = false;
  Owns = false;
}

void SlashCommandManagerClass::Notify_All_Commands() {
  // On_Notify must not add or remove commands, since that can invalidate this loop's iterators.
  for (SlashCommandClass* command : Commands) {
    command->On_Notify();
  }
}

void SlashCommandManagerClass::Notify_Owned_Commands() {
  if (!Owns) {
    return;
  }
  for (SlashCommandClass* command : Commands) {
    command->On_Notify_Owned();
  }
}

void SlashCommandManagerClass::Clear_Response() {
  Response.clear();
  Response_Ready = false;
}

void SlashCommandManagerClass::Set_Response(KW_string text) {
  Response = std::move(text);
  Response_Ready = true;
}

bool SlashCommandManagerClass::Execute_Command_Line(const KW_wstring& line) {
  KW_string utf8;
  Wide_To_UTF8(utf8, line);
  char buffer[LINE_BUFFER_SIZE];
  size_t length = std::min(utf8.size(), LINE_BUFFER_SIZE - 1);
  memcpy(buffer, utf8.data(), length);
  buffer[length] = '\0';
  // The line may hold a NUL of its own: the buffer ends there.
  length = strlen(buffer);
  if (length == 0) {
    return false;
  }
  // The special command gets the line before trimming.
  const KW_string untrimmed(buffer, length);
  while (length > 0 && isspace(static_cast<unsigned char>(buffer[length - 1]))) {
    buffer[--length] = '\0';
  }

  char* token = buffer;
  // Only spaces are skipped and split on, so a leading tab becomes part of the token.
  while (*token == ' ') {
    ++token;
  }
  if (*token == '\0') {
    return false;
  }
  char* arguments = nullptr;
  char* token_end = strchr(token, ' ');
  if (token_end != nullptr) {
    *token_end = '\0';
    if (token_end[1] != '\0') {
      // Points into the stack buffer, so a command must copy text it wants to keep. Only one space
      // is consumed: "kick  x" with two spaces passes " x".
      arguments = token_end + 1;
    }
  }
  const size_t token_length = strlen(token);

  if (token[0] == '?') {
    Help_Requested = true;
    return true;
  }

  // Tested on the untrimmed line, so a blank before the slash leads to ordinary matching. With no
  // special command registered, the slash stays part of the token.
  if (untrimmed[0] == '/') {
    for (SlashCommandClass* command : Commands) {
      if (Name_Starts_With(command->Get_Name(), SPECIAL_COMMAND_PREFIX,
                           SPECIAL_COMMAND_PREFIX_LENGTH)) {
        command->Execute(untrimmed.c_str());
        return true;
      }
    }
  }

  SlashCommandClass* selected = nullptr;
  bool selected_exact = false;
  for (SlashCommandClass* command : Commands) {
    const KW_string& name = command->Get_Name();
    if (!Name_Starts_With(name, token, token_length)) {
      continue;
    }
    const bool exact = name.size() == token_length;
    // For "ki", kick is selected first and kill then collides with it. For "say", a selected
    // sayall does not stop an exact say from replacing it.
    if (selected != nullptr && !exact && !selected_exact) {
      Set_Response("* Command name collision for \"" + KW_string(token) +
                   "\". Use more letters.");
      return false;
    }
    // An exact match stays selected, so of two equal names the first registered one runs.
    if (selected != nullptr && selected_exact) {
      continue;
    }
    if (!command->Is_Debug_Only()) {
      selected = command;
      selected_exact = exact;
    }
  }

  if (selected == nullptr) {
    Set_Response("* Unrecognized command \"" + KW_string(token) + "\" *");
    return false;
  }
  if (arguments != nullptr && arguments[0] == '?') {
    KW_string help;
    selected->Get_Help_Text(help);
    Set_Response(selected->Get_Name() + ": " + help);
    return true;
  }
  // Called after the loop over Commands has ended, so a command may add or remove commands while
  // it runs.
  selected->Execute(arguments);
  return true;
}

void SlashCommandManagerClass::Service() {
  if (!Pending_Lines.empty()) {
    // A command may queue further lines; they wait for the next call.
    std::vector<KW_wstring> lines;
    lines.swap(Pending_Lines);
    for (const KW_wstring& line : lines) {
      // The result is dropped; an unmatched line shows only in Response, which a later line may
      // overwrite.
      Execute_Command_Line(line);
    }
  }
  for (SlashCommandClass* command : Commands) {
    command->Update();
  }
}

void SlashCommandManagerClass::Sort_Commands() {
  if (Sorted_Valid) {
    return;
  }
  std::vector<std::pair<KW_string, SlashCommandClass*>> keyed;
  keyed.reserve(Commands.size());
  for (SlashCommandClass* command : Commands) {
    keyed.emplace_back(Upper_Name(command->Get_Name()), command);
  }
  // Names that differ only in case keep registration order. Upper-casing also places '_' (95)
  // after the letters (65 to 90).
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Sorted.clear();
  for (auto& entry : keyed) {
    Sorted.push_back(entry.second);
  }
  Sorted_Valid = true;
}

size_t SlashCommandManagerClass::Find_Command_Starting_With(const KW_wstring& prefix,
                                                           size_t start_index) {
  if (start_index >= Commands.size()) {
    return Commands.size();
  }
  Sort_Commands();
  KW_string utf8;
  Wide_To_UTF8(utf8, prefix);
  for (size_t position = start_index; position < Sorted.size(); ++position) {
    if (Name_Starts_With(Sorted[position]->Get_Name(), utf8.c_str(), utf8.size())) {
      return position;
    }
  }
  return Sorted.size();
}

SlashCommandClass* SlashCommandManagerClass::Get_Sorted_Command(size_t position) const {
  return position < Sorted.size() ? Sorted[position] : nullptr;
}
