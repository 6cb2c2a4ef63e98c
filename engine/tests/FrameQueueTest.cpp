/*
 * Exercises CFrameQueue, a queue of typed, timed byte frames bounded both by a number of frames
 * and by a number of bytes. Tests set the limits with Reset, push frames whose content can be
 * recomputed from a length and a seed, and compare what comes out with that same pattern. Calls
 * report 1 for done and 0 for refused, and the byte count has to return to full capacity once the
 * frames are gone. The last test runs one pushing and one popping thread against the same queue.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "FrameQueue.h"

namespace {

// The byte at i is seed * 31 + i cut to 8 bits, so neighbouring seeds start 31 apart and a frame
// delivered in another's place shows up. Seed 5, for instance, starts at 155.
std::vector<std::uint8_t> Bytes(int length, int seed) {
  std::vector<std::uint8_t> v(length);
  for (int i = 0; i < length; ++i) v[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return v;
}

// Pushes frames of the given lengths with times 1000, 2000, ... and the frame's index as its type.
void Fill(CFrameQueue& q, const std::vector<int>& lengths) {
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    auto data = Bytes(lengths[i], static_cast<int>(i));
    // A fatal assertion leaves only Fill, not the test that called it, so the caller carries on
    // with fewer frames queued.
    ASSERT_EQ(q.Push(static_cast<int>(i), lengths[i], 1000 * static_cast<std::int64_t>(i + 1), data.data()), 1);
  }
}

}  // namespace

TEST(FrameQueue, FrameCapacityBoundsPushesEvenWithBytesFree) {
  CFrameQueue q;
  ASSERT_EQ(q.Reset(300, 100000), 1);
  std::uint8_t b = 7;
  for (int i = 0; i < 300; ++i) ASSERT_EQ(q.Push(1, 1, i, &b), 1) << i;
  // Only 300 of the 100000 bytes are taken, so this refusal can come only from the frame limit.
  EXPECT_EQ(q.Push(1, 1, 300, &b), 0);
  EXPECT_EQ(q.Count(), 300);
  EXPECT_EQ(q.IsFull(), 1);
  EXPECT_EQ(q.SlotCount(), 301);
  EXPECT_EQ(q.FreeBytes(), 100000 - 300);
}

TEST(FrameQueue, ByteCapacityIsExact) {
  CFrameQueue q;
  ASSERT_EQ(q.Reset(10, 100), 1);
  auto data = Bytes(101, 1);
  // One byte over the whole capacity is refused even by an empty queue, while the next push may
  // use all 100 bytes.
  EXPECT_EQ(q.Push(0, 101, 1, data.data()), 0);
  EXPECT_EQ(q.Push(0, 100, 1, data.data()), 1);
  EXPECT_EQ(q.FreeBytes(), 0);
  EXPECT_EQ(q.Push(0, 1, 2, data.data()), 0);
  EXPECT_EQ(q.Push(0, 0, 3, nullptr), 1);  // an empty frame takes a slot and no bytes
}

TEST(FrameQueue, FramesWrapAroundTheBufferByteForByte) {
  CFrameQueue q;
  ASSERT_EQ(q.Reset(10, 100), 1);
  Fill(q, {70});
  ASSERT_EQ(q.Pop(nullptr, nullptr, nullptr, nullptr), 1);  // read and write offsets now stand at 70
  auto data = Bytes(60, 5);
  ASSERT_EQ(q.Push(3, 60, 42, data.data()), 1);  // 30 bytes to the end, 30 from the start
  std::vector<std::uint8_t> out(60);
  int type = 0, length = 0;
  std::int64_t time = 0;
  ASSERT_EQ(q.Pop(&type, &length, &time, out.data()), 1);
  EXPECT_EQ(type, 3);
  EXPECT_EQ(length, 60);
  EXPECT_EQ(time, 42);
  EXPECT_EQ(out, data);
  EXPECT_EQ(q.FreeBytes(), 100);
  EXPECT_EQ(q.Pop(&type, &length, &time, out.data()), 0);
}

TEST(FrameQueue, PeeksAndFindsWithoutRemoving) {
  CFrameQueue q;
  ASSERT_EQ(q.Reset(10, 1000), 1);
  int type = -1;
  std::int64_t time = -1;
  EXPECT_EQ(q.PeekType(&type), 0);
  EXPECT_EQ(q.PeekTime(&time), 0);
  Fill(q, {1, 2, 3});
  ASSERT_EQ(q.PeekTypeTime(&type, &time), 1);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(time, 1000);
  // No frame has type 7, so the match is the third frame, type 2 at time 3000: one hit among the
  // wanted types is enough.
  const int wanted[] = {7, 2};
  ASSERT_EQ(q.FindTime(&time, wanted, 2), 1);
  EXPECT_EQ(time, 3000);
  const int missing[] = {9};
  EXPECT_EQ(q.FindTime(&time, missing, 1), 0);
  EXPECT_EQ(q.Count(), 3);
  // Frame times are in microseconds and these answers in milliseconds: (3000 - 1000) / 1000 gives
  // a span of 2, and (2000 - 1000) / 1000 a head gap of 1.
  EXPECT_EQ(q.SpanMs(), 2);
  EXPECT_EQ(q.HeadGapMs(), 1);
  EXPECT_EQ(q.LagMs(), 2);
}

TEST(FrameQueue, DroppingFromTheHead) {
  struct Case {
    const char* name;
    void (*drop)(CFrameQueue&);
    int left;
    std::int64_t head;  // time of the new head
  };
  // The queue starts with times 1000 to 5000. DropUntil removes frames up to and including the
  // first one later than the given time: 2500 takes 1000, 2000 and 3000, and so does 2000, because
  // 3000 is the first later frame. With 0 that first later frame is the head itself, so one frame
  // goes.
  const Case cases[] = {
      {"DropUntil between the second and third frame", [](CFrameQueue& q) { q.DropUntil(2500); }, 2, 4000},
      {"DropUntil exactly at a frame drops the next one too", [](CFrameQueue& q) { q.DropUntil(2000); }, 2, 4000},
      {"DropUntil before every frame drops one", [](CFrameQueue& q) { q.DropUntil(0); }, 4, 2000},
      {"DropUntil after every frame empties the queue", [](CFrameQueue& q) { q.DropUntil(99999); }, 0, -1},
      {"DropTo keeps the newest frames", [](CFrameQueue& q) { q.DropTo(2); }, 2, 4000},
      {"DropTo above the count does nothing", [](CFrameQueue& q) { q.DropTo(9); }, 5, 1000},
      {"Filter keeps one type in order", [](CFrameQueue& q) { q.Filter(2, 10); }, 1, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFrameQueue q;
    ASSERT_EQ(q.Reset(10, 1000), 1);
    Fill(q, {10, 20, 30, 40, 50});
    c.drop(q);
    EXPECT_EQ(q.Count(), c.left);
    // PeekTime on an empty queue has to leave this -1 alone; the case that drops everything
    // expects it as its head.
    std::int64_t head = -1;
    q.PeekTime(&head);
    EXPECT_EQ(head, c.head);
    // Whatever was dropped, the byte count comes back whole once the rest is popped.
    while (q.Pop(nullptr, nullptr, nullptr, nullptr)) {
    }
    EXPECT_EQ(q.FreeBytes(), 1000);
  }
}

TEST(FrameQueue, FilterKeepsBytesOfTheKeptFrames) {
  CFrameQueue q;
  ASSERT_EQ(q.Reset(10, 200), 1);
  Fill(q, {90, 60, 40});  // type = index
  // Fill seeds each frame with its index, so the frame of type 1 holds exactly these bytes.
  auto kept = Bytes(60, 1);
  q.Filter(1, 5);  // its scratch buffer grows to hold the 60 bytes
  ASSERT_EQ(q.Count(), 1);
  std::vector<std::uint8_t> out(60);
  int length = 0;
  ASSERT_EQ(q.Pop(nullptr, &length, nullptr, out.data()), 1);
  EXPECT_EQ(out, kept);
}

TEST(FrameQueue, PopIfFitsAsksForTheSizeItNeeds) {
  CFrameQueue q;
  ASSERT_EQ(q.Reset(10, 1000), 1);
  int size = 99;
  EXPECT_EQ(q.PopIfFits(nullptr, &size, nullptr, nullptr), 0);
  EXPECT_EQ(size, 0);
  Fill(q, {50});
  std::vector<std::uint8_t> out(50);
  // The size works both ways: going in it is the room in the buffer, coming out of a refusal it is
  // the length needed. With 49 the frame stays queued and 50 comes back, so the caller can retry
  // with a larger buffer.
  size = 49;
  EXPECT_EQ(q.PopIfFits(nullptr, &size, nullptr, out.data()), 0);
  EXPECT_EQ(size, 50);
  EXPECT_EQ(q.Count(), 1);
  size = 50;
  EXPECT_EQ(q.PopIfFits(nullptr, &size, nullptr, out.data()), 1);
  EXPECT_EQ(out, Bytes(50, 0));
}

TEST(FrameQueue, Push2JoinsTwoRunsAndRefusesAWrongLength) {
  CFrameQueue q;
  ASSERT_EQ(q.Reset(10, 100), 1);
  const std::uint8_t a[] = {1, 2, 3}, b[] = {4, 5};
  EXPECT_EQ(q.Push2(1, 6, 0, a, 3, b, 2), 0);  // the descriptor would not match the bytes stored
  ASSERT_EQ(q.Push2(1, 5, 0, a, 3, b, 2), 1);
  std::uint8_t out[5];
  int length = 0;
  ASSERT_EQ(q.Pop(nullptr, &length, nullptr, out), 1);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(std::memcmp(out, "\1\2\3\4\5", 5), 0);
}

TEST(FrameQueue, GrowKeepsFramesInOrderOrLeavesTheQueueIntact) {
  CFrameQueue q;
  ASSERT_EQ(q.Reset(4, 100), 1);
  // Pushing and popping 60 bytes moves both offsets to 60. The three frames then lie at 60 to 89,
  // at 90 to 99 plus 0 to 9, and at 10 to 34.
  Fill(q, {60});
  ASSERT_EQ(q.Pop(nullptr, nullptr, nullptr, nullptr), 1);
  // Three frames, the second one wrapping around the end of the buffer.
  std::vector<std::vector<std::uint8_t>> frames = {Bytes(30, 1), Bytes(20, 2), Bytes(25, 3)};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(q.Push(i, static_cast<int>(frames[i].size()), 10 + i, frames[i].data()), 1);

  EXPECT_EQ(q.Grow(10, 74), 0);  // smaller than the 75 bytes queued
  EXPECT_EQ(q.Grow(2, 500), 0);  // fewer slots than frames queued
  EXPECT_EQ(q.Count(), 3);
  EXPECT_EQ(q.FreeBytes(), 25);

  ASSERT_EQ(q.Grow(300, 500), 1);
  EXPECT_EQ(q.SlotCount(), 301);
  EXPECT_EQ(q.FreeBytes(), 425);
  EXPECT_EQ(q.LagMs(), 0);  // the last pushed time is the last moved frame's
  // 400 bytes exceed the old capacity of 100, so this push works only in the grown storage, where
  // 500 - 75 = 425 bytes are free.
  auto more = Bytes(400, 9);
  ASSERT_EQ(q.Push(3, 400, 13, more.data()), 1);
  frames.push_back(more);
  for (int i = 0; i < 4; ++i) {
    std::vector<std::uint8_t> out(frames[i].size());
    int type = -1;
    std::int64_t time = 0;
    ASSERT_EQ(q.Pop(&type, nullptr, &time, out.data()), 1);
    EXPECT_EQ(type, i);
    EXPECT_EQ(time, 10 + i);
    EXPECT_EQ(out, frames[i]);
  }
}

TEST(FrameQueue, ResetReportsStorageItCannotHave) {
  CFrameQueue q;
  EXPECT_EQ(q.Reset(-1, 100), 0);
  EXPECT_EQ(q.Reset(0x7FFFFFFF, 100), 0);  // descriptors beyond any allocation
  // After a failed Reset the queue must still answer calls: it holds nothing and takes nothing
  // until a later Reset succeeds.
  std::uint8_t b = 0;
  EXPECT_EQ(q.Push(0, 1, 0, &b), 0);
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(q.Clear(), 1);
  EXPECT_EQ(q.Pop(nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(q.Reset(2, 10), 1);  // usable again afterwards
  EXPECT_EQ(q.Push(0, 1, 0, &b), 1);
}

TEST(FrameQueue, ClearEmptiesAndRestartsAtTheFirstSlot) {
  CFrameQueue q;
  ASSERT_EQ(q.Reset(3, 30), 1);
  Fill(q, {10, 10, 10});
  EXPECT_EQ(q.Clear(), 1);
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(q.FreeBytes(), 30);
  EXPECT_EQ(q.SpanMs(), 0);
  Fill(q, {10, 10, 10});
  EXPECT_EQ(q.Count(), 3);
}

// A reader thread pushes while a consumer pops: every frame arrives once, in order, intact.
TEST(FrameQueue, TwoThreadsPushAndPop) {
  CFrameQueue q;
  ASSERT_EQ(q.Reset(16, 4096), 1);
  constexpr int kFrames = 20000;
  std::thread producer([&] {
    for (int i = 0; i < kFrames;) {
      // Lengths run from 1 to 700, so both limits come into play: 16 short frames use up the
      // slots, while five frames of 700 bytes leave no room for a sixth in 4096.
      const int length = 1 + i % 700;
      auto data = Bytes(length, i);
      // The index moves on only after an accepted push, so a frame refused by a full queue is
      // built and offered again.
      if (q.Push(i % 4, length, i, data.data())) ++i;
      else std::this_thread::yield();
    }
  });
  std::vector<std::uint8_t> out(1024);
  int errors = 0;
  for (int expected = 0; expected < kFrames;) {
    int type = 0, length = 0;
    std::int64_t time = 0;
    if (!q.Pop(&type, &length, &time, out.data())) {
      std::this_thread::yield();
      continue;
    }
    const auto want = Bytes(1 + expected % 700, expected);
    // Mismatches are counted rather than asserted, because leaving the test here would destroy a
    // joinable thread and end the whole program.
    if (time != expected || type != expected % 4 || length != static_cast<int>(want.size()) ||
        std::memcmp(out.data(), want.data(), want.size()) != 0)
      ++errors;
    ++expected;
  }
  producer.join();
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(q.FreeBytes(), 4096);
}
