/*
 * Checks the command manager by feeding it lines and reading counters kept by recording commands.
 * The fixture registers kick, kill, say and sayall, chosen so that some prefixes are shared and
 * one name is a prefix of another. Tests then compare run counts, captured arguments and response
 * text, and go on to cover queued lines, the sorted index and ownership. The fixture's manager
 * never owns its commands, so they can be members or locals.
 */
#include "KWCore/SlashCommand.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Counts each callback and keeps the last arguments, so a test can tell which command a line
// reached and with what text.
class RecordingCommand : public SlashCommandClass {
 public:
  RecordingCommand(const char* name, bool debug_only = false)
      : SlashCommandClass(name, debug_only) {}
  void Execute(const char* arguments) override {
    ++Runs;
    // Kept apart from Arguments, because null and an empty string would both be stored as "".
    Had_Arguments = arguments != nullptr;
    // Copies the text, since the pointer refers to a buffer that is gone once Execute_Command_Line
    // returns.
    Arguments = arguments != nullptr ? arguments : "";
  }
  void Get_Description(KW_string& out) const override { out = "does " + Get_Name(); }
  void Update() override { ++Updates; }
  void On_Notify() override { ++Notifies; }
  void On_Notify_Owned() override { ++Owned_Notifies; }
  int Runs = 0;
  int Updates = 0;
  int Notifies = 0;
  int Owned_Notifies = 0;
  bool Had_Arguments = false;
  KW_string Arguments;
};

class SlashCommandTest : public ::testing::Test {
 protected:
  SlashCommandManagerClass Manager;
  // Destroyed before Manager, which is declared first; this works because a manager without
  // ownership does not touch its commands on destruction.
  RecordingCommand Kick{"kick"}, Kill{"kill"}, Say{"say"}, Sayall{"sayall"};
  void SetUp() override {
    for (RecordingCommand* command : {&Kick, &Kill, &Say, &Sayall}) {
      Manager.Add_Command(command);
    }
  }
};

TEST_F(SlashCommandTest, PrefixesPickCommandsAndReportCollisions) {
  EXPECT_FALSE(Manager.Execute_Command_Line(u"ki"));
  EXPECT_EQ(Manager.Get_Response(), "* Command name collision for \"ki\". Use more letters.");
  EXPECT_TRUE(Manager.Is_Response_Ready());
  EXPECT_EQ(Kick.Runs + Kill.Runs, 0);

  EXPECT_TRUE(Manager.Execute_Command_Line(u"kic"));
  EXPECT_EQ(Kick.Runs, 1);
  EXPECT_FALSE(Kick.Had_Arguments);

  // The token differs in case from the registered name and still matches.
  EXPECT_TRUE(Manager.Execute_Command_Line(u"KILL x"));
  EXPECT_EQ(Kill.Runs, 1);
  EXPECT_EQ(Kill.Arguments, "x");

  // The exact name wins over the longer name it prefixes, in either order.
  EXPECT_TRUE(Manager.Execute_Command_Line(u"say hello"));
  EXPECT_EQ(Say.Runs, 1);
  EXPECT_EQ(Say.Arguments, "hello");
  EXPECT_EQ(Sayall.Runs, 0);
  // One letter more than "say" leaves sayall as the only match, because say is shorter than the
  // token.
  EXPECT_TRUE(Manager.Execute_Command_Line(u"saya"));
  EXPECT_EQ(Sayall.Runs, 1);

  EXPECT_FALSE(Manager.Execute_Command_Line(u"jump now"));
  EXPECT_EQ(Manager.Get_Response(), "* Unrecognized command \"jump\" *");
}

TEST_F(SlashCommandTest, ExactNameRegisteredLaterStillWins) {
  // A separate manager is used because the fixture's registers say before sayall, and this case
  // needs the longer name first.
  SlashCommandManagerClass manager;
  RecordingCommand longer("sayall"), exact("say");
  manager.Add_Command(&longer);
  manager.Add_Command(&exact);
  // sayall is selected as an inexact match, then replaced when the exact name comes up.
  EXPECT_TRUE(manager.Execute_Command_Line(u"say"));
  EXPECT_EQ(exact.Runs, 1);
  EXPECT_EQ(longer.Runs, 0);
}

