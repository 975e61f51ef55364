/*
 * Checks the life of a shared byte buffer and the arithmetic of the 16-bit sequence counters. The
 * buffer tests follow the reference count from the factory to the last stream's release. The
 * sequence tests drive sending and receiving separately, with most attention to 0xFFFF, which is
 * an ordinary number when sent but means none when it is the last received.
 */
#include "KWLive/ByteBuffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "KWLive/MsgStream.h"

namespace {

// Reports its own destruction through the caller's flag, which must therefore outlive every
// reference.
class TrackedBuffer : public SegmentedByteBufferClass {
 public:
  explicit TrackedBuffer(bool* destroyed) : Destroyed(destroyed) {}
  ~TrackedBuffer() override { *Destroyed = true; }

 private:
  bool* Destroyed;
};

}  // namespace

TEST(ByteBuffer, FactoryMakesAnEmptySegmentedBuffer) {
  RefCountPtr<SegmentedByteBufferClass> buffer = Create_Segmented_Byte_Buffer();
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->Get_Ref_Count(), 1);
  EXPECT_EQ(buffer->Get_Size(), 0u);
  EXPECT_EQ(buffer->Get_Capacity(), 4000u);
  EXPECT_FALSE(buffer->Is_Fixed_Size());
  EXPECT_EQ(buffer->Get_Segment_Size(), 4000u);
}

TEST(ByteBuffer, StreamsShareOneBufferAndTheLastReleasesIt) {
  bool destroyed = false;
  {
    // Declared outside the inner block so that it outlives both the writer and the local
    // reference.
    std::unique_ptr<MsgStreamClass> first;
    {
      RefCountPtr<TrackedBuffer> buffer(new TrackedBuffer(&destroyed));
      MsgStreamClass writer(buffer);
      first = std::make_unique<MsgStreamClass>(writer);
      // Three holders: the local pointer, the writer and the copy.
      EXPECT_EQ(buffer->Get_Ref_Count(), 3);
      writer.Write("abc", 3);
      uint8_t bytes[3] = {};
      // The copy was made before the write, yet sees the bytes: the store is shared, while its own
      // read position is still 0.
      EXPECT_EQ(first->Read(bytes, 3), 3);
      EXPECT_EQ(bytes[2], 'c');
    }
    EXPECT_FALSE(destroyed);  // the copy still holds it
    first.reset();
  }
  EXPECT_TRUE(destroyed);
}

TEST(ContainerSequence, SendNumbersCountUpAndWrap) {
  ContainerSequenceClass sequence;
  EXPECT_EQ(sequence.Get_Next_Send_Sequence(), 0);
  EXPECT_EQ(sequence.Get_Next_Send_Sequence(), 1);
  EXPECT_EQ(sequence.Get_Next_Send_Sequence(), 2);
  // Uses up 3 to 0xFFFE, so the next number is the last before the wrap.
  for (int i = 3; i < 0xFFFF; ++i) sequence.Get_Next_Send_Sequence();
  EXPECT_EQ(sequence.Get_Next_Send_Sequence(), 0xFFFF);
  EXPECT_EQ(sequence.Get_Next_Send_Sequence(), 0);

  uint16_t counter = 0xFFFF;
  EXPECT_EQ(Next_Sequence(counter), 0xFFFF);
  EXPECT_EQ(counter, 0);
}

TEST(ContainerSequence, ReceivedNumbersCountOutOfOrder) {
  struct Case {
    std::vector<uint16_t> received;
    uint16_t out_of_order;
  };
  const Case cases[] = {
      {{5, 5}, 1},
      {{5, 6}, 0},
      {{9}, 0},                    // the first after construction is never counted
      {{7, 3, 2}, 2},
      {{0xFFFF, 0}, 0},            // after 0xFFFF (none) the next is not counted
      {{10, 0xFFFF, 4}, 0},
  };
  // In {7, 3, 2}, both 3 and 2 fall below their predecessor, giving 2. In {10, 0xFFFF, 4}, 0xFFFF
  // rises above 10 and then stands for none, so 4 is not counted.
  for (const Case& c : cases) {
    ContainerSequenceClass sequence;
    for (uint16_t n : c.received) EXPECT_TRUE(sequence.Check_Received_Sequence(n));
    EXPECT_EQ(sequence.Get_Out_Of_Order_Count(), c.out_of_order);
    EXPECT_EQ(sequence.Get_Last_Received(), c.received.back());
  }
}

TEST(ContainerSequence, StepBack) {
  ContainerSequenceClass sequence;
  sequence.Check_Received_Sequence(0);
  // Stepping back from 0 wraps to the value for nothing received.
  EXPECT_EQ(sequence.Step_Back_Received_Sequence(), 0xFFFF);
  sequence.Check_Received_Sequence(8);
  EXPECT_EQ(sequence.Step_Back_Received_Sequence(), 7);
  EXPECT_EQ(sequence.Get_Last_Received(), 7);
}
