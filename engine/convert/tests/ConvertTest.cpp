/*
 * Exports recordings through CAVConvert and checks the results with independent readers. Mkrec
 * makes the recordings in a scratch folder, Slots packs their paths for Open or OpenJoin, and
 * Start then writes a file that ffmpeg, ffprobe or the plug-in's reader takes apart again. A
 * Progress object given to SetCallBack before Start gathers the reports while the test thread
 * polls it, so the last report decides whether a wait is over. The helpers in between turn tool
 * output into frame digests, field maps, samples and durations that can be compared with the
 * source. The last two tests need neither files nor plug-in, since they check static arithmetic of
 * the converter against tables.
 */
#include "convert/AVConvert.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "ConvertTestKit.h"
#include "kestra/Kestra.h"
#include "reader/RecFormat.h"
#include "testsupport/FileTraps.h"

using namespace converttest;

namespace {

using Slot = char[CAVConvert::kPathSlot];

// Keeps the reports as (code, value) pairs in order of arrival. The mutex is needed because
// reports arrive while the test thread is asking Ended() or Finished(). Several tests read `calls`
// directly, which they do once the run has reported its end.
struct Progress {
  std::mutex lock;
  std::vector<std::pair<int, int>> calls;
  // The user pointer must be the Progress itself, and the object has to live until the last report
  // has come in.
  static void CALLBACK Receive(int code, int value, void* user) {
    auto* self = static_cast<Progress*>(user);
    std::lock_guard<std::mutex> guard(self->lock);
    self->calls.emplace_back(code, value);
  }
  // True for a successful end only. A wait built on this runs to its full time limit when the
  // export fails.
  bool Ended() {
    std::lock_guard<std::mutex> guard(lock);
    return !calls.empty() && calls.back().first == KESTRA_CONVERT_END;
  }
  // Also accepts the failure code, so a test that expects a failure need not sit out the whole
  // wait.
  bool Finished() {
    std::lock_guard<std::mutex> guard(lock);
    return !calls.empty() && (calls.back().first == KESTRA_CONVERT_END || calls.back().first == KESTRA_CONVERT_FAILED);
  }
};

// Runs an export to its natural end and closes the output.
bool RunToEnd(CAVConvert& c, Progress& progress, int startMs, int endMs, const std::string& out) {
  // Set before Start, so the first report of the run already reaches this Progress.
  c.SetCallBack(&progress, &Progress::Receive);
  if (c.Start(startMs, endMs, out.c_str(), 0) != 0) return false;
  // 6000 naps of 10 ms give the export at least 60 seconds before the helper gives up.
  for (int i = 0; i < 6000 && !progress.Ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  c.Stop();
  // Asked again after Stop: a run that timed out gives false, and so does one where another report
  // followed the end code.
  return progress.Ended();
}

// Lays the paths out as the fixed-size, zero-filled character arrays that Open and OpenJoin take.
// The caller keeps the vector alive and passes its data(), with the number of sources as a
// separate argument.
std::vector<Slot> Slots(const std::vector<std::string>& paths) {
  std::vector<Slot> slots(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::memset(slots[i], 0, sizeof(Slot));
    // Copying at most one byte less than the slot leaves the final zero in place, so a path that
    // is too long is cut but still terminated.
    std::strncpy(slots[i], paths[i].c_str(), sizeof(Slot) - 1);
  }
  return slots;
}

// Copies a range of one recording into `out` and runs the export to its end.
bool ExportOne(const std::string& recording, int startMs, int endMs, const std::string& out, Progress& progress) {
  auto slots = Slots({recording});
  const std::int32_t channel = 1;
  CAVConvert c;
  // The `false` asks for a plain copy of the stream; tests that re-encode pass `true` in this
  // place. The two last nulls mean that the caller does not want the picture size.
  if (c.Open(nullptr, slots.data(), &channel, 1, false, 0, nullptr, 0, nullptr, nullptr) != 0) return false;
  return RunToEnd(c, progress, startMs, endMs, out);
}

// The payloads of one kind of media chunk of a recording, read with the format parser.
Bytes Chunks(const std::string& path, reader::MoviChunk kind) {
  // A file that cannot be opened gives the same empty result as one without such chunks, which is
  // why callers assert that the bytes are not empty before comparing them.
  auto index = reader::AviIndex_Open(path, reader::DefaultKeyFieldKey());
  Bytes all;
  if (!index) return all;
  reader::MoviReader movi;
  if (reader::MoviReader_Open(path, *index, &movi) != 0) return all;
  std::vector<std::uint8_t> buffer(1 << 20);
  reader::MoviChunk type;
  int n;
  // Zero and negative results both end the loop, so a read error part way through leaves a shorter
  // result instead of an error.
  while ((n = reader::MoviReader_Next(&movi, buffer.data(), buffer.size(), &type)) > 0) {
    if (type == kind) all.insert(all.end(), buffer.begin(), buffer.begin() + n);
  }
  return all;
}

// One map of fields per stream of ffprobe's JSON answer.
std::vector<std::map<std::string, std::string>> Probe(const std::string& path) {
  std::string json;
  // With -count_frames ffprobe decodes the streams and counts what comes out, so nb_read_frames
  // does not rest on a number stated in the file's header.
  RunTool({Env("FFPROBE"), "-v", "error", "-count_frames", "-show_entries",
       "stream=codec_name,codec_tag_string,width,height,r_frame_rate,nb_read_frames,sample_rate,channels", "-of",
       "json", path},
      &json);
  std::vector<std::map<std::string, std::string>> streams;
  // Starting at the "streams" key skips objects that stand before it in the answer.
  std::size_t at = json.find("\"streams\"");
  while (at != std::string::npos) {
    // Pairs an opening brace with the next closing one. That works because the requested fields
    // are flat; asking for a field that is itself an object would end the block too early.
    const std::size_t open = json.find('{', at), close = json.find('}', open);
    if (open == std::string::npos || close == std::string::npos) break;
    const std::string block = json.substr(open, close - open);
    std::map<std::string, std::string> s;
    // Lines of the form "key": value or "key": "value".
    std::istringstream lines(block);
    std::string line;
    while (std::getline(lines, line)) {
      // The line `"width": 320,` gives the key between the first two quotes, width, and the rest
      // behind the colon, which becomes 320 once quotes, commas and spaces are gone. A value that
      // contains spaces would lose them.
      const std::size_t k0 = line.find('"'), k1 = line.find('"', k0 + 1), colon = line.find(':', k1);
      if (k0 == std::string::npos || k1 == std::string::npos || colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(std::remove_if(value.begin(), value.end(), [](char ch) { return ch == '"' || ch == ',' || ch == ' '; }),
                  value.end());
      s[line.substr(k0 + 1, k1 - k0 - 1)] = value;
    }
    if (!s.empty()) streams.push_back(s);
    // Continues behind this object. The loop ends when no further brace pair is found.
    at = close + 1;
  }
  return streams;
}

// ffmpeg's digest of every decoded picture, in order; `format` names the input format when it needs one.
std::vector<std::string> FrameDigests(const std::string& path, const std::string& format) {
  std::vector<std::string> args = {Env("FFMPEG"), "-v", "error", "-threads", "1"};
  if (!format.empty()) args.insert(args.end(), {"-f", format});
  // Converting to one pixel format makes digests of different containers comparable.
  args.insert(args.end(), {"-i", path, "-map", "0:v", "-f", "framemd5", "-pix_fmt", "yuv420p", "-"});
  std::string out;
  RunTool(args, &out);
  std::vector<std::string> digests;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Lines starting with # are framemd5's header. The digest is the last field of a line, so
    // taking the text behind the last space drops time stamps and sizes; an AVI and a raw stream
    // then compare equal when their pictures do.
    if (!line.empty() && line[0] != '#') digests.push_back(line.substr(line.rfind(' ') + 1));
  }
  return digests;
}

// How long the picture lasts (ffprobe: frames over the rate in the file's header) and how long the sound
// does (what ffmpeg decodes of it), in seconds.
std::pair<double, double> PictureAndSoundSeconds(const std::string& path) {
  std::string video, sound;
  RunTool({Env("FFPROBE"), "-v", "error", "-select_streams", "v", "-show_entries", "stream=duration", "-of", "csv=p=0",
           path},
          &video);
  // The sound is resampled to mono, 16 bits, 8000 Hz whatever the track holds, so one second is 2
  // * 8000 = 16000 bytes and 32000 bytes come out as 2.0 seconds.
  RunTool({Env("FFMPEG"), "-v", "error", "-i", path, "-map", "0:a", "-f", "s16le", "-ac", "1", "-ar", "8000", "-"},
          &sound);
  // strtod gives 0 for an empty answer, so a missing video stream shows up as a length of zero.
  return {std::strtod(video.c_str(), nullptr), double(sound.size()) / (2 * 8000)};
}

// Counts occurrences of the text, not lines: two on one line count twice.
int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The test framework builds a new fixture for each test, so files in scratch_ are not shared
// between tests.
class ConvertTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a missing plug-in is reported once
  // with its path setting instead of as a series of failed opens.
  void SetUp() override {
    ASSERT_TRUE(Plugin::Get().Loaded()) << Env("BRINN_ZUV");
    Plugin::Get().Install();
  }
  Scratch scratch_;
};

// The camera is channel 3: its sound is its file's first audio part all the same.
TEST_F(ConvertTest, CopyKeepsVideoAndPcmByteForByte) {
  const std::string rec = scratch_.Path("3_rec.avi"), dump = scratch_.Path("v.h264");
  const auto made = Mkrec(rec, {"--duration", "3", "--info", "none", "--audio", "pcm", "--dump-video", dump,
                                "--first-channel", "3"});
  // 3 seconds at 25 pictures a second make 75.
  ASSERT_EQ(made.at("video"), 75);
  auto slots = Slots({rec});
  const std::int32_t channel = 2;
  // Both start at zero, so the sizes checked below must have been filled in by Open.
  int width = 0, height = 0;
  CAVConvert c;
  ASSERT_EQ(c.Open(nullptr, slots.data(), &channel, 1, false, 0, nullptr, 0, &width, &height), 0);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);
  EXPECT_STREQ(c.Compressor(), "h264");
  Progress progress;
  const std::string out = scratch_.Path("out.avi");
  ASSERT_TRUE(RunToEnd(c, progress, 0, 3000, out));

