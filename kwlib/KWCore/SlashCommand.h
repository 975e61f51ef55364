// Typed slash commands.
//
// SlashCommandManagerClass keeps command objects in registration order and runs typed
// lines against them: the first blank-separated token picks a command by a
// case-insensitive prefix of its name (an exact name beats the longer names it
// prefixes; two inexact matches are a collision), the rest of the line is its
// argument text. "?" as the token asks for help; "?" at the start of the arguments
// answers with the command's help text instead of running it. A command whose name
// begins with "__SLASHCOMMAND__" takes every line that begins with "/". Debug-only
// commands are never selected from a typed line. Lines are cut at 1023 bytes of UTF-8.
//
// Find_Command_Starting_With searches a separate index of the commands sorted by their
// upper-cased names (stable, rebuilt when the set of commands changes); it returns a
// position in that index, Get_Sorted_Command reads the command there, and the end
// position is Get_Sorted_Count.
//
// Ownership: commands are the caller's unless Set_Owns_Commands(true), in which case
// Delete_All_Commands (and the destructor) deletes them.
// Thread safety: none; one thread uses a manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Types.h"

class SlashCommandClass {
 public:
  SlashCommandClass(const char* name, bool debug_only) : Name(name), Debug_Only(debug_only) {}
  virtual ~SlashCommandClass() = default;
  virtual void On_Notify() {}
  virtual void Update() {}
  virtual void On_Notify_Owned() {}
  // arguments is null when nothing follows the command token.
  virtual void Execute(const char* arguments) = 0;
  virtual void Get_Description(KW_string& out) const = 0;

  // The description, with "\t(Debug Build Only)" for a debug-only command.
  void Get_Help_Text(KW_string& out) const;
  const KW_string& Get_Name() const { return Name; }
  bool Is_Debug_Only() const { return Debug_Only; }

 private:
  KW_string Name;
  bool Debug_Only;
};

class SlashCommandManagerClass {
 public:
  static constexpr size_t LINE_BUFFER_SIZE = 1024;

  SlashCommandManagerClass() = default;
  ~SlashCommandManagerClass();
  SlashCommandManagerClass(const SlashCommandManagerClass&) = delete;
  SlashCommandManagerClass& operator=(const SlashCommandManagerClass&) = delete;

  void Add_Command(SlashCommandClass* command);
  bool Remove_Command(SlashCommandClass* command);
  void Delete_All_Commands();
  void Notify_All_Commands();
  void Notify_Owned_Commands();

  bool Execute_Command_Line(const KW_wstring& line);
  // Queues a line for Service.
  void Add_Pending_Line(const KW_wstring& line) { Pending_Lines.push_back(line); }
  void Service();

  size_t Find_Command_Starting_With(const KW_wstring& prefix, size_t start_index);
  SlashCommandClass* Get_Sorted_Command(size_t position) const;
  size_t Get_Sorted_Count() const { return Sorted.size(); }

  size_t Get_Command_Count() const { return Commands.size(); }
  SlashCommandClass* Get_Command(size_t index) const { return Commands[index]; }

  const KW_string& Get_Response() const { return Response; }
  bool Is_Response_Ready() const { return Response_Ready; }
  void Clear_Response();
  bool Is_Help_Requested() const { return Help_Requested; }
  void Clear_Help_Requested() { Help_Requested = false; }
  bool Owns_Commands() const { return Owns; }
  void Set_Owns_Commands(bool owns) { Owns = owns; }

 private:
  void Set_Response(KW_string text);
  void Sort_Commands();

  std::vector<SlashCommandClass*> Commands;
  std::vector<SlashCommandClass*> Sorted;
  bool Sorted_Valid = false;
  std::vector<KW_wstring> Pending_Lines;
  KW_string Response;
  bool Response_Ready = false;
  bool Help_Requested = false;
  bool Owns = false;
};
