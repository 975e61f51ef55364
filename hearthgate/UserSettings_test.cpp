/*
 * Exercises the settings group against a scoped registry store, checking results both through the
 * class and by reading the stored keys directly. The root, the override, the profile index and the
 * list of groups are shared by the whole process, so the fixture sets or restores them around each
 * test. Many tests start with no profile key, which means their first access also creates the key
 * and writes the defaults. Reads often pass a default that differs from the expected value, to
 * tell a stored value from a missing one.
 */
#include "hearthgate/UserSettings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "KWCore/RegistryKey.h"
#include "platform/RegistryStore.h"
#include "testing/platform/helpers/ScopedRegistryRoot.h"

namespace {

constexpr char ROOT[] = "Software\\Kettlewick\\TarrowHosts";
constexpr char GROUP_KEY[] = "Software\\Kettlewick\\TarrowHosts\\Profile0\\KWLib";

// One expected registry value in raw form, so that type and bytes are checked as well as the name.
struct StoredValue {
  const char* Name;
  uint32_t Type;
  std::vector<uint8_t> Data;
};

std::vector<uint8_t> Dword_Bytes(uint32_t value) {
  std::vector<uint8_t> bytes(4);
  // Copies in the machine's own byte order: on a little-endian machine 1 becomes 1, 0, 0, 0.
  memcpy(bytes.data(), &value, 4);
  return bytes;
}

std::vector<RegistryValueStruct> Values_Of(const char* key_path) {
  std::unique_ptr<RegistryStoreKey> key;
  std::vector<RegistryValueStruct> values;
  // Opened without creating, so looking at a key does not bring it into being. A missing key gives
  // an empty list.
  if (RegistryStoreKey::Open(REGISTRY_ROOT_CURRENT_USER, key_path, false, true, key) ==
      ERROR_SUCCESS) {
    key->Read_All_Values(values);
  }
  return values;
}

bool Key_Exists(const char* key_path) {
  std::unique_ptr<RegistryStoreKey> key;
  return RegistryStoreKey::Open(REGISTRY_ROOT_CURRENT_USER, key_path, false, true, key) ==
         ERROR_SUCCESS;
}

class UserSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes the framework skip the test body, so no test runs without its
    // scoped store.
    ASSERT_FALSE(Registry.Path().empty());
    Set_Settings_Root(ROOT);
    ProfileSettingsClass::Set_Profile_Override(0);
  }
  void TearDown() override {
    // Comes first because Settings dies with the fixture while the list lives on, and because the
    // base Load below would otherwise walk over it.
    ProfileSettingsClass::Remove_Settings_Object(&Settings);
    ProfileSettingsClass::Set_Profile_Override(0);
    // The base Load reads "CurrentProfile" back to 0 from the fresh store.
    RegistryKeyClass root;
    root.Open_Or_Create(ROOT, true, true, false);
    root.Write_DWORD(SETTINGS_CURRENT_PROFILE_VALUE, 0);
    // The index has no setter, so a base Load is the way to reset it. A temporary object will do,
    // as the index is shared.
    ProfileSettingsClass().Load();
    Set_Settings_Root(ROOT);
  }

  ScopedRegistryRoot Registry;
  UserSettingsClass Settings;
};

}  // namespace

TEST_F(UserSettingsTest, TheFirstLoadWritesTheElevenDefaultsInOrderThenInstalledIsMarked) {
  // Shows that the values checked below come from the Load call and were not there before.
  ASSERT_FALSE(Key_Exists(GROUP_KEY));
  // The launcher's start-up: register, load, installed, save.
  Settings.Register();
  Settings.Load();
  // Order counts here, as the loop compares by position. The float is expected as a DWORD holding
  // its bits, where 1.0f is 0x3F800000, or 1065353216. An empty string is stored as its single
  // terminating zero byte.
  const std::vector<StoredValue> expected = {
      {"GameControllerActive", REG_DWORD, Dword_Bytes(0)},
      {"GameControllerAmbientVibrationActive", REG_DWORD, Dword_Bytes(1)},
      {"GameControllerNotificationVibrationActive", REG_DWORD, Dword_Bytes(1)},
      {"GameControllerMagnetismLevel", REG_DWORD, Dword_Bytes(1065353216)},  // 1.0f
      {"HardwareCursor", REG_DWORD, Dword_Bytes(1)},
      {"NextCrashDumpType", REG_DWORD, Dword_Bytes(0)},
      {"LastAccountName", REG_SZ, {0}},
      {"LastAvatarName", REG_SZ, {0}},
      {"LastBuildNumber", REG_DWORD, Dword_Bytes(0)},
      {"CrashUploadAddress", REG_SZ, {0}},
      {"Installed", REG_DWORD, Dword_Bytes(0)},
  };
  std::vector<RegistryValueStruct> stored = Values_Of(GROUP_KEY);
  // Fatal, since the loop indexes stored by the expected positions.
  ASSERT_EQ(stored.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].Name);
    EXPECT_EQ(stored[i].Name, expected[i].Name);
    EXPECT_EQ(stored[i].Type, expected[i].Type);
    EXPECT_EQ(stored[i].Data, expected[i].Data);
  }
  EXPECT_FALSE(Settings.Get_Installed());

  Settings.Set_Installed(true);
  Settings.Save(0);
  RegistryKeyClass group;
  group.Open_Or_Create(GROUP_KEY, false, true, true);
  bool found = false;
  // The default 7 and the found flag together prove that the 1 was read from the key.
  EXPECT_EQ(group.Read_DWORD("Installed", 7, &found), 1u);
  EXPECT_TRUE(found);
}