TEST_F(SlashCommandTest, BlanksHelpAndTrailingSpace) {
  EXPECT_FALSE(Manager.Execute_Command_Line(u""));
  EXPECT_FALSE(Manager.Execute_Command_Line(u"    "));
  EXPECT_FALSE(Manager.Is_Help_Requested());

  EXPECT_TRUE(Manager.Execute_Command_Line(u"?"));
  EXPECT_TRUE(Manager.Is_Help_Requested());

  // Help for one command goes to Response and neither runs it nor depends on the help flag set
  // above.
  EXPECT_TRUE(Manager.Execute_Command_Line(u"kick ?"));
  EXPECT_EQ(Kick.Runs, 0);
  EXPECT_EQ(Manager.Get_Response(), "kick: does kick");

  // Trailing white space is gone; leading blanks are skipped.
  EXPECT_TRUE(Manager.Execute_Command_Line(u"   kill  \t\n"));
  EXPECT_EQ(Kill.Runs, 1);
  EXPECT_FALSE(Kill.Had_Arguments);
  // Arguments are split off at the first space only, so the inner space survives while the
  // trailing one is trimmed.
  EXPECT_TRUE(Manager.Execute_Command_Line(u"kill a b "));
  EXPECT_EQ(Kill.Arguments, "a b");
}

TEST_F(SlashCommandTest, DebugOnlyCommandsNeverRun) {
  // These locals are destroyed before the fixture's manager, which holds their pointers but does
  // not delete them.
  RecordingCommand secret("secret", true), kickban("kickban", true);
  Manager.Add_Command(&secret);
  Manager.Add_Command(&kickban);
  EXPECT_FALSE(Manager.Execute_Command_Line(u"secret"));
  EXPECT_FALSE(Manager.Execute_Command_Line(u"sec x"));
  EXPECT_EQ(secret.Runs, 0);
  // kickban is the only match of its own name, and it is debug-only.
  EXPECT_FALSE(Manager.Execute_Command_Line(u"kickban"));
  EXPECT_FALSE(Manager.Execute_Command_Line(u"kickb"));
  EXPECT_EQ(kickban.Runs, 0);
  // The exact name keeps its selection over a longer debug-only name; a prefix of both
  // still collides.
  EXPECT_TRUE(Manager.Execute_Command_Line(u"kick"));
  EXPECT_EQ(Kick.Runs, 1);
  // kick is already selected when kickban matches, and the collision check comes before the
  // debug-only check.
  EXPECT_FALSE(Manager.Execute_Command_Line(u"kic"));
  EXPECT_EQ(Kick.Runs, 1);
  KW_string help;
  secret.Get_Help_Text(help);
  EXPECT_EQ(help, "does secret\t(Debug Build Only)");
}

TEST_F(SlashCommandTest, SpecialCommandTakesSlashLinesWhole) {
  // The lower-case name shows that the special prefix is also compared without regard to case.
  RecordingCommand special("__slashcommand__chat");
  Manager.Add_Command(&special);
  EXPECT_TRUE(Manager.Execute_Command_Line(u"/kick them  "));
  EXPECT_EQ(special.Runs, 1);
  // The slash, the command word and both trailing spaces arrive unchanged.
  EXPECT_EQ(special.Arguments, "/kick them  ");
  EXPECT_EQ(Kick.Runs, 0);
  EXPECT_TRUE(Manager.Execute_Command_Line(u"kick them"));
  EXPECT_EQ(Kick.Runs, 1);
  EXPECT_EQ(special.Runs, 1);
}

