/*
 * Drives the console query with scripted keys and compares both its answers and its printed text.
 * The fixture owns the key script and an in-memory output stream, which the query uses through
 * Ask_Overwrite. Next counts the keys used, so a test can tell that no question was asked.
 */
#include "KWFile/OverwriteQuery.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "KWFile/LooseFiles.h"
#include "testing/KWFile/testdata/FileTestSupport.h"

namespace {

// Keys from a script, then the end of input; the prompt text captured in memory.
class ConsoleQueryTest : public file_test::ScratchFolderTest {
 protected:
  void SetUp() override {
    file_test::ScratchFolderTest::SetUp();
    // The stream sets Buffer and Length itself, but their values are only valid after a flush or
    // close.
    Output = open_memstream(&Buffer, &Length);
    file_test::Write_File_Text("EXISTS.TXT", "x");
    Register_Loose_File("EXISTS.TXT");
  }
  void TearDown() override {
    // Closing comes first because the stream still uses Buffer until then; afterwards the memory
    // is the caller's to free.
    std::fclose(Output);
    std::free(Buffer);
    file_test::ScratchFolderTest::TearDown();
  }
  // The lambda reads the fixture's Keys and Next, so a query must not outlive the fixture, and a
  // later Query call also changes the script of earlier ones.
  ConsoleOverwriteQueryClass Query(std::string keys) {
    Keys = std::move(keys);
    Next = 0;
    return ConsoleOverwriteQueryClass(
        [this]() { return Next < Keys.size() ? int(static_cast<unsigned char>(Keys[Next++])) : -1; },
        Output);
  }
  std::string Printed() {
    std::fflush(Output);
    return std::string(Buffer, Length);
  }

  FILE* Output = nullptr;
  char* Buffer = nullptr;
  size_t Length = 0;
  std::string Keys;
  size_t Next = 0;
};

TEST_F(ConsoleQueryTest, KeysDecideEachAnswer) {
  const std::pair<char, bool> cases[] = {{'y', true},   {'Y', true},    {'n', false},
                                         {'N', false},  {'\r', false},  {'\n', false},
                                         {'\x1b', false}, {'q', false}};
  for (const auto& [key, answer] : cases) {
    ConsoleOverwriteQueryClass query = Query(std::string(1, key));
    const size_t before = Printed().size();
    EXPECT_EQ(query.Ask_Overwrite("EXISTS.TXT"), answer) << int(key);
    EXPECT_FALSE(query.Get_Overwrite_All());
    EXPECT_EQ(Printed().substr(before),
              "Warning: File EXISTS.TXT already exists. Overwrite? (Y/N/A):\n");
  }
  ConsoleOverwriteQueryClass ended = Query("");
  EXPECT_FALSE(ended.Ask_Overwrite("EXISTS.TXT"));
}

TEST_F(ConsoleQueryTest, AllAnswersEveryLaterQuestion) {
  for (const char* key : {"a", "A"}) {
    ConsoleOverwriteQueryClass query = Query(key);
    EXPECT_TRUE(query.Ask_Overwrite("EXISTS.TXT"));
    EXPECT_TRUE(query.Get_Overwrite_All());
    const size_t before = Printed().size();
    EXPECT_TRUE(query.Ask_Overwrite("EXISTS.TXT"));
    EXPECT_EQ(Printed().size(), before);
    EXPECT_EQ(Next, 1u);
  }
}

TEST_F(ConsoleQueryTest, MissingPathIsNeverAsked) {
  ConsoleOverwriteQueryClass query = Query("n");
  EXPECT_TRUE(query.Ask_Overwrite("MISSING.TXT"));
  EXPECT_EQ(Next, 0u);
  EXPECT_EQ(Printed(), "");
  // A "no" leaves the question open for the next existing file.
  EXPECT_FALSE(query.Ask_Overwrite("EXISTS.TXT"));
  // Refills the script under the same query object, which shows that a refusal is not remembered.
  Keys = "y";
  Next = 0;
  EXPECT_TRUE(query.Ask_Overwrite("EXISTS.TXT"));
}

}  // namespace