  std::string video, audio;
  // With -c copy the video packets are taken out without decoding, which allows a comparison of
  // bytes and not merely of pictures.
  ASSERT_EQ(RunTool({Env("FFMPEG"), "-v", "error", "-i", out, "-map", "0:v", "-c", "copy", "-f", "h264", "-"}, &video), 0);
  ASSERT_EQ(RunTool({Env("FFMPEG"), "-v", "error", "-i", out, "-map", "0:a", "-f", "s16le", "-"}, &audio), 0);
  const Bytes sourceVideo = ReadAll(dump);
  const Bytes sourceAudio = Chunks(rec, reader::MoviChunk::Audio);
  ASSERT_FALSE(sourceAudio.empty());
  // The comparison is wrapped in EXPECT_TRUE so that a mismatch prints the two sizes and not the
  // whole streams.
  EXPECT_TRUE(video == std::string(sourceVideo.begin(), sourceVideo.end())) << video.size() << " " << sourceVideo.size();
  EXPECT_TRUE(audio == std::string(sourceAudio.begin(), sourceAudio.end())) << audio.size() << " " << sourceAudio.size();

  // Progress: percentages rise and stay below 100, then the end code with the media time.
  int last = -1;
  for (const auto& [code, value] : progress.calls) {
    if (code == 2) {
      // Strictly greater: the same percentage must not be reported twice. `last` begins at -1, so
      // a first report of 0 passes.
      EXPECT_GT(value, last);
      EXPECT_LE(value, 99);
      last = value;
    }
  }
  // Also fails when no percentage was reported, since `last` would still be -1.
  EXPECT_GE(last, 90);
  EXPECT_EQ(progress.calls.back().first, 1);
  // The last of 75 pictures starts at 74 * 40 = 2960 ms, so the bound leaves some room below that.
  EXPECT_GE(progress.calls.back().second, 2900);
}