TEST_F(UserSettingsTest, ValuesRoundTripThroughTheRegistry) {
  // Each value set here differs from the member's default, so a value that Save or Load left out
  // would show up.
  Settings.Set_Game_Controller_Active(true);
  Settings.Set_Ambient_Vibration_Active(false);
  Settings.Set_Notification_Vibration_Active(false);
  Settings.Set_Magnetism_Level(0.25f);
  Settings.Set_Hardware_Cursor(false);
  // A negative number checks the trip through the unsigned DWORD.
  Settings.Set_Next_Crash_Dump_Type(-3);
  Settings.Set_Last_Account_Name("account@example");
  Settings.Set_Last_Avatar_Name("Avatar One");
  // Above 2147483647, so it needs the full unsigned range.
  Settings.Set_Last_Build_Number(4000000001u);
  Settings.Set_Crash_Upload_Address("http://127.0.0.1:6570/");
  Settings.Set_Installed(true);
  // This is the first access, so the defaults step runs inside it. The values set above must come
  // through that nested Load unchanged.
  Settings.Save(0);

  // A second object starts from the defaults, so matching values can only have come from the
  // registry.
  UserSettingsClass loaded;
  loaded.Load();
  EXPECT_TRUE(loaded.Get_Game_Controller_Active());
  EXPECT_FALSE(loaded.Get_Ambient_Vibration_Active());
  EXPECT_FALSE(loaded.Get_Notification_Vibration_Active());
  EXPECT_EQ(loaded.Get_Magnetism_Level(), 0.25f);
  EXPECT_FALSE(loaded.Get_Hardware_Cursor());
  EXPECT_EQ(loaded.Get_Next_Crash_Dump_Type(), -3);
  EXPECT_EQ(loaded.Get_Last_Account_Name(), "account@example");
  EXPECT_EQ(loaded.Get_Last_Avatar_Name(), "Avatar One");
  EXPECT_EQ(loaded.Get_Last_Build_Number(), 4000000001u);
  EXPECT_EQ(loaded.Get_Crash_Upload_Address(), "http://127.0.0.1:6570/");
  EXPECT_TRUE(loaded.Get_Installed());
}

TEST_F(UserSettingsTest, ABuildNumberWrittenByAnotherProgramSurvivesLoadAndSave) {
  {
    RegistryKeyClass group;
    // Creating the group key creates Profile0 above it as well. Load then finds the profile
    // present and writes no defaults over the 777.
    group.Open_Or_Create(GROUP_KEY, true, true, false);
    group.Write_DWORD("LastBuildNumber", 777);
  }
  Settings.Load();
  EXPECT_EQ(Settings.Get_Last_Build_Number(), 777u);
  Settings.Set_Installed(true);
  // Save writes all the members, so the number survives only because Load picked it up first.
  Settings.Save(0);
  RegistryKeyClass group;
  group.Open_Or_Create(GROUP_KEY, false, true, true);
  EXPECT_EQ(group.Read_DWORD("LastBuildNumber", 0), 777u);
}

TEST_F(UserSettingsTest, AMissingValueLeavesTheMemberAsItWas) {
  Settings.Load();  // writes the defaults
  RegistryKeyClass group;
  group.Open_Or_Create(GROUP_KEY, false, true, false);
  // Removes the account name, the avatar name and the build number, which all begin with "Last".
  ASSERT_TRUE(group.Delete_Values_With_Prefix("Last", true));
  Settings.Set_Last_Avatar_Name("Kept");
  Settings.Set_Last_Build_Number(12);
  // The profile key still exists, so no defaults are written, and the two values just set face a
  // key that lacks them.
  Settings.Load();
  EXPECT_EQ(Settings.Get_Last_Avatar_Name(), "Kept");
  EXPECT_EQ(Settings.Get_Last_Build_Number(), 12u);
}

