/*
 * Checks the textual path functions against tables of inputs and expected results, and
 * Resolve_Path against a real folder tree made under the temporary directory. Each table row runs
 * under SCOPED_TRACE, so a failure names the row it came from. The resolving test creates entries
 * that differ only in case and therefore needs a case-sensitive file system. It also changes the
 * process's current directory for a moment, and must put it back before it deletes the tree.
 */
#include "platform/Paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

TEST(Paths, JoinPath) {
  struct Case {
    const char* first;
    const char* second;
    char separator;
    const char* expected;
  };
  const Case cases[] = {
      {"a\\", "/b", '\\', "a\\b"},
      {"a", "b", '\\', "a\\b"},
      {"a/\\/", "\\/b\\", '/', "a/b\\"},  // only the outer ends are trimmed
      {"dir\\sub", "file.txt", '/', "dir\\sub/file.txt"},
      {"", "b", '\\', "\\b"},
      {"a", "", '\\', "a\\"},
      {nullptr, nullptr, '/', "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.first ? c.first : "null") << " + " << (c.second ? c.second : "null"));
    EXPECT_EQ(Join_Path(c.first, c.second, c.separator), c.expected);
  }
  // Four bytes hold "a\b" and its terminator exactly; "ab\c" needs five, so the second call fails
  // and must clear the text left by the first.
  char buffer[4];
  EXPECT_TRUE(Join_Path(buffer, sizeof buffer, "a\\", "/b", '\\'));
  EXPECT_STREQ(buffer, "a\\b");
  EXPECT_FALSE(Join_Path(buffer, sizeof buffer, "ab\\", "/c", '\\'));
  EXPECT_STREQ(buffer, "");
}

TEST(Paths, CanonicalizePath) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"a\\b\\..\\c", "a\\c"},
      {"a\\.\\b\\.", "a\\b"},
      {"a\\\\b\\\\\\c\\", "a\\b\\c\\"},
      {"/usr//./lib/../bin", "/usr/bin"},
      {"a/b\\c", "a\\b\\c"},
      {"\\..\\x", "\\x"},  // nothing above the root
      {"C:\\..\\Windows", "C:\\Windows"},
      {"C:\\a\\..", "C:\\"},
      {"..\\a\\..\\..\\b", "..\\..\\b"},
      {"a\\..", "."},
      {"/", "/"},
      {"", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "null");
    EXPECT_EQ(Canonicalize_Path(c.path), c.expected);
  }
  // 259 characters are the longest path accepted; one more is refused as a whole, not shortened.
  EXPECT_EQ(Canonicalize_Path(std::string(MAX_PATH - 1, 'a').c_str()),
            std::string(MAX_PATH - 1, 'a'));
  EXPECT_EQ(Canonicalize_Path(std::string(MAX_PATH, 'a').c_str()), "");

  // The result's length decides, not the input's: "a\.\b" would need six bytes, but its canonical
  // form "a\b" takes four of the five.
  char buffer[5];
  EXPECT_TRUE(Canonicalize_Path(buffer, sizeof buffer, "a\\.\\b"));
  EXPECT_STREQ(buffer, "a\\b");
  EXPECT_FALSE(Canonicalize_Path(buffer, sizeof buffer, "abc\\def"));
  EXPECT_STREQ(buffer, "");
}

