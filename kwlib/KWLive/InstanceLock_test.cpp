#include "KWLive/InstanceLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/KWLive/helpers/IPCPeerProcess.h"
#include "platform/NamedObjects.h"
#include "testing/ScopedRuntimeFolder.h"

namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Folder.Path().empty()); }

  // The cache lives as long as the process: every test uses names of its own.
  static std::string Unique(const char* base) {
    static int run = 0;  // a repeated test needs new names too
    return std::string(base) + std::to_string(getpid()) + "_" + std::to_string(++run) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  static bool Mutex_File_Exists(const std::string& name, int32_t index) {
    struct stat info;
    std::string path =
        Get_Named_Object_Path(Get_Instance_Lock_Mutex_Name(name, index).c_str(), "mutex");
    return stat(path.c_str(), &info) == 0;
  }

  ScopedRuntimeFolder Folder{"kw-ilock"};
};

}  // namespace

TEST_F(InstanceLockTest, MutexNamesFollowTheUpperCasedBaseName) {
  EXPECT_EQ(Get_Instance_Lock_Mutex_Name("KWLauncher", 0), "KWLAUNCHER_ULock0");
  EXPECT_EQ(Get_Instance_Lock_Mutex_Name("MireHGClient3", 63), "MIREHGCLIENT3_ULock63");
}

TEST_F(InstanceLockTest, FirstCallTakesIndexZeroAndLaterCallsInAnyCaseReuseIt) {
  const std::string name = Unique("Cache");
  EXPECT_EQ(Acquire_Instance_Lock_Index(name, 64), 0);
  EXPECT_TRUE(Mutex_File_Exists(name, 0));
  EXPECT_FALSE(Mutex_File_Exists(name, 1));

  std::string lower = name;
  for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Acquire_Instance_Lock_Index(lower, 64), 0);
  EXPECT_EQ(Acquire_Instance_Lock_Index(name, 2), 0);
  EXPECT_FALSE(Mutex_File_Exists(name, 1)) << "a cached name creates no further mutex";
}

TEST_F(InstanceLockTest, NoIndexForANonPositiveCount) {
  const std::string name = Unique("Empty");
  EXPECT_EQ(Acquire_Instance_Lock_Index(name, 0), -1);
  EXPECT_EQ(Acquire_Instance_Lock_Index(name, -3), -1);
  EXPECT_EQ(Acquire_Instance_Lock_Index(name, 1), 0) << "a failed search is not cached";
}

TEST_F(InstanceLockTest, TwoProcessesTakeZeroAndOneAndAThirdFindsNone) {
  const std::string name = Unique("Pair");
  IPCPeerProcess first;
  IPCPeerProcess second;
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(second.Started());
  EXPECT_EQ(first.Ask("lock " + name + " 2"), "0");
  EXPECT_EQ(second.Ask("lock " + name + " 2"), "1");
  EXPECT_EQ(second.Ask("lock " + name + " 2"), "1") << "cached in the peer as well";
  EXPECT_EQ(Acquire_Instance_Lock_Index(name, 2), -1);
  EXPECT_EQ(Acquire_Instance_Lock_Index(name, 3), 2) << "searched again after -1";
}

TEST_F(InstanceLockTest, ADeadHoldersIndexIsFreeAgain) {
  const std::string name = Unique("Dead");
  {
    IPCPeerProcess holder;
    IPCPeerProcess other;
    ASSERT_EQ(holder.Ask("lock " + name + " 64"), "0");
    ASSERT_EQ(other.Ask("lock " + name + " 64"), "1");
    holder.Send("die");
    EXPECT_TRUE(WIFSIGNALED(holder.Wait()));
    // Index 0 is free; index 1 is still held by the living peer.
    EXPECT_EQ(Acquire_Instance_Lock_Index(name, 64), 0);
  }
  IPCPeerProcess late;
  EXPECT_EQ(late.Ask("lock " + name + " 64"), "1") << "the peer that held 1 has ended";
}

// Another process of the user cuts the file of a taken index's mutex to nothing: the
// index stays taken, and a wait on that mutex, before the cut or after it, ends no
// process.
TEST_F(InstanceLockTest, AnIndexWhoseMutexFileIsCutStaysTakenAndEndsNoWait) {
  for (bool cut_while_held : {false, true}) {
    SCOPED_TRACE(cut_while_held ? "wait, cut, release" : "cut, then wait");
    const std::string name = Unique(cut_while_held ? "CutHeld" : "Cut");
    ASSERT_EQ(Acquire_Instance_Lock_Index(name, 2), 0);
    const std::string mutex_name = Get_Instance_Lock_Mutex_Name(name, 0);
    const std::string path = Get_Named_Object_Path(mutex_name.c_str(), "mutex");
    // The process's one mutex of that name, the instance lock's.
    KWHandle mutex = Create_Named_Mutex(mutex_name.c_str(), false, nullptr);
    ASSERT_NE(mutex, nullptr);
    if (!cut_while_held) {
      ASSERT_EQ(truncate(path.c_str(), 0), 0);
    }
    ASSERT_EQ(Wait_For_Named_Mutex(mutex, 0), WAIT_OBJECT_0);
    if (cut_while_held) {
      ASSERT_EQ(truncate(path.c_str(), 0), 0);
    }
    EXPECT_TRUE(Release_Named_Mutex(mutex));
    EXPECT_EQ(Wait_For_Named_Mutex(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(Release_Named_Mutex(mutex));
    EXPECT_TRUE(Close_Named_Mutex(mutex));
    EXPECT_TRUE(Mutex_File_Exists(name, 0));
    IPCPeerProcess peer;
    EXPECT_EQ(peer.Ask("lock " + name + " 2"), "1") << "index 0 is still taken";
  }
}

// Another process of the user removes the mutex file of a taken index: the index is no
// longer held, whoever asks next may take it, and this process notices when it asks
// again: it searches anew, getting the same index when nobody took it meanwhile.
TEST_F(InstanceLockTest, AnIndexWhoseMutexFileIsRemovedIsTakenAnew) {
  for (const bool taken_meanwhile : {false, true}) {
    SCOPED_TRACE(taken_meanwhile ? "another process took the index" : "nobody took the index");
    const std::string name = Unique(taken_meanwhile ? "RemovedTaken" : "Removed");
    ASSERT_EQ(Acquire_Instance_Lock_Index(name, 2), 0);
    const std::string path =
        Get_Named_Object_Path(Get_Instance_Lock_Mutex_Name(name, 0).c_str(), "mutex");
    ASSERT_EQ(unlink(path.c_str()), 0);
    IPCPeerProcess peer;
    ASSERT_TRUE(peer.Started());
    if (taken_meanwhile) {
      EXPECT_EQ(peer.Ask("lock " + name + " 2"), "0") << "the name was free";
    }
    const int32_t expected = taken_meanwhile ? 1 : 0;
    EXPECT_EQ(Acquire_Instance_Lock_Index(name, 2), expected);
    EXPECT_TRUE(Mutex_File_Exists(name, expected));
    EXPECT_EQ(Acquire_Instance_Lock_Index(name, 2), expected) << "kept while its file is named";
    if (taken_meanwhile) {
      IPCPeerProcess third;
      EXPECT_EQ(third.Ask("lock " + name + " 2"), "-1") << "both indexes are held";
    } else {
      EXPECT_EQ(peer.Ask("lock " + name + " 2"), "1") << "index 0 is held again";
    }
  }
}