TEST_F(ConvertTest, CopyWithInformationFramesProbes) {
  const std::string rec = scratch_.Path("1_rec.avi");
  const auto made = Mkrec(rec, {"--duration", "4", "--info", "gps", "--audio", "pcm", "--audio-rate", "16000",
                                "--audio-channels", "2"});
  ASSERT_EQ(made.at("info"), 4);
  auto slots = Slots({rec});
  const std::int32_t channel = 1;
  CAVConvert c;
  ASSERT_EQ(c.Open("libbrinn_zuv.so", slots.data(), &channel, 1, false, 0, nullptr, 0, nullptr, nullptr), 0);
  Progress progress;
  const std::string out = scratch_.Path("out.avi");
  ASSERT_TRUE(RunToEnd(c, progress, 0, 4000, out));

  const auto streams = Probe(out);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].at("codec_name"), "h264");
  EXPECT_EQ(streams[0].at("codec_tag_string"), "h264");
  EXPECT_EQ(streams[0].at("width"), "320");
  EXPECT_EQ(streams[0].at("height"), "240");
  EXPECT_EQ(streams[0].at("r_frame_rate"), "25/1");
  // 4 seconds at 25 a second. The four information frames yield no picture and so do not raise the
  // count.
  EXPECT_EQ(streams[0].at("nb_read_frames"), "100");
  EXPECT_EQ(streams[1].at("codec_name"), "pcm_s16le");
  EXPECT_EQ(streams[1].at("sample_rate"), "16000");
  EXPECT_EQ(streams[1].at("channels"), "2");

  // Each "00tx" chunk reaches the video decoder as a packet of its own and fails there once.
  std::string errors;
  RunWithErrors({Env("FFMPEG"), "-v", "error", "-i", out, "-map", "0:v", "-f", "null", "-"}, &errors);
  EXPECT_EQ(CountLines(errors, "Error while decoding stream #0:0"), 4) << errors;

  // Read back through the plug-in: the same frame count, the same information frames, the PCM format.
  const auto& e = Plugin::Get().Entries();
  // Reads a file to its end through the plug-in, counting video frames and collecting the
  // information frames. It hands the reader back so that the sound format can still be asked for
  // afterwards; a null reader means the file could not be opened.
  auto readAll = [&](const std::string& path, int channel, int* videoFrames, std::vector<Bytes>* infos) {
    int rc = 1;
    auto reader = kestra::OpenBrinnFile(e, "libbrinn_zuv.so", path.c_str(), channel, nullptr, 0, 1, &rc);
    if (!reader) return std::unique_ptr<kestra::CSrcReader>();
    FrameRecord f{}, r{};
    for (;;) {
      // The type field is a request on the way in and describes the frame on the way out, so the
      // record is cleared and the request set again before each read.
      r = FrameRecord{};
      r.type = FRAME_READ_AUDIO_CHANNEL;
      if (reader->ReadFrame(&f, &r) != 0) break;
      // One read can fill both records, and a length of zero marks one that holds nothing. Looking
      // at one record alone could miss frames.
      for (const FrameRecord* rec2 : {&r, &f}) {
        if (rec2->length == 0) continue;
        if (rec2->type == BRINN_FRAME_KEY_VIDEO || rec2->type == BRINN_FRAME_VIDEO) ++*videoFrames;
        if (rec2->type == BRINN_FRAME_INFO) infos->emplace_back(rec2->data, rec2->data + rec2->length);
      }
    }
    return reader;
  };
  int sourceFrames = 0, exportFrames = 0;
  std::vector<Bytes> sourceInfos, exportInfos;
  auto source = readAll(rec, 1, &sourceFrames, &sourceInfos);
  auto exported = readAll(out, 0, &exportFrames, &exportInfos);
  ASSERT_TRUE(source && exported);
  EXPECT_EQ(exportFrames, sourceFrames);
  // Compares the contents and the order of the information frames, not just how many there are.
  EXPECT_EQ(exportInfos, sourceInfos);
  EXPECT_EQ(exportInfos.size(), 4u);
  WAVEFORMATEX a{}, b{};
  std::int32_t blockA = 0, blockB = 0, codecA = 0, codecB = 0, pA = 0, pB = 0;
  ASSERT_EQ(source->GetWaveFormat(&a, &blockA, &codecA, &pA), 0);
  ASSERT_EQ(exported->GetWaveFormat(&b, &blockB, &codecB, &pB), 0);
  EXPECT_EQ(b.nChannels, a.nChannels);
  EXPECT_EQ(b.nSamplesPerSec, a.nSamplesPerSec);
  EXPECT_EQ(codecB, BRINN_AUDIO_CODEC_PCM);
  EXPECT_EQ(blockB, blockA);
}

// G.711 records are decoded whole, one sample per byte, and only the audio source's sound is kept.
TEST_F(ConvertTest, G711AudioOfTheAudioSourceOnly) {
  const std::string a = scratch_.Path("1_a.avi"), b = scratch_.Path("2_b.avi");
  Mkrec(a, {"--duration", "2", "--info", "none", "--audio", "ulaw"});
  Mkrec(b, {"--duration", "2", "--info", "none", "--audio", "pcm", "--first-channel", "2"});
  const Bytes ulaw = Chunks(a, reader::MoviChunk::Audio);
  ASSERT_FALSE(ulaw.empty());
  auto slots = Slots({a, b});
  const std::int32_t channels[2] = {1, 2};
  CAVConvert c;
  ASSERT_EQ(c.Open(nullptr, slots.data(), channels, 2, true, 0, nullptr, 0, nullptr, nullptr), 0);
  Progress progress;
  const std::string out = scratch_.Path("out.avi");
  ASSERT_TRUE(RunToEnd(c, progress, 0, 2000, out));
  std::string pcm;
  ASSERT_EQ(RunTool({Env("FFMPEG"), "-v", "error", "-i", out, "-map", "0:a", "-f", "s16le", "-"}, &pcm), 0);
  // A u-law byte becomes one 16-bit sample, so 16000 source bytes would give 32000 here. Sound
  // from the second recording getting in would make the output larger.
  EXPECT_EQ(pcm.size(), 2 * ulaw.size());
  const auto streams = Probe(out);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].at("nb_read_frames"), "50");  // the other source's audio never became video
}