TEST(Paths, FileNamePatterns) {
  struct Case {
    const char* name;
    const char* pattern;
    bool expected;
  };
  // "files" fails against "file.*" both ways: it has no dot after "file", and the stem "file" does
  // not cover the 's'. The long row of 'a' would take exponential time in a matcher that retries
  // every '*', so it also guards the running time.
  const Case cases[] = {
      {"file.txt", "*.txt", true},
      {"FILE.TXT", "*.txt", true},
      {"file.txt", "*.TX?", true},
      {"file.txt", "*.tx", false},
      {"file.txt.bak", "*.txt", false},
      {"file", "*.*", true},
      {"file", "file.*", true},
      {"file.c", "file.*", true},
      {"files", "file.*", false},
      {"a", "?", true},
      {"", "?", false},
      {"ab", "?", false},
      {"abc", "a*b*c", true},
      {"abc", "a*b*d", false},
      {"", "*", true},
      {"x", "", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "*a*a*a*a*a*a*a*a*a*a*a*a*a*b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " ~ " << c.pattern);
    EXPECT_EQ(File_Name_Matches_Pattern(c.name, c.pattern), c.expected);
  }
}

TEST(Paths, ResolvePathFallsBackToCaseInsensitiveMatch) {
  std::string root = (fs::temp_directory_path() / "kw-paths-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so root holds the real folder name from here on.
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  fs::create_directories(root + "/Game/Data");
  std::ofstream(root + "/Game/Data/Items.XML") << "x";
  // Shares its beginning with "Data"; a lookup of "data" must compare whole names and not pick it.
  fs::create_directories(root + "/Game/data2");

  EXPECT_EQ(To_System_Path("a\\b/c\\"), "a/b/c/");
  // Once the separators are turned this spelling exists, so the first check returns it without any
  // folder scan.
  EXPECT_EQ(Resolve_Path((root + "\\Game\\Data\\Items.XML").c_str()),
            root + "/Game/Data/Items.XML");
  EXPECT_EQ(Resolve_Path((root + "\\GAME\\data\\items.xml").c_str()),
            root + "/Game/Data/Items.XML");
  // The trailing separator is carried over along with the last component.
  EXPECT_EQ(Resolve_Path((root + "\\game\\DATA\\").c_str()), root + "/Game/Data/");
  // Components after the first unmatched one are kept as written.
  EXPECT_EQ(Resolve_Path((root + "\\game\\New\\File.txt").c_str()), root + "/Game/New/File.txt");

  // Two entries differing in case only: the exact spelling wins, else the first in
  // byte order.
  fs::create_directories(root + "/Game/Data/Mixed");
  // Both spellings now exist, so the exact path below is returned at once. "MIXED" matches both,
  // and "Mixed" wins because 'M' (0x4D) sorts before 'm' (0x6D); "x" matches nothing there and is
  // kept.
  fs::create_directories(root + "/Game/Data/mixed");
  EXPECT_EQ(Resolve_Path((root + "/Game/Data/mixed").c_str()), root + "/Game/Data/mixed");
  EXPECT_EQ(Resolve_Path((root + "/Game/Data/MIXED/x").c_str()), root + "/Game/Data/Mixed/x");

  // Relative paths resolve from the current directory.
  std::string saved = fs::current_path().string();
  // The current directory belongs to the whole process. The checks up to its restoration are
  // EXPECT, not ASSERT, so a failed one still reaches the line that puts it back.
  fs::current_path(root);
  // The result stays relative, with no "./" in front, although the first component is searched in
  // ".".
  EXPECT_EQ(Resolve_Path("game\\DATA\\items.xml"), "Game/Data/Items.XML");
  fs::current_path(saved);

  EXPECT_EQ(Resolve_Path(""), "");
  EXPECT_EQ(Resolve_Path(nullptr), "");
  // The run of 'x' alone reaches the limit, so the path is refused whatever the length of root.
  std::string long_path = root + "/" + std::string(MAX_PATH, 'x');
  EXPECT_EQ(Resolve_Path(long_path.c_str()), "");
  fs::remove_all(root);
}

TEST(Paths, CurrentDirectory) {
  std::string current = fs::current_path().string();
  std::vector<char> buffer(current.size() + 1);
  ASSERT_TRUE(Get_Current_Directory(uint32_t(buffer.size()), buffer.data()));
  EXPECT_EQ(std::string(buffer.data()), current);
  // One byte short: the text would fit, but not its terminator.
  EXPECT_FALSE(Get_Current_Directory(uint32_t(current.size()), buffer.data()));
}
