/*
 * Checks the small platform helpers: byte swapping, caseless character comparison, buffer zeroing,
 * waits on events and mutexes, pixel buffer sizing and a counted bit set. The tests share no
 * objects, so they can run in any order. Most compare results with literal values; the wait test
 * also needs a second thread, because a mutex becomes abandoned only when its owner ends.
 */
#include "KWCore/ByteOrder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "testing/TestDeadlines.h"

namespace {

TEST(ByteOrderTest, SwapsReverseTheStoredBytes) {
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t v32;
  // Loading and storing through memcpy makes the check hold on either byte order: whatever number
  // v32 is, its stored bytes must come back reversed.
  std::memcpy(&v32, bytes, 4);
  const uint32_t swapped32 = Byte_Swap_32(v32);
  uint8_t out[8];
  std::memcpy(out, &swapped32, 4);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], 3);
  EXPECT_EQ(out[2], 2);
  EXPECT_EQ(out[3], 1);

  EXPECT_EQ(Byte_Swap_16(0x1234), 0x3412);
  EXPECT_EQ(Byte_Swap_32(0x11223344u), 0x44332211u);

  uint64_t v64;
  std::memcpy(&v64, bytes, 8);
  const uint64_t swapped64 = Byte_Swap_64(v64);
  std::memcpy(out, &swapped64, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 8 - i);
  EXPECT_EQ(Swap_Bytes_64(Swap_Bytes_64(0x0102030405060708ull)), 0x0102030405060708ull);

  // 1.0f is 0x3F800000; stored the other way round it reads 0x0000803F.
  EXPECT_EQ(Byte_Swap_Float(0x0000803Fu), 1.0f);
}

TEST(ByteOrderTest, CharsEqualNoCaseAndZeroBuffer) {
  EXPECT_TRUE(Chars_Equal_No_Case('a', 'A'));
  EXPECT_TRUE(Chars_Equal_No_Case('Z', 'z'));
  EXPECT_FALSE(Chars_Equal_No_Case('a', 'b'));
  EXPECT_TRUE(Chars_Equal_No_Case('1', '1'));

  uint8_t buffer[5] = {9, 9, 9, 9, 9};
  // The range starts one byte in and stops one byte short, so the 9 at each end shows a write
  // outside it.
  EXPECT_EQ(Zero_Buffer(buffer + 1, 3), buffer + 1);
  const uint8_t expected[5] = {9, 0, 0, 0, 9};
  EXPECT_EQ(std::memcmp(buffer, expected, 5), 0);
}

TEST(ByteOrderTest, WaitForHandleSignalledOnlyForAPlainSignal) {
  KWHandle event = Create_Event(true);
  ASSERT_NE(event, nullptr);
  EXPECT_FALSE(Wait_For_Handle_Signalled(event, 0)) << "time-out";
  Set_Event(&event);
  EXPECT_TRUE(Wait_For_Handle_Signalled(event, 0));
  Close_Event(&event);
  EXPECT_FALSE(Wait_For_Handle_Signalled(nullptr, 0)) << "failure";

  // A private mutex whose owner thread ended while holding it is abandoned.
  KWHandle mutex = Create_Named_Mutex(nullptr, false, nullptr);
  ASSERT_NE(mutex, nullptr);
  // The join guarantees that the owner has ended before the next wait. A failing ASSERT here
  // leaves only the lambda, not the test.
  std::thread([&] { ASSERT_TRUE(Wait_For_Handle_Signalled(mutex, 0)); }).join();
  // False does not mean that the mutex was not taken: this thread owns it now and must release it
  // before the ordinary wait below.
  EXPECT_FALSE(Wait_For_Handle_Signalled(mutex, test_wait::THREAD_EVENT_MS)) << "abandoned";
  EXPECT_TRUE(Release_Mutex_Handle(mutex)) << "the abandoned wait still took the mutex";
  EXPECT_TRUE(Wait_For_Handle_Signalled(mutex, 0));
  EXPECT_TRUE(Release_Mutex_Handle(mutex));
  EXPECT_FALSE(Release_Mutex_Handle(mutex)) << "not owned any more";
  Close_Named_Mutex(mutex);
}

TEST(ByteOrderTest, PixelBufferSizes) {
  PixelBufferClass buffer(4, 3, 24);
  EXPECT_EQ(buffer.Get_Bytes_Per_Pixel(), 3u);
  EXPECT_EQ(buffer.Get_Pixel_Bytes_Per_Pixel(), 3u);
  // 4 × 3 pixels of 3 bytes each give 36.
  EXPECT_EQ(buffer.Get_Pixel_Byte_Count(), 36u);
  ASSERT_NE(buffer.Get_Pixels(), nullptr);
  EXPECT_EQ(Get_Allocation_Size(buffer.Get_Pixels()) >= 36u, true);
  EXPECT_TRUE(buffer.Name.empty());

  PixelBufferClass empty(0, 3, 32);
  EXPECT_EQ(empty.Get_Pixels(), nullptr);
  PixelBufferClass negative(-4, 3, 32);
  EXPECT_EQ(negative.Get_Pixels(), nullptr);
  // The byte count is just under 2^64, and in 32 bits it would wrap to 4, so a truncated size
  // would look like a small valid request.
  PixelBufferClass huge(0x7FFFFFFF, 0x7FFFFFFF, 32);
  EXPECT_EQ(huge.Get_Pixels(), nullptr);
}

TEST(ByteOrderTest, CountedBitSetCountsMembersOnce) {
  CountedBitSetClass set;
  set.Insert(5);
  set.Insert(5);
  EXPECT_EQ(set.Get_Count(), 1);
  set.Remove(6);
  EXPECT_EQ(set.Get_Count(), 1);
  set.Insert(100);
  EXPECT_TRUE(set.Contains(100));
  EXPECT_TRUE(set.Contains(5));
  EXPECT_FALSE(set.Contains(6));
  set.Remove(5);
  set.Remove(5);
  EXPECT_EQ(set.Get_Count(), 1);
  EXPECT_FALSE(set.Contains(5));
  // Indexes outside the array are ignored.
  set.Remove(1 << 20);
  set.Remove(-1);
  set.Insert(-1);
  // MAX_INDEX is itself out of range, so the count stays at 1, for member 100.
  set.Insert(CountedBitSetClass::MAX_INDEX);
  EXPECT_FALSE(set.Contains(-1));
  EXPECT_EQ(set.Get_Count(), 1);
}

}  // namespace
