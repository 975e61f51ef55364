/*
 * Checks the segmented buffer against expected bytes, segment fills and run tables. The fixed
 * cases place writes, erases and prepends on and around the 4000-byte segment boundary, where
 * offsets change segment and runs split or join. Helpers generate position-dependent bytes and
 * read a buffer back whole, so lost, repeated or shifted bytes show up as a mismatch. The last
 * test applies random operations to a buffer and a plain vector side by side and compares the two
 * after each step.
 */
#include "KWLive/SegmentedBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n, uint8_t seed = 1) {
  Bytes bytes(n);
  // i * 7 alone repeats every 256 bytes; adding i >> 8 shifts each block of 256 by one, so content
  // displaced by 256 is noticed. With seed 1, index 0 gives 1 and index 256 gives 2.
  for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(seed + i * 7 + (i >> 8));
  return bytes;
}

Bytes Contents(const SegmentedBuffer& buffer) {
  Bytes out(buffer.Get_Size());
  // An empty vector may have a null data pointer, so nothing is read into it.
  if (!out.empty()) {
    EXPECT_EQ(buffer.Read(0, out.data(), uint32_t(out.size())), out.size());
  }
  return out;
}

// Writes at offset 0, so it sets the whole content when the buffer is empty and overwrites the
// front otherwise. It returns void because ASSERT_EQ needs that; a failure there leaves this
// helper but not the calling test.
void Fill(SegmentedBuffer& buffer, size_t n, uint8_t seed = 1) {
  Bytes bytes = Pattern(n, seed);
  ASSERT_EQ(buffer.Write(0, bytes.data(), uint32_t(n)), n);
}

// Asks the segments themselves rather than the run table, so a table that is out of step cannot
// hide a wrong fill.
std::vector<uint32_t> Segment_Fills(const SegmentedBuffer& buffer) {
  std::vector<uint32_t> fills;
  for (uint32_t i = 0; i < buffer.Get_Segment_Count(); ++i)
    fills.push_back(buffer.Get_Segment(i).Get_Fill());
  return fills;
}

}  // namespace

