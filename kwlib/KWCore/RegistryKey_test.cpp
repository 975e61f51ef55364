/*
 * Checks RegistryKeyClass from two sides: through its own typed calls and through a second
 * RegistryStoreKey on the same key. Store_Key opens that second view, Raw reads the stored type
 * and bytes with it, and Plant writes values the typed writers wouldn't produce. The tests cover
 * the encodings, the default and found rules, size bounds, prefix deletion, and behaviour without
 * a key or with a read-only one. One test also runs a reader thread and watches the key's folder,
 * to show that a prefix delete replaces the file just once.
 */
#include "KWCore/RegistryKey.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ScopedFd.h"
#include "testing/WaitUntil.h"
#include "testing/platform/helpers/ScopedRegistryRoot.h"

namespace {

constexpr char LAUNCHER_KEY[] = "Software\\Kettlewick\\TarrowHosts\\Launcher";

// Each test has its own store and the launcher's key open with all access.
class RegistryKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes the framework skip the test body, so the tests can rely on an
    // open key.
    ASSERT_FALSE(Root.Path().empty());
    Key.Open_Or_Create(LAUNCHER_KEY, true, true, false);
    ASSERT_TRUE(Key.Is_Open());
  }
  // The raw value through the store, to check encodings and plant odd values.
  static std::unique_ptr<RegistryStoreKey> Store_Key() {
    std::unique_ptr<RegistryStoreKey> key;
    // Fatal assertions need a function that returns void, so this one only records a failure and
    // still returns the pointer.
    EXPECT_EQ(RegistryStoreKey::Open(REGISTRY_ROOT_CURRENT_USER, LAUNCHER_KEY, false, false, key),
              ERROR_SUCCESS);
    return key;
  }
  static RegistryValueStruct Raw(const char* name) {
    RegistryValueStruct value;
    EXPECT_EQ(Store_Key()->Query_Value(name, value), ERROR_SUCCESS) << name;
    return value;
  }
  static void Plant(const char* name, uint32_t type, const void* data, uint32_t size) {
    // A failure here ends Plant but not the test that called it.
    ASSERT_EQ(Store_Key()->Set_Value(name, type, data, size), ERROR_SUCCESS);
  }
  // Declared before Key, so it is built first and destroyed last: Key closes while the test's root
  // still exists.
  ScopedRegistryRoot Root;
  RegistryKeyClass Key;
};

TEST_F(RegistryKeyTest, DWORDReadsDefaultUntilWritten) {
  // found starts with the opposite of the expected result here and in several later tests, so a
  // call that forgot to set it would fail.
  bool found = true;
  EXPECT_EQ(Key.Read_DWORD("LauncherThread", 77, &found), 77u);
  EXPECT_FALSE(found);
  EXPECT_EQ(Key.Write_DWORD("LauncherThread", 4412), ERROR_SUCCESS);
  EXPECT_EQ(Key.Read_DWORD("LauncherThread", 77, &found), 4412u);
  EXPECT_TRUE(found);
  EXPECT_EQ(Key.Read_DWORD("launcherthread", 77), 4412u);  // names without case
}

TEST_F(RegistryKeyTest, EncodingsFollowTheTable) {
  Key.Write_Bool("Bool", true);
  Key.Write_Float("Float", 1.0f);
  // The casts choose between the two Write_Word overloads. -2 is 0xFFFE in 16 bits and so appears
  // as FE FF in the table below.
  Key.Write_Word("Word", int16_t(-2));
  Key.Write_Word("UWord", uint16_t(65535));
  Key.Write_String("String", "abc");
  Key.Write_Wide_String("Wide", u"h\u00E9");
  const uint8_t bytes[] = {1, 2, 3};
  Key.Write_Binary("Bytes", bytes, 3);
  // The expected bytes are spelled out rather than read back through the class, since a matching
  // mistake in a writer and its reader would cancel out.
  struct Case {
    const char* Name;
    uint32_t Type;
    std::vector<uint8_t> Data;
  };
  const Case cases[] = {
      {"Bool", REG_DWORD, {1, 0, 0, 0}},
      {"Float", REG_DWORD, {0x00, 0x00, 0x80, 0x3F}},  // 1065353216
      {"Word", REG_DWORD, {0xFE, 0xFF}},
      {"UWord", REG_DWORD, {0xFF, 0xFF}},
      {"String", REG_SZ, {'a', 'b', 'c', 0}},
      {"Wide", REG_BINARY, {'h', 0, 0xE9, 0, 0, 0}},
      {"Bytes", REG_BINARY, {1, 2, 3}},
  };
  for (const Case& test : cases) {
    const RegistryValueStruct value = Raw(test.Name);
    EXPECT_EQ(value.Type, test.Type) << test.Name;
    EXPECT_EQ(value.Data, test.Data) << test.Name;
  }
  bool found = false;
  EXPECT_TRUE(Key.Read_Bool("Bool", false, &found));
  EXPECT_TRUE(found);
  // A float and a DWORD share type and size, so either reader accepts the other's value and found
  // can't tell them apart.
  EXPECT_EQ(Key.Read_DWORD("Float", 0), 1065353216u);
  EXPECT_EQ(Key.Read_Float("Float", 0.0f), 1.0f);
  EXPECT_EQ(Key.Read_Word("Word", int16_t(0)), -2);
  EXPECT_EQ(Key.Read_Word("UWord", uint16_t(0)), 65535);
  KW_string text;
  Key.Read_String("String", text);
  EXPECT_EQ(text, "abc");
  KW_wstring wide;
  Key.Read_Wide_String("Wide", wide);
  EXPECT_EQ(wide, u"h\u00E9");
}