TEST_F(UserSettingsTest, ResetLeavesTheAvatarTheBuildAndInstalled) {
  // Everything is moved off its default first, so both what Reset changes and what it leaves alone
  // can be seen.
  Settings.Set_Game_Controller_Active(true);
  Settings.Set_Ambient_Vibration_Active(false);
  Settings.Set_Notification_Vibration_Active(false);
  Settings.Set_Magnetism_Level(3.0f);
  Settings.Set_Hardware_Cursor(false);
  Settings.Set_Next_Crash_Dump_Type(2);
  Settings.Set_Last_Account_Name("account");
  Settings.Set_Last_Avatar_Name("avatar");
  Settings.Set_Last_Build_Number(99);
  Settings.Set_Crash_Upload_Address("http://127.0.0.1/");
  Settings.Set_Installed(true);

  Settings.Reset();
  EXPECT_FALSE(Settings.Get_Game_Controller_Active());
  EXPECT_TRUE(Settings.Get_Ambient_Vibration_Active());
  EXPECT_TRUE(Settings.Get_Notification_Vibration_Active());
  EXPECT_EQ(Settings.Get_Magnetism_Level(), 1.0f);
  EXPECT_TRUE(Settings.Get_Hardware_Cursor());
  EXPECT_EQ(Settings.Get_Next_Crash_Dump_Type(), 0);
  EXPECT_EQ(Settings.Get_Last_Account_Name(), "");
  EXPECT_EQ(Settings.Get_Crash_Upload_Address(), "");
  EXPECT_EQ(Settings.Get_Last_Avatar_Name(), "avatar");
  EXPECT_EQ(Settings.Get_Last_Build_Number(), 99u);
  EXPECT_TRUE(Settings.Get_Installed());
}

TEST_F(UserSettingsTest, TheBaseLoadReadsCurrentProfileAndTheGroupMovesThere) {
  {
    RegistryKeyClass root;
    root.Open_Or_Create(ROOT, true, true, false);
    root.Write_DWORD(SETTINGS_CURRENT_PROFILE_VALUE, 2);
  }
  Settings.Register();
  // The qualified name bypasses the override and runs the base Load, which reads index 2, creates
  // Profile2 with the defaults and then loads the registered group.
  Settings.ProfileSettingsClass::Load();
  EXPECT_EQ(ProfileSettingsClass::Get_Current_Profile_Index(), 2);
  KW_string path;
  ASSERT_TRUE(Settings.Get_Key_Path(path));
  EXPECT_EQ(path, "Software\\Kettlewick\\TarrowHosts\\Profile2\\KWLib");
  EXPECT_EQ(Values_Of("Software\\Kettlewick\\TarrowHosts\\Profile2\\KWLib").size(), 11u);
  // Would fail if the profile key were ensured before the index was read.
  EXPECT_FALSE(Key_Exists("Software\\Kettlewick\\TarrowHosts\\Profile0"));

  // An override wins over the current profile.
  ProfileSettingsClass::Set_Profile_Override(5);
  // This call also creates Profile5 and writes the group's defaults there.
  ASSERT_TRUE(Settings.Get_Key_Path(path));
  EXPECT_EQ(path, "Software\\Kettlewick\\TarrowHosts\\Profile5\\KWLib");
}

TEST_F(UserSettingsTest, TheBaseSaveWritesCurrentProfileAndEveryGroup) {
  Settings.Register();
  Settings.Set_Last_Avatar_Name("Saved By The Base");
  Settings.ProfileSettingsClass::Save(1);
  RegistryKeyClass root;
  root.Open_Or_Create(ROOT, false, true, true);
  bool found = false;
  // The stored index is 0, so a default of 9 is needed to tell it from a missing value.
  EXPECT_EQ(root.Read_DWORD(SETTINGS_CURRENT_PROFILE_VALUE, 9, &found), 0u);
  EXPECT_TRUE(found);
  // Not registered, and it need not be: its own Load reads the group key directly.
  UserSettingsClass loaded;
  loaded.Load();
  EXPECT_EQ(loaded.Get_Last_Avatar_Name(), "Saved By The Base");
}

TEST_F(UserSettingsTest, RegisteringTwiceKeepsOneEntry) {
  // Measured rather than taken as 0, because the list is shared by the process.
  const int32_t before = ProfileSettingsClass::Get_Settings_Object_Count();
  const int32_t index = Settings.Register();
  EXPECT_EQ(Settings.Register(), index);
  EXPECT_EQ(ProfileSettingsClass::Add_Settings_Object(&Settings), index);
  EXPECT_EQ(ProfileSettingsClass::Get_Settings_Object_Count(), before + 1);
}

