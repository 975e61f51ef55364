// Typed slash-command lines of any content (read as UTF-16 units) against a fixed set
// of commands: a debug-only command never runs, a command runs at most once per line,
// and the arguments it gets fit in the line buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "KWCore/SlashCommand.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

class FuzzCommand : public SlashCommandClass {
 public:
  FuzzCommand(const char* name, bool debug_only) : SlashCommandClass(name, debug_only) {}
  void Execute(const char* arguments) override {
    ++Runs;
    if (arguments != nullptr) {
      Check(strlen(arguments) < SlashCommandManagerClass::LINE_BUFFER_SIZE);
    }
  }
  void Get_Description(KW_string& out) const override { out = "fuzz"; }
  int Runs = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzCommand kick("kick", false), kill("kill", false), say("say", false),
      sayall("sayall", false), secret("secret", true), special("__SLASHCOMMAND__x", false);
  SlashCommandManagerClass manager;
  for (FuzzCommand* command : {&kick, &kill, &say, &sayall, &secret, &special}) {
    manager.Add_Command(command);
  }
  KW_wstring line(size / 2, u'\0');
  if (!line.empty()) memcpy(line.data(), data, line.size() * 2);
  manager.Execute_Command_Line(line);
  Check(secret.Runs == 0);
  Check(kick.Runs + kill.Runs + say.Runs + sayall.Runs + special.Runs <= 1);
  manager.Find_Command_Starting_With(line, 0);
  return 0;
}