TEST_F(SlashCommandTest, LongLinesAreCutAt1023Bytes) {
  KW_wstring line = u"say ";
  line.append(1100, u'x');
  EXPECT_TRUE(Manager.Execute_Command_Line(line));
  // "say " takes 4 of the 1023 bytes, which leaves 1019 for the arguments.
  EXPECT_EQ(Say.Arguments.size(), 1023u - 4u);
  // Cut inside a long token: only the first 1023 bytes are matched.
  KW_wstring token(1023, u'k');
  token += u"ick";
  EXPECT_FALSE(Manager.Execute_Command_Line(token));
  // The fixed text around the token is 24 characters before it and 3 after it, 27 in all; the
  // final "ick" was cut off.
  EXPECT_EQ(Manager.Get_Response().size(), 1023u + 27u);
}

TEST_F(SlashCommandTest, ServiceRunsQueuedLinesThenUpdates) {
  Manager.Add_Pending_Line(u"kick 1");
  Manager.Add_Pending_Line(u"kill 2");
  Manager.Service();
  EXPECT_EQ(Kick.Arguments, "1");
  EXPECT_EQ(Kill.Arguments, "2");
  Manager.Service();
  // The queue was emptied by the first call, so kick has not run again, while Update runs on each
  // call.
  EXPECT_EQ(Kick.Runs, 1);
  EXPECT_EQ(Say.Updates, 2);
  Manager.Notify_All_Commands();
  Manager.Notify_Owned_Commands();
  EXPECT_EQ(Say.Notifies, 1);
  // Ownership was never set, so the owned notification reaches no command.
  EXPECT_EQ(Say.Owned_Notifies, 0);
}

TEST_F(SlashCommandTest, FindSearchesSortedIndex) {
  RecordingCommand kab("KAB");
  Manager.Add_Command(&kab);
  // Sorted by upper-cased name: KAB, KICK, KILL, SAY, SAYALL.
  size_t position = Manager.Find_Command_Starting_With(u"k", 0);
  ASSERT_EQ(position, 0u);
  EXPECT_EQ(Manager.Get_Sorted_Command(position), &kab);
  // Passing the last position plus one continues the search with the next match.
  position = Manager.Find_Command_Starting_With(u"K", position + 1);
  EXPECT_EQ(Manager.Get_Sorted_Command(position), &Kick);
  position = Manager.Find_Command_Starting_With(u"SAYA", 0);
  EXPECT_EQ(Manager.Get_Sorted_Command(position), &Sayall);
  EXPECT_EQ(Manager.Find_Command_Starting_With(u"zz", 0), Manager.Get_Sorted_Count());
  // A start index past the end returns the command count, here 5.
  EXPECT_EQ(Manager.Find_Command_Starting_With(u"k", 99), Manager.Get_Command_Count());
  // Execution keeps registration order.
  EXPECT_EQ(Manager.Get_Command(4), &kab);
  EXPECT_TRUE(Manager.Remove_Command(&kab));
  EXPECT_FALSE(Manager.Remove_Command(&kab));
  // Removal made the index stale; this search rebuilds it, and KICK moves to position 0.
  EXPECT_EQ(Manager.Get_Sorted_Command(Manager.Find_Command_Starting_With(u"k", 0)), &Kick);
}

TEST(SlashCommandOwnershipTest, OwnedCommandsAreDeleted) {
  struct Counted : RecordingCommand {
    // Points at a counter outside the object, so the count can still be read after the object is
    // deleted.
    int* Deleted;
    Counted(const char* name, int* deleted) : RecordingCommand(name), Deleted(deleted) {}
    ~Counted() override { ++*Deleted; }
  };
  int deleted = 0;
  {
    SlashCommandManagerClass manager;
    manager.Add_Command(new Counted("a", &deleted));
    manager.Add_Command(new Counted("b", &deleted));
    manager.Add_Command(nullptr);
    EXPECT_EQ(manager.Get_Command_Count(), 2u);
    // Ownership belongs to the manager as a whole, so it also covers commands added before this
    // call; the deletions happen when the scope ends.
    manager.Set_Owns_Commands(true);
  }
  EXPECT_EQ(deleted, 2);
}

}  // namespace
