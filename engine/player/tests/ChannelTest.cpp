// The multi-channel player and its channels driven step by step on a hand-set tick: no threads, no sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "FakeReader.h"
#include "Engine.h"
#include "compat/Sync.h"
#include "kestra/Kestra.h"
#include "player/MulPlay.h"
#include "player/Player.h"

namespace {

using fake::kBase;

class Group : public ::testing::Test {
 protected:
  void SetUp() override { tick_.Install(); }

  // Opens the named files as the given channels into `play` (a new one when null).
  int Open(std::unique_ptr<CMulPlay>* play, std::vector<std::pair<std::string, int>> files) {
    if (!*play) *play = std::make_unique<CMulPlay>(fake::Parts(&library_, &log_));
    KestraPathSlot paths[16] = {};
    std::int32_t channels[16] = {};
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::strcpy(paths[i], files[i].first.c_str());
      channels[i] = files[i].second;
    }
    return (*play)->Open(nullptr, paths, channels, nullptr, static_cast<int>(files.size()), nullptr, 0, 0);
  }

  // One clock step of `ms` and one step of every channel.
  void Step(CMulPlay& play, std::uint32_t ms = 10) {
    tick_.Advance(ms);
    play.SyncStep();
    for (int c = 0; c < kestra::kChannelSlots; ++c)
      if (auto p = play.Channel(c)) {
        p->ChannelStep();
        p->DeliverPending();
      }
  }

  compat::ManualTick tick_{0xFFFFF000u};  // crosses the wrap of the tick counter within the tests
  fake::Library library_;
  fake::DecodeLog log_;
};

TEST_F(Group, PlayTimeOfALaterChannelStaysZeroUntilItsStart) {
  library_.Add("a", fake::Pictures(kBase, 250));
  library_.Add("b", fake::Pictures(kBase + 3'000'000, 250));
  std::unique_ptr<CMulPlay> play;
  ASSERT_EQ(Open(&play, {{"a", 0}, {"b", 4}}), 0);
  play->StartClock();
  play->SyncBegin();
  EXPECT_EQ(play->GetPlayFullTime(), static_cast<std::uint64_t>(kBase));
  std::uint32_t a = 1, b = 1;
  for (int i = 0; i < 299; ++i) {
    tick_.Advance(10);
    play->SyncStep();
  }
  ASSERT_EQ(play->GetPlayTime(0, &a), 0);
  ASSERT_EQ(play->GetPlayTime(4, &b), 0);
  EXPECT_EQ(a, 2990u);
  EXPECT_EQ(b, 0u);
  tick_.Advance(510);
  play->SyncStep();
  play->GetPlayTime(4, &b);
  EXPECT_EQ(b, 500u);
  EXPECT_EQ(play->GetPlayTime(1, &b), 0);  // an empty slot
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(play->GetPlayTime(10, &b), 1);
}