TEST_F(RegistryKeyTest, FoundMeansTheEncodingsTypeAndSize) {
  const uint32_t four = 4;
  // Same four bytes as the next value but with another type, so only the type check can refuse it.
  Plant("BinaryFour", REG_BINARY, &four, 4);
  Plant("DwordFour", REG_DWORD, &four, 4);
  // Two bytes: the letter and the literal's own terminator.
  Plant("Text", REG_SZ, "x", 2);
  bool found = true;
  EXPECT_EQ(Key.Read_DWORD("BinaryFour", 9, &found), 9u);
  EXPECT_FALSE(found);
  EXPECT_EQ(Key.Read_Word("DwordFour", uint16_t(9), &found), 9);  // 4 bytes are no 16-bit value
  EXPECT_FALSE(found);
  // Both type and size are wrong for a bool. The default is true, so a result of false would show
  // that the stored bytes had leaked through.
  EXPECT_EQ(Key.Read_Bool("Text", true, &found), true);
  EXPECT_FALSE(found);
  KW_wstring wide;
  Key.Read_Wide_String("Text", wide, u"def", &found);  // wide strings are binary
  EXPECT_EQ(wide, u"def");
  EXPECT_FALSE(found);
  KW_string text;
  Key.Read_String("DwordFour", text, "def", &found);
  EXPECT_EQ(text, "def");
  EXPECT_FALSE(found);
}