TEST_F(UserSettingsTest, TheTypedAccessorsWorkOnTheGroupKey) {
  // The first access: the eleven defaults are written before "Extra" is.
  Settings.Write_DWORD("Extra", 41);
  Settings.Write_Bool("ExtraBool", true);
  Settings.Write_Float("ExtraFloat", 1.5f);
  const uint8_t bytes[3] = {1, 2, 3};
  Settings.Write_Binary("ExtraBytes", bytes, sizeof bytes);
  bool found = false;
  EXPECT_EQ(Settings.Read_DWORD("Extra", 0, &found), 41u);
  EXPECT_TRUE(found);
  EXPECT_TRUE(Settings.Read_Bool("ExtraBool", false));
  EXPECT_EQ(Settings.Read_Float("ExtraFloat", 0.0f), 1.5f);
  uint8_t back[3] = {};
  uint32_t size = sizeof back;
  EXPECT_TRUE(Settings.Read_Binary("ExtraBytes", back, &size));
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(memcmp(back, bytes, 3), 0);
  // Removes all four extra values by their common start, so the count at the end is 11 + 4 - 4 =
  // 11.
  EXPECT_TRUE(Settings.Delete_Values("Extra", true));
  EXPECT_EQ(Settings.Read_DWORD("Extra", 5, &found), 5u);
  EXPECT_FALSE(found);
  EXPECT_EQ(Values_Of(GROUP_KEY).size(), 11u) << "the first access wrote the defaults";
}

TEST_F(UserSettingsTest, AProfileKeyThatCannotBeCreatedKeepsTheDefaultsWithoutRecursion) {
  // A file where the profile key's folder would go: the store can neither open nor
  // create the key.
  std::unique_ptr<RegistryStoreKey> root;
  ASSERT_EQ(RegistryStoreKey::Open(REGISTRY_ROOT_CURRENT_USER, ROOT, true, false, root),
            ERROR_SUCCESS);
  // The temporary stream is closed at the end of the statement, so the file is in place before the
  // settings look for the key.
  std::ofstream(root->Get_Folder() + "/" + Make_Registry_Key_Folder_Name("Profile0")) << "x";

  Settings.Register();
  Settings.Set_Last_Avatar_Name("In Memory");
  // Each of these four calls must return rather than recurse: Ensure_Profile_Key gives up before
  // it calls Load when the key cannot be created.
  Settings.Load();
  Settings.ProfileSettingsClass::Load();
  Settings.Save(1);
  Settings.ProfileSettingsClass::Save(1);
  EXPECT_EQ(Settings.Get_Last_Avatar_Name(), "In Memory");
  EXPECT_TRUE(Settings.Get_Hardware_Cursor());
  EXPECT_FALSE(Settings.Get_Installed());
  KW_string path = "untouched";
  EXPECT_FALSE(Settings.Get_Key_Path(path));
  EXPECT_EQ(path, "untouched");
  bool found = true;
  // Typed reads go to the registry, not to the member: HardwareCursor is true in memory, yet the
  // passed default 9 comes back.
  EXPECT_EQ(Settings.Read_DWORD("HardwareCursor", 9, &found), 9u);
  EXPECT_FALSE(Key_Exists(GROUP_KEY));
}

TEST_F(UserSettingsTest, WithoutASettingsRootNothingIsReadOrWritten) {
  Set_Settings_Root(nullptr);
  // Not the default, so the check below shows that Load left the member alone.
  Settings.Set_Next_Crash_Dump_Type(4);
  Settings.Load();
  Settings.Save(1);
  EXPECT_EQ(Settings.Get_Next_Crash_Dump_Type(), 4);
  KW_string path;
  EXPECT_FALSE(Settings.Get_Key_Path(path));
  // An empty root joined to the profile name would point at a top-level "Profile0" key; none may
  // appear.
  EXPECT_FALSE(Key_Exists("Profile0"));
}

TEST_F(UserSettingsTest, ConcurrentLoadsAndSavesOfOneObjectStayWhole) {
  Settings.Register();
  // Creates the key and its defaults before the threads start, so the workers meet an existing
  // profile.
  Settings.Load();
  auto worker = [this](const char* name) {
    for (int i = 0; i < 5; ++i) {
      // The three calls lock separately, so one worker may save or load the other's name. Only a
      // mixed or torn name would be wrong.
      Settings.Set_Last_Account_Name(name);
      Settings.Save(0);
      Settings.Load();
    }
  };
  std::thread first(worker, "first-account");
  std::thread second(worker, "second-account");
  first.join();
  second.join();
  const KW_string last = Settings.Get_Last_Account_Name();
  EXPECT_TRUE(last == "first-account" || last == "second-account") << last;
  UserSettingsClass loaded;
  loaded.Load();
  // Both workers end with a Load, so the last call of all leaves the member equal to the stored
  // value, whichever thread made it.
  EXPECT_EQ(loaded.Get_Last_Account_Name(), last);
}
