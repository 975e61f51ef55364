#include "platform/RegistryStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testing/BoundedCall.h"
#include "testing/platform/helpers/HeldRegistryKeyLock.h"
#include "testing/platform/helpers/ScopedRegistryRoot.h"
#include "testing/TestDeadlines.h"
#include "testing/TestShards.h"

extern char** environ;

namespace {

constexpr char LAUNCHER_KEY[] = "Software\\Kettlewick\\TarrowHosts\\Launcher";

std::unique_ptr<RegistryStoreKey> Open_Key(const char* path, bool create = true,
                                           bool read_only = false,
                                           RegistryRoot root = REGISTRY_ROOT_CURRENT_USER) {
  std::unique_ptr<RegistryStoreKey> key;
  EXPECT_EQ(RegistryStoreKey::Open(root, path, create, read_only, key), ERROR_SUCCESS) << path;
  return key;
}

mode_t Mode_Of(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

uint64_t Fnv1a(const std::vector<uint8_t>& bytes, size_t size) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Rewrites the trailing checksum so that only the structural checks can refuse a file.
void Reseal(std::vector<uint8_t>& bytes) {
  const size_t body = bytes.size() - 8;
  const uint64_t sum = Fnv1a(bytes, body);
  for (int i = 0; i < 8; ++i) bytes[body + size_t(i)] = uint8_t(sum >> (8 * i));
}

void Put_U32_At(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = uint8_t(value >> (8 * i));
}

std::vector<uint8_t> File_Bytes(const std::string& path) {
  std::ifstream stream(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(size_t(std::max<std::streamoff>(stream.tellg(), 0)));
  stream.seekg(0);
  stream.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  return bytes;
}

}  // namespace

TEST(RegistryStore, RootFollowsTheEnvironment) {
  ScopedRegistryRoot root;
  EXPECT_EQ(Get_Registry_Root_Path(), root.Path());

  const std::string saved = root.Path();
  unsetenv("KW_REGISTRY_ROOT");
  const char* old_config = getenv("XDG_CONFIG_HOME");
  const std::string kept_config = old_config ? old_config : "";
  setenv("XDG_CONFIG_HOME", "/some/config", 1);
  EXPECT_EQ(Get_Registry_Root_Path(), "/some/config/kw-registry");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored, as the XDG base-directory rules say
  const char* home = getenv("HOME");
  if (home != nullptr) {
    EXPECT_EQ(Get_Registry_Root_Path(), std::string(home) + "/.config/kw-registry");
  }
  if (old_config) {
    setenv("XDG_CONFIG_HOME", kept_config.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
  setenv("KW_REGISTRY_ROOT", saved.c_str(), 1);
}

TEST(RegistryStore, TypesRoundTripUnderTheRootAndKeyFolders) {
  ScopedRegistryRoot root;
  auto key = Open_Key(LAUNCHER_KEY);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Get_Folder(),
            root.Path() + "/HKEY_CURRENT_USER/software/kettlewick/tarrowhosts/launcher");

  const uint32_t dword = 0x12345678;
  const uint64_t qword = 0x0102030405060708ULL;
  const char text[] = "TarrowHosts";
  const uint8_t binary[] = {0, 1, 0, 0xFF, 0};
  struct Case {
    const char* name;
    uint32_t type;
    const void* data;
    uint32_t size;
  } cases[] = {
      {"LauncherThread", REG_DWORD, &dword, 4},
      {"Big", REG_QWORD, &qword, 8},
      {"Name", REG_SZ, text, sizeof text},
      {"Blob", REG_BINARY, binary, sizeof binary},
      {"Empty", REG_BINARY, nullptr, 0},
      {"", REG_SZ, text, sizeof text},  // the default value
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key->Set_Value(c.name, c.type, c.data, c.size), ERROR_SUCCESS) << c.name;
  }
  // A second handle sees what the first wrote.
  auto reader = Open_Key(LAUNCHER_KEY, false, true);
  ASSERT_TRUE(reader);
  for (const Case& c : cases) {
    RegistryValueStruct value;
    ASSERT_EQ(reader->Query_Value(c.name, value), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(value.Type, c.type);
    ASSERT_EQ(value.Data.size(), c.size);
    if (c.size != 0) {
      EXPECT_EQ(memcmp(value.Data.data(), c.data, c.size), 0) << c.name;
    }
  }
  KW_string name;
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(reader->Enum_Value(i, name), ERROR_SUCCESS);
    EXPECT_EQ(name, cases[i].name);  // order of first write
  }
  EXPECT_EQ(reader->Enum_Value(uint32_t(std::size(cases)), name), ERROR_NO_MORE_ITEMS);
}

TEST(RegistryStore, QueryFollowsTheBufferContract) {
  ScopedRegistryRoot root;
  auto key = Open_Key(LAUNCHER_KEY);
  const uint32_t value = 7;
  ASSERT_EQ(key->Set_Value("GameThread", REG_DWORD, &value, 4), ERROR_SUCCESS);

  uint32_t type = 0;
  uint32_t size = 0;
  EXPECT_EQ(key->Query_Value("GameThread", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(size, 4u);

  uint16_t small = 0xAAAA;
  size = 2;
  EXPECT_EQ(key->Query_Value("GameThread", &type, &small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(small, 0xAAAA);  // untouched

  uint32_t read = 0;
  size = 4;
  EXPECT_EQ(key->Query_Value("gamethread", &type, &read, &size), ERROR_SUCCESS);  // no case
  EXPECT_EQ(read, 7u);
  EXPECT_EQ(key->Query_Value("Missing", &type, &read, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key->Query_Value("GameThread", &type, &read, nullptr), ERROR_INVALID_PARAMETER);
}

TEST(RegistryStore, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
  ScopedRegistryRoot root;
  auto key = Open_Key("Software\\Test");
  const uint32_t one = 1;
  const uint32_t two = 2;
  ASSERT_EQ(key->Set_Value("LastAccountName", REG_DWORD, &one, 4), ERROR_SUCCESS);
  ASSERT_EQ(key->Set_Value("LASTACCOUNTNAME", REG_DWORD, &two, 4), ERROR_SUCCESS);
  std::vector<RegistryValueStruct> values;
  ASSERT_EQ(key->Read_All_Values(values), ERROR_SUCCESS);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].Name, "LastAccountName");
  EXPECT_EQ(values[0].Data[0], 2);

  // Key names too: another spelling opens the same key.
  auto same = Open_Key("SOFTWARE\\test", false);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Get_Folder(), key->Get_Folder());
}

TEST(RegistryStore, OpenAndDeleteResults) {
  ScopedRegistryRoot root;
  std::unique_ptr<RegistryStoreKey> key;
  EXPECT_EQ(RegistryStoreKey::Open(REGISTRY_ROOT_CURRENT_USER, "Software\\Nothing", false, false,
                                   key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(key);
  const std::string long_key(300, 'k');
  const char* bad_paths[] = {nullptr, "Software\\\\Double", long_key.c_str()};
  for (const char* path : bad_paths) {
    EXPECT_EQ(RegistryStoreKey::Open(REGISTRY_ROOT_CURRENT_USER, path, true, false, key),
              ERROR_INVALID_PARAMETER);
  }
  std::string deep;
  for (int i = 0; i <= int(REGISTRY_MAX_KEY_DEPTH); ++i) deep += "k\\";
  EXPECT_EQ(RegistryStoreKey::Open(REGISTRY_ROOT_CURRENT_USER, deep.c_str(), true, false, key),
            ERROR_INVALID_PARAMETER);

  key = Open_Key("\\Software\\Kettlewick\\");  // outer separators ignored
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Delete_Value("Missing"), ERROR_FILE_NOT_FOUND);
  const uint32_t value = 3;
  ASSERT_EQ(key->Set_Value("Gone", REG_DWORD, &value, 4), ERROR_SUCCESS);
  EXPECT_EQ(key->Delete_Value("GONE"), ERROR_SUCCESS);
  RegistryValueStruct read;
  EXPECT_EQ(key->Query_Value("Gone", read), ERROR_FILE_NOT_FOUND);

  auto read_only = Open_Key("Software\\Kettlewick", false, true);
  EXPECT_EQ(read_only->Set_Value("X", REG_DWORD, &value, 4), ERROR_ACCESS_DENIED);
  EXPECT_EQ(read_only->Delete_Value("X"), ERROR_ACCESS_DENIED);

  // The machine root is a sibling folder.
  auto machine = Open_Key("System\\Firewall", true, false, REGISTRY_ROOT_LOCAL_MACHINE);
  EXPECT_EQ(machine->Get_Folder(), root.Path() + "/HKEY_LOCAL_MACHINE/system/firewall");

  // Limits of names and data.
  const std::string long_name(REGISTRY_MAX_VALUE_NAME + 1, 'n');
  EXPECT_EQ(key->Set_Value(long_name.c_str(), REG_DWORD, &value, 4), ERROR_INVALID_PARAMETER);
  const std::vector<uint8_t> big(REGISTRY_MAX_VALUE_DATA + 1, 1);
  EXPECT_EQ(key->Set_Value("Big", REG_BINARY, big.data(), uint32_t(big.size())),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key->Set_Value("Null", REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
}

TEST(RegistryStore, KeyNamesAreEscapedToSafeFolderNames) {
  const struct {
    const char* name;
    const char* folder;
  } cases[] = {
      {"Launcher", "launcher"},
      {"Profile0", "profile0"},
      {"a/b", "a%2Fb"},
      {"..", "%2E."},
      {".values", "%2Evalues"},
      {"x.y", "x.y"},
      {"100%", "100%25"},
      {"two words", "two%20words"},
  };
  for (const auto& c : cases) EXPECT_EQ(Make_Registry_Key_Folder_Name(c.name), c.folder) << c.name;
  EXPECT_EQ(Make_Registry_Key_Folder_Name(""), "");
  EXPECT_EQ(Make_Registry_Key_Folder_Name(std::string(256, 'a').c_str()), "");
}

TEST(RegistryStore, FilesAndFoldersAreOwnerOnly) {
  ScopedRegistryRoot root;
  chmod(root.Path().c_str(), 0755);  // an open root is closed again
  const mode_t old_mask = umask(0);  // even a permissive umask gives 0600 / 0700
  auto key = Open_Key(LAUNCHER_KEY);
  const uint32_t value = 1;
  ASSERT_EQ(key->Set_Value("LauncherThread", REG_DWORD, &value, 4), ERROR_SUCCESS);
  umask(old_mask);
  EXPECT_EQ(Mode_Of(root.Path()), 0700u);
  EXPECT_EQ(Mode_Of(root.Path() + "/HKEY_CURRENT_USER"), 0700u);
  EXPECT_EQ(Mode_Of(root.Path() + "/HKEY_CURRENT_USER/software"), 0700u);
  EXPECT_EQ(Mode_Of(key->Get_Folder()), 0700u);
  EXPECT_EQ(Mode_Of(key->Get_Folder() + "/.values"), 0600u);
  EXPECT_EQ(Mode_Of(key->Get_Folder() + "/.lock"), 0600u);
  EXPECT_EQ(access((key->Get_Folder() + "/.values.tmp").c_str(), F_OK), -1);  // renamed away
}

TEST(RegistryStore, CorruptFileReadsAsNotFoundAndIsReplacedOnWrite) {
  ScopedRegistryRoot root;
  auto key = Open_Key(LAUNCHER_KEY);
  const uint32_t value = 5;
  ASSERT_EQ(key->Set_Value("GameThread", REG_DWORD, &value, 4), ERROR_SUCCESS);
  const std::string file = key->Get_Folder() + "/.values";
  {
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(20);
    stream.put('\x7F');  // inside the entry: the checksum no longer matches
  }
  RegistryValueStruct read;
  EXPECT_EQ(key->Query_Value("GameThread", read), ERROR_FILE_NOT_FOUND);
  std::vector<RegistryValueStruct> values;
  EXPECT_EQ(key->Read_All_Values(values), ERROR_BADDB);
  KW_string name;
  EXPECT_EQ(key->Enum_Value(0, name), ERROR_NO_MORE_ITEMS);

  ASSERT_EQ(key->Set_Value("LauncherThread", REG_DWORD, &value, 4), ERROR_SUCCESS);
  EXPECT_EQ(access((key->Get_Folder() + "/.values.corrupt").c_str(), F_OK), 0);
  EXPECT_EQ(key->Query_Value("LauncherThread", read), ERROR_SUCCESS);
  EXPECT_EQ(key->Query_Value("GameThread", read), ERROR_FILE_NOT_FOUND);

  // A file that is far too large is refused before it is read.
  std::ofstream(file, std::ios::binary | std::ios::trunc).close();
  truncate(file.c_str(), off_t(REGISTRY_MAX_FILE) + 1);
  EXPECT_EQ(key->Query_Value("LauncherThread", read), ERROR_FILE_NOT_FOUND);
}

// A change is acknowledged only when the reader takes the file it leaves. Each case
// fills one key's file to REGISTRY_MAX_FILE exactly (the last value sized to land on
// it), then tries one byte past it twice: the last value one byte longer, and a new
// value. Each write rewrites the whole file, so all but the last few values are put in
// the file first, as the store writes it.
TEST(RegistryStore, AChangePastTheFileBoundIsRefusedAndEveryValueStays) {
  struct Case {
    const char* what;
    size_t name_length;  // every value's name
    uint32_t data_size;  // every value's data, but the last one's
  } cases[] = {
      {"large data", 8, REGISTRY_MAX_VALUE_DATA},
      {"longest names", REGISTRY_MAX_VALUE_NAME, 0},
      {"many small values", 8, 300},
  };
  constexpr size_t WRITTEN = 4;  // the last values, stored through Set_Value
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedRegistryRoot root;
    auto key = Open_Key(LAUNCHER_KEY);
    const std::string file = key->Get_Folder() + "/.values";
    // The file: 12 header bytes, 12 + name + data a value, 8 checksum bytes.
    const size_t entry = 12 + c.name_length + c.data_size;
    const size_t room = REGISTRY_MAX_FILE - 20 - (12 + c.name_length);
    const size_t full = room / entry;
    const size_t last_size = room - full * entry;
    ASSERT_LE(last_size, REGISTRY_MAX_VALUE_DATA);
    ASSERT_LE(full + 1, REGISTRY_MAX_VALUES);
    std::vector<RegistryValueStruct> expected;
    for (size_t i = 0; i <= full; ++i) {
      std::string name = "v" + std::to_string(i) + "-";
      name.resize(c.name_length, 'n');
      const size_t size = i < full ? c.data_size : last_size;
      expected.push_back({name, REG_BINARY, std::vector<uint8_t>(size, uint8_t(i * 7 + 1))});
    }
    ASSERT_GT(expected.size(), WRITTEN);
    const size_t direct = expected.size() - WRITTEN;
    std::vector<uint8_t> bytes;
    Serialize_Registry_Value_File({expected.begin(), expected.begin() + ptrdiff_t(direct)}, bytes);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    for (size_t i = direct; i < expected.size(); ++i) {
      const RegistryValueStruct& value = expected[i];
      ASSERT_EQ(key->Set_Value(value.Name.c_str(), value.Type, value.Data.data(),
                               uint32_t(value.Data.size())),
                ERROR_SUCCESS)
          << i;
    }
    struct stat filled {};
    ASSERT_EQ(stat(file.c_str(), &filled), 0);
    ASSERT_EQ(uint64_t(filled.st_size), REGISTRY_MAX_FILE);
    const auto reads_back = [&](const char* when) {
      auto fresh = Open_Key(LAUNCHER_KEY, false, true);
      std::vector<RegistryValueStruct> values;
      ASSERT_EQ(fresh->Read_All_Values(values), ERROR_SUCCESS) << when;
      ASSERT_EQ(values.size(), expected.size()) << when;
      for (size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(values[i].Name, expected[i].Name) << when << " " << i;
        ASSERT_EQ(values[i].Type, expected[i].Type) << when << " " << i;
        ASSERT_EQ(values[i].Data, expected[i].Data) << when << " " << i;
      }
      RegistryValueStruct first;
      EXPECT_EQ(fresh->Query_Value(expected.front().Name.c_str(), first), ERROR_SUCCESS) << when;
    };
    reads_back("filled to the bound");

    const std::vector<uint8_t> before = File_Bytes(file);
    const std::vector<uint8_t> longer(last_size + 1, 0x5A);
    EXPECT_EQ(key->Set_Value(expected.back().Name.c_str(), REG_BINARY, longer.data(),
                             uint32_t(longer.size())),
              ERROR_NOT_ENOUGH_QUOTA);
    EXPECT_EQ(key->Set_Value("x", REG_BINARY, nullptr, 0), ERROR_NOT_ENOUGH_QUOTA);
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, filled.st_ino);
    EXPECT_TRUE(File_Bytes(file) == before);
    reads_back("after the refused changes");
    EXPECT_NE(access((key->Get_Folder() + "/.values.corrupt").c_str(), F_OK), 0);
    EXPECT_NE(access((key->Get_Folder() + "/.values.tmp").c_str(), F_OK), 0);

    // Room made, the same new value fits.
    ASSERT_EQ(key->Delete_Value(expected.back().Name.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(key->Set_Value("x", REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  }
}

TEST(RegistryStore, ParserRefusesEveryDamagedFile) {
  std::vector<RegistryValueStruct> values = {{"A", REG_DWORD, {1, 0, 0, 0}},
                                             {"Name", REG_SZ, {'x', 0}}};
  std::vector<uint8_t> good;
  Serialize_Registry_Value_File(values, good);
  std::vector<RegistryValueStruct> out;
  ASSERT_TRUE(Parse_Registry_Value_File(good.data(), good.size(), out));
  ASSERT_EQ(out.size(), 2u);

  // Any flipped bit and any cut is caught.
  for (size_t i = 0; i < good.size(); ++i) {
    std::vector<uint8_t> bad = good;
    bad[i] ^= 0x10;
    EXPECT_FALSE(Parse_Registry_Value_File(bad.data(), bad.size(), out)) << "byte " << i;
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(Parse_Registry_Value_File(good.data(), i, out)) << "cut at " << i;
  }
  // Structural checks with a valid checksum.
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"version", 4, 2},
      {"count beyond entries", 8, 3},
      {"count beyond limit", 8, REGISTRY_MAX_VALUES + 1},
      {"name length beyond bytes", 12, 0x7FFFFFF0},
      {"name length beyond limit", 12, REGISTRY_MAX_VALUE_NAME + 1},
      {"data length beyond limit", 20, REGISTRY_MAX_VALUE_DATA + 1},
      {"count short of entries", 8, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    Put_U32_At(bad, c.at, c.value);
    Reseal(bad);
    EXPECT_FALSE(Parse_Registry_Value_File(bad.data(), bad.size(), out)) << c.what;
  }
  // Duplicate names (without case) and names holding NUL.
  std::vector<uint8_t> twins;
  Serialize_Registry_Value_File({{"Same", REG_DWORD, {}}, {"SAME", REG_DWORD, {}}}, twins);
  EXPECT_FALSE(Parse_Registry_Value_File(twins.data(), twins.size(), out));
  std::vector<uint8_t> nul;
  Serialize_Registry_Value_File({{std::string("a\0b", 3), REG_DWORD, {}}}, nul);
  EXPECT_FALSE(Parse_Registry_Value_File(nul.data(), nul.size(), out));
  EXPECT_FALSE(Parse_Registry_Value_File(nullptr, 0, out));
}

TEST(RegistryStore, ReadersNeverSeeAHalfWrittenFile) {
  ScopedRegistryRoot root;
  auto key = Open_Key(LAUNCHER_KEY);
  const std::vector<uint8_t> first(200000, 0x11);
  const std::vector<uint8_t> second(100000, 0x22);
  ASSERT_EQ(key->Set_Value("Blob", REG_BINARY, first.data(), uint32_t(first.size())),
            ERROR_SUCCESS);
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    auto mine = Open_Key(LAUNCHER_KEY, false, true);
    while (!stop.load()) {
      RegistryValueStruct value;
      if (mine->Query_Value("Blob", value) != ERROR_SUCCESS ||
          (value.Data != first && value.Data != second)) {
        ++bad_reads;
      }
      ++reads;
    }
  });
  for (int i = 0; i < 60; ++i) {
    const auto& data = (i % 2) ? first : second;
    ASSERT_EQ(key->Set_Value("Blob", REG_BINARY, data.data(), uint32_t(data.size())),
              ERROR_SUCCESS);
  }
  while (reads.load() < 10) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
}

// The body of the writer processes of the next test; skipped in a normal run.
TEST(RegistryStoreHelper, Writer) {
  const char* tag = getenv("KW_REGISTRY_TEST_WRITER");
  if (tag == nullptr) GTEST_SKIP() << "runs only as the writer process of ConcurrentWriters";
  auto key = Open_Key(LAUNCHER_KEY);
  ASSERT_TRUE(key);
  for (uint32_t i = 0; i < 150; ++i) {
    const std::string name = std::string(tag) + "_" + std::to_string(i);
    ASSERT_EQ(key->Set_Value(name.c_str(), REG_DWORD, &i, 4), ERROR_SUCCESS);
  }
}

TEST(RegistryStore, ConcurrentWritersOfTwoProcessesAndTwoThreadsLoseNothing) {
  ScopedRegistryRoot root;
  const std::string self = "/proc/self/exe";
  kw_test::Clear_Shard_Environment();
  std::vector<pid_t> writers;
  for (const char* tag : {"P1", "P2"}) {
    std::string filter = "--gtest_filter=RegistryStoreHelper.Writer";
    std::string env_tag = std::string("KW_REGISTRY_TEST_WRITER=") + tag;
    std::string env_root = "KW_REGISTRY_ROOT=" + root.Path();
    char exe[4096] = {};
    ASSERT_GT(readlink(self.c_str(), exe, sizeof exe - 1), 0);
    char* argv[] = {exe, filter.data(), nullptr};
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (strncmp(*e, "KW_REGISTRY_", 12) != 0) env.push_back(*e);
    }
    env.push_back(env_tag.data());
    env.push_back(env_root.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, exe, &quiet, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0);
    writers.push_back(pid);
  }
  std::thread t1([] {
    auto key = Open_Key(LAUNCHER_KEY);
    for (uint32_t i = 0; i < 150; ++i) {
      key->Set_Value(("T1_" + std::to_string(i)).c_str(), REG_DWORD, &i, 4);
    }
  });
  std::thread t2([] {
    auto key = Open_Key(LAUNCHER_KEY);
    for (uint32_t i = 0; i < 150; ++i) {
      key->Set_Value(("T2_" + std::to_string(i)).c_str(), REG_DWORD, &i, 4);
    }
  });
  t1.join();
  t2.join();
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto key = Open_Key(LAUNCHER_KEY, false, true);
  std::vector<RegistryValueStruct> values;
  ASSERT_EQ(key->Read_All_Values(values), ERROR_SUCCESS);
  EXPECT_EQ(values.size(), 600u);
  for (const char* tag : {"P1", "P2", "T1", "T2"}) {
    for (uint32_t i = 0; i < 150; ++i) {
      uint32_t read = ~0u;
      uint32_t size = 4;
      const std::string name = std::string(tag) + "_" + std::to_string(i);
      ASSERT_EQ(key->Query_Value(name.c_str(), nullptr, &read, &size), ERROR_SUCCESS) << name;
      EXPECT_EQ(read, i);
    }
  }
}

// ---- Files another process of the user put under a key's file names -------------------

namespace {

enum class Hostile { FIFO, FOLDER, LINK_TO_DEVICE, LINK_TO_FIFO };

struct HostileCase {
  const char* Label;
  Hostile Kind;
};

constexpr HostileCase HOSTILE_CASES[] = {
    {"a FIFO", Hostile::FIFO},
    {"a folder", Hostile::FOLDER},
    {"a link to /dev/zero", Hostile::LINK_TO_DEVICE},
    {"a link to a FIFO", Hostile::LINK_TO_FIFO},
};

// Puts the entry at path (a FIFO a link points to lies at outside); the FIFO whose other
// end frees a call blocked on it, or empty.
std::string Place_Hostile(Hostile kind, const std::string& path, const std::string& outside) {
  unlink(path.c_str());
  switch (kind) {
    case Hostile::FIFO:
      EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
      return path;
    case Hostile::FOLDER:
      EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
      return "";
    case Hostile::LINK_TO_DEVICE:
      EXPECT_EQ(symlink("/dev/zero", path.c_str()), 0);
      return "";
    case Hostile::LINK_TO_FIFO:
      EXPECT_EQ(mkfifo(outside.c_str(), 0600), 0);
      EXPECT_EQ(symlink(outside.c_str(), path.c_str()), 0);
      return outside;
  }
  return "";
}

// Opens the other end of the FIFO (both ends at once, never blocking) and keeps it open
// until the object goes, so that an open blocked on it returns.
class FifoOtherEnd {
 public:
  explicit FifoOtherEnd(std::string fifo) : Fifo(std::move(fifo)) {}
  ~FifoOtherEnd() {
    for (int fd : Opened) close(fd);
  }
  void Open() {
    if (Fifo.empty()) return;
    const int fd = open(Fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) Opened.push_back(fd);
  }

 private:
  std::string Fifo;
  std::vector<int> Opened;
};

mode_t Type_Of(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & S_IFMT : 0;
}

}  // namespace

// A key's value file replaced by a FIFO, a folder or a link reads as a corrupt file at
// once: queries find nothing, and writers (two at once, neither held up by the other)
// move it aside and start the key afresh.
TEST(RegistryStore, AValueFileThatIsNotARegularFileReadsAsCorruptAtOnce) {
  for (const HostileCase& hostile : HOSTILE_CASES) {
    SCOPED_TRACE(hostile.Label);
    ScopedRegistryRoot root;
    auto key = Open_Key(LAUNCHER_KEY);
    const uint32_t value = 5;
    ASSERT_EQ(key->Set_Value("Old", REG_DWORD, &value, 4), ERROR_SUCCESS);
    const std::string file = key->Get_Folder() + "/.values";
    FifoOtherEnd other_end(Place_Hostile(hostile.Kind, file, root.Path() + "/outside"));
    const mode_t placed = Type_Of(file);

    int32_t queried = -1;
    int32_t all = -1;
    KW_string name;
    int32_t enumerated = -1;
    EXPECT_TRUE(kw_test::Returns_Within(
        kw_test::PROMPT_RETURN,
        [&] {
          RegistryValueStruct read;
          queried = key->Query_Value("Old", read);
          std::vector<RegistryValueStruct> values;
          all = key->Read_All_Values(values);
          enumerated = key->Enum_Value(0, name);
        },
        [&] { other_end.Open(); }));
    EXPECT_EQ(queried, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(all, ERROR_BADDB);
    EXPECT_EQ(enumerated, ERROR_NO_MORE_ITEMS);

    int32_t first = -1;
    int32_t second = -1;
    EXPECT_TRUE(kw_test::Returns_Within(
        kw_test::PROMPT_RETURN,
        [&] {
          std::thread one([&] { first = key->Set_Value("First", REG_DWORD, &value, 4); });
          std::thread two([&] { second = key->Set_Value("Second", REG_DWORD, &value, 4); });
          one.join();
          two.join();
        },
        [&] { other_end.Open(); }));
    EXPECT_EQ(first, ERROR_SUCCESS);
    EXPECT_EQ(second, ERROR_SUCCESS);
    RegistryValueStruct read;
    EXPECT_EQ(key->Query_Value("First", read), ERROR_SUCCESS);
    EXPECT_EQ(key->Query_Value("Second", read), ERROR_SUCCESS);
    EXPECT_EQ(key->Query_Value("Old", read), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Type_Of(file), mode_t(S_IFREG));
    EXPECT_EQ(Type_Of(file + ".corrupt"), placed) << "moved aside, not followed";
  }
}

// The temporary file of a write replaced by a FIFO or by a link to a file elsewhere:
// the write neither blocks nor writes through the link.
TEST(RegistryStore, AWriteMakesItsTemporaryFileAnewWhateverStandsUnderItsName) {
  for (const bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "a link to a file elsewhere" : "a FIFO");
    ScopedRegistryRoot root;
    auto key = Open_Key(LAUNCHER_KEY);
    const std::string temporary = key->Get_Folder() + "/.values.tmp";
    const std::string elsewhere = root.Path() + "/elsewhere";
    std::ofstream(elsewhere) << "keep";
    if (as_link) {
      ASSERT_EQ(symlink(elsewhere.c_str(), temporary.c_str()), 0);
    } else {
      ASSERT_EQ(mkfifo(temporary.c_str(), 0600), 0);
    }
    FifoOtherEnd other_end(as_link ? "" : temporary);
    const uint32_t value = 7;
    int32_t stored = -1;
    EXPECT_TRUE(kw_test::Returns_Within(
        kw_test::PROMPT_RETURN, [&] { stored = key->Set_Value("A", REG_DWORD, &value, 4); },
        [&] { other_end.Open(); }));
    EXPECT_EQ(stored, ERROR_SUCCESS);
    RegistryValueStruct read;
    EXPECT_EQ(key->Query_Value("A", read), ERROR_SUCCESS);
    std::ifstream kept(elsewhere);
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "keep");
    EXPECT_EQ(Type_Of(key->Get_Folder() + "/.values"), mode_t(S_IFREG));
  }
}

// A key's lock file replaced by a link or a FIFO is refused, not followed (a link's
// target is not created): writes fail at once with access denied.
TEST(RegistryStore, ALockFileThatIsNotARegularFileRefusesWritesAtOnce) {
  for (const bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "a link to a missing file" : "a FIFO");
    ScopedRegistryRoot root;
    auto key = Open_Key(LAUNCHER_KEY);
    const std::string lock = key->Get_Folder() + "/.lock";
    const std::string target = root.Path() + "/made-through-the-link";
    unlink(lock.c_str());
    if (as_link) {
      ASSERT_EQ(symlink(target.c_str(), lock.c_str()), 0);
    } else {
      ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
    }
    const uint32_t value = 7;
    int32_t stored = -1;
    int32_t deleted = -1;
    EXPECT_TRUE(kw_test::Returns_Within(kw_test::PROMPT_RETURN, [&] {
      stored = key->Set_Value("A", REG_DWORD, &value, 4);
      deleted = key->Delete_Value("A");
    }));
    EXPECT_EQ(stored, ERROR_ACCESS_DENIED);
    EXPECT_EQ(deleted, ERROR_ACCESS_DENIED);
    EXPECT_EQ(access(target.c_str(), F_OK), -1);
    // Once the entry is gone, the key works again.
    ASSERT_EQ(unlink(lock.c_str()), 0);
    EXPECT_EQ(key->Set_Value("A", REG_DWORD, &value, 4), ERROR_SUCCESS);
  }
}

// ---- A key's lock held by another process --------------------------------------------

namespace {

// Every change that takes the key's lock, with what it does once the lock is free.
struct LockTaker {
  const char* Label;
  int32_t (*Change)(const RegistryStoreKey& key);
};

const uint32_t NEW_VALUE = 9;

constexpr LockTaker LOCK_TAKERS[] = {
    {"Set_Value of an existing value",
     [](const RegistryStoreKey& key) { return key.Set_Value("Kept", REG_DWORD, &NEW_VALUE, 4); }},
    {"Set_Value of a new value",
     [](const RegistryStoreKey& key) { return key.Set_Value("New", REG_DWORD, &NEW_VALUE, 4); }},
    {"Delete_Value", [](const RegistryStoreKey& key) { return key.Delete_Value("Gone"); }},
};

// The key's value file, byte for byte.
std::string Values_File(const RegistryStoreKey& key) {
  std::ifstream in(key.Get_Folder() + "/.values", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Another process takes a key's lock (or the byte lock in front of it) and keeps it:
// every change of the key (all at once, on threads of their own) gives up after the
// store's bound with ERROR_TIMEOUT and changes nothing; once the holder lets go, each
// one succeeds.
TEST(RegistryStore, AKeyLockHeldElsewhereFailsEachChangeAfterTheBoundChangingNothing) {
  for (const auto kind :
       {HeldRegistryKeyLock::Kind::WHOLE_FILE, HeldRegistryKeyLock::Kind::BYTE_ZERO}) {
    SCOPED_TRACE(kind == HeldRegistryKeyLock::Kind::WHOLE_FILE ? "the flock" : "byte 0");
    ScopedRegistryRoot root;
    auto key = Open_Key(LAUNCHER_KEY);
    const uint32_t old_value = 1;
    ASSERT_EQ(key->Set_Value("Kept", REG_DWORD, &old_value, 4), ERROR_SUCCESS);
    ASSERT_EQ(key->Set_Value("Gone", REG_DWORD, &old_value, 4), ERROR_SUCCESS);
    const std::string before = Values_File(*key);

    HeldRegistryKeyLock held(key->Get_Folder(), kind);
    ASSERT_TRUE(held.Is_Held());
    std::vector<int32_t> results(std::size(LOCK_TAKERS), -1);
    EXPECT_TRUE(kw_test::Returns_Within(
        std::chrono::milliseconds(REGISTRY_LOCK_WAIT_MS) + kw_test::PROMPT_RETURN,
        [&] {
          std::vector<std::thread> takers;
          for (size_t i = 0; i < results.size(); ++i) {
            takers.emplace_back([&, i] { results[i] = LOCK_TAKERS[i].Change(*key); });
          }
          for (std::thread& taker : takers) taker.join();
        },
        [&] { held.Release(); }));
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i], ERROR_TIMEOUT) << LOCK_TAKERS[i].Label;
    }
    EXPECT_EQ(Values_File(*key), before) << "nothing changed";

    held.Release();
    for (const LockTaker& taker : LOCK_TAKERS) {
      EXPECT_EQ(taker.Change(*key), ERROR_SUCCESS) << taker.Label;
    }
    uint32_t read = 0;
    uint32_t size = 4;
    EXPECT_EQ(key->Query_Value("Kept", nullptr, &read, &size), ERROR_SUCCESS);
    EXPECT_EQ(read, NEW_VALUE);
    EXPECT_EQ(key->Query_Value("New", nullptr, &read, &size), ERROR_SUCCESS);
    EXPECT_EQ(key->Query_Value("Gone", nullptr, &read, &size), ERROR_FILE_NOT_FOUND);
  }
}

// An allowance bounds the waits of a run of changes however many it makes: eight changes
// of a held key under an allowance of one second return within it (each alone would wait
// the whole bound). It counts its own thread's waits only. Spent, it still lets a change
// through whose lock is free; a change that gets its lock at once spends nothing.
TEST(RegistryStore, AnAllowanceBoundsTheLockWaitsOfARunOfChanges) {
  ScopedRegistryRoot root;
  auto key = Open_Key(LAUNCHER_KEY);
  const uint32_t value = 1;
  ASSERT_EQ(key->Set_Value("Gone", REG_DWORD, &value, 4), ERROR_SUCCESS);
  {
    RegistryLockWaitAllowance unspent(1000);
    ASSERT_EQ(key->Set_Value("Free", REG_DWORD, &value, 4), ERROR_SUCCESS);
    EXPECT_EQ(unspent.Get_Remaining_Ms(), 1000u);
  }
  const std::string before = Values_File(*key);

  HeldRegistryKeyLock held(key->Get_Folder());
  ASSERT_TRUE(held.Is_Held());
  constexpr uint32_t ALLOWANCE_MS = 1000;
  RegistryLockWaitAllowance allowance(ALLOWANCE_MS);
  std::vector<int32_t> results;
  EXPECT_TRUE(kw_test::Returns_Within(
      std::chrono::milliseconds(ALLOWANCE_MS) + kw_test::PROMPT_RETURN,
      [&] {
        // The allowance belongs to this thread: the run makes one of its own.
        RegistryLockWaitAllowance run(ALLOWANCE_MS);
        for (int round = 0; round < 8; ++round) {
          results.push_back(LOCK_TAKERS[size_t(round) % std::size(LOCK_TAKERS)].Change(*key));
        }
      },
      [&] { held.Release(); }));
  EXPECT_EQ(results.size(), 8u);
  for (const int32_t result : results) EXPECT_EQ(result, ERROR_TIMEOUT);
  EXPECT_EQ(Values_File(*key), before) << "nothing changed";

  // Another thread's waits left this thread's allowance whole; one change spends it.
  EXPECT_EQ(allowance.Get_Remaining_Ms(), ALLOWANCE_MS);
  EXPECT_EQ(LOCK_TAKERS[0].Change(*key), ERROR_TIMEOUT);
  EXPECT_EQ(allowance.Get_Remaining_Ms(), 0u);
  held.Release();
  EXPECT_EQ(LOCK_TAKERS[0].Change(*key), ERROR_SUCCESS);
}

// True while some open file description holds a lock on byte 0 of `path` (a writer
// queued in front of the key's lock).
bool Byte_Zero_Locked(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_len = 1;
  const bool locked = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  close(fd);
  return locked;
}

// A writer that writes again as soon as it lets go does not keep a waiting writer out:
// one that was waiting for the lock (queued in front of it) when the busy one began
// gets it first. Each round: another process holds the lock, a writer queues for it, a
// busy writer starts writing again and again, the lock is let go; no busy write lands
// before the waiting writer's value (each busy write looks for that value after it
// returns). Ten rounds: with both merely retrying, the busy one, napping less, would
// win nearly every round.
TEST(RegistryStore, AWriterWritingAgainAtOnceLetsAWaitingWriterInNext) {
  ScopedRegistryRoot root;
  auto busy_key = Open_Key(LAUNCHER_KEY);
  auto waiting_key = Open_Key(LAUNCHER_KEY);
  const std::string lock_path = busy_key->Get_Folder() + "/.lock";
  for (uint32_t round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "Waiting" + std::to_string(round);
    HeldRegistryKeyLock held(busy_key->Get_Folder());
    ASSERT_TRUE(held.Is_Held());
    std::atomic<bool> waiting_done{false};
    int32_t waiting_result = ERROR_TIMEOUT;
    std::thread waiting([&] {
      waiting_result = waiting_key->Set_Value(name.c_str(), REG_DWORD, &round, 4);
      waiting_done = true;
    });
    const bool queued = test_wait::Until([&] { return Byte_Zero_Locked(lock_path); }, test_wait::THREAD_EVENT);
    std::atomic<bool> busy_calling{false};
    std::atomic<uint32_t> busy_writes{0};
    std::atomic<uint32_t> busy_writes_first{0};
    std::thread busy([&] {
      for (uint32_t i = 0; !waiting_done.load(); ++i) {
        busy_calling = true;
        if (busy_key->Set_Value("Busy", REG_DWORD, &i, 4) != ERROR_SUCCESS) continue;
        ++busy_writes;
        RegistryValueStruct value;
        if (busy_key->Query_Value(name.c_str(), value) != ERROR_SUCCESS) ++busy_writes_first;
      }
    });
    EXPECT_TRUE(queued) << "the waiting writer queues in front of the lock";
    EXPECT_TRUE(test_wait::Until([&] { return busy_calling.load(); }, test_wait::THREAD_EVENT));
    held.Release();
    waiting.join();
    busy.join();
    EXPECT_EQ(waiting_result, ERROR_SUCCESS);
    EXPECT_EQ(busy_writes_first.load(), 0u) << "of " << busy_writes.load() << " busy writes";
  }
}