TEST_F(Group, ClockFollowsRatePauseAndFrameMode) {
  library_.Add("a", fake::Pictures(kBase, 250));
  std::unique_ptr<CMulPlay> play;
  ASSERT_EQ(Open(&play, {{"a", 0}}), 0);
  play->StartClock();
  play->SyncBegin();
  auto run = [&](int steps, std::uint32_t ms) {
    const std::uint64_t before = play->GetPlayFullTime();
    for (int i = 0; i < steps; ++i) {
      tick_.Advance(ms);
      play->SyncStep();
    }
    return static_cast<std::int64_t>(play->GetPlayFullTime() - before);
  };
  struct Row {
    int rate;
    std::int64_t us;  // clock gain over 100 steps of 10 ms
  };
  for (const Row& row : {Row{0, 1'000'000}, Row{-3, 250'000}, Row{-1, 500'000}, Row{2, 4'000'000},
                         Row{15, 1'500'000}, Row{11, 1'100'000}}) {
    play->SetPlayRate(row.rate);
    EXPECT_EQ(run(100, 10), row.us) << "rate " << row.rate;
  }
  play->SetPlayRate(0);
  play->Pause(1);
  EXPECT_EQ(run(50, 100), 0);
  play->Pause(0);
  // The first step after the pause starts from that moment, not from before it.
  EXPECT_EQ(run(1, 10), 0);
  EXPECT_EQ(run(1, 10), 10'000);

  // Backward: the clock counts down and stops at the earliest start.
  play->SetFrameMode(1);
  EXPECT_EQ(run(10, 100), -1'000'000);
  run(100, 1000);
  EXPECT_EQ(play->GetPlayFullTime(), static_cast<std::uint64_t>(kBase));
}

TEST_F(Group, PicturesAreShownWhenTheClockReachesThem) {
  fake::Recording r = fake::Pictures(kBase + 100'000, 20);
  r.info.startUs = kBase;
  library_.Add("a", r);
  std::unique_ptr<CMulPlay> play;
  ASSERT_EQ(Open(&play, {{"a", 0}}), 0);
  play->StartClock();
  play->SyncBegin();
  auto shown = [&] { return log_.Times().size(); };
  // The first picture is shown at once, 100 ms ahead of the clock.
  Step(*play, 0);
  ASSERT_EQ(shown(), 1u);
  EXPECT_EQ(log_.Times()[0], kBase + 100'000);
  // The second lies 140 ms ahead: due only once it is at most 50 whole ms away.
  Step(*play, 80);
  EXPECT_EQ(shown(), 1u);
  Step(*play, 9);  // 51 ms ahead
  EXPECT_EQ(shown(), 1u);
  Step(*play, 1);  // 50 ms
  EXPECT_EQ(shown(), 2u);
  // Late pictures are shown one per step, however late.
  tick_.Advance(1000);
  play->SyncStep();
  for (int i = 0; i < 30; ++i) Step(*play, 0);
  const auto times = log_.Times();
  ASSERT_EQ(times.size(), 20u);
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], kBase + 100'000 + std::int64_t(i) * 40000);
}

TEST_F(Group, EndIsReportedOnceAfterTheLastPicture) {
  library_.Add("a", fake::Pictures(kBase, 12));
  library_.Add("b", fake::Pictures(kBase, 30));
  std::unique_ptr<CMulPlay> play;
  ASSERT_EQ(Open(&play, {{"a", 2}, {"b", 7}}), 0);
  std::vector<int> ends;
  play->SetEndCallBack(&ends, [](int channel, void* user) { static_cast<std::vector<int>*>(user)->push_back(channel); });
  play->StartClock();
  play->SyncBegin();
  for (int i = 0; i < 200; ++i) Step(*play, 10);
  EXPECT_EQ(ends, (std::vector<int>{2, 7}));
  EXPECT_EQ(log_.Times().size(), 42u);  // every picture of both, none lost at the end
  EXPECT_EQ(play->OpenCount(), 0);
  EXPECT_FALSE(play->Channel(2));
  RecFileInfo info;
  play->GetFileInfo(2, &info);
  const std::int64_t start = info.startUs;
  EXPECT_EQ(start, 0);
  // A seek naming the ended channel has no start to count from: refused, the clock left where it is.
  const std::uint64_t clock = play->GetPlayFullTime();
  EXPECT_EQ(play->SetPlayTime(2, 1), 1);
  EXPECT_EQ(play->SetPlayTime(3, 0), 1);
  EXPECT_EQ(play->GetPlayFullTime(), clock);
}

// A channel without pictures: the first frame before play shows where the vehicle starts; then each
// information frame goes out once the clock is at most 50 whole ms from it, one at a time, and the
// channel ends when the clock leaves its file, not when its reader ran dry.
TEST_F(Group, AChannelWithoutPicturesHandsOutItsInformationOnTimeAndEndsWithItsFile) {
  constexpr int kPoints = 4;
  fake::Recording gps;
  for (int k = 0; k < kPoints; ++k) {
    std::vector<std::uint8_t> info(4 + 44, 0);
    info[0] = 1;
    std::memcpy(info.data() + 16, &k, 4);
    gps.frames.push_back({3, kBase + std::int64_t{k} * 1'000'000, info});
  }
  gps.info.startUs = kBase;
  gps.info.lengthMs = kPoints * 1000 + 500;
  gps.info.stopUs = kBase + std::int64_t{gps.info.lengthMs} * 1000;
  library_.Add("gps", gps);
  std::unique_ptr<CMulPlay> play;
  ASSERT_EQ(Open(&play, {{"gps", 3}}), 0);
  std::vector<int> points, ends;
  play->SetBFrameCallBack(&points, [](int, const std::uint8_t* data, int, std::int64_t, void* user) {
    int n;
    std::memcpy(&n, data + 16, 4);
    static_cast<std::vector<int>*>(user)->push_back(n);
  });
  play->SetEndCallBack(&ends, [](int channel, void* user) { static_cast<std::vector<int>*>(user)->push_back(channel); });
  ASSERT_EQ(play->PlayFirstFrame(), 0);
  EXPECT_EQ(points, std::vector<int>{0});
  play->StartClock();
  play->SyncBegin();
  auto playedMs = [&] { return static_cast<std::int64_t>(play->GetPlayFullTime() - kBase) / 1000; };
  auto stepTo = [&](std::int64_t ms) {
    while (playedMs() < ms) Step(*play, static_cast<std::uint32_t>(std::min<std::int64_t>(10, ms - playedMs())));
  };
  for (int k = 1; k < kPoints; ++k) {
    stepTo(k * 1000 - 51);
    EXPECT_EQ(points.size(), std::size_t(k)) << k;
    stepTo(k * 1000 - 50);
    EXPECT_EQ(points.size(), std::size_t(k + 1)) << k;
  }
  std::vector<int> all(kPoints);
  for (int k = 0; k < kPoints; ++k) all[k] = k;
  EXPECT_EQ(points, all);
  stepTo(gps.info.lengthMs);
  EXPECT_TRUE(ends.empty());
  Step(*play, 0);  // the end is found by the synchronisation step after the clock got there
  EXPECT_EQ(ends, std::vector<int>{3});
  EXPECT_EQ(points, all);
}

TEST_F(Group, SeekShowsTheTargetKeyFrameBeforePlay) {
  library_.Add("a", fake::Pictures(kBase, 250, 25));
  std::unique_ptr<CMulPlay> play;
  ASSERT_EQ(Open(&play, {{"a", 0}}), 0);
  ASSERT_EQ(play->SetPlayTime(0, 5), 0);
  ASSERT_EQ(log_.frames.size(), 1u);
  EXPECT_EQ(log_.frames[0], (std::pair<int, std::int64_t>{0, kBase + 5'000'000}));
  EXPECT_EQ(play->GetPlayFullTime(), static_cast<std::uint64_t>(kBase + 5'000'000));
  // Beyond the end: the channel goes to its end, the clock takes the target.
  ASSERT_EQ(play->SetPlayTime(0, 100), 0);
  EXPECT_EQ(play->GetPlayFullTime(), static_cast<std::uint64_t>(kBase + 100'000'000));
  EXPECT_EQ(log_.frames.back().second, kBase + 9'000'000);  // the last key frame
}

TEST_F(Group, SingleStepsPauseUntilPauseOffPlayOrSeekEndThem) {
  library_.Add("a", fake::Pictures(kBase, 100));
  std::unique_ptr<CMulPlay> play;
  ASSERT_EQ(Open(&play, {{"a", 0}}), 0);
  play->StartClock();
  play->SyncBegin();
  EXPECT_EQ(play->PlayOneFrame(0, 0), 1);
  EXPECT_EQ(play->PlayOneFrame(0, 0), 1);
  EXPECT_EQ(log_.Times(), (std::vector<std::int64_t>{kBase, kBase + 40000}));
  EXPECT_EQ(play->GetPlayFullTime(), static_cast<std::uint64_t>(kBase + 40000));
  EXPECT_TRUE(play->IsPause());
  // In the step state the channel shows nothing on its own.
  EXPECT_TRUE(play->Channel(0)->ChannelStep());
  EXPECT_EQ(log_.Times().size(), 2u);
  // A key-frame step skips to the next key frame.
  play->PlayOneFrame(0, 1);
  EXPECT_EQ(log_.frames.back(), (std::pair<int, std::int64_t>{0, kBase + 5 * 40000}));

  using End = std::function<void(CMulPlay&)>;
  for (const End& end : {End([](CMulPlay& p) { p.Pause(0); }), End([](CMulPlay& p) { p.StartClock(); }),
                         End([](CMulPlay& p) { p.SetPlayTime(0, 1); })}) {
    play->PlayOneFrame(0, 0);
    ASSERT_TRUE(play->StepState());
    end(*play);
    EXPECT_FALSE(play->StepState());
    const std::size_t before = log_.Times().size();
    play->Pause(0);
    for (int i = 0; i < 5; ++i) Step(*play, 40);
    EXPECT_GT(log_.Times().size(), before);
  }
}

TEST_F(Group, KeyFrameStepBackLandsBeforeThePictureShownNotTheReadAhead) {
  library_.Add("a", fake::Pictures(kBase, 100));  // a key frame every 5 pictures
  std::unique_ptr<CMulPlay> play;
  ASSERT_EQ(Open(&play, {{"a", 0}}), 0);
  play->StartClock();
  play->SyncBegin();
  for (int i = 0; i < 50; ++i) Step(*play, 10);
  play->Pause(1);
  for (int i = 0; i < 3; ++i) play->PlayOneFrame(0, 0);
  auto shown = [&] { return (log_.frames.back().second - kBase) / 40000; };
  const std::int64_t before = shown();
  ASSERT_NE(before % 5, 0) << "the case wants a picture between key frames";
  ASSERT_GT(play->Channel(0)->QueuedVideo(), 4) << "the case wants the reader well ahead";
  play->PlayOneFrame(1, 1);
  EXPECT_EQ(shown(), before / 5 * 5);
  EXPECT_EQ(play->GetPlayFullTime(), static_cast<std::uint64_t>(kBase + before / 5 * 5 * 40000));
  // From a key frame the next step back takes the one before it; a step on goes on from there.
  play->PlayOneFrame(1, 1);
  EXPECT_EQ(shown(), before / 5 * 5 - 5);
  play->PlayOneFrame(0, 0);
  EXPECT_EQ(shown(), before / 5 * 5 - 4);
}

TEST_F(Group, BackwardPlayStepsThroughKeyFramesDown) {
  library_.Add("a", fake::Pictures(kBase, 100, 10));
  std::unique_ptr<CMulPlay> play;
  ASSERT_EQ(Open(&play, {{"a", 0}}), 0);
  std::vector<int> ends;
  play->SetEndCallBack(&ends, [](int channel, void* user) { static_cast<std::vector<int>*>(user)->push_back(channel); });
  play->SetFrameMode(1);
  play->SetPlayTime(0, 3);
  log_.frames.clear();
  play->StartClock();
  play->SyncBegin();
  for (int i = 0; i < 400; ++i) Step(*play, 10);
  std::vector<std::int64_t> keys;
  for (auto& f : log_.frames) {
    EXPECT_EQ(f.first, 0);
    keys.push_back((f.second - kBase) / 40000);
  }
  EXPECT_EQ(keys, (std::vector<std::int64_t>{60, 50, 40, 30, 20, 10, 0}));
  EXPECT_EQ(ends, std::vector<int>{0});
}

TEST_F(Group, OpenSkipsTakenAndInvalidSlotsAndFailsAsAWhole) {
  library_.Add("a", fake::Pictures(kBase, 10));
  library_.Add("b", fake::Pictures(kBase - 1'000'000, 10));
  library_.Add("c", fake::Pictures(kBase, 10));
  fake::Recording locked = fake::Pictures(kBase, 10);
  locked.openResult = 2;
  library_.Add("locked", locked);
  std::unique_ptr<CMulPlay> play;
  ASSERT_EQ(Open(&play, {{"a", 3}, {"b", 3}, {"c", 10}, {"c", -1}, {"c", 1000000}}), 0);
  EXPECT_EQ(play->OpenCount(), 1);
  // Into the same handle: only the free slot is taken; the earliest start follows the new file.
  ASSERT_EQ(Open(&play, {{"c", 3}, {"b", 5}}), 0);
  EXPECT_EQ(play->OpenCount(), 2);
  play->StartClock();
  EXPECT_EQ(play->GetPlayFullTime(), static_cast<std::uint64_t>(kBase - 1'000'000));
  EXPECT_EQ(Open(&play, {{"c", 6}, {"locked", 7}}), 2);
  EXPECT_EQ(play->OpenCount(), 0);
  EXPECT_FALSE(play->Channel(3));
  play.reset();
  EXPECT_EQ(Open(&play, {{"a", 0}, {"nothing", 1}}), 1);
  EXPECT_EQ(play->OpenCount(), 0);
}

TEST_F(Group, InformationFramesOnlyWhenNewerThanTheLast) {
  library_.Add("a", fake::Pictures(kBase, 50, 5));
  library_.Add("b", fake::Pictures(kBase, 50, 5));
  std::unique_ptr<CMulPlay> play;
  ASSERT_EQ(Open(&play, {{"a", 0}, {"b", 1}}), 0);
  std::vector<std::pair<int, int>> points;  // channel, point number
  play->SetBFrameCallBack(&points, [](int channel, const std::uint8_t* data, int length, std::int64_t, void* user) {
    int n;
    std::memcpy(&n, data + 16, 4);
    static_cast<std::vector<std::pair<int, int>>*>(user)->push_back({channel, n});
  });
  ASSERT_EQ(play->ReadInfoFrame(), 0);
  // Both channels carry the same times: the second channel's are not newer.
  std::vector<std::pair<int, int>> expected;
  for (int i = 0; i < 50; i += 5) expected.push_back({0, i});
  EXPECT_EQ(points, expected);
}

TEST_F(Group, ReadersFramesAreQueuedAsThePartsSay) {
  std::vector<std::uint8_t> voice(252 + 10, 0);  // three voice frames of 84 bytes and a short tail
  voice[1] = 1;
  voice[2] = 40;
  for (int codec : {-1, 5}) {
    fake::Recording r = fake::Pictures(kBase, 3, 1);
    r.audioCodec = codec;
    r.frames.insert(r.frames.begin() + 2, {2, 0, voice});
    r.frames.insert(r.frames.begin() + 3, {1, kBase + 1, std::vector<std::uint8_t>(5'000'000, 1)});
    library_.Add("a", r);
    log_.frames.clear();
    std::unique_ptr<CMulPlay> play;
    ASSERT_EQ(Open(&play, {{"a", 0}}), 0);
    const auto channel = play->Channel(0);  // kept: the channel ends and leaves its slot
    play->StartClock();
    play->SyncBegin();
    for (int i = 0; i < 10; ++i) Step(*play, 40);
    // Undecoded PCM stays one frame; coded audio splits into its voice frames.
    EXPECT_EQ(channel->QueuedAudio(), codec == -1 ? 1 : 3);
    // The oversized picture was skipped; the others came through.
    EXPECT_EQ(log_.Times(), (std::vector<std::int64_t>{kBase, kBase + 40000, kBase + 80000}));
  }
}

TEST_F(Group, WatermarkTextFollowsTheLibraryFlag) {
  fake::Recording r = fake::Pictures(kBase, 4, 1);
  r.watermark = true;
  library_.Add("a", r);
  std::unique_ptr<CMulPlay> play;
  ASSERT_EQ(Open(&play, {{"a", 0}}), 0);
  auto line5 = [] {
    std::lock_guard<std::mutex> g(fake::DrawLog::lock);
    return fake::DrawLog::lines[5];
  };
  SetKestraWatermarkDisplay(1);
  play->PlayOneFrame(0, 0);  // picture bytes 0: accepted
  EXPECT_EQ(line5(), (std::pair<std::string, std::uint32_t>{"WaterMark: Valid", 0xFFFFFFu}));
  play->PlayOneFrame(0, 0);  // bytes 1: refused
  EXPECT_EQ(line5(), (std::pair<std::string, std::uint32_t>{"WaterMark: UnValid", 0x0000FFu}));
  SetKestraWatermarkDisplay(0);
  play->PlayOneFrame(0, 0);
  EXPECT_EQ(line5().first, "");
}

}  // namespace