TEST(SegmentedBuffer, FreshBuffer) {
  SegmentedBuffer buffer;
  EXPECT_EQ(buffer.Get_Size(), 0u);
  EXPECT_EQ(buffer.Get_Capacity(), 4000u);
  EXPECT_EQ(buffer.Get_Segment_Count(), 1u);
  EXPECT_TRUE(buffer.Get_Runs().empty());
  uint32_t length = 99;
  // Offset 0 resolves to the empty segment although there are no runs, so the pointer is not null
  // while the length, preset to 99, must be set to 0.
  EXPECT_NE(buffer.Get_Contiguous(0, length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(buffer.Check_Invariants());
}

TEST(SegmentedBuffer, WriteSpillsIntoNewSegments) {
  SegmentedBuffer buffer;
  // 4001 bytes do not fit the tail, so the slow path stores 4000 in the first segment and 1 in a
  // second.
  Fill(buffer, 4001);
  EXPECT_EQ(Segment_Fills(buffer), (std::vector<uint32_t>{4000, 1}));
  EXPECT_EQ(buffer.Get_Runs(), (std::vector<SegmentRun>{{0, 0, 4000}, {1, 1, 1}}));
  EXPECT_EQ(buffer.Get_Size(), 4001u);
  // Size 4001 plus the 3999 bytes still free in the last segment.
  EXPECT_EQ(buffer.Get_Capacity(), 8000u);
  EXPECT_EQ(Contents(buffer), Pattern(4001));
}

TEST(SegmentedBuffer, OffsetLookup) {
  SegmentedBuffer buffer;
  Fill(buffer, 12000);
  // Equal fills share one run, so the lookups below are answered by division within that run.
  EXPECT_EQ(buffer.Get_Runs(), (std::vector<SegmentRun>{{0, 2, 4000}}));
  SegmentPosition at = buffer.Find_Position(4000);
  EXPECT_EQ(at.Index, 1u);
  EXPECT_EQ(at.Within, 0u);
  at = buffer.Find_Position(7999);
  EXPECT_EQ(at.Index, 1u);
  EXPECT_EQ(at.Within, 3999u);
  // The size itself gives index 3, equal to the segment count and therefore not valid; one byte
  // further matches no run at all.
  at = buffer.Find_Position(12000);
  EXPECT_EQ(at.Index, 3u);
  EXPECT_FALSE(at.Is_Valid());
  EXPECT_EQ(buffer.Find_Position(12001).Index, INVALID_SEGMENT_INDEX);
}

TEST(SegmentedBuffer, WriteBeyondEndAppendsAndReadAtEndIsEmpty) {
  SegmentedBuffer buffer;
  Fill(buffer, 10);
  const uint8_t tail[3] = {0xA1, 0xA2, 0xA3};
  // Offset 500 is far past the end at 10; the bytes land at 10 to 12 with no gap, giving size 13.
  EXPECT_EQ(buffer.Write(500, tail, 3), 3u);
  EXPECT_EQ(buffer.Get_Size(), 13u);
  Bytes expected = Pattern(10);
  expected.insert(expected.end(), tail, tail + 3);
  EXPECT_EQ(Contents(buffer), expected);
  uint8_t byte = 0;
  EXPECT_EQ(buffer.Read(13, &byte, 1), 0u);
  // A read running past the end copies only what exists.
  uint8_t two[2] = {0, 0};
  EXPECT_EQ(buffer.Read(12, two, 2), 1u);
  EXPECT_EQ(two[0], 0xA3);
}

TEST(SegmentedBuffer, OverwriteAcrossSegmentBoundaryKeepsSize) {
  SegmentedBuffer buffer;
  Fill(buffer, 12000);
  const Bytes patch(10, 0xEE);
  // Five bytes go to the end of segment 0 and five to the start of segment 1; neither fill
  // changes.
  EXPECT_EQ(buffer.Write(3995, patch.data(), 10), 10u);
  EXPECT_EQ(buffer.Get_Size(), 12000u);
  EXPECT_EQ(Segment_Fills(buffer), (std::vector<uint32_t>{4000, 4000, 4000}));
  Bytes expected = Pattern(12000);
  std::fill(expected.begin() + 3995, expected.begin() + 4005, 0xEE);
  EXPECT_EQ(Contents(buffer), expected);
}

TEST(SegmentedBuffer, EraseInsideTheLastSegmentKeepsItsFreeSpace) {
  SegmentedBuffer buffer;
  Fill(buffer, 300);
  EXPECT_EQ(buffer.Erase(100, 50), 50u);
  EXPECT_EQ(buffer.Get_Size(), 250u);
  EXPECT_EQ(buffer.Get_Segment_Count(), 1u);
  // The last segment is not sealed by an erase inside it, so 4000 - 250 bytes stay available for
  // appends.
  EXPECT_EQ(buffer.Get_Segment(0).Get_Free_Space(), 3750u);
  Bytes expected = Pattern(300);
  expected.erase(expected.begin() + 100, expected.begin() + 150);
  EXPECT_EQ(Contents(buffer), expected);
}

TEST(SegmentedBuffer, EraseInsideAMiddleSegmentSealsIt) {
  SegmentedBuffer buffer;
  Fill(buffer, 8000);
  EXPECT_EQ(buffer.Erase(100, 50), 50u);
  EXPECT_EQ(Segment_Fills(buffer), (std::vector<uint32_t>{3950, 4000}));
  EXPECT_EQ(buffer.Get_Segment(0).Get_Free_Space(), 0u);
  // A write running across the sealed segment continues in the next one.
  const Bytes patch(100, 0x5A);
  // Sealing cut segment 0 to a capacity of 3950, so it takes 50 bytes from 3900 on and segment 1
  // takes the other 50. Without the seal the write would have run into the freed room and changed
  // the fills.
  EXPECT_EQ(buffer.Write(3900, patch.data(), 100), 100u);
  EXPECT_EQ(Segment_Fills(buffer), (std::vector<uint32_t>{3950, 4000}));
  Bytes expected = Pattern(8000);
  expected.erase(expected.begin() + 100, expected.begin() + 150);
  std::fill(expected.begin() + 3900, expected.begin() + 4000, 0x5A);
  EXPECT_EQ(Contents(buffer), expected);
  EXPECT_TRUE(buffer.Check_Invariants());
}

TEST(SegmentedBuffer, EraseRunningPastTheEnd) {
  SegmentedBuffer buffer;
  Fill(buffer, 300);
  // The end 1100 is cut to the size 300, leaving 200 bytes to remove.
  EXPECT_EQ(buffer.Erase(100, 1000), 200u);
  const Bytes all = Pattern(300);
  EXPECT_EQ(Contents(buffer), Bytes(all.begin(), all.begin() + 100));
  EXPECT_EQ(buffer.Erase(100, 5), 0u);  // at the end: nothing
  // The start lies in no segment, so Erase returns before it works out an end; the huge offset
  // must not wrap round to existing bytes.
  EXPECT_EQ(buffer.Erase(0xFFFFFFF0u, 0xFFFFu), 0u);
}

TEST(SegmentedBuffer, EraseFrontDropsWholeSegmentsAndMovesDataBegin) {
  SegmentedBuffer buffer;
  Fill(buffer, 12000);
  // Segment 0 goes whole, and segment 1 loses its first 100 bytes by a pointer move, leaving 3900.
  // It is still full in the sense of having no free space, as invariant 3 asks.
  EXPECT_EQ(buffer.Erase_Front(4100), 4100u);
  EXPECT_EQ(buffer.Get_Runs(), (std::vector<SegmentRun>{{0, 0, 3900}, {1, 1, 4000}}));
  const Bytes all = Pattern(12000);
  EXPECT_EQ(Contents(buffer), Bytes(all.begin() + 4100, all.end()));
  EXPECT_TRUE(buffer.Check_Invariants());
}

TEST(SegmentedBuffer, EraseEverythingLeavesNoSegment) {
  SegmentedBuffer buffer;
  Fill(buffer, 9000);
  // The end falls behind the last segment, so Erase takes the last segment's fill of 1000 as its
  // end and empties that one too.
  EXPECT_EQ(buffer.Erase(0, 9000), 9000u);
  EXPECT_EQ(buffer.Get_Segment_Count(), 0u);
  EXPECT_EQ(buffer.Get_Size(), 0u);
  EXPECT_EQ(buffer.Get_Capacity(), 0u);
  uint32_t length = 1;
  // Offset 0 still yields index 0, but with a segment count of 0 that position is not valid.
  EXPECT_EQ(buffer.Get_Contiguous(0, length), nullptr);
  EXPECT_EQ(length, 0u);
  // With no tail to append to, the write has to create a segment first.
  Fill(buffer, 5, 9);
  EXPECT_EQ(buffer.Get_Segment_Count(), 1u);
  EXPECT_EQ(Contents(buffer), Pattern(5, 9));
}

TEST(SegmentedBuffer, PrependSealsTheNewBytes) {
  SegmentedBuffer buffer;
  Fill(buffer, 5000);
  const Bytes front = Pattern(10, 77);
  EXPECT_EQ(buffer.Prepend(front.data(), 10), 5010u);
  // The 10 new bytes keep a segment of their own, and the old fills 4000 and 1000 follow
  // unchanged.
  EXPECT_EQ(Segment_Fills(buffer), (std::vector<uint32_t>{10, 4000, 1000}));
  EXPECT_EQ(buffer.Get_Segment(0).Get_Free_Space(), 0u);
  EXPECT_EQ(buffer.Get_Runs(),
            (std::vector<SegmentRun>{{0, 0, 10}, {1, 1, 4000}, {2, 2, 1000}}));
  Bytes expected = front;
  const Bytes rest = Pattern(5000);
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(Contents(buffer), expected);
  EXPECT_EQ(buffer.Prepend(front.data(), 0), 5010u);
}

TEST(SegmentedBuffer, PrependToAFreshBufferDropsItsEmptySegment) {
  SegmentedBuffer buffer;
  const Bytes front = Pattern(6, 3);
  EXPECT_EQ(buffer.Prepend(front.data(), 6), 6u);
  // Fails if the empty first segment is carried along behind the new bytes, since a run may not
  // have a fill of 0.
  EXPECT_TRUE(buffer.Check_Invariants());
  EXPECT_EQ(Contents(buffer), front);
  Fill(buffer, 0);
  const uint8_t more[2] = {1, 2};
  // The prepended segment is sealed at 6 bytes, so this append cannot use the tail and opens a
  // second segment.
  buffer.Write(6, more, 2);
  EXPECT_EQ(buffer.Get_Size(), 8u);
  EXPECT_TRUE(buffer.Check_Invariants());
}

TEST(SegmentedBuffer, ReservedBytesAreZeroAndExistingBytesStay) {
  SegmentedBuffer buffer;
  // Dirty the storage first, so that zeros cannot come from a fresh block by chance.
  Fill(buffer, 4000, 0x33);
  // Bytes 10 to 3999 leave the data, but the same block stays in use with their old values. The
  // segment is the last, so it is not sealed and Resize grows into those bytes again.
  EXPECT_EQ(buffer.Erase(10, 3990), 3990u);
  EXPECT_EQ(buffer.Resize(9000), 9000u);
  Bytes expected = Pattern(10, 0x33);
  expected.resize(9000, 0);
  EXPECT_EQ(Contents(buffer), expected);
  // A no-source write over existing bytes leaves them; past the end it adds zeros.
  EXPECT_EQ(buffer.Write(5, nullptr, 10), 10u);
  // Five of the ten bytes exist already; the other five raise the size to 9005.
  EXPECT_EQ(buffer.Write(8995, nullptr, 10), 10u);
  expected.resize(9005, 0);
  EXPECT_EQ(Contents(buffer), expected);
  EXPECT_EQ(buffer.Resize(100), 9005u);  // never shrinks
}

TEST(SegmentedBuffer, ContiguousSpansCoverTheContent) {
  SegmentedBuffer buffer;
  Fill(buffer, 9500);
  // Segment 0 shrinks to 3990, so the walk below should meet spans of 3990, 4000 and 1500 bytes.
  buffer.Erase(3000, 10);
  Bytes walked;
  uint32_t offset = 0;
  while (offset < buffer.Get_Size()) {
    uint32_t length = 0;
    const uint8_t* span = buffer.Get_Contiguous(offset, length);
    ASSERT_NE(span, nullptr);
    // A span of length 0 would leave offset unchanged and the loop would not end.
    ASSERT_GT(length, 0u);
    walked.insert(walked.end(), span, span + length);
    offset += length;
  }
  EXPECT_EQ(walked, Contents(buffer));
  uint32_t length = 5;
  EXPECT_EQ(buffer.Get_Contiguous(buffer.Get_Size(), length), nullptr);
  EXPECT_EQ(length, 0u);
}

// Appends that fit in the last segment touch only the last run: it grows, leaves a run
// of equal fills, or joins the run before it once the fills match.
TEST(SegmentedBuffer, TailAppendsKeepTheRunsMaximal) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*prepare)(SegmentedBuffer&);
    uint32_t append;
    std::vector<SegmentRun> runs;
  };
  const Case cases[] = {
      {"first bytes of a fresh buffer", [](SegmentedBuffer&) {}, 5, {{0, 0, 5}}},
      {"the last segment grows alone", [](SegmentedBuffer& b) { Fill(b, 4010); }, 7,
       {{0, 0, 4000}, {1, 1, 17}}},
      {"the last segment fills up and joins the full ones",
       [](SegmentedBuffer& b) { Fill(b, 7990); }, 10, {{0, 1, 4000}}},
      {"the last segment leaves a run of equal fills",
       [](SegmentedBuffer& b) {
         // After the erase both segments hold 100 bytes and share the run {0, 1, 100}; appending 5
         // has to split it.
         Fill(b, 4100);
         b.Erase(100, 3900);  // segment 0 sealed at 100, segment 1 holds 100
       },
       5, {{0, 0, 100}, {1, 1, 105}}},
      {"the last segment reaches the fill of the sealed one before it",
       [](SegmentedBuffer& b) {
         // Here the last segment starts at 90, so 10 more bytes make it equal to its sealed
         // neighbour and the two runs must become one.
         Fill(b, 4090);
         b.Erase(100, 3900);  // segment 0 sealed at 100, segment 1 holds 90
       },
       10, {{0, 1, 100}}},
      {"behind a prepended segment",
       [](SegmentedBuffer& b) {
         // The 50 old bytes stay in the last segment with their free space, so the append goes
         // there and not into the sealed segment in front.
         Fill(b, 50);
         const Bytes front = Pattern(10);
         b.Prepend(front.data(), 10);
       },
       3, {{0, 0, 10}, {1, 1, 53}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentedBuffer buffer;
    c.prepare(buffer);
    Bytes expected = Contents(buffer);
    const Bytes more = Pattern(c.append, 0x40);
    // Calls the fast path directly; going through Write would hide a refusal behind the slow path.
    ASSERT_TRUE(buffer.Append_In_Tail(more.data(), c.append));
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(buffer.Get_Runs(), c.runs);
    EXPECT_EQ(Contents(buffer), expected);
    EXPECT_EQ(buffer.Get_Size(), expected.size());
    EXPECT_TRUE(buffer.Check_Invariants());
  }
}

TEST(SegmentedBuffer, TailAppendRefusesWhatItCannotTakeWhole) {
  SegmentedBuffer buffer;
  Fill(buffer, 3990);
  const Bytes more = Pattern(11);
  // The append takes all bytes or none: 11 against 10 free must leave the size at 3990, checked
  // below.
  EXPECT_FALSE(buffer.Append_In_Tail(more.data(), 11));  // 10 bytes of room
  EXPECT_FALSE(buffer.Append_In_Tail(more.data(), 0));
  EXPECT_FALSE(buffer.Append_In_Tail(nullptr, 5));
  EXPECT_EQ(buffer.Get_Size(), 3990u);
  EXPECT_TRUE(buffer.Append_In_Tail(more.data(), 10));
  EXPECT_FALSE(buffer.Append_In_Tail(more.data(), 1));  // full
  EXPECT_EQ(buffer.Get_Runs(), (std::vector<SegmentRun>{{0, 0, 4000}}));
  // Without segments there is no tail; Write makes one.
  buffer.Erase_Front(4000);
  EXPECT_FALSE(buffer.Append_In_Tail(more.data(), 1));
  EXPECT_EQ(buffer.Write(0, more.data(), 1), 1u);
  EXPECT_TRUE(buffer.Check_Invariants());
}

// Addresses from Get_Contiguous stay good while the layout count stays: writes and
// reservations keep it, erases and prepends change it.
TEST(SegmentedBuffer, LayoutChangesOnlyWhenBytesMoveOrSegmentsGo) {
  SegmentedBuffer buffer;
  Fill(buffer, 5000);
  uint32_t length = 0;
  // Offset 4100 is byte 100 of segment 1, the last segment at this point, so the append and the
  // reservation that follow both work on the block this address points into.
  const uint8_t* at = buffer.Get_Contiguous(4100, length);
  const uint64_t layout = buffer.Get_Layout();
  const Bytes data = Pattern(300, 9);
  buffer.Write(4100, data.data(), 10);                // overwrite in place
  buffer.Write(buffer.Get_Size(), data.data(), 300);  // append
  buffer.Resize(buffer.Get_Size() + 9000);            // reservation over new segments
  ASSERT_EQ(buffer.Get_Layout(), layout);
  // Reading through the old address shows the overwrite happened in place and the block did not
  // move when segments were added.
  EXPECT_EQ(at[0], data[0]);
  EXPECT_EQ(at[9], data[9]);

  const std::function<void(SegmentedBuffer&)> changes[] = {
      [](SegmentedBuffer& b) { b.Erase(10, 5); },
      [](SegmentedBuffer& b) { b.Erase_Front(4000); },
      [](SegmentedBuffer& b) {
        const uint8_t front[3] = {1, 2, 3};
        b.Prepend(front, 3);
      },
  };
  // The changes build on each other: after the first erase segment 0 holds 3995 bytes, so erasing
  // 4000 from the front also takes 5 from the next segment. Each is compared with the count just
  // before it.
  for (const auto& change : changes) {
    const uint64_t before = buffer.Get_Layout();
    change(buffer);
    EXPECT_NE(buffer.Get_Layout(), before);
  }
}

// Random operations against a std::vector model; every step checks content and
// invariants.
TEST(SegmentedBuffer, MatchesVectorModel) {
  // A fixed seed makes each run draw the same operations, so a failing round and step can be
  // repeated.
  std::mt19937 rng(20240611);
  // Gives 0 to n - 1, and 0 for n = 0, where the modulo would divide by zero.
  auto below = [&rng](uint32_t n) { return n == 0 ? 0u : uint32_t(rng() % n); };
  for (int round = 0; round < 30; ++round) {
    SegmentedBuffer buffer;
    Bytes model;
    for (int step = 0; step < 120; ++step) {
      const uint32_t size = uint32_t(model.size());
      // Lengths favour segment-sized spans so that boundaries are crossed often.
      const uint32_t length = below(4) == 0 ? below(9000) : below(120);
      switch (below(7)) {
        case 0:
        case 1: {  // write with a source, sometimes at or past the end
          const uint32_t offset = below(size + 200);
          const Bytes data = Pattern(length, uint8_t(step));
          ASSERT_EQ(buffer.Write(offset, data.data(), length), length);
          // The model has to append at its end for offsets past it, as the buffer does, instead of
          // leaving a gap.
          const size_t at = std::min<size_t>(offset, size);
          if (at + length > model.size()) model.resize(at + length);
          std::copy(data.begin(), data.end(), model.begin() + long(at));
          break;
        }
        case 2: {  // reservation
          const uint32_t offset = below(size + 50);
          ASSERT_EQ(buffer.Write(offset, nullptr, length), length);
          const size_t at = std::min<size_t>(offset, size);
          // New model bytes are zero and existing ones untouched, the same result as a write
          // without a source.
          if (at + length > model.size()) model.resize(at + length, 0);
          break;
        }
        case 3: {  // erase
          // Reaches up to 9 bytes past the end, so erases that find nothing are drawn too.
          const uint32_t offset = below(size + 10);
          const uint32_t removed = buffer.Erase(offset, length);
          const uint32_t expected = offset < size ? std::min(length, size - offset) : 0;
          // A fresh buffer still has a segment at offset 0, so Erase runs its full path here and
          // must count 0 bytes.
          if (offset == 0 && size == 0) {
            ASSERT_EQ(removed, 0u);
          } else {
            ASSERT_EQ(removed, expected);
          }
          if (offset < size)
            model.erase(model.begin() + offset, model.begin() + offset + expected);
          break;
        }
        case 4: {  // prepend
          const Bytes data = Pattern(length, uint8_t(~step));
          ASSERT_EQ(buffer.Prepend(data.data(), length), size + length);
          model.insert(model.begin(), data.begin(), data.end());
          break;
        }
        case 5: {  // resize
          // The target is never below the current size, so Resize has to return exactly the
          // target.
          const uint32_t target = size + below(5000);
          ASSERT_EQ(buffer.Resize(target), target);
          model.resize(target, 0);
          break;
        }
        case 6: {  // erase front
          const uint32_t removed = buffer.Erase_Front(length);
          const uint32_t expected = std::min(length, size);
          ASSERT_EQ(removed, size == 0 ? 0u : expected);
          model.erase(model.begin(), model.begin() + expected);
          break;
        }
      }
      // Checked before the content, so a broken run table is reported as such and not as a byte
      // mismatch.
      ASSERT_TRUE(buffer.Check_Invariants()) << "round " << round << " step " << step;
      ASSERT_EQ(buffer.Get_Size(), model.size());
      ASSERT_EQ(Contents(buffer), model) << "round " << round << " step " << step;
      // Reads from a random offset agree as well.
      if (!model.empty()) {
        // Contents reads from offset 0; this read starts inside a segment as well, and its 300
        // bytes may cross into the next.
        const uint32_t offset = below(uint32_t(model.size()));
        Bytes part(std::min<size_t>(300, model.size() - offset));
        ASSERT_EQ(buffer.Read(offset, part.data(), uint32_t(part.size())), part.size());
        ASSERT_TRUE(std::equal(part.begin(), part.end(), model.begin() + offset));
      }
    }
  }
}
