#include "KWCore/SharedMemoryRing.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "testing/ScopedRuntimeFolder.h"
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/KWCore/helpers/RingPeerStream.h"
#include "platform/NamedObjects.h"
#include "testing/AssertRecorder.h"
#include "testing/TestDeadlines.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Each test gets its own runtime folder through XDG_RUNTIME_DIR (the peers inherit it).
class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Folder.Path().empty());
    Base = Folder.Path();
  }

  std::string Base;
  ScopedRuntimeFolder Folder{"kw-ring"};
  AssertRecorder Asserts;
};

constexpr char RING_CONSISTENT[] = "the shared-memory ring's header is consistent";

// The header as stored: little-endian 32-bit fields.
uint32_t Header(const SharedMemoryRingStruct& ring, uint32_t field) {
  const uint8_t* p = ring.View + field;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Set_Header(SharedMemoryRingStruct& ring, uint32_t field, uint32_t value) {
  for (int i = 0; i < 4; ++i) ring.View[field + i] = uint8_t(value >> (8 * i));
}

std::vector<uint8_t> Snapshot(const SharedMemoryRingStruct& ring) {
  return std::vector<uint8_t>(ring.View, ring.View + ring.View_Size);
}

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (int v : values) bytes.push_back(uint8_t(v));
  return bytes;
}

std::vector<uint8_t> Sequence(uint8_t first, size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t(first + i);
  return bytes;
}

// The locked and the unlocked forms behave the same for one user.
struct Form {
  const char* Name;
  uint32_t (*Write)(SharedMemoryRingStruct&, const void*, uint32_t);
  uint32_t (*Read)(SharedMemoryRingStruct&, void*, uint32_t);
};

const Form LOCKED = {
    "Locked",
    [](SharedMemoryRingStruct& r, const void* d, uint32_t n) { return Write_Shared_Memory_Ring(r, d, n, 100); },
    [](SharedMemoryRingStruct& r, void* b, uint32_t n) { return Read_Shared_Memory_Ring(r, b, n, 100); },
};
const Form UNLOCKED = {"Unlocked", Write_Shared_Memory_Ring_Unlocked, Read_Shared_Memory_Ring_Unlocked};

class RingFormTest : public RingTest, public ::testing::WithParamInterface<Form> {
 protected:
  uint32_t Write(SharedMemoryRingStruct& ring, const std::vector<uint8_t>& data) {
    return GetParam().Write(ring, data.data(), uint32_t(data.size()));
  }
  std::vector<uint8_t> Read(SharedMemoryRingStruct& ring, uint32_t maximum) {
    std::vector<uint8_t> buffer(maximum);
    buffer.resize(GetParam().Read(ring, buffer.data(), maximum));
    return buffer;
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, RingFormTest, ::testing::Values(LOCKED, UNLOCKED),
                         [](const auto& info) { return std::string(info.param.Name); });

// A kw_ring_peer process, killed at the end of the test if still running.
class Peer {
 public:
  explicit Peer(std::vector<std::string> arguments) {
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::vector<char*> argv;
    std::string program = KW_RING_PEER_PATH;
    argv.push_back(program.data());
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&Pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) Pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    Input = input[1];
    Output = output[0];
  }
  ~Peer() {
    if (Pid > 0 && !Reaped) Kill();
    if (Input >= 0) close(Input);
    if (Output >= 0) close(Output);
  }

