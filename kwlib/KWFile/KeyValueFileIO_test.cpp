/*
 * Checks loading, reloading and saving of key-value files against files on disk. Files to be read
 * are registered as loose files first, since a plain file on disk does not open for reading
 * otherwise. The cases cover the round trip, change detection by file time, the size bound and the
 * ways a save can fail.
 */
#include "KWFile/KeyValueFileIO.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "KWCore/CRC.h"
#include "KWFile/FileClass.h"
#include "KWFile/LooseFiles.h"
#include "testing/KWFile/testdata/FileTestSupport.h"

namespace {

class KeyValueFileIOTest : public file_test::ScratchFolderTest {};

TEST_F(KeyValueFileIOTest, SaveThenLoadRoundTripsAndRecordsTheFile) {
  KeyValueFileClass settings;
  settings.Add_Entry("ROOT", "/srv");
  settings.Add_Entry("LOGS", "${ROOT}/logs");
  ASSERT_TRUE(Save_Key_Value_File(settings, "settings.cfg"));
  // Only the length is compared: 18 bytes for LOGS and 10 for ROOT, 28 in all. The reference must
  // be saved unexpanded, as "LOGS=/srv/logs" would be three bytes shorter.
  EXPECT_EQ(file_test::Read_File_Bytes("settings.cfg").size(),
            std::string("LOGS=${ROOT}/logs\nROOT=/srv\n").size());

  Register_Loose_File("settings.cfg");
  KeyValueFileClass loaded;
  ASSERT_TRUE(Load_Key_Value_File(loaded, "settings.cfg"));
  KW_string value;
  EXPECT_TRUE(loaded.Get_Value("LOGS", value));
  EXPECT_EQ(value, "/srv/logs");
  EXPECT_NE(loaded.Get_Last_Write_Time(), 0u);
  EXPECT_EQ(loaded.Get_Name_Hash(), CRC64_String("settings.cfg", 0));
}

TEST_F(KeyValueFileIOTest, MissingOrUnregisteredFilesLeaveTheEntries) {
  file_test::Write_File_Text("loose.cfg", "A=1\n");
  KeyValueFileClass settings;
  settings.Add_Entry("KEEP", "yes");
  // Not a registered loose file and no archive: it does not open.
  EXPECT_FALSE(Load_Key_Value_File(settings, "loose.cfg"));
  EXPECT_FALSE(Reload_Key_Value_File_If_Changed(settings, "loose.cfg"));
  EXPECT_FALSE(Load_Key_Value_File(settings, "missing.cfg"));
  KW_string value;
  EXPECT_TRUE(settings.Get_Value("KEEP", value));
}

TEST_F(KeyValueFileIOTest, ReloadOnlyWhenTheFileChanged) {
  file_test::Write_File_Text("reload.cfg", "A=1\n");
  Register_Loose_File("reload.cfg");
  KeyValueFileClass settings;
  ASSERT_TRUE(Load_Key_Value_File(settings, "reload.cfg"));
  EXPECT_FALSE(Reload_Key_Value_File_If_Changed(settings, "reload.cfg"));

  file_test::Write_File_Text("reload.cfg", "A=2\n");
  const auto time = std::filesystem::last_write_time("reload.cfg");
  // Moves the time on by five seconds, so the change shows even if both writes got the same file
  // time.
  std::filesystem::last_write_time("reload.cfg", time + std::chrono::seconds(5));
  EXPECT_TRUE(Reload_Key_Value_File_If_Changed(settings, "reload.cfg"));
  KW_string value;
  EXPECT_TRUE(settings.Get_Value("A", value));
  EXPECT_EQ(value, "2");
  // The reload above recorded the new time, so a second one finds nothing changed.
  EXPECT_FALSE(Reload_Key_Value_File_If_Changed(settings, "reload.cfg"));
}

// A load reads at most what Save writes; Save writes nothing a load would not read back.
TEST_F(KeyValueFileIOTest, LoadAndSaveMeetAtTheFileBound) {
  const std::string entry = "A=1\n";
  // One '#', the filler and the line feed make exactly KEY_VALUE_LINE_BUFFER bytes.
  const std::string comment = "#" + std::string(KEY_VALUE_LINE_BUFFER - 2, 'c') + "\n";
  std::string text;
  while (text.size() + comment.size() + entry.size() <= KEY_VALUE_MAX_FILE_BYTES) text += comment;
  // The last comment line fills what is left before the entry; the 2 stands for its '#' and line
  // feed. With the entry at the very end, finding A proves that the load read up to the last byte.
  text += "#" + std::string(KEY_VALUE_MAX_FILE_BYTES - text.size() - entry.size() - 2, 'c') + "\n";
  text += entry;
  ASSERT_EQ(text.size(), KEY_VALUE_MAX_FILE_BYTES);
  file_test::Write_File_Text("bound.cfg", text);
  Register_Loose_File("bound.cfg");
  KeyValueFileClass settings;
  ASSERT_TRUE(Load_Key_Value_File(settings, "bound.cfg"));
  KW_string value;
  EXPECT_TRUE(settings.Get_Value("A", value));
  EXPECT_EQ(value, "1");

  file_test::Write_File_Text("bound.cfg", "B=2\n" + text);  // four bytes past
  const auto time = std::filesystem::last_write_time("bound.cfg");
  std::filesystem::last_write_time("bound.cfg", time + std::chrono::seconds(5));
  EXPECT_FALSE(Load_Key_Value_File(settings, "bound.cfg"));
  // The new time gets past the change check, so this false comes from the size limit inside the
  // load.
  EXPECT_FALSE(Reload_Key_Value_File_If_Changed(settings, "bound.cfg"));
  EXPECT_FALSE(settings.Get_Value("B", value));
  EXPECT_TRUE(settings.Get_Value("A", value));

  // A refused save leaves the file as it was.
  file_test::Write_File_Text("kept.cfg", "A=1\n");
  KeyValueFileClass unreadable;
  unreadable.Add_Entry("A", "line\nfeed");
  EXPECT_FALSE(Save_Key_Value_File(unreadable, "kept.cfg"));
  // Four bytes are the old "A=1\n", so the file was not emptied either.
  EXPECT_EQ(file_test::Read_File_Bytes("kept.cfg").size(), 4u);
}

TEST_F(KeyValueFileIOTest, SaveFailsWhenTheFileCannotBeWritten) {
  KeyValueFileClass settings;
  settings.Add_Entry("A", "1");
  EXPECT_FALSE(Save_Key_Value_File(settings, "no-such-folder/x.cfg"));
  FileClass read_only("ro.cfg");
  file_test::Write_File_Text("ro.cfg", "");
  Register_Loose_File("ro.cfg");
  // Already open for reading, so the save skips its own open and the failure has to come from the
  // write.
  ASSERT_TRUE(read_only.Open(FileClass::MODE_READ));
  EXPECT_FALSE(Save_Key_Value_File(settings, read_only));
}

}  // namespace
