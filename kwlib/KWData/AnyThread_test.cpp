// The data scheme's shared descriptors and table, reached from many threads at once: each
// descriptor is the one object with its id and name, and every scheme registered on any
// thread is in the table once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "KWData/DataScheme.h"
#include "testing/AtOnce.h"

namespace {

// Registers 6400 distinct schemes from concurrent calls, each of which also writes the addresses,
// ids and names of six shared descriptors into a string. Equal strings mean that the calls saw the
// same objects. Afterwards a sorted copy of the table is checked for size, repeats and absences.
TEST(DataSchemeAnyThread, DescriptorsAndTheTableReachedFromManyThreadsAtOnceGiveOneAnswer) {
  Clear_Data_Schemes();
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 4;
  constexpr int PER_CALL = 200;
  std::vector<std::unique_ptr<DataSchemeTypeClass>> schemes;
  // One scheme per registration, 8 * 4 * 200 = 6400, built up front so the vector does not grow
  // while threads read it.
  for (int i = 0; i < THREADS * ROUNDS * PER_CALL; ++i) {
    schemes.push_back(std::make_unique<DataSchemeTypeClass>());
    schemes.back()->Name = "Scheme" + std::to_string(i);
  }
  std::atomic<int> next{0};
  const std::vector<std::string> answers = kw_test::Answers_At_Once(
      [&] {
        std::string answer;
        // The atomic counter gives out each index once, so no scheme is registered twice.
        for (int i = 0; i < PER_CALL; ++i) Register_Data_Scheme(schemes[size_t(next.fetch_add(1))].get());
        for (DataSchemeTypeClass* type : {Get_Int64_Type(), Get_UInt32_Type(), Get_Float_Type(), Get_Bool_Type(),
                                          Get_String_Type(static_cast<const KW_string*>(nullptr)),
                                          Get_String_Type(static_cast<const KW_wstring*>(nullptr))}) {
          answer += std::to_string(reinterpret_cast<uintptr_t>(type)) + ":" + std::to_string(type->Type_Id) + ":" +
                    type->Name + " ";
        }
        // Other calls may still be registering, so only this call's own 200 are certain.
        if (Get_Data_Schemes().size() < size_t(PER_CALL)) answer += "table short";
        return answer;
      },
      THREADS, ROUNDS);
  for (const std::string& answer : answers) EXPECT_EQ(answer, answers.front());
  std::vector<DataSchemeTypeClass*> table = Get_Data_Schemes();
  EXPECT_EQ(table.size(), schemes.size());
  // Both adjacent_find and binary_search below depend on this order.
  std::sort(table.begin(), table.end());
  EXPECT_TRUE(std::adjacent_find(table.begin(), table.end()) == table.end());
  size_t missing = 0;
  for (const auto& scheme : schemes) missing += std::binary_search(table.begin(), table.end(), scheme.get()) ? 0 : 1;
  EXPECT_EQ(missing, 0u);
  // The table holds raw pointers, so it is emptied before the schemes are destroyed.
  Clear_Data_Schemes();
}

}  // namespace
