// Values stored with Set_Value read back through a new key object, with Query_Value and
// Read_All_Values, as they were stored: random values from fixed seeds of every type,
// names in mixed case up to the longest name, data up to 1 MiB, replacements under
// another spelling; and a key filled to the file bound, where the change past it is
// refused and every value stored before it still reads back. The seed is in every
// failure message (testing/RoundTripSeeds.h).
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/RegistryStore.h"
#include "testing/RoundTripSeeds.h"
#include "testing/platform/helpers/ScopedRegistryRoot.h"

namespace registry_round_trip_test {

struct Stored {
  std::string Spelling;  // of the first write
  uint32_t Type = REG_NONE;
  std::vector<uint8_t> Data;
};

std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The model in the order of first writes.
struct Model {
  std::vector<std::string> Order;  // lower-cased names
  std::map<std::string, Stored> Values;
  void Set(const std::string& name, uint32_t type, const std::vector<uint8_t>& data) {
    const std::string key = Lower(name);
    auto found = Values.find(key);
    if (found == Values.end()) {
      Order.push_back(key);
      Values[key] = Stored{name, type, data};
    } else {
      found->second.Type = type;
      found->second.Data = data;
    }
  }
};

std::string Check_Key(const char* path, const Model& model) {
  std::unique_ptr<RegistryStoreKey> key;
  if (RegistryStoreKey::Open(REGISTRY_ROOT_CURRENT_USER, path, false, true, key) != ERROR_SUCCESS)
    return "Open";
  std::vector<RegistryValueStruct> all;
  if (key->Read_All_Values(all) != ERROR_SUCCESS) return "Read_All_Values";
  if (all.size() != model.Order.size()) return "value count " + std::to_string(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const Stored& want = model.Values.at(model.Order[i]);
    if (all[i].Name != want.Spelling) return "name " + std::to_string(i);
    if (all[i].Type != want.Type || all[i].Data != want.Data) return "value " + std::to_string(i);
    RegistryValueStruct one;
    // Asked for in another spelling.
    const std::string asked = i % 2 == 0 ? Lower(want.Spelling) : want.Spelling;
    if (key->Query_Value(asked.c_str(), one) != ERROR_SUCCESS) return "Query_Value " + std::to_string(i);
    if (one.Type != want.Type || one.Data != want.Data) return "queried value " + std::to_string(i);
    uint32_t type = 0;
    uint32_t size = 0;
    if (key->Query_Value(asked.c_str(), &type, nullptr, &size) != ERROR_SUCCESS || size != want.Data.size() ||
        type != want.Type)
      return "queried size " + std::to_string(i);
  }
  return "";
}

TEST(RegistryStoreRoundTrip, RandomValuesReadBackThroughANewKey) {
  ScopedRegistryRoot root;
  ASSERT_FALSE(root.Path().empty());
  for (const uint32_t seed : round_trip::Seeds(12)) {
    round_trip::Random random(seed);
    const std::string path = "Software\\RoundTrip\\Seed" + std::to_string(seed);
    std::unique_ptr<RegistryStoreKey> key;
    ASSERT_EQ(RegistryStoreKey::Open(REGISTRY_ROOT_CURRENT_USER, path.c_str(), true, false, key), ERROR_SUCCESS);
    Model model;
    std::vector<std::string> names;
    for (uint32_t n = 1 + random.Below(25); n > 0; --n) {
      std::string name;
      if (!names.empty() && random.Chance(25)) {
        // Another spelling of a name already stored.
        name = names[random.Below(uint32_t(names.size()))];
        for (char& c : name) c = random.Chance(50) ? char(std::toupper(static_cast<unsigned char>(c))) : c;
      } else if (random.Chance(8)) {
        name.assign(REGISTRY_MAX_VALUE_NAME, 'n');
        name[0] = char('A' + random.Below(26));
      } else {
        for (uint32_t k = random.Below(20); k > 0; --k) name += char(0x20 + random.Below(0x5F));
      }
      names.push_back(name);
      uint32_t type = REG_BINARY;
      std::vector<uint8_t> data;
      switch (random.Below(5)) {
        case 0: type = REG_NONE; break;
        case 1: {
          type = REG_SZ;
          const std::string text = "text " + std::to_string(random.Next());
          data.assign(text.begin(), text.end() + 1);
          break;
        }
        case 2: type = REG_DWORD; data = random.Bytes(4); break;
        case 3: type = REG_QWORD; data = random.Bytes(8); break;
        default:
          data = random.Bytes(random.Chance(10) ? REGISTRY_MAX_VALUE_DATA : random.Below(300));
          break;
      }
      const std::string where = round_trip::Seed_Text(seed) + " value " + std::to_string(names.size());
      ASSERT_EQ(key->Set_Value(name.c_str(), type, data.data(), uint32_t(data.size())), ERROR_SUCCESS) << where;
      model.Set(name, type, data);
    }
    // One past the name and data bounds: refused, nothing changed.
    const std::vector<uint8_t> big(REGISTRY_MAX_VALUE_DATA + 1, 7);
    EXPECT_EQ(key->Set_Value("past", REG_BINARY, big.data(), uint32_t(big.size())), ERROR_INVALID_PARAMETER);
    const std::string long_name(REGISTRY_MAX_VALUE_NAME + 1, 'x');
    EXPECT_EQ(key->Set_Value(long_name.c_str(), REG_DWORD, "abcd", 4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Check_Key(path.c_str(), model), "") << round_trip::Seed_Text(seed);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(RegistryStoreRoundTrip, AKeyAtTheFileBoundReadsBackAndTheChangePastItIsRefused) {
  ScopedRegistryRoot root;
  ASSERT_FALSE(root.Path().empty());
  std::unique_ptr<RegistryStoreKey> key;
  ASSERT_EQ(RegistryStoreKey::Open(REGISTRY_ROOT_CURRENT_USER, "Software\\Full", true, false, key), ERROR_SUCCESS);
  Model model;
  const std::vector<uint8_t> data(REGISTRY_MAX_VALUE_DATA, 0x5A);
  int32_t result = ERROR_SUCCESS;
  uint32_t i = 0;
  for (; result == ERROR_SUCCESS; ++i) {
    const std::string name = "v" + std::to_string(i);
    result = key->Set_Value(name.c_str(), REG_BINARY, data.data(), uint32_t(data.size()));
    if (result == ERROR_SUCCESS) model.Set(name, REG_BINARY, data);
  }
  EXPECT_EQ(result, ERROR_NOT_ENOUGH_QUOTA);
  EXPECT_EQ(model.Order.size(), size_t(REGISTRY_MAX_FILE / REGISTRY_MAX_VALUE_DATA - 1));
  // What fits below the bound still goes in: a small value.
  ASSERT_EQ(key->Set_Value("small", REG_DWORD, "wxyz", 4), ERROR_SUCCESS);
  model.Set("small", REG_DWORD, {'w', 'x', 'y', 'z'});
  EXPECT_EQ(Check_Key("Software\\Full", model), "");
}

}  // namespace registry_round_trip_test
