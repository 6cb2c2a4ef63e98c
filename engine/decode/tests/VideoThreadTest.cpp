/*
 * Stresses one decoder from three threads: the test's own thread decodes streams of two sizes in
 * turn, while one thread redraws and another takes snapshots until a shared flag stops them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TestKit.h"
#include "decode/VideoDecoder.h"

namespace kestra::test {
namespace {

// Redraws and snapshots from other threads while the picture size keeps changing: the kept copy is
// replaced under the lock its readers take.
TEST(VideoThreads, RedrawAndSnapshotDuringSizeChanges) {
  TempDir dir;
  const std::string a = dir.Path("a.es"), b = dir.Path("b.es");
  ASSERT_TRUE(MakeStream(a, "libx264", 176, 144, 4, 4));
  ASSERT_TRUE(MakeStream(b, "libx264", 320, 240, 4, 4));
  const auto small = SplitStream(a), large = SplitStream(b);
  ASSERT_EQ(small.size(), 4u);
  ASSERT_EQ(large.size(), 4u);

  // The decoder is declared after the objects it points to, so it is destroyed before them.
  FakeDraw fake;
  FakeCDraw draw(&fake);
  PictureSink sink;
  CVDECH264 decoder;
  decoder.Open(0);
  decoder.SetDraw(&draw);
  decoder.SetOwner(&sink);

  std::atomic<bool> done{false};
  std::atomic<int> shots{0};
  std::thread redraw([&] {
    while (!done) decoder.Redraw();
  });
  std::thread snapshot([&] {
    const std::string bmp = dir.Path("t.bmp"), jpg = dir.Path("t.jpg");
    while (!done) shots += decoder.CaptureBMP(bmp.c_str()) + decoder.CaptureJPEG(jpg.c_str());
  });
  for (int round = 0; round < 10; ++round)
    for (const auto* units : {&small, &large})
      for (const auto& au : *units)
        decoder.Decode(au.key ? 0 : 1, au.data.data(), static_cast<int>(au.data.size()), round, 1);
  // Both loops run until this is set, so it has to come before the joins.
  done = true;
  redraw.join();
  snapshot.join();
  // Ten rounds of two sizes make 20 changes, each posting a size. The first finds no drawing to
  // free, which leaves 19 frees.
  EXPECT_EQ(sink.sizes.size(), 20u);
  EXPECT_EQ(fake.frees.load(), 19);
  EXPECT_GT(shots.load(), 0);
}

}  // namespace
}  // namespace kestra::test