// A string value of up to 64 KiB of data is read; one byte more and the read gives the
// default, as for a value of another type. Prefix deletes consider names up to 1,024
// characters.
TEST_F(RegistryKeyTest, StringReadsAndPrefixDeletesStopAtTheirBounds) {
  for (const uint32_t bytes : {REGISTRY_KEY_MAX_STRING_BYTES, REGISTRY_KEY_MAX_STRING_BYTES + 1}) {
    // One character fewer than the data size leaves room for the terminator: 65535 + 1 = 65536 is
    // accepted, 65536 + 1 = 65537 is not.
    const std::string text(bytes - 1, 's');
    Plant("Sized", REG_SZ, text.c_str(), bytes);  // with its terminating zero
    KW_string read;
    bool found = false;
    Key.Read_String("Sized", read, "default", &found);
    EXPECT_EQ(found, bytes == REGISTRY_KEY_MAX_STRING_BYTES) << bytes;
    EXPECT_EQ(read, found ? KW_string(text) : KW_string("default")) << bytes;
    // Wide texts take whole UTF-16 units: the next size past the bound is two bytes more.
    const uint32_t wide_bytes = bytes == REGISTRY_KEY_MAX_STRING_BYTES ? bytes : bytes + 1;
    // For the bound itself this is 65536 / 2 - 1 = 32767 units plus the terminator. The second
    // round uses 65538 bytes, because 65537 would be refused for being odd and wouldn't test the
    // limit.
    const std::u16string wide(wide_bytes / 2 - 1, u'w');
    Plant("WideSized", REG_BINARY, wide.c_str(), wide_bytes);
    KW_wstring wide_read;
    Key.Read_Wide_String("WideSized", wide_read, u"default", &found);
    EXPECT_EQ(found, bytes == REGISTRY_KEY_MAX_STRING_BYTES) << bytes;
  }
  // "Prefix" has 6 characters, so the filler brings the name to exactly 1024 and the next one to
  // 1025.
  const std::string longest = "Prefix" + std::string(REGISTRY_KEY_MAX_LISTED_NAME - 6, 'n');
  const std::string too_long = longest + "n";
  Key.Write_DWORD(longest.c_str(), 1);
  Key.Write_DWORD(too_long.c_str(), 2);
  EXPECT_TRUE(Key.Delete_Values_With_Prefix("Prefix", true));
  bool found = true;
  Key.Read_DWORD(longest.c_str(), 0, &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(Key.Read_DWORD(too_long.c_str(), 0, &found), 2u);
  EXPECT_TRUE(found);
  // The 1025-character name still starts with the prefix, yet it is neither deleted nor counted as
  // a match.
  EXPECT_FALSE(Key.Delete_Values_With_Prefix("Prefix", true));
}

TEST_F(RegistryKeyTest, StringsAreReadWholeAndAlwaysTerminated) {
  // Far below the maximum, so the whole text has to come back.
  const std::string long_text(5000, 'q');
  Key.Write_String("Long", long_text);
  KW_string text;
  bool found = false;
  Key.Read_String("Long", text, nullptr, &found);
  EXPECT_EQ(text, long_text);  // beyond the old 1024 bytes
  EXPECT_TRUE(found);

  // Size 3 leaves out the literal's terminator, so the read must stop at the end of the data.
  Plant("Unterminated", REG_SZ, "abc", 3);
  Key.Read_String("Unterminated", text, nullptr, &found);
  EXPECT_EQ(text, "abc");
  // Six bytes are five characters plus the terminator; the read ends at the inner zero, after two
  // of them.
  Plant("EmbeddedZero", REG_SZ, "ab\0cd", 6);
  Key.Read_String("EmbeddedZero", text);
  EXPECT_EQ(text, "ab");
  // An array of units, not a string literal, so there is no terminator and the value is four
  // bytes.
  const char16_t odd[] = {u'a', u'b'};
  Plant("WideUnterminated", REG_BINARY, odd, sizeof odd);
  KW_wstring wide;
  Key.Read_Wide_String("WideUnterminated", wide);
  EXPECT_EQ(wide, u"ab");
  // Three bytes make one and a half units; the read refuses the value instead of returning the
  // first unit.
  Plant("WideOddSize", REG_BINARY, "abc", 3);
  Key.Read_Wide_String("WideOddSize", wide, u"def", &found);
  EXPECT_EQ(wide, u"def");
  EXPECT_FALSE(found);

  const std::string too_long(REGISTRY_KEY_MAX_STRING_BYTES, 'z');  // + terminator: over
  Key.Write_String("TooLong", too_long);
  Key.Read_String("TooLong", text, "def", &found);
  EXPECT_EQ(text, "def");
  EXPECT_FALSE(found);
}

TEST_F(RegistryKeyTest, MissingAndEmptyStringsKeepTheDefault) {
  // The old content shows that out is overwritten even when nothing is read.
  KW_string text = "old";
  bool found = true;
  Key.Read_String("Missing", text, "default", &found);
  EXPECT_EQ(text, "default");
  EXPECT_FALSE(found);
  Key.Read_String("Missing", text);
  EXPECT_EQ(text, "");
  // This stores one byte, the terminator. The value exists with the right type, so found is true
  // although the default stays.
  Key.Write_String("Empty", "");
  Key.Read_String("Empty", text, "default", &found);
  EXPECT_EQ(text, "default");
  EXPECT_TRUE(found);
}

TEST_F(RegistryKeyTest, DeleteValuesWithPrefix) {
  // "Last" equals the whole prefix and must go too; "lastLower" differs only in case and must
  // stay.
  for (const char* name : {"LastAccountName", "LastAvatarName", "LastBuildNumber", "lastLower",
                           "Last", "CurrentProfile"}) {
    Key.Write_DWORD(name, 1);
  }
  EXPECT_TRUE(Key.Delete_Values_With_Prefix("Last", true));
  std::vector<RegistryValueStruct> values;
  ASSERT_EQ(Store_Key()->Read_All_Values(values), ERROR_SUCCESS);
  std::vector<std::string> names;
  for (const RegistryValueStruct& value : values) names.push_back(value.Name);
  // The survivors are expected in the order they were written.
  EXPECT_EQ(names, (std::vector<std::string>{"lastLower", "CurrentProfile"}));
  EXPECT_FALSE(Key.Delete_Values_With_Prefix("Nothing", true));
  EXPECT_TRUE(Key.Delete_Values_With_Prefix("CurrentProfile", false));
  // The value went with the line above, so a second delete of the same name has nothing to remove.
  EXPECT_FALSE(Key.Delete_Values_With_Prefix("CurrentProfile", false));
}

// A prefix delete is one change of the key: its file is replaced once for all matches,
// the other values stay in their order, and a reader sees every match or none.
TEST_F(RegistryKeyTest, APrefixDeleteReplacesTheKeysFileOnceAndReadersSeeBeforeOrAfter) {
  constexpr int MATCHES = 4000;
  std::vector<RegistryValueStruct> values;
  std::vector<std::string> others;
  for (int i = 0; i < MATCHES; ++i) {
    // The cast wraps at 256, so the data repeats; the test looks only at names.
    values.push_back({"p" + std::to_string(i), REG_DWORD, {uint8_t(i), 0, 0, 0}});
    // True for 100 of the 4000 numbers, and each adds two names: 200 values must survive the
    // delete.
    if (i % 40 == 0) {
      // Upper-case "P" (the prefix compares with case) and "p" inside the name.
      for (std::string other : {"P" + std::to_string(i) + "x", "xp" + std::to_string(i)}) {
        // The "x" after the number matters: names are looked up without case, so a bare "P40"
        // would be the same name as the match "p40".
        values.push_back({other, REG_DWORD, {1, 0, 0, 0}});
        others.push_back(other);
      }
    }
  }
  const auto store = Store_Key();
  const std::string folder = store->Get_Folder();
  {
    // Put in place as the store writes it (a write per value would rewrite it 4,100 times).
    std::vector<uint8_t> bytes;
    Serialize_Registry_Value_File(values, bytes);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the folder is watched.
    std::ofstream(folder + "/.values", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // Every replacement of the file is a rename onto ".values". The kernel merges an
  // event with an identical one queued just before it, so the renames' other half
  // (moved from) is watched too: no two queued events are alike.
  const ScopedFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(watch.Get(), 0);
  ASSERT_GE(inotify_add_watch(watch.Get(), folder.c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0);
  // Reading removes the events from the queue, so each call counts the replacements since the
  // previous call.
  const auto replacements = [&watch] {
    int count = 0;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = read(watch.Get(), buffer, sizeof buffer);
      // The descriptor doesn't block: once the queue is empty, read returns -1 and the loop ends.
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // An overflow means events were lost and the count can't be trusted, so it is pushed far
        // beyond any expected number.
        if ((event->mask & IN_Q_OVERFLOW) != 0) count += 1000000;
        if ((event->mask & IN_MOVED_TO) != 0 && strcmp(event->name, ".values") == 0) ++count;
        // Records vary in length: a fixed header, then len bytes holding the padded name.
        at += ssize_t(sizeof(inotify_event) + event->len);
      }
    }
    return count;
  };

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> half_reads{0};
  // The reader opens its own read-only key, so it shares only the store with the deleting object.
  std::thread reader([&] {
    std::unique_ptr<RegistryStoreKey> mine;
    if (RegistryStoreKey::Open(REGISTRY_ROOT_CURRENT_USER, LAUNCHER_KEY, false, true, mine) !=
        ERROR_SUCCESS) {
      ++half_reads;
      return;
    }
    while (!stop.load()) {
      std::vector<RegistryValueStruct> seen;
      size_t matches = 0;
      const bool read = mine->Read_All_Values(seen) == ERROR_SUCCESS;
      for (const RegistryValueStruct& value : seen) matches += !value.Name.empty() && value.Name[0] == 'p';
      // Two results are allowed: 4000 matches and 200 others, or the 200 others alone. A failed
      // read or any other count is a half read.
      if (!read || (matches != 0 && matches != size_t(MATCHES)) ||
          seen.size() != matches + others.size()) {
        ++half_reads;
      }
      ++reads;
    }
  });
  // Waits for one finished read, so the reader is already looping when the delete starts.
  ASSERT_TRUE(kw_test::Wait_Until([&] { return reads.load() > 0; }));
  EXPECT_TRUE(Key.Delete_Values_With_Prefix("p", true));
  // If 10 reads are done, the wait ends at 12. Read 11 may have begun before the delete returned,
  // but read 12 can't have, so at least one read sees the final state.
  const int reads_after = reads.load() + 1;
  EXPECT_TRUE(kw_test::Wait_Until([&] { return reads.load() > reads_after; }));
  stop = true;
  // The counters are checked after the join, when the reader can no longer change them.
  reader.join();
  EXPECT_EQ(half_reads.load(), 0);
  EXPECT_EQ(replacements(), 1);

  std::vector<RegistryValueStruct> left;
  ASSERT_EQ(store->Read_All_Values(left), ERROR_SUCCESS);
  std::vector<std::string> names;
  for (const RegistryValueStruct& value : left) names.push_back(value.Name);
  // Compares names and order, so a rewrite that kept the right values but shuffled them would
  // fail.
  EXPECT_EQ(names, others);
  // Nothing matches now: false, and the file is not written.
  EXPECT_FALSE(Key.Delete_Values_With_Prefix("p", true));
  EXPECT_EQ(replacements(), 0);
}

TEST_F(RegistryKeyTest, ReadBinaryReportsTheSize) {
  const uint8_t bytes[] = {9, 8, 7, 6, 5};
  Key.Write_Binary("Blob", bytes, 5);
  uint32_t size = 0;
  // With no buffer the call only asks for the size, so the 0 passed in doesn't make it fail.
  EXPECT_TRUE(Key.Read_Binary("Blob", nullptr, &size));
  EXPECT_EQ(size, 5u);
  uint8_t small[2] = {};
  size = 2;
  // Two bytes can't hold five: the call fails, but size still reports what is needed, so a caller
  // can retry with a larger buffer.
  EXPECT_FALSE(Key.Read_Binary("Blob", small, &size));
  EXPECT_EQ(size, 5u);
  uint8_t buffer[8] = {};
  size = sizeof buffer;
  EXPECT_TRUE(Key.Read_Binary("Blob", buffer, &size));
  // size comes back as the value's length, not the buffer's 8.
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(memcmp(buffer, bytes, 5), 0);
  EXPECT_FALSE(Key.Read_Binary("Missing", buffer, &size));
}

TEST_F(RegistryKeyTest, WithoutAKeyNothingHappens) {
  RegistryKeyClass missing;
  // The test's own store doesn't hold this key and create is false, so the object stays without
  // one.
  missing.Open_Or_Create("Software\\Nowhere", false, true, false);
  EXPECT_FALSE(missing.Is_Open());
  EXPECT_EQ(missing.Write_DWORD("A", 1), 0);
  EXPECT_EQ(missing.Write_String("B", "x"), 0);
  bool found = true;
  EXPECT_EQ(missing.Read_DWORD("A", 5, &found), 5u);
  EXPECT_TRUE(found);  // left alone without a key
  KW_string text;
  missing.Read_String("B", text, "def", &found);
  EXPECT_EQ(text, "def");
  EXPECT_FALSE(missing.Delete_Values_With_Prefix("A", true));
  EXPECT_EQ(missing.Close(), 0);
  // create is true here, which shows that an unusable name is refused before any attempt to
  // create.
  missing.Open_Or_Create(nullptr, true, true, false);
  EXPECT_FALSE(missing.Is_Open());
  missing.Open_Or_Create("", true, true, false);
  EXPECT_FALSE(missing.Is_Open());
}

TEST_F(RegistryKeyTest, ReadOnlyKeysAndRoots) {
  Key.Write_DWORD("GameThread", 12);
  RegistryKeyClass reader;
  // create is set, but SetUp has already made the key. The first open succeeds and the key stays
  // read-only.
  reader.Open_Or_Create(LAUNCHER_KEY, true, true, true);
  ASSERT_TRUE(reader.Is_Open());
  EXPECT_EQ(reader.Read_DWORD("GameThread", 0), 12u);
  // The store's error comes back through Write_DWORD, unlike the 0 returned when no key is open.
  EXPECT_EQ(reader.Write_DWORD("GameThread", 13), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Key.Read_DWORD("GameThread", 0), 12u);
  // Nothing deleted, and the answer is still whether a name matched.
  EXPECT_TRUE(reader.Delete_Values_With_Prefix("Game", true));
  EXPECT_FALSE(reader.Delete_Values_With_Prefix("None", true));
  EXPECT_EQ(Key.Read_DWORD("GameThread", 0), 12u);

  RegistryKeyClass machine;
  // Same path under the other root. It is a separate key, so the value written above must not show
  // up in it.
  machine.Open_Or_Create(LAUNCHER_KEY, true, false, false);  // HKEY_LOCAL_MACHINE
  ASSERT_TRUE(machine.Is_Open());
  bool found = true;
  EXPECT_EQ(machine.Read_DWORD("GameThread", 0, &found), 0u);
  EXPECT_FALSE(found);
  EXPECT_EQ(Key.Close(), 0);
  EXPECT_FALSE(Key.Is_Open());
}

}  // namespace