  bool Started() const { return Pid > 0; }
  std::string Read_Line() const {
    std::string line;
    char c;
    while (read(Output, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void Close_Input() {
    close(Input);
    Input = -1;
  }
  // The exit code; -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    if (waitpid(Pid, &status, 0) != Pid) return -1;
    Reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The exit code when it has ended, else nullopt.
  std::optional<int> Poll() {
    int status = 0;
    if (Reaped || waitpid(Pid, &status, WNOHANG) != Pid) return std::nullopt;
    Reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() {
    kill(Pid, SIGKILL);
    Wait();
  }

 private:
  pid_t Pid = -1;
  int Input = -1;
  int Output = -1;
  bool Reaped = false;
};

mode_t Mode_Of(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// ---- One process ----------------------------------------------------------------

TEST_F(RingTest, NewRingIsClosedAndRefusesEverything) {
  SharedMemoryRingStruct ring;
  EXPECT_EQ(ring.Mapping, nullptr);
  EXPECT_EQ(ring.Mutex, reinterpret_cast<KWHandle>(~uintptr_t(0)));
  EXPECT_EQ(ring.View, nullptr);
  EXPECT_FALSE(Is_Shared_Memory_Ring_Open(ring));
  uint8_t buffer[4] = {1, 2, 3, 4};
  EXPECT_EQ(Write_Shared_Memory_Ring(ring, buffer, 4, 0), 0u);
  EXPECT_EQ(Write_Shared_Memory_Ring_Unlocked(ring, buffer, 4), 0u);
  EXPECT_EQ(Read_Shared_Memory_Ring(ring, buffer, 4, 0), 0u);
  EXPECT_EQ(Read_Shared_Memory_Ring_Unlocked(ring, buffer, 4), 0u);
  EXPECT_EQ(Get_Shared_Memory_Ring_Used(ring), 0u);
  EXPECT_EQ(Get_Shared_Memory_Ring_Used_Locked(ring, 0), 0u);
  EXPECT_FALSE(Close_Shared_Memory_Ring(ring));
}

TEST_F(RingTest, CreatorWritesTheHeaderAndObjectsArePrivate) {
  SharedMemoryRingStruct ring;
  ASSERT_TRUE(Open_Shared_Memory_Ring("MireHGClient0_UP", ring, 16));
  EXPECT_TRUE(Is_Shared_Memory_Ring_Open(ring));
  EXPECT_EQ(ring.View_Size, 40u);
  EXPECT_EQ(Snapshot(ring), Bytes({16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Mode_Of(Get_Named_Object_Path("MireHGClient0_UP", "shm")), 0600u);
  EXPECT_EQ(Mode_Of(Get_Named_Object_Path("MireHGClient0_UP_IPCMutex", "mutex")), 0600u);
  EXPECT_EQ(Mode_Of(Base + "/kw"), 0700u);
  EXPECT_TRUE(Close_Shared_Memory_Ring(ring));
  EXPECT_FALSE(Is_Shared_Memory_Ring_Open(ring));
  EXPECT_EQ(ring.Mapping, nullptr);
  EXPECT_EQ(ring.Mutex, reinterpret_cast<KWHandle>(~uintptr_t(0)));
  EXPECT_FALSE(fs::exists(Get_Named_Object_Path("MireHGClient0_UP", "shm")));
  EXPECT_FALSE(Close_Shared_Memory_Ring(ring));
}

TEST_F(RingTest, OpenRefusesBadArgumentsAndAnOpenRing) {
  SharedMemoryRingStruct ring;
  EXPECT_FALSE(Open_Shared_Memory_Ring(nullptr, ring, 16));
  EXPECT_FALSE(Open_Shared_Memory_Ring("", ring, 16));
  EXPECT_FALSE(Open_Shared_Memory_Ring("Zero", ring, 0));
  EXPECT_FALSE(Open_Shared_Memory_Ring("Huge", ring, UINT32_MAX - SHARED_MEMORY_RING_HEADER_SIZE + 1));
  EXPECT_FALSE(Is_Shared_Memory_Ring_Open(ring));

  ASSERT_TRUE(Open_Shared_Memory_Ring("Twice", ring, 16));
  ASSERT_EQ(Write_Shared_Memory_Ring_Unlocked(ring, "abc", 3), 3u);
  uint8_t* view = ring.View;
  EXPECT_FALSE(Open_Shared_Memory_Ring("Twice", ring, 16));
  EXPECT_FALSE(Open_Shared_Memory_Ring("Other", ring, 16));
  EXPECT_EQ(ring.View, view);
  EXPECT_EQ(Get_Shared_Memory_Ring_Used(ring), 3u);
}

TEST_P(RingFormTest, FullWriteLeavesWriteOffsetAtCapacity) {
  SharedMemoryRingStruct ring;
  ASSERT_TRUE(Open_Shared_Memory_Ring("Full", ring, 16));
  EXPECT_EQ(Write(ring, Sequence(1, 16)), 16u);
  EXPECT_EQ(Header(ring, RING_FIELD_WRITE_OFFSET), 16u) << "not wrapped to 0";
  EXPECT_EQ(Header(ring, RING_FIELD_USED), 16u);
  EXPECT_EQ(Write(ring, Sequence(99, 1)), 0u);
  EXPECT_EQ(Header(ring, RING_FIELD_USED), 16u);
  EXPECT_EQ(Read(ring, 100), Sequence(1, 16));
  EXPECT_EQ(Header(ring, RING_FIELD_READ_OFFSET), 16u);
  // Offsets at capacity mean 0: the next transfer copies nothing from the tail.
  EXPECT_EQ(Write(ring, Sequence(50, 5)), 5u);
  EXPECT_EQ(Header(ring, RING_FIELD_WRITE_OFFSET), 5u);
  EXPECT_EQ(std::vector<uint8_t>(ring.View + 24, ring.View + 29), Sequence(50, 5));
  EXPECT_EQ(Read(ring, 100), Sequence(50, 5));
  EXPECT_EQ(Header(ring, RING_FIELD_READ_OFFSET), 5u);
}

TEST_P(RingFormTest, TransferWrapsAtTheEndOfTheDataArea) {
  SharedMemoryRingStruct ring;
  ASSERT_TRUE(Open_Shared_Memory_Ring("Wrap", ring, 16));
  ASSERT_EQ(Write(ring, Sequence(100, 10)), 10u);
  ASSERT_EQ(Read(ring, 10).size(), 10u);
  ASSERT_EQ(Header(ring, RING_FIELD_READ_OFFSET), 10u);
  ASSERT_EQ(Header(ring, RING_FIELD_WRITE_OFFSET), 10u);
  ASSERT_EQ(Header(ring, RING_FIELD_USED), 0u);

  EXPECT_EQ(Write(ring, Sequence(1, 8)), 8u);
  EXPECT_EQ(std::vector<uint8_t>(ring.View + 24 + 10, ring.View + 24 + 16), Sequence(1, 6));
  EXPECT_EQ(std::vector<uint8_t>(ring.View + 24, ring.View + 24 + 2), Sequence(7, 2));
  EXPECT_EQ(Header(ring, RING_FIELD_WRITE_OFFSET), 2u);
  EXPECT_EQ(Header(ring, RING_FIELD_USED), 8u);
  EXPECT_EQ(Read(ring, 100), Sequence(1, 8));
  EXPECT_EQ(Header(ring, RING_FIELD_READ_OFFSET), 2u);
  EXPECT_EQ(Header(ring, RING_FIELD_USED), 0u);
}

TEST_P(RingFormTest, ReadTakesAtMostItsMaximum) {
  SharedMemoryRingStruct ring;
  ASSERT_TRUE(Open_Shared_Memory_Ring("Partial", ring, 16));
  ASSERT_EQ(Write(ring, Sequence(1, 5)), 5u);
  EXPECT_EQ(Read(ring, 3), Sequence(1, 3));
  EXPECT_EQ(Header(ring, RING_FIELD_USED), 2u);
  EXPECT_EQ(Get_Shared_Memory_Ring_Used(ring), 2u);
  EXPECT_EQ(Get_Shared_Memory_Ring_Used_Locked(ring, 0), 2u);
  EXPECT_EQ(Read(ring, 3), Sequence(4, 2));
  EXPECT_EQ(Read(ring, 3), Bytes({}));
}

TEST_P(RingFormTest, ZeroLengthTransfersChangeNothing) {
  SharedMemoryRingStruct ring;
  ASSERT_TRUE(Open_Shared_Memory_Ring("Zero", ring, 16));
  ASSERT_EQ(Write(ring, Sequence(1, 7)), 7u);
  std::vector<uint8_t> before = Snapshot(ring);
  EXPECT_EQ(Write(ring, {}), 0u);
  EXPECT_EQ(Read(ring, 0), Bytes({}));
  EXPECT_EQ(Snapshot(ring), before);
}

TEST_F(RingTest, SecondOpenerUsesTheCreatorsCapacity) {
  SharedMemoryRingStruct creator;
  SharedMemoryRingStruct opener;
  ASSERT_TRUE(Open_Shared_Memory_Ring("Shared", creator, 16));
  ASSERT_TRUE(Open_Shared_Memory_Ring("Shared", opener, 64));
  EXPECT_EQ(Header(opener, RING_FIELD_CAPACITY), 16u);
  EXPECT_EQ(opener.View_Size, 40u);
  EXPECT_EQ(Write_Shared_Memory_Ring(opener, Sequence(1, 17).data(), 17, 100), 0u);
  EXPECT_EQ(Write_Shared_Memory_Ring(opener, Sequence(1, 16).data(), 16, 100), 16u);
  std::vector<uint8_t> buffer(64);
  ASSERT_EQ(Read_Shared_Memory_Ring(creator, buffer.data(), 64, 100), 16u);
  buffer.resize(16);
  EXPECT_EQ(buffer, Sequence(1, 16));
  // The opener's header was left as it found it.
  EXPECT_TRUE(Close_Shared_Memory_Ring(creator));
  EXPECT_EQ(Header(opener, RING_FIELD_CAPACITY), 16u);
  EXPECT_TRUE(Close_Shared_Memory_Ring(opener));
}

TEST_F(RingTest, LockedFormsGiveUpWhileAnotherThreadHoldsTheMutex) {
  SharedMemoryRingStruct ring;
  ASSERT_TRUE(Open_Shared_Memory_Ring("Busy", ring, 16));
  ASSERT_EQ(Write_Shared_Memory_Ring(ring, "abcd", 4, 0), 4u);
  std::vector<uint8_t> before = Snapshot(ring);
  KWHandle mutex = ring.Mutex;
  std::atomic<int> step{0};
  std::thread holder([&] {
    EXPECT_EQ(Wait_For_Named_Mutex(mutex, 0), WAIT_OBJECT_0);
    step = 1;
    while (step != 2) std::this_thread::yield();
    Release_Named_Mutex(mutex);
  });
  while (step != 1) std::this_thread::yield();
  char buffer[8];
  EXPECT_EQ(Write_Shared_Memory_Ring(ring, "efgh", 4, 20), 0u);
  EXPECT_EQ(Read_Shared_Memory_Ring(ring, buffer, 8, 20), 0u);
  EXPECT_EQ(Get_Shared_Memory_Ring_Used_Locked(ring, 20), 0u);
  EXPECT_FALSE(Close_Shared_Memory_Ring(ring));
  EXPECT_TRUE(Is_Shared_Memory_Ring_Open(ring));
  EXPECT_EQ(Snapshot(ring), before) << "nothing touched without the mutex";
  EXPECT_EQ(Get_Shared_Memory_Ring_Used(ring), 4u);
  step = 2;
  holder.join();
  EXPECT_EQ(Read_Shared_Memory_Ring(ring, buffer, 8, 100), 4u);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_TRUE(Close_Shared_Memory_Ring(ring));
}

TEST_F(RingTest, MovedRingKeepsItsHandles) {
  SharedMemoryRingStruct first;
  ASSERT_TRUE(Open_Shared_Memory_Ring("Moved", first, 16));
  ASSERT_EQ(Write_Shared_Memory_Ring_Unlocked(first, "xy", 2), 2u);
  SharedMemoryRingStruct second(std::move(first));
  EXPECT_FALSE(Is_Shared_Memory_Ring_Open(first));
  EXPECT_EQ(Get_Shared_Memory_Ring_Used(second), 2u);
  SharedMemoryRingStruct third;
  ASSERT_TRUE(Open_Shared_Memory_Ring("Replaced", third, 16));
  third = std::move(second);
  EXPECT_FALSE(fs::exists(Get_Named_Object_Path("Replaced", "shm"))) << "released on assignment";
  EXPECT_EQ(Get_Shared_Memory_Ring_Used(third), 2u);
  EXPECT_TRUE(Close_Shared_Memory_Ring(third));
}

// ---- Header checks --------------------------------------------------------------

struct BadHeaderCase {
  const char* label;
  uint32_t field;
  uint32_t value;
};

// For a ring of capacity 16 (a 40-byte mapping).
const BadHeaderCase BAD_HEADERS[] = {
    {"capacity 0", RING_FIELD_CAPACITY, 0},
    {"capacity beyond the mapping", RING_FIELD_CAPACITY, 17},
    {"capacity all ones", RING_FIELD_CAPACITY, 0xFFFFFFFF},
    {"read offset beyond capacity", RING_FIELD_READ_OFFSET, 17},
    {"read offset all ones", RING_FIELD_READ_OFFSET, 0xFFFFFFFF},
    {"write offset beyond capacity", RING_FIELD_WRITE_OFFSET, 17},
    {"write offset all ones", RING_FIELD_WRITE_OFFSET, 0xFFFFFFFF},
    {"used beyond capacity", RING_FIELD_USED, 17},
    {"used negative", RING_FIELD_USED, 0x80000000},
};

// Every operation on a ring with a bad header fails and touches nothing.
void Expect_Ring_Refused(SharedMemoryRingStruct& ring) {
  std::vector<uint8_t> before = Snapshot(ring);
  uint8_t buffer[32] = {};
  EXPECT_EQ(Write_Shared_Memory_Ring(ring, buffer, 1, 100), 0u);
  EXPECT_EQ(Write_Shared_Memory_Ring_Unlocked(ring, buffer, 1), 0u);
  EXPECT_EQ(Read_Shared_Memory_Ring(ring, buffer, 32, 100), 0u);
  EXPECT_EQ(Read_Shared_Memory_Ring_Unlocked(ring, buffer, 32), 0u);
  EXPECT_EQ(Get_Shared_Memory_Ring_Used(ring), 0u);
  EXPECT_EQ(Get_Shared_Memory_Ring_Used_Locked(ring, 100), 0u);
  SharedMemoryRingStruct copy;
  EXPECT_FALSE(Copy_Shared_Memory_Ring("CopyOfBad", ring, copy));
  EXPECT_FALSE(Is_Shared_Memory_Ring_Open(copy));
  EXPECT_EQ(Snapshot(ring), before);
}

TEST_F(RingTest, BadHeaderFailsEveryOperation) {
  for (const BadHeaderCase& c : BAD_HEADERS) {
    SCOPED_TRACE(c.label);
    SharedMemoryRingStruct ring;
    ASSERT_TRUE(Open_Shared_Memory_Ring(c.label, ring, 16));
    ASSERT_EQ(Write_Shared_Memory_Ring_Unlocked(ring, "hello", 5), 5u);
    uint32_t good = Header(ring, c.field);
    Set_Header(ring, c.field, c.value);
    Asserts.Clear();
    Expect_Ring_Refused(ring);
    EXPECT_TRUE(Is_Shared_Memory_Ring_Inconsistent(ring));
    EXPECT_EQ(Asserts.Count(RING_CONSISTENT), 1u) << "reported once by the handle";
    EXPECT_EQ(Asserts.Count(), 1u);
    EXPECT_FALSE(Asserts.Asserts()[0].Fatal);
    // Put right again, the ring works as before.
    Set_Header(ring, c.field, good);
    char buffer[8];
    EXPECT_EQ(Read_Shared_Memory_Ring_Unlocked(ring, buffer, 8), 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
  }
}

// One writer and one reader handle; another process moves a field by a few bytes to a
// value that passes the range checks. The side named finds it: at once where its own
// field was touched, else (the reader) once the mismatch has lasted
// SHARED_MEMORY_RING_MISMATCH_MS, reading nothing meanwhile.
TEST_F(RingTest, PlausibleButWrongHeaderIsFoundAndResetHeals) {
  struct Case {
    const char* label;
    uint32_t field;
    int32_t delta;
    bool writer_finds;
  };
  const Case cases[] = {
      {"write offset moved, writer", RING_FIELD_WRITE_OFFSET, 3, true},
      {"write offset moved, reader", RING_FIELD_WRITE_OFFSET, 3, false},
      {"used raised", RING_FIELD_USED, 3, false},
      {"read offset moved", RING_FIELD_READ_OFFSET, 3, false},
      {"used lowered", RING_FIELD_USED, -3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Asserts.Clear();
    SharedMemoryRingStruct writer;
    SharedMemoryRingStruct reader;
    ASSERT_TRUE(Open_Shared_Memory_Ring("Plausible", writer, 64));
    ASSERT_TRUE(Open_Shared_Memory_Ring("Plausible", reader, 64));
    char buffer[64];
    ASSERT_EQ(Write_Shared_Memory_Ring_Unlocked(writer, "0123456789", 10), 10u);
    ASSERT_EQ(Read_Shared_Memory_Ring_Unlocked(reader, buffer, 4), 4u);
    Set_Header(writer, c.field, uint32_t(int64_t(Header(writer, c.field)) + c.delta));

    SharedMemoryRingStruct& finder = c.writer_finds ? writer : reader;
    const std::vector<uint8_t> before = Snapshot(writer);
    // A mismatch is reported only once it has lasted a while: operate until it is.
    EXPECT_TRUE(test_wait::Until(
        [&] {
          if (c.writer_finds) {
            EXPECT_EQ(Write_Shared_Memory_Ring_Unlocked(writer, "ab", 2), 0u);
          } else {
            EXPECT_EQ(Read_Shared_Memory_Ring_Unlocked(reader, buffer, 64), 0u);
          }
          return Is_Shared_Memory_Ring_Inconsistent(finder);
        },
        test_wait::THREAD_EVENT, std::chrono::milliseconds(5)));
    EXPECT_EQ(Snapshot(writer), before) << "a refused operation changes nothing";
    EXPECT_EQ(Asserts.Count(RING_CONSISTENT), 1u);
    if (c.writer_finds) {
      EXPECT_EQ(Write_Shared_Memory_Ring_Unlocked(writer, "ab", 2), 0u);
    } else {
      EXPECT_EQ(Read_Shared_Memory_Ring_Unlocked(reader, buffer, 64), 0u);
    }
    EXPECT_EQ(Asserts.Count(RING_CONSISTENT), 1u) << "reported once";

    // The side that gave up starts both from an empty, consistent ring.
    ASSERT_TRUE(Reset_Shared_Memory_Ring(finder));
    EXPECT_FALSE(Is_Shared_Memory_Ring_Inconsistent(finder));
    EXPECT_EQ(Header(writer, RING_FIELD_CAPACITY), 64u);
    EXPECT_EQ(Get_Shared_Memory_Ring_Used(reader), 0u);
    ASSERT_EQ(Write_Shared_Memory_Ring_Unlocked(writer, "fresh", 5), 5u);
    ASSERT_EQ(Read_Shared_Memory_Ring_Unlocked(reader, buffer, 64), 5u);
    EXPECT_EQ(std::string(buffer, 5), "fresh");
    ASSERT_EQ(Write_Shared_Memory_Ring_Unlocked(writer, "again", 5), 5u);
    ASSERT_EQ(Read_Shared_Memory_Ring_Unlocked(reader, buffer, 64), 5u);
    EXPECT_EQ(std::string(buffer, 5), "again");
    EXPECT_EQ(Asserts.Count(), 1u);
  }
}

// The reader's short wait: a mismatch that clears (the writer storing its offset late)
// is no inconsistency and nothing is lost.
TEST_F(RingTest, AMismatchThatClearsIsNoInconsistency) {
  SharedMemoryRingStruct writer;
  SharedMemoryRingStruct reader;
  ASSERT_TRUE(Open_Shared_Memory_Ring("Late", writer, 64));
  ASSERT_TRUE(Open_Shared_Memory_Ring("Late", reader, 64));
  ASSERT_EQ(Write_Shared_Memory_Ring_Unlocked(writer, "abc", 3), 3u);
  // As a writer that raised used and has not stored its offset yet.
  std::memcpy(writer.View + SHARED_MEMORY_RING_HEADER_SIZE + 3, "de", 2);
  Set_Header(writer, RING_FIELD_USED, 5);
  char buffer[64];
  EXPECT_EQ(Read_Shared_Memory_Ring_Unlocked(reader, buffer, 64), 0u);
  Set_Header(writer, RING_FIELD_WRITE_OFFSET, 5);
  ASSERT_EQ(Read_Shared_Memory_Ring_Unlocked(reader, buffer, 64), 5u);
  EXPECT_EQ(std::string(buffer, 5), "abcde");
  EXPECT_FALSE(Is_Shared_Memory_Ring_Inconsistent(reader));
  EXPECT_EQ(Asserts.Count(), 0u);
}

// A writer kept off the processor between raising used and storing its offset, as a
// loaded machine keeps one for hundreds of milliseconds: the reader, polling all the
// while, reads nothing and reports nothing, and takes the bytes once the offset is in.
TEST_F(RingTest, AMismatchAsLongAsALoadedMachinePausesAWriterIsNoInconsistency) {
  SharedMemoryRingStruct writer;
  SharedMemoryRingStruct reader;
  ASSERT_TRUE(Open_Shared_Memory_Ring("Paused", writer, 64));
  ASSERT_TRUE(Open_Shared_Memory_Ring("Paused", reader, 64));
  ASSERT_EQ(Write_Shared_Memory_Ring_Unlocked(writer, "abc", 3), 3u);
  std::memcpy(writer.View + SHARED_MEMORY_RING_HEADER_SIZE + 3, "de", 2);
  Set_Header(writer, RING_FIELD_USED, 5);
  // A second: far past the pauses seen under load (a writer held up for over 100 ms
  // between the two stores closed sound channels), a fifth of the reader's wait.
  const auto pause = std::chrono::milliseconds(1000);
  const auto end = std::chrono::steady_clock::now() + pause;
  char buffer[64];
  uint32_t polls = 0;
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(Read_Shared_Memory_Ring_Unlocked(reader, buffer, 64), 0u);
    ASSERT_FALSE(Is_Shared_Memory_Ring_Inconsistent(reader)) << "after " << polls << " polls";
    ++polls;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Set_Header(writer, RING_FIELD_WRITE_OFFSET, 5);
  ASSERT_EQ(Read_Shared_Memory_Ring_Unlocked(reader, buffer, 64), 5u);
  EXPECT_EQ(std::string(buffer, 5), "abcde");
  EXPECT_FALSE(Is_Shared_Memory_Ring_Inconsistent(reader));
  EXPECT_EQ(Asserts.Count(), 0u);
}

// A reset also mends a capacity that no longer fits the mapping.
TEST_F(RingTest, ResetRestoresTheCapacityOfTheMapping) {
  SharedMemoryRingStruct ring;
  ASSERT_TRUE(Open_Shared_Memory_Ring("ResetCapacity", ring, 16));
  Set_Header(ring, RING_FIELD_CAPACITY, 4096);
  Set_Header(ring, RING_FIELD_USED, 9);
  EXPECT_EQ(Write_Shared_Memory_Ring_Unlocked(ring, "x", 1), 0u);
  EXPECT_TRUE(Is_Shared_Memory_Ring_Inconsistent(ring));
  ASSERT_TRUE(Reset_Shared_Memory_Ring(ring));
  for (uint32_t field : {RING_FIELD_RESERVED_1, RING_FIELD_RESERVED_2, RING_FIELD_READ_OFFSET,
                         RING_FIELD_WRITE_OFFSET, RING_FIELD_USED}) {
    EXPECT_EQ(Header(ring, field), 0u) << field;
  }
  EXPECT_EQ(Header(ring, RING_FIELD_CAPACITY), 16u);
  EXPECT_EQ(Write_Shared_Memory_Ring_Unlocked(ring, "x", 1), 1u);
  SharedMemoryRingStruct closed;
  EXPECT_FALSE(Reset_Shared_Memory_Ring(closed));
  EXPECT_EQ(Asserts.Count(RING_CONSISTENT), 1u);
}

// While another thread keeps moving used between empty and full, a write whose update
// of used is refused leaves the write offset where it was.
TEST_F(RingTest, AWriteRefusedAtTheUsedUpdateLeavesTheWriteOffset) {
  SharedMemoryRingStruct ring;
  ASSERT_TRUE(Open_Shared_Memory_Ring("Refused", ring, 16));
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    std::atomic_ref<uint32_t> used(*reinterpret_cast<uint32_t*>(ring.View + RING_FIELD_USED));
    while (!stop.load(std::memory_order_relaxed)) {
      used.store(16, std::memory_order_release);
      used.store(0, std::memory_order_release);
    }
  });
  uint32_t refused = 0;
  for (int i = 0; i < 20000; ++i) {
    const uint32_t offset = Header(ring, RING_FIELD_WRITE_OFFSET);
    const uint32_t wrote = Write_Shared_Memory_Ring(ring, "z", 1, 100);
    const uint32_t after = Header(ring, RING_FIELD_WRITE_OFFSET);
    if (wrote == 0) {
      ++refused;
      ASSERT_EQ(after, offset) << "round " << i;
    } else {
      ASSERT_EQ(after, offset % 16 + 1) << "round " << i;
    }
  }
  stop = true;
  flipper.join();
  EXPECT_GT(refused, 0u);
}

TEST_F(RingTest, HeaderAtTheLimitsIsAccepted) {
  SharedMemoryRingStruct ring;
  ASSERT_TRUE(Open_Shared_Memory_Ring("Limits", ring, 16));
  Set_Header(ring, RING_FIELD_READ_OFFSET, 16);
  Set_Header(ring, RING_FIELD_WRITE_OFFSET, 16);
  Set_Header(ring, RING_FIELD_USED, 16);
  char buffer[16];
  EXPECT_EQ(Write_Shared_Memory_Ring_Unlocked(ring, "x", 1), 0u) << "full";
  EXPECT_EQ(Read_Shared_Memory_Ring_Unlocked(ring, buffer, 16), 16u);
  EXPECT_EQ(Header(ring, RING_FIELD_READ_OFFSET), 16u);
  EXPECT_EQ(Write_Shared_Memory_Ring_Unlocked(ring, "abc", 3), 3u);
  EXPECT_EQ(Header(ring, RING_FIELD_WRITE_OFFSET), 3u);
}

// The opener waits up to SHARED_MEMORY_RING_OPEN_WAIT_MS for the creator's header. A
// round where a loaded machine held the writing thread up that long proves nothing (it
// is measured against the clock) and runs again; a header written in time must be seen.
TEST_F(RingTest, OpenerWaitsForTheCreatorsHeader) {
  using Clock = std::chrono::steady_clock;
  bool proved = false;
  static int run = 0;  // a repeated test must not meet an earlier run's ring
  ++run;
  for (int round = 0; round < 5 && !proved; ++round) {
    SCOPED_TRACE(round);
    // Shared memory whose creator has not written the header yet.
    const std::string name = "Late" + std::to_string(run) + "_" + std::to_string(round);
    KWHandle memory = Create_Named_Shared_Memory(name.c_str(), 40, nullptr);
    ASSERT_NE(memory, nullptr);
    auto* view = static_cast<uint8_t*>(Map_Shared_Memory(memory, nullptr));
    ASSERT_NE(view, nullptr);
    const Clock::time_point start = Clock::now();
    std::atomic<Clock::rep> written_after{0};
    std::thread creator([&] {
      // Normally the opener is waiting by then.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(view)).store(16);
      written_after = (Clock::now() - start).count();
    });
    SharedMemoryRingStruct ring;
    const bool opened = Open_Shared_Memory_Ring(name.c_str(), ring, 64);
    creator.join();
    if (opened) {
      proved = true;
      EXPECT_EQ(Header(ring, RING_FIELD_CAPACITY), 16u);
      EXPECT_EQ(Write_Shared_Memory_Ring_Unlocked(ring, Sequence(0, 17).data(), 17), 0u);
      EXPECT_EQ(Write_Shared_Memory_Ring_Unlocked(ring, Sequence(0, 16).data(), 16), 16u);
      Close_Shared_Memory_Ring(ring);
    } else {
      EXPECT_GE(Clock::duration(written_after.load()),
                std::chrono::milliseconds(SHARED_MEMORY_RING_OPEN_WAIT_MS))
          << "the header came in time, yet the opener gave up";
    }
    Unmap_Shared_Memory(view);
    Close_Named_Shared_Memory(memory);
  }
  EXPECT_TRUE(proved) << "the creator's thread never wrote within the opener's wait";

  // A capacity that never comes: one bounded wait, then false with nothing left open
  // and the reason; the same file is refused at once afterwards. A capacity the file
  // cannot hold is refused at once, with the reason: the file came already sized and
  // will not grow.
  KWHandle memory = Create_Named_Shared_Memory("Never", 40, nullptr);
  ASSERT_NE(memory, nullptr);
  auto* view = static_cast<uint8_t*>(Map_Shared_Memory(memory, nullptr));
  ASSERT_NE(view, nullptr);
  struct Refusal {
    uint32_t Capacity;
    bool Waits;
    const char* Reason;
  };
  const Refusal refusals[] = {
      {0u, true, "header still empty (capacity 0) after"},
      {0u, false, "header still empty (capacity 0), as at an earlier open"},
      {17u, false, "40 bytes, too short for the capacity 17 its header gives"},
      {0xFFFFFFFFu, false, "40 bytes, too short for the capacity 4294967295 its header gives"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(std::to_string(r.Capacity) + (r.Waits ? " first" : ""));
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(view)).store(r.Capacity);
    auto start = Clock::now();
    SharedMemoryRingStruct refused;
    EXPECT_FALSE(Open_Shared_Memory_Ring("Never", refused, 16));
    if (r.Waits) {
      EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(SHARED_MEMORY_RING_OPEN_WAIT_MS));
    } else {
      EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(SHARED_MEMORY_RING_OPEN_WAIT_MS));
    }
    EXPECT_FALSE(Is_Shared_Memory_Ring_Open(refused));
    EXPECT_EQ(refused.Mapping, nullptr);
    const std::string reason = Get_Last_Shared_Memory_Ring_Failure();
    EXPECT_NE(reason.find(Get_Named_Object_Path("Never", "shm")), std::string::npos) << reason;
    EXPECT_NE(reason.find(r.Reason), std::string::npos) << reason;
  }
  Unmap_Shared_Memory(view);
  Close_Named_Shared_Memory(memory);
}

// ---- Copy ---------------------------------------------------------------------

TEST_F(RingTest, CopyCarriesHeaderAndData) {
  SharedMemoryRingStruct source;
  ASSERT_TRUE(Open_Shared_Memory_Ring("Source", source, 16));
  ASSERT_EQ(Write_Shared_Memory_Ring(source, Sequence(100, 10).data(), 10, 0), 10u);
  uint8_t buffer[16];
  ASSERT_EQ(Read_Shared_Memory_Ring(source, buffer, 10, 0), 10u);
  ASSERT_EQ(Write_Shared_Memory_Ring(source, Sequence(1, 8).data(), 8, 0), 8u);

  SharedMemoryRingStruct copy;
  ASSERT_TRUE(Copy_Shared_Memory_Ring("Copy", source, copy));
  EXPECT_EQ(Snapshot(copy), Snapshot(source));
  EXPECT_EQ(Read_Shared_Memory_Ring(copy, buffer, 16, 0), 8u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8), Sequence(1, 8));
  EXPECT_EQ(Get_Shared_Memory_Ring_Used(source), 8u) << "the source is unchanged";

  // The destination must be closed, the source open.
  EXPECT_FALSE(Copy_Shared_Memory_Ring("Copy2", source, copy));
  SharedMemoryRingStruct closed;
  SharedMemoryRingStruct target;
  EXPECT_FALSE(Copy_Shared_Memory_Ring("Copy3", closed, target));
  EXPECT_FALSE(Is_Shared_Memory_Ring_Open(target));
}

TEST_F(RingTest, CopyIntoAnExistingRingNeedsRoom) {
  SharedMemoryRingStruct source;
  ASSERT_TRUE(Open_Shared_Memory_Ring("Source", source, 16));
  ASSERT_EQ(Write_Shared_Memory_Ring(source, Sequence(1, 12).data(), 12, 0), 12u);

  SharedMemoryRingStruct small;
  ASSERT_TRUE(Open_Shared_Memory_Ring("Small", small, 8));
  ASSERT_EQ(Write_Shared_Memory_Ring(small, "abc", 3, 0), 3u);
  std::vector<uint8_t> small_before = Snapshot(small);
  SharedMemoryRingStruct destination;
  EXPECT_FALSE(Copy_Shared_Memory_Ring("Small", source, destination));
  EXPECT_FALSE(Is_Shared_Memory_Ring_Open(destination));
  EXPECT_EQ(Snapshot(small), small_before);

  SharedMemoryRingStruct large;
  ASSERT_TRUE(Open_Shared_Memory_Ring("Large", large, 64));
  ASSERT_TRUE(Copy_Shared_Memory_Ring("Large", source, destination));
  EXPECT_EQ(Header(large, RING_FIELD_CAPACITY), 16u);
  uint8_t buffer[64];
  EXPECT_EQ(Read_Shared_Memory_Ring(large, buffer, 64, 0), 12u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 12), Sequence(1, 12));
}

TEST_F(RingTest, CopyFailsWhileTheSourceMutexIsBusy) {
  SharedMemoryRingStruct source;
  ASSERT_TRUE(Open_Shared_Memory_Ring("Source", source, 16));
  std::atomic<int> step{0};
  std::thread holder([&] {
    EXPECT_EQ(Wait_For_Named_Mutex(source.Mutex, 0), WAIT_OBJECT_0);
    step = 1;
    while (step != 2) std::this_thread::yield();
    Release_Named_Mutex(source.Mutex);
  });
  while (step != 1) std::this_thread::yield();
  SharedMemoryRingStruct copy;
  EXPECT_FALSE(Copy_Shared_Memory_Ring("Copy", source, copy));
  EXPECT_FALSE(Is_Shared_Memory_Ring_Open(copy));
  EXPECT_FALSE(fs::exists(Get_Named_Object_Path("Copy", "shm"))) << "closed again";
  step = 2;
  holder.join();
}

// ---- Two and three processes ------------------------------------------------------

constexpr uint32_t STREAM_CAPACITY = 65521;  // prime: wraps fall on ever-different offsets
constexpr uint64_t STREAM_BYTES = 100ull << 20;
constexpr uint32_t WRITE_CHUNK = 20000;
constexpr uint32_t READ_CHUNK = 30000;

// The peer writes 100 MB of the test stream in random chunks; this process reads it in
// random chunks and checks every byte.
void Exchange_Stream(bool locked) {
  const char* name = locked ? "StreamLocked" : "StreamUnlocked";
  SharedMemoryRingStruct ring;
  ASSERT_TRUE(Open_Shared_Memory_Ring(name, ring, STREAM_CAPACITY));
  Peer writer({"write", name, std::to_string(STREAM_CAPACITY), std::to_string(STREAM_BYTES), "12345",
               std::to_string(WRITE_CHUNK), locked ? "locked" : "unlocked"});
  ASSERT_TRUE(writer.Started());

  std::vector<uint8_t> buffer(READ_CHUNK);
  RingChunkSizes sizes(67890);
  uint64_t position = 0;
  uint32_t split_reads = 0;
  // A stall, not the speed, fails the exchange: the deadline moves with every read.
  auto end = std::chrono::steady_clock::now() + test_wait::PROCESS_EVENT;
  std::optional<int> writer_exit;
  for (uint32_t idle = 0; position < STREAM_BYTES;) {
    uint32_t read_offset = Header(ring, RING_FIELD_READ_OFFSET);  // only this side moves it
    uint32_t maximum = sizes.Next(READ_CHUNK);
    uint32_t got = locked ? Read_Shared_Memory_Ring(ring, buffer.data(), maximum, 100)
                          : Read_Shared_Memory_Ring_Unlocked(ring, buffer.data(), maximum);
    if (got == 0) {
      if (!writer_exit) writer_exit = writer.Poll();
      ASSERT_TRUE(!writer_exit || *writer_exit == RING_PEER_OK) << "writer failed: " << *writer_exit;
      ASSERT_FALSE(writer_exit && Get_Shared_Memory_Ring_Used(ring) == 0)
          << "writer ended with the stream incomplete at " << position;
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "stalled at " << position;
      if (++idle > 64) sched_yield();
      continue;
    }
    idle = 0;
    end = std::chrono::steady_clock::now() + test_wait::PROCESS_EVENT;
    ASSERT_LE(got, maximum);
    if (read_offset < STREAM_CAPACITY && read_offset + got > STREAM_CAPACITY) ++split_reads;
    size_t good = Check_Ring_Stream(buffer.data(), position, got);
    ASSERT_EQ(good, got) << "wrong byte at stream position " << position + good;
    position += got;
  }
  if (!writer_exit) writer_exit = writer.Wait();
  EXPECT_EQ(*writer_exit, RING_PEER_OK);
  EXPECT_EQ(Get_Shared_Memory_Ring_Used(ring), 0u);
  EXPECT_GT(split_reads, 100u) << "the stream must wrap around, split across the end";
}

TEST_F(RingTest, TwoProcessesExchange100MegabytesUnlocked) { Exchange_Stream(false); }

TEST_F(RingTest, TwoProcessesExchange100MegabytesLocked) { Exchange_Stream(true); }

TEST_F(RingTest, HeaderCorruptedByAnotherProcessIsDetected) {
  for (const BadHeaderCase& c : BAD_HEADERS) {
    SCOPED_TRACE(c.label);
    SharedMemoryRingStruct ring;
    ASSERT_TRUE(Open_Shared_Memory_Ring(c.label, ring, 16));
    ASSERT_EQ(Write_Shared_Memory_Ring(ring, "hello", 5, 100), 5u);
    Peer corrupter({"corrupt", c.label, "16", std::to_string(c.field), std::to_string(c.value)});
    ASSERT_EQ(corrupter.Wait(), RING_PEER_OK);
    ASSERT_EQ(Header(ring, c.field), c.value);
    Expect_Ring_Refused(ring);
    // A later opener cannot be taken in by a bad capacity either.
    if (c.field == RING_FIELD_CAPACITY) {
      SharedMemoryRingStruct opener;
      EXPECT_FALSE(Open_Shared_Memory_Ring(c.label, opener, 16));
    }
  }
}

TEST_F(RingTest, MutexHeldByAnotherProcessAndAbandonedWhenItIsKilled) {
  SharedMemoryRingStruct ring;
  ASSERT_TRUE(Open_Shared_Memory_Ring("Held", ring, 16));
  ASSERT_EQ(Write_Shared_Memory_Ring(ring, "abc", 3, 100), 3u);
  Peer holder({"hold", "Held", "16"});
  ASSERT_EQ(holder.Read_Line(), "ready");

  char buffer[8];
  EXPECT_EQ(Write_Shared_Memory_Ring(ring, "d", 1, 20), 0u);
  EXPECT_EQ(Read_Shared_Memory_Ring(ring, buffer, 8, 20), 0u);
  EXPECT_EQ(Get_Shared_Memory_Ring_Used_Locked(ring, 20), 0u);
  EXPECT_FALSE(Close_Shared_Memory_Ring(ring)) << "the mutex is not free at once";
  EXPECT_TRUE(Is_Shared_Memory_Ring_Open(ring));
  EXPECT_EQ(Get_Shared_Memory_Ring_Used(ring), 3u);

  holder.Kill();
  // An abandoned mutex counts as had.
  EXPECT_EQ(Write_Shared_Memory_Ring(ring, "d", 1, test_wait::PROCESS_EVENT_MS), 1u);
  EXPECT_EQ(Read_Shared_Memory_Ring(ring, buffer, 8, 100), 4u);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_TRUE(Close_Shared_Memory_Ring(ring));
}

TEST_F(RingTest, MutexReleasedByAnotherProcessIsHadAgain) {
  SharedMemoryRingStruct ring;
  ASSERT_TRUE(Open_Shared_Memory_Ring("Released", ring, 16));
  Peer holder({"hold", "Released", "16"});
  ASSERT_EQ(holder.Read_Line(), "ready");
  EXPECT_EQ(Write_Shared_Memory_Ring(ring, "a", 1, 0), 0u);
  holder.Close_Input();
  EXPECT_EQ(Write_Shared_Memory_Ring(ring, "a", 1, test_wait::PROCESS_EVENT_MS), 1u);
  EXPECT_EQ(holder.Wait(), RING_PEER_OK);
  EXPECT_EQ(Wait_For_Named_Mutex(ring.Mutex, 0), WAIT_OBJECT_0) << "released, not abandoned";
  Release_Named_Mutex(ring.Mutex);
}

// Another process of the user cuts the file of a ring's mutex to nothing: the peer that
// holds the mutex at the cut releases it and closes the ring, and here the locked forms
// and the close take the mutex after the cut. Neither process ends by a fault, and the
// mutex still excludes.
TEST_F(RingTest, ARingMutexFileCutToNothingEndsNeitherProcess) {
  SharedMemoryRingStruct ring;
  ASSERT_TRUE(Open_Shared_Memory_Ring("MutexCut", ring, 16));
  const std::string mutex_name = std::string("MutexCut") + SHARED_MEMORY_RING_MUTEX_SUFFIX;
  const std::string path = Get_Named_Object_Path(mutex_name.c_str(), "mutex");
  Peer holder({"hold", "MutexCut", "16"});
  ASSERT_EQ(holder.Read_Line(), "ready");
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  EXPECT_EQ(Write_Shared_Memory_Ring(ring, "a", 1, 20), 0u) << "still held by the peer";
  holder.Close_Input();
  EXPECT_EQ(holder.Wait(), RING_PEER_OK);

  char buffer[4];
  EXPECT_EQ(Write_Shared_Memory_Ring(ring, "abc", 3, test_wait::PROCESS_EVENT_MS), 3u);
  EXPECT_EQ(Read_Shared_Memory_Ring(ring, buffer, 4, 100), 3u);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_TRUE(Close_Shared_Memory_Ring(ring));
  EXPECT_EQ(Asserts.Count(), 0u);
}

TEST_F(RingTest, RingLeftByAKilledProcessIsCreatedAnew) {
  Peer holder({"hold", "Orphan", "32"});
  ASSERT_EQ(holder.Read_Line(), "ready");
  holder.Kill();
  ASSERT_TRUE(fs::exists(Get_Named_Object_Path("Orphan", "shm")));
  ASSERT_TRUE(fs::exists(Get_Named_Object_Path("Orphan_IPCMutex", "mutex")));

  SharedMemoryRingStruct ring;
  ASSERT_TRUE(Open_Shared_Memory_Ring("Orphan", ring, 16));
  EXPECT_EQ(Header(ring, RING_FIELD_CAPACITY), 16u) << "this process is the creator";
  EXPECT_EQ(ring.View_Size, 40u);
  EXPECT_EQ(Wait_For_Named_Mutex(ring.Mutex, 0), WAIT_OBJECT_0) << "a new mutex";
  Release_Named_Mutex(ring.Mutex);
  EXPECT_EQ(Write_Shared_Memory_Ring(ring, "abc", 3, 100), 3u);
  EXPECT_TRUE(Close_Shared_Memory_Ring(ring));
}

}  // namespace

// ---- A ring file cut short under the mapping ------------------------------------

namespace {

constexpr uint32_t CUT_RING_CAPACITY = 0x2000;
constexpr char RING_TRUNCATED[] = "SharedMemoryRing -- the ring's file was cut short under its mapping";

struct CutCase {
  const char* Label;
  off_t Length;      // the file's new length
  uint32_t Unread;   // bytes written (and not read) before the cut
};
// Cut to nothing (the header is gone too), and to one page with unread bytes past it.
const CutCase CUT_CASES[] = {
    {"cut to 0", 0, 100},
    {"cut to 4096 with unread bytes past the first page", 4096, 6000},
};

struct CutOperation {
  const char* Label;
  // The operation's result; every one must fail (0 or false) on a cut ring.
  uint32_t (*Run)(SharedMemoryRingStruct& ring);
};
uint8_t g_cut_buffer[CUT_RING_CAPACITY];
const CutOperation CUT_OPERATIONS[] = {
    {"unlocked read",
     [](SharedMemoryRingStruct& r) {
       return Read_Shared_Memory_Ring_Unlocked(r, g_cut_buffer, CUT_RING_CAPACITY);
     }},
    {"locked read",
     [](SharedMemoryRingStruct& r) {
       return Read_Shared_Memory_Ring(r, g_cut_buffer, CUT_RING_CAPACITY, 100);
     }},
    // Past the unread bytes: the write lands beyond the first page.
    {"unlocked write",
     [](SharedMemoryRingStruct& r) {
       return Write_Shared_Memory_Ring_Unlocked(r, g_cut_buffer, 2000);
     }},
    {"locked write",
     [](SharedMemoryRingStruct& r) {
       return Write_Shared_Memory_Ring(r, g_cut_buffer, 2000, 100);
     }},
    {"reset", [](SharedMemoryRingStruct& r) { return uint32_t(Reset_Shared_Memory_Ring(r)); }},
};

}  // namespace

// Another process of the user truncates the file of a ring we have mapped: the access
// that meets a lost page completes on private memory, the operation fails, the handle
// is marked truncated (reported once), and every later operation fails at once. Each
// operation is tried first on a freshly cut ring, so that it is the one to fault.
TEST_F(RingTest, ARingFileCutShortFailsTheOperationInsteadOfEndingTheProcess) {
  for (const CutCase& cut : CUT_CASES) {
    for (const CutOperation& operation : CUT_OPERATIONS) {
      SCOPED_TRACE(std::string(cut.Label) + ", " + operation.Label);
      Asserts.Clear();
      const std::string name = std::string("cut") + std::to_string(cut.Length) + operation.Label;
      SharedMemoryRingStruct ring;
      ASSERT_TRUE(Open_Shared_Memory_Ring(name.c_str(), ring, CUT_RING_CAPACITY));
      const std::vector<uint8_t> unread = Sequence(1, cut.Unread);
      ASSERT_EQ(Write_Shared_Memory_Ring_Unlocked(ring, unread.data(), cut.Unread), cut.Unread);
      ASSERT_EQ(truncate(Get_Named_Object_Path(name.c_str(), "shm").c_str(), cut.Length), 0);

      EXPECT_EQ(operation.Run(ring), 0u);
      EXPECT_TRUE(Is_Shared_Memory_Ring_Truncated(ring));
      EXPECT_TRUE(Is_Shared_Memory_Ring_Inconsistent(ring));
      EXPECT_EQ(Asserts.Count(RING_CONSISTENT), 1u);
      ASSERT_EQ(Asserts.Count(), 1u);
      EXPECT_EQ(Asserts.Asserts()[0].Problem, RING_TRUNCATED);
      // Later operations fail at once, with no second report.
      EXPECT_EQ(Get_Shared_Memory_Ring_Used(ring), 0u);
      EXPECT_EQ(Get_Shared_Memory_Ring_Capacity(ring), 0u);
      EXPECT_EQ(Read_Shared_Memory_Ring_Unlocked(ring, g_cut_buffer, CUT_RING_CAPACITY), 0u);
      EXPECT_FALSE(Reset_Shared_Memory_Ring(ring));
      EXPECT_EQ(Asserts.Count(), 1u);
      EXPECT_TRUE(Close_Shared_Memory_Ring(ring));
      EXPECT_FALSE(Is_Shared_Memory_Ring_Truncated(ring));
      // Nobody holds the cut file any more: the next opener makes it anew.
      SharedMemoryRingStruct again;
      ASSERT_TRUE(Open_Shared_Memory_Ring(name.c_str(), again, CUT_RING_CAPACITY));
      EXPECT_EQ(Get_Shared_Memory_Ring_Capacity(again), CUT_RING_CAPACITY);
      EXPECT_EQ(Write_Shared_Memory_Ring_Unlocked(again, unread.data(), cut.Unread), cut.Unread);
      EXPECT_EQ(Read_Shared_Memory_Ring_Unlocked(again, g_cut_buffer, CUT_RING_CAPACITY),
                cut.Unread);
      EXPECT_EQ(std::memcmp(g_cut_buffer, unread.data(), cut.Unread), 0);
    }
  }
}

// The file check finds a cut before any page is touched, also one that leaves every
// page the ring has used so far.
TEST_F(RingTest, TheFileCheckFindsACutBeforeAnyAccessFaults) {
  SharedMemoryRingStruct ring;
  ASSERT_TRUE(Open_Shared_Memory_Ring("checked", ring, CUT_RING_CAPACITY));
  EXPECT_TRUE(Check_Shared_Memory_Ring_File(ring));
  ASSERT_EQ(Write_Shared_Memory_Ring_Unlocked(ring, "abc", 3), 3u);
  ASSERT_EQ(truncate(Get_Named_Object_Path("checked", "shm").c_str(), 4096), 0);
  EXPECT_FALSE(Check_Shared_Memory_Ring_File(ring));
  EXPECT_TRUE(Is_Shared_Memory_Ring_Truncated(ring));
  EXPECT_EQ(Read_Shared_Memory_Ring_Unlocked(ring, g_cut_buffer, 3), 0u);
  EXPECT_EQ(Asserts.Count(RING_CONSISTENT), 1u);
}

// A reader in another process that had the ring open when the file was cut fails
// cleanly too.
TEST_F(RingTest, AReaderInAnotherProcessSurvivesTheCut) {
  for (const CutCase& cut : CUT_CASES) {
    SCOPED_TRACE(cut.Label);
    const std::string name = std::string("peercut") + std::to_string(cut.Length);
    SharedMemoryRingStruct ring;
    ASSERT_TRUE(Open_Shared_Memory_Ring(name.c_str(), ring, CUT_RING_CAPACITY));
    Peer reader({"readcut", name, std::to_string(CUT_RING_CAPACITY)});
    ASSERT_TRUE(reader.Started());
    ASSERT_EQ(reader.Read_Line(), "ready");
    const std::vector<uint8_t> unread = Sequence(1, cut.Unread);
    ASSERT_EQ(Write_Shared_Memory_Ring_Unlocked(ring, unread.data(), cut.Unread), cut.Unread);
    ASSERT_EQ(truncate(Get_Named_Object_Path(name.c_str(), "shm").c_str(), cut.Length), 0);
    reader.Close_Input();
    EXPECT_EQ(reader.Read_Line(), "truncated");
    EXPECT_EQ(reader.Wait(), RING_PEER_OK);
  }
}

// A SIGBUS outside a guarded access still reaches whoever handled it before (here a
// handler standing in for the crash handler, or the sanitizer's), or ends the process
// by the default action as before.
class MappedAccessGuardDeathTest : public RingTest {
 protected:
  static void Touch_A_Cut_Mapping(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 8192) != 0) _exit(3);
    auto* view = static_cast<volatile uint8_t*>(
        mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (view == MAP_FAILED || ftruncate(fd, 0) != 0) _exit(4);
    view[5000] = 1;
  }
  // In the death-test child, which reran the fixture and made a runtime folder that _exit
  // would leave behind: removes it and works in `name` inside the parent's runtime folder
  // (inherited through XDG_RUNTIME_DIR), which the parent removes. The new folder's path.
  std::string Use_Folder_In_Parent(const char* name) {
    if (!Folder.Inherited()) _exit(5);
    const std::string folder = *Folder.Inherited() + "/" + name;
    if (mkdir(folder.c_str(), 0700) != 0) _exit(6);
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    std::error_code ignored;
    fs::remove_all(Base, ignored);
    return folder;
  }
};

TEST_F(MappedAccessGuardDeathTest, AFaultOutsideRingAccessReachesTheEarlierHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string path = Use_Folder_In_Parent("first") + "/unguarded";
        struct sigaction action {};
        action.sa_handler = [](int) { _exit(42); };
        sigaction(SIGBUS, &action, nullptr);
        // The first ring installs the guard's handler over the earlier one.
        SharedMemoryRingStruct ring;
        if (!Open_Shared_Memory_Ring("guarded", ring, 64)) _exit(2);
        Touch_A_Cut_Mapping(path);
        _exit(0);
      },
      ::testing::ExitedWithCode(42), "");
  EXPECT_EXIT(
      {
        const std::string path = Use_Folder_In_Parent("second") + "/unguarded";
        SharedMemoryRingStruct ring;
        if (!Open_Shared_Memory_Ring("guarded", ring, 64)) _exit(2);
        Touch_A_Cut_Mapping(path);
        _exit(0);
      },
#if defined(__SANITIZE_ADDRESS__)
      // The sanitizer's own handler was there before: it reports the fault.
      ::testing::ExitedWithCode(1), "AddressSanitizer: BUS");
#else
      ::testing::KilledBySignal(SIGBUS), "");
#endif
}
