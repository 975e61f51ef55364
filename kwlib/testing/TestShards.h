// CTest runs each test program as shards (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX). A test
// that starts its own program again with --gtest_filter must not hand those on: the
// child would shard its one test away and run nothing.
#pragma once

#include <stdlib.h>

namespace kw_test {

// Clears the shard variables of this process (read by GoogleTest only at start-up), so
// that children started after it run their whole filter.
inline void Clear_Shard_Environment() {
  unsetenv("GTEST_TOTAL_SHARDS");
  unsetenv("GTEST_SHARD_INDEX");
}

}  // namespace kw_test
