/*
 * Keeps groups of settings in per-profile registry keys and moves them between members and
 * registry. A typed read or write, or a group's own Load or Save, builds a GroupKey, which gets
 * its path from Get_Key_Path. That goes through Ensure_Profile_Key, which creates a missing
 * profile key and has the group write its defaults before the outer operation goes on. The base
 * Load and Save handle the shared profile index, then walk the registered groups. A root must be
 * set before a group's key can be reached. Two flags under the one recursive lock keep these
 * nested calls from going round in circles.
 */
#include "hearthgate/UserSettings.h"

#include "KWCore/RegistryKey.h"
#include "KWCore/StringUtils.h"
#include "platform/CriticalSection.h"
#include "platform/ImmortalObject.h"

namespace {

constexpr bool CREATE = true;
constexpr bool CURRENT_USER = true;
// The last argument of Open_Or_Create asks for read-only access, so false opens the key for
// writing as well.
constexpr bool READ_WRITE = false;

// Recursive: a group's Load runs inside Ensure_Profile_Key, which runs inside a Load.
// Immortal, so that a crash-reporting thread may still use the settings at exit.
CriticalSectionClass& Settings_Lock() {
  // Built on the first call, so the lock does not depend on the order in which static objects are
  // initialised.
  static ImmortalObject<CriticalSectionClass> lock;
  return *lock;
}

// Everything below is guarded by Settings_Lock.
KW_string& Settings_Root() {
  static ImmortalObject<KW_string> root;
  return *root;
}

DynamicArrayClass<ProfileSettingsClass*>& Settings_List() {
  static ImmortalObject<DynamicArrayClass<ProfileSettingsClass*>> list;
  return *list;
}

// Only the base Load changes this index, and the base Save writes it back. An override leaves it
// alone.
int32_t g_current_profile_index = 0;
// 0 means no override. It lives in memory only and is not saved with the index.
int32_t g_profile_override = 0;
// Set while Ensure_Profile_Key writes a group's defaults, and while the base Load or
// Save walks the list: a nested call must not start the same work again.
bool g_writing_defaults = false;
// Both flags belong to the process, not to a thread. They are set only while Settings_Lock is
// held, so code that holds the lock and finds one set is running inside its own thread's outer
// call.
bool g_walking_list = false;

// Restores a flag on every way out.
class FlagScope {
 public:
  explicit FlagScope(bool& flag) : Flag(flag) { Flag = true; }
  // Writes false rather than the earlier value, so a scope must be opened only after testing that
  // the flag is clear; a nested scope would clear it too early for the outer one.
  ~FlagScope() { Flag = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& Flag;
};

// The group's key opened (created when missing) for one operation; closed when it goes.
class GroupKey {
 public:
  // Getting the path can run the group's Load and Save when the profile key is missing. If there
  // is no path, Key stays unopened: reads then give their defaults and writes are lost.
  explicit GroupKey(ProfileSettingsClass& settings) {
    KW_string path;
    if (settings.Get_Key_Path(path)) {
      Key.Open_Or_Create(path.c_str(), CREATE, CURRENT_USER, READ_WRITE);
    }
  }
  RegistryKeyClass& operator*() { return Key; }
  RegistryKeyClass* operator->() { return &Key; }

