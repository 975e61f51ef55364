// What the file layer's headers let any thread call, called from many threads at once: the
// loose-file registry, its scoped registrations, the file image cache and the registered
// file sources.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KWFile/FileSources.h"
#include "KWFile/LooseFiles.h"
#include "KWFile/MemoryFile.h"
#include "testing/AtOnce.h"

namespace {

// Scoped registrations of one name made on many threads at once: exactly one of them
// registers it (the others find it registered and leave it alone), so the name stays
// registered until that one ends, and is gone once all have.
TEST(FileAnyThread, ScopedRegistrationsOfOneNameMadeAtOnceRegisterItOnce) {
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 200;
  constexpr int NAMES = 16;  // per round, made by every thread in the same order
  int names_with_other_than_one = 0;
  int names_left_registered = 0;
  std::vector<std::string> names(NAMES);
  std::vector<std::atomic<int>> registered_here(NAMES);
  // Each round: the main thread names the files, the threads make their registrations
  // together, all look before any ends, and the main thread checks once all have ended.
  std::barrier round_start(THREADS + 1);
  std::barrier all_looked(THREADS);
  std::barrier round_end(THREADS + 1);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&] {
        for (int round = 0; round < ROUNDS; ++round) {
          round_start.arrive_and_wait();
          {
            std::vector<std::unique_ptr<LooseFileRegistrationClass>> registrations;
            for (int n = 0; n < NAMES; ++n) {
              registrations.push_back(std::make_unique<LooseFileRegistrationClass>(names[size_t(n)].c_str()));
              if (registrations.back()->Is_Registered_Here()) registered_here[size_t(n)].fetch_add(1);
            }
            all_looked.arrive_and_wait();
          }
          round_end.arrive_and_wait();
        }
      });
    }
    for (int round = 0; round < ROUNDS; ++round) {
      for (int n = 0; n < NAMES; ++n) {
        names[size_t(n)] = "Data\\Any\\scoped" + std::to_string(round) + "_" + std::to_string(n) + ".bin";
        registered_here[size_t(n)] = 0;
      }
      round_start.arrive_and_wait();
      round_end.arrive_and_wait();
      for (int n = 0; n < NAMES; ++n) {
        if (registered_here[size_t(n)].load() != 1) ++names_with_other_than_one;
        if (Is_Loose_File_Registered(names[size_t(n)])) ++names_left_registered;
      }
    }
  }
  EXPECT_EQ(names_with_other_than_one, 0);
  EXPECT_EQ(names_left_registered, 0);
}

// Registering, testing and unregistering names and folders of each thread's own while the
// others do the same: each answer is the one its own thread's calls make it.
TEST(FileAnyThread, RegistryCallsFromManyThreadsAnswerForEachThreadsOwnNames) {
  std::atomic<int> thread_number{0};
  for (const std::string& answer : kw_test::Answers_At_Once([&] {
         const std::string me = std::to_string(thread_number.fetch_add(1));
         for (int i = 0; i < 200; ++i) {
           const std::string file = "C:\\Logs\\own" + me + "_" + std::to_string(i) + ".log";
           const std::string folder = "D:\\Own" + me + "\\Folder" + std::to_string(i) + "\\";
           if (Is_Loose_File_Registered("own" + me + "_" + std::to_string(i) + ".log")) return std::string("early");
           Register_Loose_File(file.c_str());
           Register_Loose_Directory(folder.c_str());
           if (!Is_Loose_File_Registered("Other\\own" + me + "_" + std::to_string(i) + ".log") ||
               !Is_Loose_File_Registered(folder + "any.txt")) {
             return std::string("not registered");
           }
           Unregister_Loose_File(file.c_str());
           Unregister_Loose_Directory(folder.c_str());
           if (Is_Loose_File_Registered(file) || Is_Loose_File_Registered(folder + "any.txt")) {
             return std::string("still registered");
           }
         }
         return std::string("own answers");
       })) {
    EXPECT_EQ(answer, "own answers");
  }
}

// Images added, viewed, released and removed by many threads at once: each view holds
// its own image's bytes, and an image in use is never removed under its view.
TEST(FileAnyThread, ImagesCachedAndViewedFromManyThreadsStayWholeWhileViewed) {
  FileImageCacheClass cache;
  std::atomic<int> thread_number{0};
  for (const std::string& answer : kw_test::Answers_At_Once([&] {
         const int me = thread_number.fetch_add(1);
         const std::string shared_name = "SHARED\\IMAGE.BIN";
         const std::vector<uint8_t> shared_bytes(4096, 0x5A);
         cache.Add_Buffer(shared_name, shared_bytes.data(), uint32_t(shared_bytes.size()), 1);  // one wins
         for (int i = 0; i < 100; ++i) {
           const std::string name = "OWN\\T" + std::to_string(me) + "_" + std::to_string(i) + ".BIN";
           std::vector<uint8_t> bytes(size_t(64 + i), uint8_t(me * 16 + i));
           if (!cache.Add_Buffer(name, bytes.data(), uint32_t(bytes.size()), uint32_t(me))) return "add " + name;
           std::unique_ptr<MemoryFileClass> view = cache.Find_And_Attach(name);
           std::unique_ptr<MemoryFileClass> shared = cache.Find_And_Attach(shared_name);
           if (view == nullptr || shared == nullptr) return "view " + name;
           if (cache.Remove(name) || cache.Remove(shared_name)) return std::string("removed while viewed");
           std::vector<uint8_t> read(bytes.size() + 1, 0);
           if (view->Read(read.data(), int32_t(read.size())) != int32_t(bytes.size()) ||
               std::memcmp(read.data(), bytes.data(), bytes.size()) != 0) {
             return "bytes of " + name;
           }
           std::vector<uint8_t> shared_read(shared_bytes.size(), 0);
           if (shared->Read(shared_read.data(), int32_t(shared_read.size())) != int32_t(shared_bytes.size()) ||
               shared_read != shared_bytes) {
             return std::string("shared bytes");
           }
           view.reset();
           shared.reset();
           cache.Release(name.c_str());
           cache.Release(shared_name.c_str());
           if (!cache.Remove(name)) return "remove " + name;
         }
         return std::string("whole");
       })) {
    EXPECT_EQ(answer, "whole");
  }
  EXPECT_EQ(cache.Get_Use_Count("SHARED\\IMAGE.BIN"), 0);
  EXPECT_EQ(cache.Get_Entry_Count(), 1u);
}

// The registered sources, asked for and installed again from many threads: always the
// one object.
TEST(FileAnyThread, FileSourcesAskedFromManyThreadsAreTheOneObject) {
  const std::vector<std::string> answers = kw_test::Answers_At_Once([] {
    Install_File_Sources();
    FileSourcesInterface& sources = Get_File_Sources();
    return std::to_string(reinterpret_cast<uintptr_t>(&sources)) + (sources.Loose_File_Rule() ? " on" : " off");
  });
  for (const std::string& answer : answers) EXPECT_EQ(answer, answers.front());
}

}  // namespace