TEST_F(ConvertTest, HevcCopyIsTaggedHevcAndDecodes) {
  const std::string rec = scratch_.Path("1_rec.avi");
  Mkrec(rec, {"--duration", "2", "--codec", "h265", "--info", "none", "--audio", "none"});
  auto slots = Slots({rec});
  const std::int32_t channel = 1;
  CAVConvert c;
  ASSERT_EQ(c.Open(nullptr, slots.data(), &channel, 1, false, 0, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_STREQ(c.Compressor(), "hevc");
  Progress progress;
  const std::string out = scratch_.Path("out.avi");
  ASSERT_TRUE(RunToEnd(c, progress, 0, 2000, out));
  const auto streams = Probe(out);
  ASSERT_GE(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("codec_name"), "hevc");
  EXPECT_EQ(streams[0].at("codec_tag_string"), "hevc");
  EXPECT_EQ(streams[0].at("nb_read_frames"), "50");
  const Bytes f = ReadAll(out);
  // Offset 188 follows from the AVI layout: 12 bytes of RIFF header, 12 of header list, 64 of main
  // header, 12 of stream list, 64 of stream header, 8 of chunk header, then 16 into the bitmap
  // header.
  EXPECT_EQ(Id(f, 188), "hevc");  // the format's compression field
}

// The expected canvas for a number of sources, with the cell positions in the syntax of ffmpeg's
// xstack filter, where w0 and h0 are the first input's width and height.
struct GridRow {
  int sources;
  int width, height;
  const char* layout;
};

TEST_F(ConvertTest, ReencodedGridMatchesXstack) {
  // The cells are 320x240. Four sources fill 2 by 2 cells, 640x480; five take 3 by 2, 960x480,
  // which leaves the last cell of the second row empty.
  const GridRow rows[] = {
      {4, 640, 480, "0_0|w0_0|0_h0|w0_h0"},
      {5, 960, 480, "0_0|w0_0|w0+w1_0|0_h0|w0_h0"},
  };
  const std::string dump = scratch_.Path("v.h264");
  std::vector<std::string> paths;
  for (int i = 1; i <= 5; ++i) {
    paths.push_back(scratch_.Path(std::to_string(i) + "_rec.avi"));
    // All recordings write their dump to the same path, and the file left at the end serves as the
    // reference for every cell. The check therefore needs recordings that carry the same pictures.
    Mkrec(paths.back(), {"--duration", "2", "--first-channel", std::to_string(i), "--info", "none", "--audio", "pcm",
                         "--dump-video", dump});
  }
  for (const GridRow& row : rows) {
    SCOPED_TRACE(row.sources);
    std::vector<std::string> chosen(paths.begin(), paths.begin() + row.sources);
    auto slots = Slots(chosen);
    std::vector<std::int32_t> channels;
    for (int i = 1; i <= row.sources; ++i) channels.push_back(i);
    CAVConvert c;
    ASSERT_EQ(c.Open(nullptr, slots.data(), channels.data(), row.sources, true, 0, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(c.OutWidth(), row.width);
    EXPECT_EQ(c.OutHeight(), row.height);
    Progress progress;
    const std::string out = scratch_.Path("grid.avi");
    ASSERT_TRUE(RunToEnd(c, progress, 0, 2000, out));

    const auto streams = Probe(out);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].at("codec_name"), "mpeg4");
    EXPECT_EQ(streams[0].at("codec_tag_string"), "xvid");
    EXPECT_EQ(streams[0].at("width"), std::to_string(row.width));
    EXPECT_EQ(streams[0].at("nb_read_frames"), "50");

    // The export is input 0, so the reference inputs are numbered from 1. The log level has to be
    // info because the psnr filter prints its summary there.
    std::vector<std::string> args = {Env("FFMPEG"), "-v", "info", "-i", out};
    std::string inputs;
    for (int i = 0; i < row.sources; ++i) {
      // A raw H.264 file has no container timing, so the rate is stated in front of the input to
      // keep its frames lined up with the export's.
      args.insert(args.end(), {"-f", "h264", "-r", "25", "-i", dump});
      inputs += "[" + std::to_string(i + 1) + ":v]";
    }
    // xstack builds the expected grid, painting the unused cell black, and psnr compares the
    // export with it picture by picture.
    args.insert(args.end(), {"-filter_complex",
                             inputs + "xstack=inputs=" + std::to_string(row.sources) + ":layout=" + row.layout +
                                 ":fill=black[ref];[0:v][ref]psnr",
                             "-f", "null", "-"});
    std::string log;
    RunWithErrors(args, &log);
    const std::size_t at = log.find("average:");
    ASSERT_NE(at, std::string::npos) << log;
    // Skips the 8 characters of "average:" and reads up to the next space.
    const std::string value = log.substr(at + 8, log.find(' ', at) - at - 8);
    // Identical pictures are reported as inf, taken as 100 here. Re-encoding loses detail, so the
    // test asks for more than 30 dB and not for equality.
    EXPECT_GT(value == "inf" ? 100.0 : std::stod(value), 30.0) << value;
  }
}

TEST_F(ConvertTest, JoinsThreeFiles) {
  std::vector<std::string> paths;
  // The start times lie 2 seconds apart, the length of each file, so the three recordings follow
  // one another without a gap.
  const char* starts[] = {"20150109-104929", "20150109-104931", "20150109-104933"};
  for (int i = 0; i < 3; ++i) {
    paths.push_back(scratch_.Path("join" + std::to_string(i) + ".avi"));
    Mkrec(paths.back(), {"--duration", "2", "--start", starts[i], "--info", "gps", "--audio", "pcm"});
  }
  auto slots = Slots(paths);
  CAVConvert c;
  ASSERT_EQ(c.OpenJoin(nullptr, slots.data(), 1, 3, false, nullptr, 0), 0);
  Progress progress;
  const std::string out = scratch_.Path("joined.avi");
  ASSERT_TRUE(RunToEnd(c, progress, 0, 6000, out));
  const auto streams = Probe(out);
  ASSERT_EQ(streams.size(), 2u);
  // 3 files of 2 seconds at 25 a second make 150 pictures.
  EXPECT_EQ(streams[0].at("nb_read_frames"), "150");
  const Bytes f = ReadAll(out);
  // Offsets 76, 80 and 84 lie in the reserved words of the AVI main header, which this format
  // fills with values of its own.
  EXPECT_EQ(U32(f, 84) - U32(f, 80), 6u);  // the end second follows the joined duration
  EXPECT_EQ(U32(f, 76), 25u);
  // Progress only grows from file to file, and stays below 100 until the end.
  std::vector<int> percentages;
  for (const auto& [code, value] : progress.calls) {
    if (code == KESTRA_CONVERT_PERCENT) percentages.push_back(value);
  }
  ASSERT_FALSE(percentages.empty());
  // Equal neighbours are allowed here, but a percentage that fell back at the start of the next
  // file would fail.
  EXPECT_TRUE(std::is_sorted(percentages.begin(), percentages.end()));
  EXPECT_LE(percentages.back(), 99);
  EXPECT_GE(percentages.back(), 90);
  EXPECT_EQ(progress.calls.back().first, KESTRA_CONVERT_END);
}

// Recordings cut before their index was written: every frame is exported, the first key frame of
// each file included, and decodes to the source's pictures.
TEST_F(ConvertTest, ExportsWithoutAnIndexKeepEveryFrame) {
  const std::string a = scratch_.Path("a.avi"), b = scratch_.Path("b.avi"), dump = scratch_.Path("a.h264");
  const std::vector<std::string> cut = {"--info", "none", "--audio", "pcm", "--no-index", "--incomplete"};
  std::vector<std::string> optionsA = cut, optionsB = cut;
  optionsA.insert(optionsA.end(), {"--duration", "3", "--dump-video", dump});
  optionsB.insert(optionsB.end(), {"--duration", "2", "--start", "20150109-104932"});
  ASSERT_EQ(Mkrec(a, optionsA).at("video"), 75);
  ASSERT_EQ(Mkrec(b, optionsB).at("video"), 50);

  Progress progress;
  const std::string out = scratch_.Path("out.avi");
  ASSERT_TRUE(ExportOne(a, 0, 3000, out, progress));
  ASSERT_EQ(Probe(out).at(0).at("nb_read_frames"), "75");
  // The dump is a bare stream, so its format has to be named, while the AVI is recognised by
  // itself. Comparing the lists checks the order of the pictures as well as their content.
  EXPECT_EQ(FrameDigests(out, ""), FrameDigests(dump, "h264"));

  auto slots = Slots({a, b});
  CAVConvert join;
  ASSERT_EQ(join.OpenJoin(nullptr, slots.data(), 1, 2, false, nullptr, 0), 0);
  Progress joined;
  const std::string both = scratch_.Path("both.avi");
  ASSERT_TRUE(RunToEnd(join, joined, 0, 5000, both));
  // 75 pictures of the first file and 50 of the second.
  EXPECT_EQ(Probe(both).at(0).at("nb_read_frames"), "125");
}

// Parts of a recording keep picture and sound in step: the rate is measured over the frames the
// export really holds, so the video lasts as long as the sound.
TEST_F(ConvertTest, RangeExportsKeepPictureAndSoundInStep) {
  const std::string rec = scratch_.Path("1_rec.avi");
  ASSERT_EQ(Mkrec(rec, {"--duration", "10", "--info", "gps", "--audio", "pcm", "--size", "160x120"}).at("video"), 250);
  // The last range ends beyond the 10-second recording, so its expected length is taken up to
  // 10000 ms: 10 - 3 = 7 seconds.
  const struct {
    int startMs, endMs;
  } ranges[] = {{1000, 3000}, {0, 4000}, {3000, 20000}};
  for (const auto& range : ranges) {
    SCOPED_TRACE(std::to_string(range.startMs) + "-" + std::to_string(range.endMs));
    Progress progress;
    const std::string out = scratch_.Path("range.avi");
    ASSERT_TRUE(ExportOne(rec, range.startMs, range.endMs, out, progress));
    const auto [picture, sound] = PictureAndSoundSeconds(out);
    EXPECT_NEAR(picture, sound, 0.1);
    // A lower bound only, with 0.1 second of slack: 1000 to 3000 must give more than 1.9 seconds.
    // Without it, two tracks that were both too short would still agree with each other.
    EXPECT_GT(picture, (std::min(range.endMs, 10000) - range.startMs) / 1000.0 - 0.1);
  }
}

// A full disk ends the export with the failure code and the system's error number, and no half file is
// left under the output name.
TEST_F(ConvertTest, FullDiskIsReportedAsAFailedExport) {
  const std::string rec = scratch_.Path("1_rec.avi"), disk = scratch_.Path("disk");
  ASSERT_EQ(Mkrec(rec, {"--duration", "3", "--info", "gps", "--audio", "pcm"}).at("video"), 75);
  fs::create_directories(disk);
  auto slots = Slots({rec});
  const std::int32_t channel = 1;
  // The body answers with a number that names the step that went wrong, 1 to 7, and 0 for success.
  // The size limit must stay below what this export needs; otherwise the run would end normally
  // and the answer would be 4.
  const int rc = testsupport::RunOnSmallDisk(disk, 200 * 1024, [&] {
    CAVConvert c;
    if (c.Open(nullptr, slots.data(), &channel, 1, false, 0, nullptr, 0, nullptr, nullptr) != 0) return 1;
    Progress progress;
    c.SetCallBack(&progress, &Progress::Receive);
    const std::string out = disk + "/out.avi";
    if (c.Start(0, 3000, out.c_str(), 0) != 0) return 2;
    // Waits with Finished(), since the expected outcome is a failure and Ended() would never
    // become true.
    for (int i = 0; i < 3000 && !progress.Finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!progress.Finished()) return 3;
    const auto [code, value] = progress.calls.back();
    if (code != KESTRA_CONVERT_FAILED || value != ENOSPC) return 4;
    // The end code must not appear anywhere among the reports, not merely be absent as the last
    // one.
    for (const auto& call : progress.calls) {
      if (call.first == KESTRA_CONVERT_END) return 5;
    }
    if (c.Close() != 0) return 6;
    // The folder has to be empty as well, so a temporary file left under another name also counts
    // as a failure.
    return fs::exists(out) || !fs::is_empty(disk) ? 7 : 0;
  });
  // Where the small disk cannot be set up the test is skipped, because nothing about the export
  // has been tried.
  if (rc == testsupport::kNoNamespace) GTEST_SKIP() << "no user and mount namespace here to mount a small tmpfs in";
  EXPECT_EQ(rc, 0);
}

// An output that is one of the export's own sources, under whatever name (another spelling of its
// folder, a link, a second hard link), is refused before anything is written: opening it for the export
// would empty the recording being read.
TEST_F(ConvertTest, AnExportOntoItsOwnSourceIsRefusedAndTheSourceKept) {
  const std::string a = scratch_.Path("1_a.avi"), b = scratch_.Path("1_b.avi");
  Mkrec(a, {"--duration", "1", "--info", "none"});
  Mkrec(b, {"--duration", "1", "--info", "none", "--start", "20150109-104931"});
  const Bytes before = ReadAll(a), beforeB = ReadAll(b);
  fs::create_symlink(a, scratch_.Path("link.avi"));
  // A hard link has a path of its own and is not a symbolic link, so resolving names does not
  // reveal that it is the same file.
  fs::create_hard_link(a, scratch_.Path("hard.avi"));
  const std::string folder = fs::path(a).parent_path().string();
  const std::int32_t channel = 1;
  auto slots = Slots({a, b});
  CAVConvert c;
  ASSERT_EQ(c.Open(nullptr, slots.data(), &channel, 1, false, 0, nullptr, 0, nullptr, nullptr), 0);
  // The source's own path, two other spellings of it, and the two links. Start has to answer 1 for
  // each of them.
  for (const std::string& out : {a, folder + "/./1_a.avi", folder + "//1_a.avi", scratch_.Path("link.avi"),
                                 scratch_.Path("hard.avi")})
    EXPECT_EQ(c.Start(0, 1000, out.c_str(), 0), 1) << out;
  EXPECT_TRUE(ReadAll(a) == before);
  // A join's later files are its sources too.
  ASSERT_EQ(c.OpenJoin(nullptr, slots.data(), channel, 2, false, nullptr, 0), 0);
  EXPECT_EQ(c.Start(0, 2000, (folder + "/./1_b.avi").c_str(), 0), 1);
  EXPECT_TRUE(ReadAll(b) == beforeB);
  // Another file in the same folder is no source.
  EXPECT_EQ(c.Start(0, 2000, scratch_.Path("out.avi").c_str(), 0), 0);
  c.Close();
}

// An export started again after one that ended by itself starts from the beginning, for one recording
// and for a join.
TEST_F(ConvertTest, TwoExportsInARowBothComplete) {
  const std::string a = scratch_.Path("a.avi"), b = scratch_.Path("b.avi");
  Mkrec(a, {"--duration", "2", "--info", "gps", "--audio", "pcm"});
  Mkrec(b, {"--duration", "2", "--info", "gps", "--audio", "pcm", "--start", "20150109-104931"});
  auto slots = Slots({a, b});
  const std::int32_t channel = 1;
  const struct {
    bool join;
    const char* frames;
    int endMs;
  } rows[] = {{false, "50", 2000}, {true, "100", 4000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.join);
    CAVConvert c;
    ASSERT_EQ(row.join ? c.OpenJoin(nullptr, slots.data(), 1, 2, false, nullptr, 0)
                       : c.Open(nullptr, slots.data(), &channel, 1, false, 0, nullptr, 0, nullptr, nullptr),
              0);
    // Each run needs a Progress of its own: the first one already ends with the end code, so
    // waiting on it again would be over at once.
    Progress first, second;
    c.SetCallBack(&first, &Progress::Receive);
    ASSERT_EQ(c.Start(0, row.endMs, scratch_.Path("first.avi").c_str(), 0), 0);
    for (int i = 0; i < 3000 && !first.Ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(first.Ended());
    // No stop in between: the run that ended has completed its file.
    c.SetCallBack(&second, &Progress::Receive);
    ASSERT_EQ(c.Start(0, row.endMs, scratch_.Path("second.avi").c_str(), 0), 0);
    for (int i = 0; i < 3000 && !second.Ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(second.Ended());
    // Equal end times show that the second run covered the same range and did not carry on from
    // where the first had stopped reading.
    EXPECT_EQ(second.calls.back().second, first.calls.back().second);
    EXPECT_GE(first.calls.back().second, row.endMs - 100);
    for (const char* name : {"first.avi", "second.avi"}) {
      EXPECT_EQ(Probe(scratch_.Path(name)).at(0).at("nb_read_frames"), row.frames) << name;
    }
    EXPECT_EQ(c.Close(), 0);
  }
}

// ffprobe's fields of the first stream of one kind ("v" or "a"), by name.
std::map<std::string, std::string> StreamFields(const std::string& path, const char* kind) {
  std::string text;
  // This output style prints plain key=value lines without section markers. nb_frames is the count
  // the file states, in contrast to the decoded count that Probe asks for. A file without such a
  // stream gives an empty map.
  RunTool({Env("FFPROBE"), "-v", "error", "-select_streams", std::string(kind) + ":0", "-show_entries",
           "stream=codec_name,sample_rate,channels,nb_frames", "-of", "default=nw=1", path},
          &text);
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// 16-bit samples as ffmpeg decodes them; `input` are the options in front of the path.
std::vector<std::int16_t> DecodedSamples(std::vector<std::string> input, const std::string& path) {
  std::vector<std::string> args = {Env("FFMPEG"), "-v", "error"};
  // ffmpeg applies options to the input that follows them, so these have to stand in front of -i.
  args.insert(args.end(), input.begin(), input.end());
  args.insert(args.end(), {"-i", path, "-map", "0:a", "-f", "s16le", "-"});
  std::string bytes;
  RunTool(args, &bytes);
  // A sample takes two bytes; an odd byte at the end would be dropped.
  std::vector<std::int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Where ffprobe finds the sound track's last packet ending, in seconds.
double SoundSeconds(const std::string& path) {
  std::string text;
  RunTool({Env("FFPROBE"), "-v", "error", "-select_streams", "a:0", "-show_entries", "packet=pts_time,duration_time",
           "-of", "csv=p=0", path},
          &text);
  double end = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    // A packet's line holds start and duration, so "2.96,0.04" ends at 3.0. strtod stops at the
    // comma by itself, and taking the maximum makes the order of the packets irrelevant.
    end = std::max(end, std::strtod(line.c_str(), nullptr) + std::strtod(line.c_str() + comma + 1, nullptr));
  }
  return end;
}

// The largest difference between `a` and `b` shifted by the offset (within +-`search` samples) that fits
// them best: two AAC decoders agree on the samples, not on the delay in front of them.
int AlignedDifference(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b, int search) {
  // Compares a[i] with b[i + offset] for the first `count` samples and returns the largest gap.
  // Positions outside `b` are skipped, so `search` must stay well below the 4000 samples probed,
  // or a shift with hardly any overlap could look like a perfect fit. With 2048, at least 1952
  // samples are still compared if both tracks are long enough.
  auto worstAt = [&](int offset, std::size_t count) {
    int worst = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const long j = long(i) + offset;
      if (j < 0 || std::size_t(j) >= b.size()) continue;
      worst = std::max(worst, std::abs(a[i] - b[std::size_t(j)]));
    }
    return worst;
  };
  int best = 0, bestWorst = INT32_MAX;
  for (int offset = -search; offset <= search; ++offset) {
    // The shift is chosen on the first 4000 samples to keep the search short; the result is then
    // measured over the whole of `a` at that shift.
    const int w = worstAt(offset, std::min<std::size_t>(a.size(), 4000));
    if (w < bestWorst) bestWorst = w, best = offset;
  }
  return worstAt(best, a.size());
}

// One export and what is expected of its sound. blockSeconds serves as the tolerance for lengths.
struct SoundRow {
  bool video;
  const char* audio;
  int startMs, endMs;
  int channels;  // of the exported track
  double blockSeconds;  // one block of the recorded sound
};

// Exports with and without pictures, of PCM, u-law and AAC sound: independent readers find the track
// the export says it wrote (codec, rate, samples counted in sample blocks, the range's length) and decode
// it to the recording's own samples; the end reported is where that sound ends.
TEST_F(ConvertTest, SoundOfExportsWithAndWithoutPictures) {
  // At 8000 Hz, 0.04 seconds are 320 samples and 0.128 seconds are 1024, the length of one AAC
  // frame. The row that ends at 9000 ms runs past the 3-second recording on purpose.
  const SoundRow rows[] = {
      {false, "pcm", 0, 3000, 1, 0.04},     {false, "ulaw", 0, 3000, 1, 0.04}, {false, "aac", 0, 3000, 1, 0.128},
      {false, "pcm", 1000, 2000, 1, 0.04},  {false, "ulaw", 1000, 2000, 1, 0.04}, {false, "pcm", 2000, 9000, 1, 0.04},
      {true, "pcm", 0, 3000, 1, 0.04},      {true, "ulaw", 0, 3000, 1, 0.04},  {true, "aac", 0, 3000, 2, 0.128},
  };
  for (const SoundRow& row : rows) {
    SCOPED_TRACE(std::string(row.video ? "video " : "no video ") + row.audio + " " + std::to_string(row.startMs) +
                 "-" + std::to_string(row.endMs));
    const std::string rec = scratch_.Path("1_rec.avi"), dump = scratch_.Path("sound.raw");
    std::vector<std::string> options = {"--duration", "3", "--info", "gps", "--audio", row.audio, "--dump-audio", dump};
    if (!row.video) options.push_back("--no-video");
    const auto made = Mkrec(rec, options);
    ASSERT_EQ(made.at("video"), row.video ? 75 : 0);
    Progress progress;
    const std::string out = scratch_.Path("out.avi");
    ASSERT_TRUE(ExportOne(rec, row.startMs, row.endMs, out, progress));

    // The recording's samples, decoded by ffmpeg from what the recorder stored.
    std::vector<std::int16_t> source;
    if (std::string(row.audio) == "pcm") {
      const Bytes raw = Chunks(rec, reader::MoviChunk::Audio);
      source.resize(raw.size() / 2);
      if (!source.empty()) std::memcpy(source.data(), raw.data(), source.size() * 2);
    } else if (std::string(row.audio) == "ulaw") {
      // Raw u-law has no header, so format, rate and channel count must be given. AAC brings its
      // own and needs only the format's name.
      source = DecodedSamples({"-f", "mulaw", "-ar", "8000", "-ac", "1"}, dump);
    } else {
      source = DecodedSamples({"-f", "aac"}, dump);
    }
    ASSERT_FALSE(source.empty());

    const auto sound = StreamFields(out, "a");
    ASSERT_FALSE(sound.empty());
    EXPECT_EQ(sound.at("codec_name"), "pcm_s16le");  // every sound is written as 16-bit PCM
    EXPECT_EQ(sound.at("sample_rate"), "8000");
    EXPECT_EQ(sound.at("channels"), std::to_string(row.channels));
    const std::vector<std::int16_t> exported = DecodedSamples({}, out);
    // A sample block holds one sample per channel: 48000 decoded samples in two channels are 24000
    // blocks, or 3 seconds at 8000 Hz.
    const std::size_t blocks = exported.size() / std::size_t(row.channels);
    EXPECT_EQ(sound.at("nb_frames"), std::to_string(blocks));
    // The range is cut at the recording's 3 seconds, so 2000 to 9000 gives 1.0.
    const double seconds = (std::min(row.endMs, 3000) - row.startMs) / 1000.0;
    EXPECT_NEAR(SoundSeconds(out), seconds, row.blockSeconds);
    EXPECT_NEAR(double(blocks) / 8000, seconds, row.blockSeconds);
    if (row.video) {
      const auto picture = StreamFields(out, "v");
      EXPECT_EQ(picture.at("codec_name"), "h264");
      EXPECT_EQ(picture.at("nb_frames"), "75");
    } else {
      // The [] lookup gives an empty string where at() would throw, as a file without pictures may
      // have no video stream at all. An empty stream may also be shown as 0 or N/A.
      const std::string frames = StreamFields(out, "v")["nb_frames"];
      EXPECT_TRUE(frames.empty() || frames == "0" || frames == "N/A") << frames;
    }

    // The export's samples are the recording's from the range's start on: PCM exactly; u-law but for the
    // engine's two codes of silence (+-2 where ffmpeg says 0); AAC, decoded by another decoder here, to
    // within rounding once the decoders' delays are lined up.
    std::vector<std::int16_t> mono(blocks);
    // Keeps the first channel of each block, so one comparison serves mono and stereo exports.
    for (std::size_t i = 0; i < blocks; ++i) mono[i] = exported[i * std::size_t(row.channels)];
    // 8 samples per millisecond at 8000 Hz: a start at 1000 ms is sample 8000.
    const std::size_t first = std::size_t(row.startMs) * 8;
    if (std::string(row.audio) == "aac") {
      EXPECT_LE(AlignedDifference(mono, source, 2048), 64);
    } else {
      // Fatal, because the loop below would otherwise read past the end of the source.
      ASSERT_LE(first + blocks, source.size());
      int worst = 0;
      for (std::size_t i = 0; i < blocks; ++i) worst = std::max(worst, std::abs(mono[i] - source[first + i]));
      EXPECT_LE(worst, std::string(row.audio) == "pcm" ? 0 : 2);
    }

    // The end reported is where the sound ends; with pictures it is the last picture's time, which the
    // sound passes by at most a picture and a block.
    const auto [code, value] = progress.calls.back();
    EXPECT_EQ(code, KESTRA_CONVERT_END);
    // 8000 blocks exported from 2000 ms on end at 2000 + 1000 = 3000 ms.
    const int soundEndMs = row.startMs + int(blocks * 1000 / 8000);
    if (row.video) {
      // 40 ms is one picture at 25 a second. With a PCM block of 40 ms that allows 80 ms, with an
      // AAC block of 128 ms it allows 168.
      EXPECT_NEAR(value, soundEndMs, 40 + row.blockSeconds * 1000);
    } else {
      EXPECT_EQ(value, soundEndMs);
    }
    for (const auto& [c, v] : progress.calls) {
      if (c == KESTRA_CONVERT_PROGRESS) EXPECT_LE(v, soundEndMs);
    }
  }
}

TEST_F(ConvertTest, RefusedOpens) {
  const std::string a = scratch_.Path("1_a.avi"), small = scratch_.Path("2_b.avi");
  Mkrec(a, {"--duration", "1", "--info", "none"});
  Mkrec(small, {"--duration", "1", "--info", "none", "--size", "176x144", "--first-channel", "2"});
  // The second slot is the one recording with another picture size; the others repeat the first
  // file.
  auto slots = Slots({a, small, a, a, a, a, a, a, a, a, a});
  const std::int32_t channels[11] = {1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  CAVConvert c;
  EXPECT_EQ(c.Open(nullptr, slots.data(), channels, 0, true, 0, nullptr, 0, nullptr, nullptr), 1);
  EXPECT_EQ(c.Open(nullptr, slots.data(), channels, 11, true, 0, nullptr, 0, nullptr, nullptr), 1);
  // Two sources cannot share one copied stream.
  EXPECT_EQ(c.Open(nullptr, slots.data() + 2, channels + 2, 2, false, 0, nullptr, 0, nullptr, nullptr), 1);
  int widths[2] = {}, heights[2] = {};
  // The sizes differ, so the grid is refused, yet the sizes read are still handed out and a caller
  // can tell which source does not fit.
  EXPECT_EQ(c.Open(nullptr, slots.data(), channels, 2, true, 0, nullptr, 0, widths, heights), 1);
  EXPECT_EQ(widths[1], 176);
  // A refused open leaves no sources behind, so the Start that follows has nothing to export and
  // is refused as well.
  EXPECT_EQ(c.SourceCount(), 0);
  EXPECT_EQ(c.Start(0, 1000, scratch_.Path("x.avi").c_str(), 0), 1);  // no sources

  const std::string locked = scratch_.Path("1_locked.avi");
  Mkrec(locked, {"--duration", "1", "--password", "secret"});
  auto lockedSlot = Slots({locked});
  // A missing password has its own answer, 2, so a caller can tell it from the general refusal, 1,
  // and ask for one.
  EXPECT_EQ(c.Open(nullptr, lockedSlot.data(), channels, 1, false, 0, nullptr, 0, nullptr, nullptr), 2);
  PasswordEntry right{};
  std::memcpy(right.password, "secret", 6);
  EXPECT_EQ(c.Open(nullptr, lockedSlot.data(), channels, 1, false, 0, &right, 1, nullptr, nullptr), 0);
  // Open has accepted the recording, so it is the output path that makes Start fail.
  EXPECT_EQ(c.Start(0, 1000, "/nonexistent-folder/x.avi", 0), 1);

  // PCM of a sample size that players do not take is refused rather than written: a recording whose
  // sound format states 24 bits.
  const std::string wide = scratch_.Path("1_wide.avi"), out = scratch_.Path("wide-out.avi");
  Mkrec(wide, {"--duration", "1", "--info", "gps", "--no-video"});
  Bytes file = ReadAll(wide);
  const std::string auds = "auds", strf = "strf";
  // Finds the sound stream's header first and then the format chunk behind it, since the first
  // format chunk of a file may belong to the video. If either search fails, `format` is the end of
  // the file's bytes and the assertion below stops the test.
  const auto sound = std::search(file.begin(), file.end(), auds.begin(), auds.end());
  const auto format = std::search(sound, file.end(), strf.begin(), strf.end());
  ASSERT_NE(format, file.end());
  // The bit depth lies 14 bytes into the sound format, behind 8 bytes of chunk name and size,
  // which makes 22. Checking for 16 first proves that the right field is about to be changed.
  ASSERT_EQ(U16(file, std::size_t(format - file.begin()) + 22), 16);
  format[22] = 24;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Open reads it.
  std::ofstream(wide, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(file.data()),
                                                                  std::streamsize(file.size()));
  auto wideSlot = Slots({wide});
  ASSERT_EQ(c.Open(nullptr, wideSlot.data(), channels, 1, false, 0, nullptr, 0, nullptr, nullptr), 0);
  // Open takes the recording, and the refusal comes from Start, which must not leave an output
  // file behind.
  EXPECT_EQ(c.Start(0, 1000, out.c_str(), 0), 1);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(ConvertTest, StopFromProgressCallbackIsRefused) {
  const std::string rec = scratch_.Path("1_rec.avi");
  Mkrec(rec, {"--duration", "2", "--info", "none"});
  auto slots = Slots({rec});
  const std::int32_t channel = 1;
  // Shared between the callback and the polling test thread, hence the atomics. -1 means that no
  // attempt has been made yet. It is declared before the converter, so the converter is destroyed
  // first, while this still exists.
  struct Probe {
    CAVConvert* c;
    std::atomic<int> stopResult{-1};
    std::atomic<int> closeResult{-1};
    std::atomic<bool> ended{false};
  } probe;
  CAVConvert c;
  probe.c = &c;
  ASSERT_EQ(c.Open(nullptr, slots.data(), &channel, 1, false, 0, nullptr, 0, nullptr, nullptr), 0);
  c.SetCallBack(&probe, [](int code, int, void* user) {
    auto* p = static_cast<Probe*>(user);
    if (p->stopResult < 0) {
      // Stop and Close are called from inside the export's own report. If they waited there for
      // the export to finish, they would wait for their own caller, so both must return 1 at once.
      p->stopResult = p->c->Stop();
      p->closeResult = p->c->Close();
    }
    if (code == 1) p->ended = true;
  });
  ASSERT_EQ(c.Start(0, 2000, scratch_.Path("out.avi").c_str(), 0), 0);
  for (int i = 0; i < 3000 && !probe.ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(probe.stopResult, 1);
  EXPECT_EQ(probe.closeResult, 1);
  // The refused calls must not disturb the run: it still goes on to its end code, and Close from
  // the test thread then succeeds.
  EXPECT_TRUE(probe.ended);
  EXPECT_EQ(c.Close(), 0);
}

// The frame length is 40 ms. An advance of 90 gives 2 frames and carries 10; 35 with 10 carried is
// 45, so 1 frame and 5 left. Across a join, 200 ms still gives a single frame with nothing
// carried, and an advance of 0 gives one frame too.
TEST(ConvertRules, FramesPerStep) {
  struct Row {
    std::int64_t advance, remainder;
    bool join;
    int frames;
    std::int64_t carried;
  } rows[] = {
      {40, 0, false, 1, 0}, {200, 0, false, 5, 0}, {90, 0, false, 2, 10},
      {35, 10, false, 1, 5}, {30, 10, false, 1, 0}, {200, 0, true, 1, 0}, {0, 0, false, 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.advance);
    const auto steps = CAVConvert::FramesToWrite(r.advance, r.remainder, 40, r.join);
    EXPECT_EQ(steps.frames, r.frames);
    EXPECT_EQ(steps.remainderMs, r.carried);
  }
}

// Frames over seconds is the measured rate. 120 in 10 seconds is 12 and replaces the nominal 25,
// while 230 (23 a second), 700 (70) and 40 (4) leave it at 25. A nominal 12 with 250 frames in 10
// seconds is corrected to 25, 87 in 3.5 seconds (about 24.9) stays at 25, and a length of zero
// keeps the nominal rate.
TEST(ConvertRules, FrameRateCorrection) {
  struct Row {
    double nominal;
    std::uint32_t frames;
    double seconds;
    double expected;
  } rows[] = {
      {25, 230, 10, 25}, {25, 120, 10, 12}, {25, 700, 10, 25}, {25, 40, 10, 25},
      {12, 250, 10, 25}, {25, 5, 0, 25}, {25, 87, 3.5, 25}, {25, 5, 0.2, 25},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.frames);
    EXPECT_DOUBLE_EQ(CAVConvert::CorrectedRate(r.nominal, r.frames, r.seconds), r.expected);
  }
}

}  // namespace
