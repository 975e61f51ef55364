// The player's settings in the registry (current user).
//
//   <root>                         DWORD "CurrentProfile"
//   <root>\Profile<n>              one sub-key per settings group
//   <root>\Profile<n>\<group>      the group's values
//
// ProfileSettingsClass is the base of a settings group and also the place where every
// registered group is loaded and saved together. UserSettingsClass is the group "KWLib"
// that the launcher and the crash reporter use; its values, in load and save order:
//
//   "GameControllerActive"                      bool    false
//   "GameControllerAmbientVibrationActive"      bool    true
//   "GameControllerNotificationVibrationActive" bool    true
//   "GameControllerMagnetismLevel"              float   1.0
//   "HardwareCursor"                            bool    true
//   "NextCrashDumpType"                         DWORD   0 (signed)
//   "LastAccountName"                           string  ""
//   "LastAvatarName"                            string  ""
//   "LastBuildNumber"                           DWORD   0
//   "CrashUploadAddress"                        string  ""
//   "Installed"                                 bool    false
//
// The profile in use is the override when it is not 0, else the current profile index
// (0 until the base Load reads "CurrentProfile"). The first access to a group whose
// profile key is missing creates that key and writes the group's defaults (its own
// Load, then its own Save). Loading reads every value with the member's current value as
// the default, so a missing value leaves the member unchanged.
//
// Failures are silent: values that cannot be read keep their defaults, values that
// cannot be written are lost. A profile key that cannot be created (no settings root
// set, a registry store that refuses) makes the operation do nothing, without retrying
// the creation from inside itself.
//
// Ownership: the settings list holds plain pointers; a registered object must outlive
// its registration (the launcher's is a process-wide static).
// Thread safety: one process-wide recursive lock guards the settings root, the profile
// indexes, the list and every group's load, save, reset and member accessors, so the
// crash reporter may load the launcher's object on another thread.
#pragma once

#include <cstdint>

#include "KWCore/DynamicArray.h"
#include "platform/Types.h"

inline constexpr char SETTINGS_CURRENT_PROFILE_VALUE[] = "CurrentProfile";
inline constexpr char SETTINGS_PROFILE_KEY_FORMAT[] = "\\Profile%d";
inline constexpr char USER_SETTINGS_GROUP_NAME[] = "KWLib";

// The root under HKEY_CURRENT_USER ("Software\Kettlewick\TarrowHosts" in the launcher).
void Set_Settings_Root(const char* root);
KW_string Get_Settings_Root();

class ProfileSettingsClass {
 public:
  ProfileSettingsClass() = default;
  virtual ~ProfileSettingsClass() = default;
  ProfileSettingsClass(const ProfileSettingsClass&) = delete;
  ProfileSettingsClass& operator=(const ProfileSettingsClass&) = delete;

  // Reads "CurrentProfile" (0 when missing), makes sure the profile key exists, then
  // loads every registered group in list order.
  virtual void Load();
  // Writes "CurrentProfile", then saves every registered group in list order.
  virtual void Save(int32_t argument);
  // root + "\Profile<index>".
  virtual void Get_Profile_Key_Path(int32_t profile_index, KW_string& out) const;
  // The group's key name; empty in this base.
  virtual const KW_string& Get_Sub_Key_Name() const;

  // Adds this group to the settings list (once); its index in the list.
  int32_t Register();
  static int32_t Add_Settings_Object(ProfileSettingsClass* object);
  static void Remove_Settings_Object(ProfileSettingsClass* object);
  static int32_t Get_Settings_Object_Count();

  // Ensure_Profile_Key, then the profile key path + "\" + Get_Sub_Key_Name. False (out
  // untouched) when the profile key is missing and cannot be created.
  bool Get_Key_Path(KW_string& out);

  // One operation on the group's key each (opened, created when missing, and closed).
  bool Read_Binary(const char* name, void* buffer, uint32_t* size);
  uint32_t Read_DWORD(const char* name, uint32_t default_value, bool* found = nullptr);
  float Read_Float(const char* name, float default_value, bool* found = nullptr);
  bool Read_Bool(const char* name, bool default_value, bool* found = nullptr);
  void Write_Binary(const char* name, const void* bytes, uint32_t length);
  void Write_DWORD(const char* name, uint32_t value);
  void Write_Float(const char* name, float value);
  void Write_Bool(const char* name, bool value);
  bool Delete_Values(const char* name, bool prefix);

  static int32_t Get_Current_Profile_Index();
  // Not 0: used instead of the current profile index.
  static void Set_Profile_Override(int32_t profile_index);
  static int32_t Get_Profile_Override();
  // The override when not 0, else the current profile index.
  static int32_t Get_Profile_In_Use();
};

// Makes sure the profile key of the profile in use exists. When it is missing it is
// created, and the object's own Load and Save(1) write its defaults. False, and nothing
// loaded or saved, when it cannot be created; out then stays untouched. A call made
// from inside that Load or Save on the same thread creates nothing more.
bool Ensure_Profile_Key(ProfileSettingsClass* settings, KW_string& out);

class UserSettingsClass : public ProfileSettingsClass {
 public:
  UserSettingsClass() = default;

  // The launcher's object (registered by the launcher, loaded by the crash reporter).
  static UserSettingsClass& Get_Instance();

  // Reads the eleven values, each defaulting to the member's current value.
  void Load() override;
  // Writes the eleven values; the argument is ignored.
  void Save(int32_t argument) override;
  const KW_string& Get_Sub_Key_Name() const override;
  // Defaults for everything but the last avatar name, the last build number and the
  // installed marker.
  void Reset();

  bool Get_Game_Controller_Active() const;
  void Set_Game_Controller_Active(bool value);
  bool Get_Ambient_Vibration_Active() const;
  void Set_Ambient_Vibration_Active(bool value);
  bool Get_Notification_Vibration_Active() const;
  void Set_Notification_Vibration_Active(bool value);
  float Get_Magnetism_Level() const;
  void Set_Magnetism_Level(float value);
  bool Get_Hardware_Cursor() const;
  void Set_Hardware_Cursor(bool value);
  int32_t Get_Next_Crash_Dump_Type() const;
  void Set_Next_Crash_Dump_Type(int32_t value);
  KW_string Get_Last_Account_Name() const;
  void Set_Last_Account_Name(const KW_string& value);
  KW_string Get_Last_Avatar_Name() const;
  void Set_Last_Avatar_Name(const KW_string& value);
  uint32_t Get_Last_Build_Number() const;
  void Set_Last_Build_Number(uint32_t value);
  KW_string Get_Crash_Upload_Address() const;
  void Set_Crash_Upload_Address(const KW_string& value);
  bool Get_Installed() const;
  void Set_Installed(bool value);

 private:
  bool GameControllerActive = false;
  bool GameControllerAmbientVibrationActive = true;
  bool GameControllerNotificationVibrationActive = true;
  float GameControllerMagnetismLevel = 1.0f;
  bool HardwareCursor = true;
  int32_t NextCrashDumpType = 0;
  KW_string LastAccountName;
  KW_string LastAvatarName;
  uint32_t LastBuildNumber = 0;
  KW_string CrashUploadAddress;
  bool Installed = false;
};