 private:
  RegistryKeyClass Key;
};

// Reads a string value with the current text as its default (the registry key copies
// the default into the output first, so the default must not alias it).
void Read_String_Keeping(const RegistryKeyClass& key, const char* name, KW_string& value) {
  const KW_string current = value;
  key.Read_String(name, value, current.c_str());
}

}  // namespace

void Set_Settings_Root(const char* root) {
  CriticalSectionLockClass lock(Settings_Lock());
  // A null root is stored as an empty one, which makes Ensure_Profile_Key refuse every group.
  Settings_Root() = root != nullptr ? root : "";
}

KW_string Get_Settings_Root() {
  CriticalSectionLockClass lock(Settings_Lock());
  return Settings_Root();
}

bool Ensure_Profile_Key(ProfileSettingsClass* settings, KW_string& out) {
  if (settings == nullptr) return false;
  CriticalSectionLockClass lock(Settings_Lock());
  // Without a root the path would be just "\Profile0", outside the settings tree.
  if (Settings_Root().empty()) return false;
  KW_string path;
  settings->Get_Profile_Key_Path(ProfileSettingsClass::Get_Profile_In_Use(), path);

  RegistryKeyClass key;
  // Try without creating first: this is how a missing profile key, which needs defaults, is told
  // from an existing one, which must not be given them again.
  key.Open_Or_Create(path.c_str(), !CREATE, CURRENT_USER, READ_WRITE);
  if (!key.Is_Open()) {
    // The key must exist before Load runs. Load builds a GroupKey and so comes back here; the open
    // above then succeeds and the nested call returns true without going deeper.
    key.Open_Or_Create(path.c_str(), CREATE, CURRENT_USER, READ_WRITE);
    // A key that cannot be created stays missing: the Load below would come straight
    // back here, for ever.
    if (!key.Is_Open()) return false;
    if (!g_writing_defaults) {
      FlagScope writing(g_writing_defaults);
      // Load before Save: under a newly created key there is nothing to read, so the members keep
      // their present values, and Save writes those as the defaults. Other groups that arrive
      // later find the profile key present and skip this step.
      settings->Load();
      settings->Save(1);
    }
  }
  // Set only on success, so callers may rely on out being unchanged after a false result.
  out = path;
  return true;
}

// ---------------------------------------------------------------------------------

void ProfileSettingsClass::Load() {
  CriticalSectionLockClass lock(Settings_Lock());
  // Reached when Ensure_Profile_Key below calls Load on a plain base object, or when such an
  // object is in the list. Going on would walk the list again without end.
  if (g_walking_list) return;
  FlagScope walking(g_walking_list);
  RegistryKeyClass root;
  root.Open_Or_Create(Settings_Root().c_str(), CREATE, CURRENT_USER, READ_WRITE);
  // Must come before Ensure_Profile_Key, which builds its path from this index. With 2 stored and
  // no override, Profile2 is created and Profile0 is not touched.
  g_current_profile_index = int32_t(root.Read_DWORD(SETTINGS_CURRENT_PROFILE_VALUE, 0));
  KW_string ignored;
  Ensure_Profile_Key(this, ignored);
  // The lock is held for the whole walk, so no other thread can add or remove a group meanwhile.
  for (ProfileSettingsClass* group : Settings_List()) group->Load();
}

void ProfileSettingsClass::Save(int32_t argument) {
  CriticalSectionLockClass lock(Settings_Lock());
  // Shares its flag with Load, so a base Save made during a load walk is skipped too.
  if (g_walking_list) return;
  FlagScope walking(g_walking_list);
  RegistryKeyClass root;
  root.Open_Or_Create(Settings_Root().c_str(), CREATE, CURRENT_USER, READ_WRITE);
  // The index is written, not the override: with index 2 and override 5, "CurrentProfile" stays 2
  // while the groups below go to Profile5.
  root.Write_DWORD(SETTINGS_CURRENT_PROFILE_VALUE, uint32_t(g_current_profile_index));
  KW_string profile_path;
  Get_Profile_Key_Path(Get_Profile_In_Use(), profile_path);
  RegistryKeyClass profile;
  if (!Settings_Root().empty()) {
    // Creating the key here, rather than through Ensure_Profile_Key, means the groups' Save calls
    // find it present and write their members directly, with no extra round of Load and Save for
    // defaults.
    profile.Open_Or_Create(profile_path.c_str(), CREATE, CURRENT_USER, READ_WRITE);
  }
  for (ProfileSettingsClass* group : Settings_List()) group->Save(argument);
}

void ProfileSettingsClass::Get_Profile_Key_Path(int32_t profile_index, KW_string& out) const {
  KW_string profile;
  String_Printf(profile, SETTINGS_PROFILE_KEY_FORMAT, profile_index);
  // The format brings its own leading backslash, so the root must not end in one. Root
  // "Software\A" and index 2 give "Software\A\Profile2".
  out = Get_Settings_Root() + profile;
}

const KW_string& ProfileSettingsClass::Get_Sub_Key_Name() const {
  // Returned by reference, so the string must outlive every caller, even at exit.
  static ImmortalObject<KW_string> empty;
  return *empty;
}

int32_t ProfileSettingsClass::Register() { return Add_Settings_Object(this); }

int32_t ProfileSettingsClass::Add_Settings_Object(ProfileSettingsClass* object) {
  CriticalSectionLockClass lock(Settings_Lock());
  DynamicArrayClass<ProfileSettingsClass*>& list = Settings_List();
  const int32_t found = list.Find_Index(object);
  // Objects are compared by address. A second entry would make the base Load and Save handle the
  // same object twice.
  if (found != -1) return found;
  list.Add(object);
  return list.Get_Count() - 1;
}

// The destructor does not do this, so call it before a registered object goes away; otherwise the
// next walk calls through a dangling pointer.
void ProfileSettingsClass::Remove_Settings_Object(ProfileSettingsClass* object) {
  CriticalSectionLockClass lock(Settings_Lock());
  Settings_List().Delete_Item(object);
}

int32_t ProfileSettingsClass::Get_Settings_Object_Count() {
  CriticalSectionLockClass lock(Settings_Lock());
  return Settings_List().Get_Count();
}

// More than a query: when the profile key is missing, this call creates it and runs the object's
// Load and Save(1).
bool ProfileSettingsClass::Get_Key_Path(KW_string& out) {
  CriticalSectionLockClass lock(Settings_Lock());
  KW_string profile_path;
  // The path goes into a local first, which keeps out unchanged on failure.
  if (!Ensure_Profile_Key(this, profile_path)) return false;
  out = profile_path + "\\" + Get_Sub_Key_Name();
  return true;
}

bool ProfileSettingsClass::Read_Binary(const char* name, void* buffer, uint32_t* size) {
  CriticalSectionLockClass lock(Settings_Lock());
  // Declared after the lock, so the key is closed before the lock is released. The other typed
  // accessors rely on the same order.
  GroupKey key(*this);
  return key->Read_Binary(name, buffer, size);
}

uint32_t ProfileSettingsClass::Read_DWORD(const char* name, uint32_t default_value, bool* found) {
  CriticalSectionLockClass lock(Settings_Lock());
  GroupKey key(*this);
  return key->Read_DWORD(name, default_value, found);
}

float ProfileSettingsClass::Read_Float(const char* name, float default_value, bool* found) {
  CriticalSectionLockClass lock(Settings_Lock());
  GroupKey key(*this);
  return key->Read_Float(name, default_value, found);
}

bool ProfileSettingsClass::Read_Bool(const char* name, bool default_value, bool* found) {
  CriticalSectionLockClass lock(Settings_Lock());
  GroupKey key(*this);
  return key->Read_Bool(name, default_value, found);
}

void ProfileSettingsClass::Write_Binary(const char* name, const void* bytes, uint32_t length) {
  CriticalSectionLockClass lock(Settings_Lock());
  GroupKey key(*this);
  key->Write_Binary(name, bytes, length);
}

void ProfileSettingsClass::Write_DWORD(const char* name, uint32_t value) {
  CriticalSectionLockClass lock(Settings_Lock());
  GroupKey key(*this);
  key->Write_DWORD(name, value);
}

void ProfileSettingsClass::Write_Float(const char* name, float value) {
  CriticalSectionLockClass lock(Settings_Lock());
  GroupKey key(*this);
  key->Write_Float(name, value);
}

void ProfileSettingsClass::Write_Bool(const char* name, bool value) {
  CriticalSectionLockClass lock(Settings_Lock());
  GroupKey key(*this);
  key->Write_Bool(name, value);
}

// With prefix true, name matches the start of value names: "Extra" also removes "ExtraBool".
bool ProfileSettingsClass::Delete_Values(const char* name, bool prefix) {
  CriticalSectionLockClass lock(Settings_Lock());
  GroupKey key(*this);
  return key->Delete_Values_With_Prefix(name, prefix);
}

int32_t ProfileSettingsClass::Get_Current_Profile_Index() {
  CriticalSectionLockClass lock(Settings_Lock());
  return g_current_profile_index;
}

// Affects the next key access only. Members already loaded keep the old profile's values until
// Load is called, and a Save before that writes them into the new profile.
void ProfileSettingsClass::Set_Profile_Override(int32_t profile_index) {
  CriticalSectionLockClass lock(Settings_Lock());
  g_profile_override = profile_index;
}

int32_t ProfileSettingsClass::Get_Profile_Override() {
  CriticalSectionLockClass lock(Settings_Lock());
  return g_profile_override;
}

int32_t ProfileSettingsClass::Get_Profile_In_Use() {
  CriticalSectionLockClass lock(Settings_Lock());
  // As 0 means no override, profile 0 cannot be forced this way: with current index 2, an override
  // of 0 still gives 2.
  return g_profile_override != 0 ? g_profile_override : g_current_profile_index;
}

// ---------------------------------------------------------------------------------

UserSettingsClass& UserSettingsClass::Get_Instance() {
  // Getting the instance does not register it; the base Load and Save pass it by until Register is
  // called.
  static ImmortalObject<UserSettingsClass> instance;
  return *instance;
}

void UserSettingsClass::Load() {
  CriticalSectionLockClass lock(Settings_Lock());
  // On a first run this line alone creates the profile key, runs a nested Load that finds nothing,
  // and saves the defaults. The reads below then fetch back the values just written.
  GroupKey key(*this);
  GameControllerActive = key->Read_Bool("GameControllerActive", GameControllerActive);
  GameControllerAmbientVibrationActive =
      key->Read_Bool("GameControllerAmbientVibrationActive", GameControllerAmbientVibrationActive);
  GameControllerNotificationVibrationActive = key->Read_Bool(
      "GameControllerNotificationVibrationActive", GameControllerNotificationVibrationActive);
  GameControllerMagnetismLevel =
      key->Read_Float("GameControllerMagnetismLevel", GameControllerMagnetismLevel);
  HardwareCursor = key->Read_Bool("HardwareCursor", HardwareCursor);
  // The registry holds an unsigned DWORD, so the sign travels in the bits: -3 is stored as
  // 4294967293 and comes back as -3.
  NextCrashDumpType =
      int32_t(key->Read_DWORD("NextCrashDumpType", uint32_t(NextCrashDumpType)));
  Read_String_Keeping(*key, "LastAccountName", LastAccountName);
  Read_String_Keeping(*key, "LastAvatarName", LastAvatarName);
  LastBuildNumber = key->Read_DWORD("LastBuildNumber", LastBuildNumber);
  Read_String_Keeping(*key, "CrashUploadAddress", CrashUploadAddress);
  Installed = key->Read_Bool("Installed", Installed);
}

void UserSettingsClass::Save(int32_t) {
  CriticalSectionLockClass lock(Settings_Lock());
  // If the profile key is new, the nested Load finds no values to read, so members set before this
  // Save are not lost.
  GroupKey key(*this);
  key->Write_Bool("GameControllerActive", GameControllerActive);
  key->Write_Bool("GameControllerAmbientVibrationActive", GameControllerAmbientVibrationActive);
  key->Write_Bool("GameControllerNotificationVibrationActive",
                  GameControllerNotificationVibrationActive);
  key->Write_Float("GameControllerMagnetismLevel", GameControllerMagnetismLevel);
  key->Write_Bool("HardwareCursor", HardwareCursor);
  key->Write_DWORD("NextCrashDumpType", uint32_t(NextCrashDumpType));
  key->Write_String("LastAccountName", LastAccountName);
  key->Write_String("LastAvatarName", LastAvatarName);
  key->Write_DWORD("LastBuildNumber", LastBuildNumber);
  key->Write_String("CrashUploadAddress", CrashUploadAddress);
  key->Write_Bool("Installed", Installed);
}

const KW_string& UserSettingsClass::Get_Sub_Key_Name() const {
  static ImmortalObject<KW_string> name(USER_SETTINGS_GROUP_NAME);
  return *name;
}

// Changes memory only; the registry keeps the old values until Save. The values repeat the member
// initialisers in the class, so change both together.
void UserSettingsClass::Reset() {
  CriticalSectionLockClass lock(Settings_Lock());
  GameControllerActive = false;
  GameControllerAmbientVibrationActive = true;
  GameControllerNotificationVibrationActive = true;
  GameControllerMagnetismLevel = 1.0f;
  HardwareCursor = true;
  NextCrashDumpType = 0;
  LastAccountName.clear();
  CrashUploadAddress.clear();
}

// Member accessors: the crash reporter may read while another thread loads.
#define KW_USER_SETTING_ACCESSORS(Type, Getter, Setter, Member) \
  Type UserSettingsClass::Getter() const {                       \
    CriticalSectionLockClass lock(Settings_Lock());              \
    return Member;                                               \
  }                                                              \
  void UserSettingsClass::Setter(Type value) {                   \
    CriticalSectionLockClass lock(Settings_Lock());              \
    Member = value;                                              \
  }

// Each call locks by itself, so a Get followed by a Set is not one step for other threads. Setters
// change the member only; Save is needed to store it.
KW_USER_SETTING_ACCESSORS(bool, Get_Game_Controller_Active, Set_Game_Controller_Active,
                          GameControllerActive)
KW_USER_SETTING_ACCESSORS(bool, Get_Ambient_Vibration_Active, Set_Ambient_Vibration_Active,
                          GameControllerAmbientVibrationActive)
KW_USER_SETTING_ACCESSORS(bool, Get_Notification_Vibration_Active,
                          Set_Notification_Vibration_Active,
                          GameControllerNotificationVibrationActive)
KW_USER_SETTING_ACCESSORS(float, Get_Magnetism_Level, Set_Magnetism_Level,
                          GameControllerMagnetismLevel)
KW_USER_SETTING_ACCESSORS(bool, Get_Hardware_Cursor, Set_Hardware_Cursor, HardwareCursor)
KW_USER_SETTING_ACCESSORS(int32_t, Get_Next_Crash_Dump_Type, Set_Next_Crash_Dump_Type,
                          NextCrashDumpType)
KW_USER_SETTING_ACCESSORS(uint32_t, Get_Last_Build_Number, Set_Last_Build_Number,
                          LastBuildNumber)
KW_USER_SETTING_ACCESSORS(bool, Get_Installed, Set_Installed, Installed)
#undef KW_USER_SETTING_ACCESSORS

KW_string UserSettingsClass::Get_Last_Account_Name() const {
  // The copy is made under the lock. A reference would let another thread's Load change the text
  // while the caller reads it.
  CriticalSectionLockClass lock(Settings_Lock());
  return LastAccountName;
}

void UserSettingsClass::Set_Last_Account_Name(const KW_string& value) {
  CriticalSectionLockClass lock(Settings_Lock());
  LastAccountName = value;
}

KW_string UserSettingsClass::Get_Last_Avatar_Name() const {
  CriticalSectionLockClass lock(Settings_Lock());
  return LastAvatarName;
}

void UserSettingsClass::Set_Last_Avatar_Name(const KW_string& value) {
  CriticalSectionLockClass lock(Settings_Lock());
  LastAvatarName = value;
}

KW_string UserSettingsClass::Get_Crash_Upload_Address() const {
  CriticalSectionLockClass lock(Settings_Lock());
  return CrashUploadAddress;
}

// Save before the next Load if the new text is to last, since Load replaces it with any stored
// value.
void UserSettingsClass::Set_Crash_Upload_Address(const KW_string& value) {
  CriticalSectionLockClass lock(Settings_Lock());
  CrashUploadAddress = value;
}
