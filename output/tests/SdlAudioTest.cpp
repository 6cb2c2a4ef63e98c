/*
 * Plays a generated tone through the wave player into SDL's disk driver and checks the samples
 * found in the file it wrote. DiskFile must run before a player opens its device, as it chooses
 * the driver and the file through the environment. The signal test starts this same program again
 * with a flag, and Main then plays until it is ended instead of running the tests. The last test
 * uses the library's exported calls to try closing a player from its own callback.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "WavePlayer.h"
#include "glimmet/Glimmet.h"
#include "testsupport/WaitFor.h"

extern char** environ;

namespace glimmet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRate = 16000;
// 640 samples, or 40 ms at this rate.
constexpr int kBufferBytes = 1280;
constexpr int kAmplitude = 12000;
constexpr std::string_view kChildFlag = "--play-until-signalled";

struct Tone {
  // Carried over from one buffer to the next, so the sine has no jump at a buffer's edge that
  // would disturb the measured frequency.
  double phase = 0;
  // Atomic because tests poll it while the player is refilling.
  std::atomic<int> calls{0};
  static int CALLBACK Write(char* buffer, int bytes, void* user) {
    auto* t = static_cast<Tone*>(user);
    auto* samples = reinterpret_cast<std::int16_t*>(buffer);
    for (int i = 0; i < bytes / 2; ++i) {
      samples[i] = std::int16_t(std::lround(kAmplitude * std::sin(t->phase)));
      t->phase += 2 * std::numbers::pi * 1000 / kRate;
    }
    t->calls.fetch_add(1);
    return bytes;
  }
};

WAVEFORMATEX Mono16() {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 1;
  f.nSamplesPerSec = kRate;
  f.wBitsPerSample = 16;
  f.nBlockAlign = 2;
  f.nAvgBytesPerSec = kRate * 2;
  return f;
}

// SDL's disk driver writes what it plays to this file; each process has its own.
fs::path DiskFile() {
  const fs::path file = fs::temp_directory_path() / ("glimmet-disk-" + std::to_string(getpid()) + ".raw");
  // Overwriting matters in the spawned child: it inherits the parent's environment and would
  // otherwise write to the parent's file.
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  return file;
}

using testsupport::WaitFor;

// Plays a 1 kHz tone for half a second through SDL's disk driver and returns the samples it wrote.
std::vector<std::int16_t> PlayTone(int volume) {
  const fs::path file = DiskFile();
  WavePlayer player;
  Tone tone;
  EXPECT_TRUE(player.SetWaveFormat(Mono16(), kBufferBytes));
  player.SetWriteCallback(&tone, &Tone::Write);
  player.SetVolume(volume);
  player.Play();
  EXPECT_EQ(player.OutputState(), WavePlayer::kPlaying) << "SDL could not open the disk driver";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The player has to be closed before the file is read, or samples could still be on their way to
  // it.
  player.Stop();
  EXPECT_EQ(player.OutputState(), WavePlayer::kClosed);

  std::ifstream in(file, std::ios::binary);
  std::vector<std::int16_t> samples;
  for (std::int16_t s; in.read(reinterpret_cast<char*>(&s), 2);) samples.push_back(s);
  fs::remove(file);
  return samples;
}

TEST(SdlWavePlayer, PlaysSilenceThenTheTone) {
  const std::vector<std::int16_t> samples = PlayTone(100);
  // Half a second would be 8000 samples, so 4000 leaves room for a slow start. It also keeps the
  // index of the loop below within the vector.
  ASSERT_GT(samples.size(), std::size_t(kRate / 4)) << "less than a quarter second was played";
  // The two primed buffers (kBufferBytes bytes each, two bytes a sample) are silence.
  for (int i = 0; i < kBufferBytes; ++i) ASSERT_EQ(samples[std::size_t(i)], 0) << "sample " << i;

  // Rising zero crossings over whole periods between the first and the last one.
  std::vector<double> rising;
  // A straight line between the two samples places the crossing between them: from -4592 at i - 1
  // to 0 at i it falls exactly on i.
  for (std::size_t i = kBufferBytes + 1; i < samples.size(); ++i)
    if (samples[i - 1] < 0 && samples[i] >= 0)
      rising.push_back(double(i - 1) + double(-samples[i - 1]) / double(samples[i] - samples[i - 1]));
  // Even the shortest accepted recording has 4000 - 1280 = 2720 samples of tone, about 170 periods
  // of 16 samples.
  ASSERT_GT(rising.size(), 100u);
  // n crossings enclose n - 1 periods: 101 crossings over 1600 samples give 100 * 16000 / 1600 =
  // 1000 Hz.
  const double hz = double(rising.size() - 1) * kRate / (rising.back() - rising.front());
  EXPECT_NEAR(hz, 1000, 10);
  // With 16 samples to a period one falls right on the crest, so full volume must reach the
  // amplitude exactly.
  EXPECT_EQ(*std::max_element(samples.begin(), samples.end()), kAmplitude);
}

TEST(SdlWavePlayer, VolumeScalesTheSamples) {
  const std::vector<std::int16_t> samples = PlayTone(50);
  ASSERT_GT(samples.size(), std::size_t(kRate / 4));
  const int peak = *std::max_element(samples.begin(), samples.end());
  EXPECT_NEAR(peak, kAmplitude / 2, 1);
}

// The process that plays for SignalsEndAPlayingProcess: says "playing" once the tone is being refilled,
// then waits to be ended. Exits with 3 when no signal ended it.
int PlayUntilSignalled() {
  const fs::path file = DiskFile();
  WavePlayer player;
  Tone tone;
  player.SetWaveFormat(Mono16(), kBufferBytes);
  player.SetWriteCallback(&tone, &Tone::Write);
  player.Play();
  if (!WaitFor([&] { return tone.calls > 0; }, 10s)) return 2;
  std::fputs("playing\n", stdout);
  // Standard output is a pipe here and fully buffered, so without the flush the parent would go on
  // waiting for the line.
  std::fflush(stdout);
  // Shorter than the 10 s the parent waits after its signal, so a signal that was swallowed shows
  // up as exit code 3 and not as a timeout.
  std::this_thread::sleep_for(5s);
  player.Stop();
  fs::remove(file);
  return 3;
}

// While sound plays, SIGTERM and SIGINT keep their default disposition: they end the process.
TEST(SdlWavePlayer, SignalsEndAPlayingProcess) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigemptyset(&none);
    // Ignored and blocked signals are inherited by a new program. Resetting both means that
    // whatever the child does on the signal comes from its own code, not from how the tests were
    // started.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string flag(kChildFlag);
    char* argv[] = {self.data(), flag.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's copy of the write end must go, or read would never report the end of the pipe
    // if the child exits without a word.
    close(out[1]);
    ASSERT_EQ(spawned, 0);

    std::string said;
    pollfd fd{out[0], POLLIN, 0};
    char buf[64];
    // One read may bring only part of the line, so the loop runs until the newline. The 20 s limit
    // exceeds the child's own 10 s wait for its first refill.
    while (said.find('\n') == std::string::npos && poll(&fd, 1, 20000) > 0) {
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, std::size_t(n));
    }
    close(out[0]);
    EXPECT_EQ(said, "playing\n");
    kill(pid, sig);
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10s);
    if (!ended) {
      // The child is killed and then waited for, so it isn't left behind and status is filled
      // before it is examined below.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "the signal did not end the process";
    // A handler that caught the signal and exited would also end the process, so the test asks for
    // death by this very signal.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
        << (WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status)) : "ended by another signal");
  }
}

// Closing a player from its own write callback would free it under the callback: refused with 1.
struct SelfCloser {
  WavePlayer* player = nullptr;
  Tone tone;
  std::atomic<int> result{-7};
  static int CALLBACK Write(char* buffer, int bytes, void* user) {
    auto* s = static_cast<SelfCloser*>(user);
    // -7 means not tried yet, so the close is attempted only in the first call. The tone is
    // written afterwards as usual, because the player must keep running.
    if (s->result == -7) s->result = GLIMMET_WVCloseWave(s->player);
    return Tone::Write(buffer, bytes, &s->tone);
  }
};

TEST(SdlWavePlayer, CloseFromItsOwnCallbackIsRefused) {
  const fs::path file = DiskFile();
  SelfCloser closer;
  ASSERT_EQ(GLIMMET_WVOpenWave(&closer.player), 0);
  const WAVEFORMATEX f = Mono16();
  GLIMMET_WVSetWaveFormat(closer.player, &f, kBufferBytes);
  GLIMMET_WVSetWriteWaveCB(closer.player, &closer, &SelfCloser::Write);
  ASSERT_EQ(GLIMMET_WVPlayWave(closer.player), 0);
  // A second call shows that the player went on after refusing the close. The close below, from
  // outside the callback, must then succeed.
  EXPECT_TRUE(WaitFor([&] { return closer.tone.calls > 1; }, 10s)) << "the player stopped refilling";
  EXPECT_EQ(closer.result, 1);
  EXPECT_EQ(GLIMMET_WVCloseWave(closer.player), 0);
  fs::remove(file);
}

}  // namespace

int Main(int argc, char** argv) {
  // Checked before GoogleTest is set up, so the child runs no tests and spawns no children of its
  // own.
  if (argc == 2 && argv[1] == kChildFlag) return PlayUntilSignalled();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace glimmet

int main(int argc, char** argv) { return glimmet::Main(argc, argv); }
