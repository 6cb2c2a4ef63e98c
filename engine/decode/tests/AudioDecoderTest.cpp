/*
 * Checks the audio decoders against ffmpeg and against fixed expectations. The comparison tests
 * give the same coded bytes to a decoder and to ffmpeg, or decode a known tone, and then compare
 * the samples exactly or by signal-to-noise ratio; the others feed bad input or check which
 * decoder class is chosen. The count passed to Decode works both ways: it goes in as the room in
 * samples and comes back as the number written, so it is set again before each call that depends
 * on it. Coded material is made at run time, so the ffmpeg tool must be available.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "TestKit.h"
#include "decode/AudioDecoder.h"
#include "voice/HiVoice.h"

namespace kestra::test {
namespace {

// Copies in the machine's own byte order, so the s16le data read through it needs a little-endian
// host. An odd last byte is dropped.
std::vector<std::int16_t> AsSamples(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

std::vector<std::uint8_t> AsBytes(const std::vector<std::int16_t>& s) {
  std::vector<std::uint8_t> b(s.size() * 2);
  std::memcpy(b.data(), s.data(), b.size());
  return b;
}

// ffmpeg decodes `input` (with the given input options) to 16-bit mono/stereo PCM.
std::vector<std::int16_t> FfmpegDecode(const TempDir& dir, std::vector<std::string> inputOptions,
                                       const std::string& input) {
  // Each call overwrites the same file in dir, which is why the samples are returned in memory
  // rather than as a path.
  const std::string out = dir.Path("ffmpeg-out.raw");
  std::vector<std::string> argv = {Ffmpeg(), "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), inputOptions.begin(), inputOptions.end());
  argv.insert(argv.end(), {"-i", input, "-f", "s16le", out});
  // EXPECT rather than ASSERT, because a GoogleTest ASSERT can't be used in a function that
  // returns a value.
  EXPECT_TRUE(RunTool(argv));
  return AsSamples(ReadFile(out));
}

// A 1 kHz tone at 8 kHz (plus a quieter 300 Hz one), as coded sound usually is.
std::vector<std::int16_t> Tone(int samples) {
  std::vector<std::int16_t> s(samples);
  // The two amplitudes add up to 12000 at most, so the sum can't overflow 16 bits.
  for (int i = 0; i < samples; ++i)
    s[i] = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * 1000 * i / 8000.0) +
                                     3000 * std::sin(2 * M_PI * 300 * i / 8000.0));
  return s;
}

// Best SNR of `test` against `ref` over lags of -maxLag..maxLag samples (decoder delays differ).
double AlignedSnr(const std::vector<std::int16_t>& ref, const std::vector<std::int16_t>& test, int maxLag,
                  int step = 1) {
  // This is also the result when no lag leaves enough overlap, so such a case fails the thresholds
  // used below.
  double best = -100;
  for (int lag = -maxLag; lag <= maxLag; lag += step) {
    // A positive lag skips the start of ref and a negative one the start of test: lag 3 compares
    // ref[3] with test[0], lag -3 compares ref[0] with test[3]. For interleaved stereo the step is
    // 2, so left is compared only with left.
    const size_t r0 = lag > 0 ? lag : 0, t0 = lag < 0 ? -lag : 0;
    if (r0 >= ref.size() || t0 >= test.size()) continue;
    const size_t n = std::min(ref.size() - r0, test.size() - t0);
    // At least half of ref has to overlap, or a short stretch that happens to match could supply
    // the best score.
    if (n < ref.size() / 2) continue;
    best = std::max(best, Snr(ref.data() + r0, test.data() + t0, n));
  }
  return best;
}

// ---- G.711 ---------------------------------------------------------------------------------------

TEST(G711, EveryCodeMatchesFfmpegExceptTheTwoZeroCodes) {
  TempDir dir;
  std::vector<std::uint8_t> codes(256);
  // One frame holding each byte value once, so the index of an output sample is also its code.
  for (int i = 0; i < 256; ++i) codes[i] = static_cast<std::uint8_t>(i);
  WriteFile(dir.Path("codes.raw"), codes);
  for (const auto& [codec, format] : {std::pair{kAudioUlaw, "mulaw"}, std::pair{kAudioAlaw, "alaw"}}) {
    SCOPED_TRACE(format);
    const auto expected = FfmpegDecode(dir, {"-f", format, "-ar", "8000", "-ac", "1"}, dir.Path("codes.raw"));
    ASSERT_EQ(expected.size(), 256u);
    auto decoder = CreateAudioDecoder(codec, 0, false);
    // Open is expected to return 0 for G.711, unlike the AAC and voice decoders below, which
    // return 1. Decoding works all the same.
    EXPECT_EQ(decoder->Open(), 0);
    std::vector<std::int16_t> out(256);
    int count = 256;
    decoder->Decode(codes.data(), 256, out.data(), &count);
    ASSERT_EQ(count, 256);
    for (int i = 0; i < 256; ++i) {
      // For these two mu-law codes the decoder gives -2 and 2 rather than ffmpeg's value, so they
      // are left out here and checked by value below.
      if (codec == kAudioUlaw && (i == 0x7F || i == 0xFF)) continue;
      EXPECT_EQ(out[i], expected[i]) << i;
    }
    if (codec == kAudioUlaw) {
      EXPECT_EQ(out[0xFF], 2);
      EXPECT_EQ(out[0x7F], -2);
      // Code 0x00 is the most negative mu-law value, which pins down both the sign and the full
      // scale.
      EXPECT_EQ(out[0x00], -32124);
    }
  }
}

TEST(G711, LongFrameNeverWritesPastTheOutput) {
  CADECG711 decoder(kAudioAlaw);
  // Each code becomes one sample, so this input would fill five times the room given. The count
  // must come back as the room, not as the input length.
  std::vector<std::uint8_t> in(5000, 0xD5);
  std::vector<std::int16_t> out(1000);
  int count = 1000;
  decoder.Decode(in.data(), 5000, out.data(), &count);
  EXPECT_EQ(count, 1000);
}

// ---- AAC -----------------------------------------------------------------------------------------

// The ADTS frames of a stream, one record each (the 13-bit frame length of the header).
std::vector<std::vector<std::uint8_t>> SplitAdts(const std::vector<std::uint8_t>& s) {
  std::vector<std::vector<std::uint8_t>> frames;
  size_t at = 0;
  // Seven bytes is the shortest ADTS header, and a frame starts with twelve set bits. Reading
  // stops at the first place where that pattern is missing.
  while (at + 7 <= s.size() && s[at] == 0xFF && (s[at + 1] & 0xF0) == 0xF0) {
    // The length is spread over three bytes and includes the header: 0x80, 0x2E, 0x60 give 0 | 368
    // | 3 = 371 bytes.
    const size_t len = (s[at + 3] & 3) << 11 | s[at + 4] << 3 | s[at + 5] >> 5;
    // A length below 7 can't be a frame, and a length of 0 would keep the loop in place for ever.
    // A last frame that is cut short is left out.
    if (len < 7 || at + len > s.size()) break;
    frames.emplace_back(s.begin() + at, s.begin() + at + len);
    at += len;
  }
  return frames;
}

struct AacCase {
  int rate, channels;
};
class Aac : public ::testing::TestWithParam<AacCase> {};

// FAAD2 on the non-".mp4" path against ffmpeg's own decoder of the same ADTS stream.
TEST_P(Aac, MatchesFfmpegAtTheDeclaredFormat) {
  const auto [rate, channels] = GetParam();
  TempDir dir;
  const std::string adts = dir.Path("s.aac");
  const std::string tone = "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=2";
  std::vector<std::string> argv = {Ffmpeg(), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", tone};
  // The second channel gets its own pitch, 660 Hz against 440 Hz, so swapped or merged channels
  // would lower the score.
  if (channels == 2) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i",
                             "sine=frequency=660:sample_rate=" + std::to_string(rate) + ":duration=2",
                             "-filter_complex", "[0:a][1:a]amerge=inputs=2"});
  }
  argv.insert(argv.end(), {"-c:a", "aac", "-b:a", channels == 2 ? "96k" : "48k", "-f", "adts", adts});
  ASSERT_TRUE(RunTool(argv));
  const auto expected = FfmpegDecode(dir, {}, adts);
  const auto frames = SplitAdts(ReadFile(adts));
  ASSERT_GT(frames.size(), 10u);

  CADECFaad decoder(0, false);
  // Set before Open, so the decoder knows the declared rate and channel count from the first frame
  // on.
  decoder.SetOutputFormat(rate, channels);
  ASSERT_EQ(decoder.Open(), 1);
  std::vector<std::int16_t> all, out(16384);
  for (const auto& f : frames) {
    int count = static_cast<int>(out.size());
    decoder.Decode(f.data(), static_cast<int>(f.size()), out.data(), &count);
    // Only the samples reported in count are kept; the rest of out may still hold an earlier
    // frame.
    all.insert(all.end(), out.begin(), out.begin() + count);
  }
  EXPECT_EQ(decoder.StreamRate(), rate);  // FAAD2 reports mono as two channels; the output is still mono
  EXPECT_EQ(all.size() % channels, 0u);
  // Within a frame of ffmpeg's length: never doubled, never dropped.
  EXPECT_NEAR(static_cast<double>(all.size()), static_cast<double>(expected.size()), 2048.0 * channels);
  EXPECT_GT(AlignedSnr(expected, all, 2048 * channels, channels), 40.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, Aac,
                         ::testing::Values(AacCase{8000, 1}, AacCase{8000, 2}, AacCase{16000, 1},
                                           AacCase{16000, 2}, AacCase{48000, 1}, AacCase{48000, 2}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, which gives for example 48000_2.
                           return std::to_string(info.param.rate) + "_" + std::to_string(info.param.channels);
                         });

// A stereo frame of 1024 samples per channel gives 4096 bytes; a mono stream declared stereo is
// duplicated rather than dropped, and a frame larger than the room is cut to it.
TEST(AacLayout, StereoSizeAndChannelConversion) {
  TempDir dir;
  const std::string adts = dir.Path("m.aac");
  ASSERT_TRUE(RunTool({Ffmpeg(), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                   "sine=frequency=440:sample_rate=16000:duration=1", "-ac", "2", "-c:a", "aac", "-f", "adts", adts}));
  const auto stereo = SplitAdts(ReadFile(adts));
  ASSERT_GT(stereo.size(), 3u);
  CADECFaad decoder(0, false);
  ASSERT_EQ(decoder.Open(), 1);
  std::vector<std::int16_t> out(16384);
  int bytes = 0;
  // Three frames are decoded and only the size of the third is kept, because an AAC decoder may
  // give less output for the first frame while it starts up.
  for (int i = 0; i < 3; ++i) {
    int count = static_cast<int>(out.size());
    decoder.Decode(stereo[i].data(), static_cast<int>(stereo[i].size()), out.data(), &count);
    bytes = count * 2;
  }
  // 1024 samples x 2 channels x 2 bytes each.
  EXPECT_EQ(bytes, 4096);

  // Writes over the stereo file, whose frames are already in memory, with a one-channel stream.
  ASSERT_TRUE(RunTool({Ffmpeg(), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                   "sine=frequency=440:sample_rate=16000:duration=1", "-c:a", "aac", "-f", "adts", adts}));
  const auto mono = SplitAdts(ReadFile(adts));
  CADECFaad widened(0, false);
  widened.SetOutputFormat(16000, 2);
  ASSERT_EQ(widened.Open(), 1);
  int count = 0;
  for (int i = 0; i < 3; ++i) {
    count = static_cast<int>(out.size());
    widened.Decode(mono[i].data(), static_cast<int>(mono[i].size()), out.data(), &count);
  }
  // 1024 mono samples, each written twice. The loop below checks that both halves of every pair
  // are equal.
  ASSERT_EQ(count, 2048);
  for (int i = 0; i < 2048; i += 2) ASSERT_EQ(out[i], out[i + 1]);

  // The same decoder now gets room for 100 samples, while a whole frame would need 2048.
  count = 100;
  widened.Decode(mono[3].data(), static_cast<int>(mono[3].size()), out.data(), &count);
  EXPECT_EQ(count, 100);
}

TEST(AacLayout, GarbageGivesSilenceNotACrash) {
  CADECFaad decoder(0, false);
  ASSERT_EQ(decoder.Open(), 1);
  std::vector<std::uint8_t> junk(300, 0x5A);
  std::vector<std::int16_t> out(4096);
  int count = 4096;
  decoder.Decode(junk.data(), 300, out.data(), &count);
  // The count went in as 4096, so 0 shows that the decoder resets it on failure. A caller that
  // trusted the old value would play stale samples.
  EXPECT_EQ(count, 0);
  count = 4096;
  // An empty record has to end the same way as an unreadable one.
  decoder.Decode(junk.data(), 0, out.data(), &count);
  EXPECT_EQ(count, 0);
}

// ---- Voice modes ---------------------------------------------------------------------------------

std::vector<std::uint8_t> VoiceFrame(const std::uint8_t* payload, int bytes) {
  // The third byte counts the payload in 16-bit units, so 160 bytes are stored as 0x50. The
  // payload must therefore be even and at most 510 bytes long.
  std::vector<std::uint8_t> f = {0x00, 0x01, static_cast<std::uint8_t>(bytes / 2), 0x00};
  f.insert(f.end(), payload, payload + bytes);
  return f;
}

std::vector<std::int16_t> DecodeVoice(CADEC& decoder, const std::vector<std::uint8_t>& coded, int payloadBytes) {
  std::vector<std::int16_t> all, out(4096);
  // Each payload gets its own header and goes in as a separate record. A remainder shorter than
  // one payload is ignored.
  for (size_t at = 0; at + payloadBytes <= coded.size(); at += payloadBytes) {
    const auto frame = VoiceFrame(coded.data() + at, payloadBytes);
    int count = static_cast<int>(out.size());
    EXPECT_EQ(decoder.Decode(frame.data(), static_cast<int>(frame.size()), out.data(), &count), 1);
    all.insert(all.end(), out.begin(), out.begin() + count);
  }
  return all;
}

struct VoiceCase {
  const char* name;
  // The codec and param values go to the CADECHis constructor; mode is what its Mode() must report
  // after Open.
  int codec, param, mode;
  const char* encoder;  // ffmpeg encoder of the payload
  const char* bitrate;
  int payloadBytes;  // one 20 ms frame
  // Set for the case whose decoder expects the two 4-bit codes of each byte in the opposite order
  // from ffmpeg's.
  bool swapNibbles;
};
class VoiceModes : public ::testing::TestWithParam<VoiceCase> {};

TEST_P(VoiceModes, DecodesTheToneThroughTheVoiceLayer) {
  const VoiceCase& c = GetParam();
  TempDir dir;
  const auto tone = Tone(8000);
  WriteFile(dir.Path("tone.raw"), AsBytes(tone));
  // IMA ADPCM goes through a wav file because its blocks need a container; the other formats are
  // written as bare payload bytes.
  const bool ima = std::string(c.encoder) == "adpcm_ima_wav";
  const std::string coded = dir.Path(ima ? "coded.wav" : "coded.raw");
  std::vector<std::string> argv = {Ffmpeg(), "-hide_banner", "-loglevel", "error", "-y", "-f", "s16le", "-ar",
                                   "8000", "-ac", "1", "-i", dir.Path("tone.raw"), "-c:a", c.encoder};
  if (*c.bitrate) argv.insert(argv.end(), {"-b:a", c.bitrate});
  if (ima) argv.insert(argv.end(), {"-block_size", std::to_string(c.payloadBytes)});
  // The muxer name is the part after the underscore: pcm_alaw gives alaw. For g726 the search
  // returns npos, and npos + 1 wraps to 0, so the whole name is kept.
  const std::string muxer = ima ? "wav" : std::string(c.encoder).substr(std::string(c.encoder).find('_') + 1);
  argv.insert(argv.end(), {"-f", muxer, coded});
  ASSERT_TRUE(RunTool(argv));
  auto bytes = ReadFile(coded);
  if (ima) {  // the blocks of the wav's data chunk are the payloads
    const std::string data = "data";
    const auto it = std::search(bytes.begin(), bytes.end(), data.begin(), data.end());
    ASSERT_NE(it, bytes.end());
    // Skips the four letters of the chunk name and its four-byte size, so bytes starts at the
    // first block.
    bytes.erase(bytes.begin(), it + 8);
  }
  auto payload = bytes;
  // The first 4 bytes of each block are its header and stay as they are; after them 0x3A becomes
  // 0xA3. The cast drops the bits that the shift moves above the byte.
  if (c.swapNibbles)
    for (size_t i = 0; i < payload.size(); ++i)
      if (i % c.payloadBytes >= 4) payload[i] = static_cast<std::uint8_t>(payload[i] << 4 | payload[i] >> 4);

  CADECHis decoder(c.codec, c.param);
  ASSERT_EQ(decoder.Open(), 1);
  EXPECT_EQ(decoder.Mode(), c.mode);
  const auto pcm = DecodeVoice(decoder, payload, c.payloadBytes);
  // Allows for an unfilled last frame: of 8000 samples at least 7200 must come out.
  EXPECT_GE(pcm.size(), tone.size() * 9 / 10);
  if (!ima) {
    // The coded tone is compared with the original, allowing a shift of up to 40 samples for the
    // codec's delay.
    EXPECT_GT(AlignedSnr(tone, pcm, 40), 15.0);
    return;
  }
  // ffmpeg's blocks open with one sample kept in the header; the frames carry the samples after it.
  const size_t perBlock = (c.payloadBytes - 4) * 2;
  const auto expected = FfmpegDecode(dir, {}, coded);
  std::vector<std::int16_t> body, source;
  // A 64-byte block has 60 bytes after its header, two samples in each, so perBlock is 120 while
  // ffmpeg returns 121. Each step moves on by 121 and skips the first sample, in the decoded and
  // in the original sound alike, so both stay in line with pcm.
  for (size_t at = 0; at + perBlock + 1 <= std::min(expected.size(), tone.size()); at += perBlock + 1) {
    body.insert(body.end(), expected.begin() + at + 1, expected.begin() + at + 1 + perBlock);
    source.insert(source.end(), tone.begin() + at + 1, tone.begin() + at + 1 + perBlock);
  }
  // Both comparisons below read body.size() samples from pcm, so a shorter result has to stop the
  // test here.
  ASSERT_GE(pcm.size(), body.size());
  EXPECT_GT(Snr(source.data(), pcm.data(), body.size()), 15.0);
  // The reference IMA step arithmetic; ffmpeg's multiplies, so a few units apart.
  EXPECT_GT(Snr(body.data(), pcm.data(), body.size()), 45.0);
}

// The G.726 payload sizes follow from the bit rate over 20 ms: 16 kbit/s is 320 bits or 40 bytes,
// and 40 kbit/s is 100 bytes. Mode 7 appears twice because codec 0 leads to it as well as codec 2
// with param 1.
INSTANTIATE_TEST_SUITE_P(
    Modes, VoiceModes,
    ::testing::Values(VoiceCase{"mode1_alaw", 8, 0, 1, "pcm_alaw", "", 160, false},
                      VoiceCase{"mode2_ulaw", 7, 0, 2, "pcm_mulaw", "", 160, false},
                      VoiceCase{"mode3_ima", 1, 0, 3, "adpcm_ima_wav", "", 64, false},
                      VoiceCase{"mode35_dvi", 9, 0, 35, "adpcm_ima_wav", "", 64, true},
                      VoiceCase{"mode4_g726_16k", 2, 2, 4, "g726", "16k", 40, false},
                      VoiceCase{"mode5_g726_24k", 2, 4, 5, "g726", "24k", 60, false},
                      VoiceCase{"mode6_g726_32k", 2, 5, 6, "g726", "32k", 80, false},
                      VoiceCase{"mode7_g726_40k", 2, 1, 7, "g726", "40k", 100, false},
                      VoiceCase{"mode7_codec0", 0, 0, 7, "g726", "40k", 100, false},
                      VoiceCase{"mode36_g726le_16k", 3, 2, 36, "g726le", "16k", 40, false},
                      VoiceCase{"mode37_g726le_24k", 3, 4, 37, "g726le", "24k", 60, false},
                      VoiceCase{"mode38_g726le_32k", 3, 5, 38, "g726le", "32k", 80, false},
                      VoiceCase{"mode39_g726le_40k", 3, 0, 39, "g726le", "40k", 100, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Headers are read only when the record holds them; a length byte that claims more than the record
// is refused; an unknown codec decodes nothing.
TEST(Voice, ShortAndLyingFramesAreRefused) {
  CADECHis decoder(8, 0);
  ASSERT_EQ(decoder.Open(), 1);
  std::vector<std::int16_t> out(512, 7);
  // One byte short of the 4-byte header.
  const std::uint8_t header[] = {0x00, 0x01, 0x50};
  int count = 512;
  EXPECT_EQ(decoder.Decode(header, 3, out.data(), &count), 0);
  EXPECT_EQ(count, 0);
  // The length byte claims 0x50 x 2 = 160 payload bytes, but only 3 follow the header.
  std::vector<std::uint8_t> lying = {0x00, 0x01, 0x50, 0x00, 1, 2, 3};
  count = 512;
  EXPECT_EQ(decoder.Decode(lying.data(), static_cast<int>(lying.size()), out.data(), &count), 0);
  EXPECT_EQ(count, 0);
  std::vector<std::uint8_t> wrongMagic = {0x12, 0x34, 0x01, 0x00, 1, 2};
  count = 512;
  EXPECT_EQ(decoder.Decode(wrongMagic.data(), 6, out.data(), &count), 0);

  CADECHis unknown(42, 0);
  EXPECT_EQ(unknown.Open(), 0);
  // This record is well formed, so the refusal can only come from the codec.
  const auto frame = VoiceFrame(lying.data() + 4, 2);
  count = 512;
  EXPECT_EQ(unknown.Decode(frame.data(), static_cast<int>(frame.size()), out.data(), &count), 0);
  EXPECT_EQ(count, 0);

  // Reset twice and release: the G.726 codec is freed each time (LeakSanitizer watches).
  alignas(8) std::uint8_t state[HI_VOICE_STATE_G726] = {};
  // In the table above 6 and 38 are both G.726 modes, so the second reset meets a state that
  // already owns a codec.
  EXPECT_EQ(HI_VOICE_DecReset(state, 6), 0);
  EXPECT_EQ(HI_VOICE_DecReset(state, 38), 0);
  HI_VOICE_DecRelease(state);
  // An unlisted mode is refused with -1.
  EXPECT_EQ(HI_VOICE_DecReset(state, 99), -1);
}

// The decoder a channel opens with, and the one chosen from the first frame when it has none.
TEST(AudioChoice, ByCodecAndFrameLength) {
  // Plain PCM has no decoder object, so a caller has to expect null.
  EXPECT_EQ(CreateAudioDecoder(kAudioPcm, 0, false), nullptr);
  EXPECT_NE(dynamic_cast<CADECFaad*>(CreateAudioDecoder(kAudioAac, 0, false).get()), nullptr);
  EXPECT_NE(dynamic_cast<CADECG711*>(CreateAudioDecoder(kAudioUlaw, 0, false).get()), nullptr);
  EXPECT_NE(dynamic_cast<CADECHis*>(CreateAudioDecoder(2, 5, false).get()), nullptr);

  struct Row {
    int codec;
    int thirdByte;  // voice frame length = thirdByte * 2 + 4
    const char* kind;
    int hisCodec, hisParam;
  };
  // For codec 0 the frame length decides: 42 gives 88 bytes and 82 gives 168, both choosing voice
  // codec 1; 50 gives 104 and 100 gives 204, both choosing codec 2; 10 gives 24 and falls to AAC.
  // For codec 2 the length changes only the param. In the faad rows hisParam holds the param
  // expected of the AAC decoder.
  const Row rows[] = {{0, 42, "his", 1, 1},  {0, 82, "his", 1, 1},  {0, 50, "his", 2, 1}, {0, 100, "his", 2, 1},
                      {0, 10, "faad", 0, 3}, {1, 10, "his", 1, 1},  {2, 50, "his", 2, 1}, {2, 10, "his", 2, 2},
                      {3, 10, "his", 3, 5},  {4, 10, "faad", 0, 2}, {5, 10, "none", 0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.codec) + "/" + std::to_string(r.thirdByte));
    const std::uint8_t frame[] = {0x00, 0x01, static_cast<std::uint8_t>(r.thirdByte), 0};
    // Only the four header bytes are passed, so the choice has to rest on the length byte and not
    // on the size of the record.
    auto d = CreateFallbackDecoder(r.codec, frame, 4, false);
    if (std::string(r.kind) == "none") {
      EXPECT_EQ(d, nullptr);
    } else if (std::string(r.kind) == "faad") {
      ASSERT_NE(dynamic_cast<CADECFaad*>(d.get()), nullptr);
      EXPECT_EQ(d->Param(), r.hisParam);
    } else {
      ASSERT_NE(dynamic_cast<CADECHis*>(d.get()), nullptr);
      EXPECT_EQ(d->Codec(), r.hisCodec);
      EXPECT_EQ(d->Param(), r.hisParam);
    }
  }
  // Without a first frame there is no length to go by, and codec 0 ends at AAC.
  EXPECT_NE(dynamic_cast<CADECFaad*>(CreateFallbackDecoder(0, nullptr, 0, false).get()), nullptr);
}

}  // namespace
}  // namespace kestra::test
