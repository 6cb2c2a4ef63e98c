// Recordings made by mkrec, read back through the plug-in's BRINN_FE entry points and checked
// against mkrec's source stream, ffmpeg and gpsbabel.
#include <cmath>
#include <cstring>

#include <sys/stat.h>

#include "ZuvTestSupport.h"
#include "reader/RecFormat.h"
#include "testsupport/FileTraps.h"

namespace zuvtest {
namespace {

class ZuvReadTest : public ScratchTest {
 protected:
  // The fixed options go in front of the caller's, so a test that passes its own "--duration" puts
  // it after the default of 2 seconds and counts on the later one taking effect. If Mkrec yields
  // no recording, an empty Made comes back instead of an access to made[0].
  Made Make(std::vector<std::string> args, const std::string& name = "rec.avi") {
    args.insert(args.begin(), {"-o", Path(name), "--size", "160x120", "--duration", "2"});
    std::vector<Made> made = Mkrec(args);
    return made.empty() ? Made{} : made[0];
  }
};

// Joins the picture payloads in reading order, which makes the result comparable with the
// elementary stream mkrec dumps. The test on the type relies on both picture types having values
// no higher than BRINN_FRAME_VIDEO, and audio and information frames having higher ones.
Bytes VideoOf(const std::vector<Frame>& frames) {
  Bytes out;
  for (const Frame& f : frames) {
    if (f.type <= BRINN_FRAME_VIDEO) out.insert(out.end(), f.data.begin(), f.data.end());
  }
  return out;
}

int Count(const std::vector<Frame>& frames, int type) {
  return int(std::count_if(frames.begin(), frames.end(), [&](const Frame& f) { return f.type == type; }));
}

// H.264 start codes cannot occur inside a unit, so every "00 00 00 01 09 xx" is a delimiter.
Bytes CutDelimiters(const Bytes& in) {
  // Six bytes go with each delimiter: the four-byte start code, the header byte 9 and one payload
  // byte. So 00 00 00 01 09 F0 00 00 00 01 67 becomes 00 00 00 01 67.
  Bytes out;
  for (std::size_t i = 0; i < in.size();) {
    // The size test comes first because it keeps the reads up to in[i + 4] inside the buffer; near
    // the end of the stream the remaining bytes are copied one at a time.
    if (i + 6 <= in.size() && in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 0 && in[i + 3] == 1 && in[i + 4] == 9) {
      i += 6;
    } else {
      out.push_back(in[i++]);
    }
  }
  return out;
}

// Decodes the elementary stream with ffmpeg and returns its per-frame checksums as text. A failed
// run is recorded as a test failure, but the function still returns whatever lines it got.
std::string FrameMd5(const std::string& format, const std::string& file) {
  std::string out, lines;
  EXPECT_EQ(Run({Env("FFMPEG"), "-v", "error", "-f", format, "-i", file, "-f", "framemd5", "-"}, &out), 0);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // The framemd5 header lines start with '#'. Dropping them leaves one line per decoded frame,
    // so a caller can count frames by counting newlines.
    if (!line.empty() && line[0] != '#') lines += line + "\n";
  }
  return lines;
}

// Copies at most eight bytes into a zeroed entry: a six-letter text leaves the bytes after it
// zero, an eight-letter one is copied without a terminator, and longer text is cut.
PasswordEntry Password(const char* text) {
  PasswordEntry p{};
  std::memcpy(p.password, text, std::min<std::size_t>(std::strlen(text), 8));
  return p;
}

// ---- Video -----------------------------------------------------------------------------------------

struct StreamCase {
  const char* name;
  std::vector<std::string> args;
  // The ffmpeg demuxer name for the stream. The test also uses it to decide whether delimiters
  // must be cut from the expected bytes.
  const char* format;
};

class ZuvStreamTest : public ZuvReadTest, public ::testing::WithParamInterface<StreamCase> {};

// Records the same source twice, once plain and once with a password, and expects both to read
// back as the same pictures. The result is then checked against mkrec's dump, against ffmpeg's
// decoding and against the time span of the file.
TEST_P(ZuvStreamTest, PlainAndEncryptedReadBackTheSourceStream) {
  const StreamCase& c = GetParam();
  std::vector<std::string> plainArgs = c.args, cipherArgs = c.args;
  plainArgs.insert(plainArgs.end(), {"--dump-video", Path("source.es")});
  cipherArgs.insert(cipherArgs.end(), {"--password", "pw123456", "--dump-video", Path("source2.es")});
  const Made plain = Make(plainArgs, "plain.avi");
  const Made cipher = Make(cipherArgs, "cipher.avi");
  // Comparing the two recordings only means something if they were made from identical pictures,
  // so the test stops here when the dumps differ.
  ASSERT_EQ(ReadAll(Path("source.es")), ReadAll(Path("source2.es"))) << "mkrec is not deterministic";
  // If the files were equal, the password would have changed nothing on disk and the encrypted
  // half of the test would prove nothing.
  ASSERT_NE(ReadAll(plain.path), ReadAll(cipher.path));

  PasswordEntry right = Password("pw123456");
  // After the path come the channel, the password list, its length and the check flag, in the
  // order BRINN_FEOpenFile takes them.
  Handle p(plain.path), e(cipher.path, 0, &right, 1, 1);
  ASSERT_EQ(p.rc(), BRINN_OK);
  ASSERT_EQ(e.rc(), BRINN_OK);
  const std::vector<Frame> plainFrames = ReadAllFrames(p.get()), cipherFrames = ReadAllFrames(e.get());
  EXPECT_EQ(Count(plainFrames, BRINN_FRAME_KEY_VIDEO), plain.counts.at("keys"));
  EXPECT_EQ(Count(plainFrames, BRINN_FRAME_KEY_VIDEO) + Count(plainFrames, BRINN_FRAME_VIDEO),
            plain.counts.at("video"));
  const Bytes stream = VideoOf(plainFrames);
  EXPECT_EQ(VideoOf(cipherFrames), stream);

  const Bytes source = ReadAll(Path("source.es"));
  // The reader hands out H.264 without access unit delimiters, so they are cut from the source
  // before comparing. The row without "--aud" takes the same path, while H.265 must match the
  // source byte for byte.
  const Bytes expected = std::string(c.format) == "h264" ? CutDelimiters(source) : source;
  EXPECT_EQ(stream, expected);
  WriteAll(Path("readback.es"), stream);
  WriteAll(Path("expected.es"), expected);
  // Equal bytes alone do not show that the stream can be decoded. The line count shows that ffmpeg
  // finds as many pictures as mkrec wrote.
  const std::string md5 = FrameMd5(c.format, Path("readback.es"));
  EXPECT_EQ(std::count(md5.begin(), md5.end(), '\n'), plain.counts.at("video"));
  EXPECT_EQ(md5, FrameMd5(c.format, Path("expected.es")));

  // Frame times run from the start in index steps.
  RecFileInfo info{};
  ASSERT_EQ(Zuv().BRINN_FEGetFileInfo(p.get(), &info), BRINN_OK);
  // Starting one microsecond early lets the first picture lie exactly on startUs and still pass
  // the strict comparison below.
  std::int64_t last = info.startUs - 1;
  for (const Frame& f : plainFrames) {
    // Only pictures must have strictly rising times. An information frame can carry the same time
    // as the picture after it, as the formula in the information-only test shows.
    if (f.type > BRINN_FRAME_VIDEO) continue;
    EXPECT_GT(f.time, last);
    last = f.time;
  }
  // The stop time is exclusive for pictures: with 50 of them, index steps put the last at 49/50 of
  // the span.
  const std::int64_t stop = info.stopUs;
  EXPECT_LT(last, stop);
}

// The name field becomes the suffix of each test's name, so it has to be unique within the suite
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, ZuvStreamTest,
                         ::testing::Values(StreamCase{"h264", {}, "h264"}, StreamCase{"h264aud", {"--aud"}, "h264"},
                                           StreamCase{"h265", {"--codec", "h265"}, "hevc"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZuvReadTest, PasswordTable) {
  const Made m = Make({"--password", "secret"});
  PasswordEntry right = Password("secret"), wrong = Password("secreT");
  // The right password is second on purpose. With a count of 2 the file opens, which shows that
  // later entries are tried; with a count of 1 it is refused, which shows that the count limits
  // the search.
  PasswordEntry list[] = {wrong, right};
  const struct {
    PasswordEntry* list;
    // With check set to 0 even a wrong password opens the file. With check set to 1 a null list
    // gives BRINN_PASSWORD although the count says 5, so the pointer has to be tested before the
    // count is used.
    int count, check, rc;
  } rows[] = {
      {&right, 1, 1, BRINN_OK},  {&wrong, 1, 1, BRINN_PASSWORD}, {list, 2, 1, BRINN_OK},
      {list, 1, 1, BRINN_PASSWORD}, {nullptr, 5, 1, BRINN_PASSWORD}, {&wrong, 1, 0, BRINN_OK},
      {nullptr, 0, 0, BRINN_OK},
  };
  for (const auto& r : rows) {
    // A marker value that no open would return, so that an untouched handle can be told from a
    // written one.
    BrinnHandle h = reinterpret_cast<BrinnHandle>(0x1);
    EXPECT_EQ(Zuv().BRINN_FEOpenFile(m.path.c_str(), 0, r.list, r.count, r.check, &h), r.rc);
    if (r.rc == BRINN_OK) {
      // This has to stop the test on failure, because the next line would otherwise close the
      // marker as if it were a handle.
      ASSERT_NE(h, reinterpret_cast<BrinnHandle>(0x1));
      Zuv().BRINN_FECloseFile(h);
    } else {
      EXPECT_EQ(h, reinterpret_cast<BrinnHandle>(0x1)) << "the handle is written only on success";
    }
  }
  // A plain file needs no password whatever the check flag says.
  const Made plain = Make({}, "plain.avi");
  EXPECT_EQ(Handle(plain.path, 0, &wrong, 1, 1).rc(), BRINN_OK);
}

// ---- Audio -----------------------------------------------------------------------------------------

struct AudioCase {
  const char* name;
  std::vector<std::string> args;
  // The tag is that of WAVEFORMATEX, where 1 is linear PCM and 7 is mu-law. Rows with compressed
  // sound may still expect tag 1 and 16 bits, as Sps_Ulaw does, while Other_Ulaw expects tag 7 and
  // 8 bits: the answer depends on how the recording is laid out, not just on the sound in it.
  WORD tag, channels;
  DWORD rate;
  WORD bits;
  // Expected values of the three separate output arguments. In this table codec is -1 in the PCM
  // rows, 4 in the AAC rows and 5 in the mu-law rows, so it tells them apart where the tag does
  // not.
  std::int32_t codec, param, block;
};

class ZuvAudioFormatTest : public ZuvReadTest, public ::testing::WithParamInterface<AudioCase> {};

TEST_P(ZuvAudioFormatTest, WaveFormat) {
  const AudioCase& c = GetParam();
  const Made m = Make(c.args);
  Handle h(m.path);
  ASSERT_EQ(h.rc(), BRINN_OK);
  WAVEFORMATEX w{};
  std::int32_t block = 0, codec = 0, param = 0;
  ASSERT_EQ(Zuv().BRINN_FEGetWaveFormat(h.get(), &w, &block, &codec, &param), BRINN_OK);
  EXPECT_EQ(w.wFormatTag, c.tag);
  EXPECT_EQ(w.nChannels, c.channels);
  EXPECT_EQ(w.nSamplesPerSec, c.rate);
  EXPECT_EQ(w.wBitsPerSample, c.bits);
  // Both derived fields must follow from the others: two channels of 16 bits give a block of 2 *
  // 16 / 8 = 4 bytes, and at 16000 samples a second that makes 64000 bytes a second.
  EXPECT_EQ(w.nBlockAlign, c.channels * c.bits / 8);
  EXPECT_EQ(w.nAvgBytesPerSec, DWORD(w.nBlockAlign) * c.rate);
  EXPECT_EQ(w.cbSize, 0);
  EXPECT_EQ(codec, c.codec);
  EXPECT_EQ(param, c.param);
  EXPECT_EQ(block, c.block);
  // The detection leaves reading at the start.
  const std::vector<Frame> frames = ReadAllFrames(h.get());
  EXPECT_EQ(Count(frames, BRINN_FRAME_KEY_VIDEO) + Count(frames, BRINN_FRAME_VIDEO), m.counts.at("video"));
}

// The parameter stays as the constructor set it (3) where a rule does not name it.
INSTANTIATE_TEST_SUITE_P(
    Variants, ZuvAudioFormatTest,
    ::testing::Values(
        AudioCase{"ExportMark", {"--export", "--audio-rate", "16000", "--audio-channels", "2", "--H2", "6400"},
                  1, 2, 16000, 16, -1, 3, 6400},
        AudioCase{"Hevc_Pcm", {"--codec", "h265", "--audio-rate", "16000"}, 1, 1, 16000, 16, -1, 3, 5120},
        AudioCase{"Hevc_Aac", {"--codec", "h265", "--audio", "aac", "--audio-rate", "16000"},
                  1, 1, 16000, 16, 4, 2, 8192},
        AudioCase{"Hevc_NoChannels", {"--codec", "h265", "--W0", "0xFF", "--W2", "22050"}, 1, 2, 22050, 16, 4, 2, 8192},
        AudioCase{"Sps_Pcm", {"--audio-rate", "16000"}, 1, 1, 16000, 16, -1, 3, 5120},
        AudioCase{"Sps_PcmStereo", {"--audio-channels", "2"}, 1, 2, 8000, 16, -1, 3, 5120},
        AudioCase{"Sps_Aac", {"--audio", "aac", "--audio-rate", "16000"}, 1, 2, 16000, 16, 4, 2, 8192},
        AudioCase{"Sps_Ulaw", {"--audio", "ulaw"}, 1, 1, 8000, 16, 5, 3, 2000},
        AudioCase{"Delimiter_Pcm", {"--aud", "--audio-rate", "11025"}, 1, 2, 11025, 16, -1, 3, 5120},
        AudioCase{"Delimiter_Aac", {"--aud", "--audio", "aac", "--audio-rate", "16000"}, 1, 2, 16000, 16, 4, 2, 8192},
        AudioCase{"Other_Pcm", {"--no-index", "--audio-first", "--W2", "16"}, 1, 1, 8000, 16, -1, 0, 5120},
        AudioCase{"Other_Ulaw", {"--no-index", "--audio-first", "--audio", "ulaw", "--W2", "8"}, 7, 1, 8000, 8, 5, 3,
                  2000},
        // The format's third word is the byte rate: the sample size is the one the format states.
        AudioCase{"Other_PcmByteRate", {"--no-index", "--audio-first"}, 1, 1, 8000, 16, -1, 0, 5120},
        AudioCase{"NoVideo_Pcm", {"--no-video", "--info", "gps"}, 1, 1, 8000, 16, -1, 0, 5120},
        AudioCase{"NoVideo_PcmStereo", {"--no-video", "--audio-channels", "2", "--audio-rate", "16000"},
                  1, 2, 16000, 16, -1, 0, 5120},
        AudioCase{"NoVideo_Ulaw", {"--no-video", "--audio", "ulaw"}, 7, 1, 8000, 8, 5, 3, 2000}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks which audio chunks a read hands out. The rows show that channel n picks the chunks with
// digit n + 1, that a request of type FRAME_READ_AUDIO_CHANNEL overrides the channel given at
// opening, and that an empty request falls back on that channel.
TEST_F(ZuvReadTest, AudioChannelFilter) {
  const Made both = Make({"--audio-digits", "1,2"}, "both.avi");
  const Made second = Make({"--audio-digits", "2"}, "second.avi");
  // With two digits the audio is shared evenly between them. The recording with one digit is
  // expected to hold this same number, since it has the same length.
  const int perDigit = int(both.counts.at("audio")) / 2;
  FrameRecord channel1{};
  channel1.type = FRAME_READ_AUDIO_CHANNEL;
  // For this request type the time field carries the channel, not a time. Channel 1 means digit 2
  // and channel 5 means digit 6, which neither recording has, hence the row that expects no audio.
  channel1.time = 1;
  FrameRecord channel5 = channel1;
  channel5.time = 5;
  const struct {
    const Made* made;
    int openChannel;
    FrameRecord request;
    int audio;
  } rows[] = {
      {&both, 0, {}, perDigit},       {&both, 0, channel1, perDigit}, {&both, 0, channel5, 0},
      {&second, 0, {}, 0},            {&second, 1, {}, perDigit},     {&second, 0, channel1, perDigit},
  };
  for (const auto& r : rows) {
    Handle h(r.made->path, r.openChannel);
    ASSERT_EQ(h.rc(), BRINN_OK);
    const std::vector<Frame> frames = ReadAllFrames(h.get(), r.request);
    EXPECT_EQ(Count(frames, BRINN_FRAME_AUDIO), r.audio);
    // The filter applies to audio alone: pictures and information frames must come through in full
    // whichever channel is asked for, even when no audio matches.
    EXPECT_EQ(Count(frames, BRINN_FRAME_KEY_VIDEO) + Count(frames, BRINN_FRAME_VIDEO), r.made->counts.at("video"));
    EXPECT_EQ(Count(frames, BRINN_FRAME_INFO), r.made->counts.at("info"));
  }
}

// ---- Information frames ----------------------------------------------------------------------------

struct Fix {
  double lat, lon;
};

// Positions of the RMC sentences stored in the file, as gpsbabel reads them.
std::vector<Fix> GpsbabelFixes(const std::string& recording, const std::string& nmeaPath) {
  // Searches the raw bytes of the recording and not the reader's output, so the positions are
  // obtained independently of the code under test. This needs the sentences to be stored as
  // readable text, as they are in the recording the test below makes.
  const Bytes file = ReadAll(recording);
  std::string sentences;
  const std::string head = "$GPRMC";
  for (auto it = std::search(file.begin(), file.end(), head.begin(), head.end()); it != file.end();
       it = std::search(it + 1, file.end(), head.begin(), head.end())) {
    // A sentence runs up to its newline, which is left out of the copied range and added again
    // below. If the file ends first, the rest of the file is taken.
    const auto end = std::find(it, file.end(), '\n');
    sentences.append(it, end);
    sentences += '\n';
  }
  WriteAll(nmeaPath, Bytes(sentences.begin(), sentences.end()));
  std::string out;
  // The option -t makes gpsbabel handle the sentences as a track, so each position comes out as a
  // trkpt element in the GPX text on standard output.
  EXPECT_EQ(Run({Env("GPSBABEL"), "-t", "-i", "nmea", "-f", nmeaPath, "-o", "gpx", "-F", "-"}, &out), 0);
  std::vector<Fix> fixes;
  const auto attribute = [&](std::size_t from, const std::string& name) {
    // Skips the name plus the two characters =" to reach the value; for lat="22.5" the text taken
    // is 22.5. Searching from the start of a trkpt tag finds that point's own attribute.
    const std::size_t at = out.find(name + "=\"", from) + name.size() + 2;
    return std::stod(out.substr(at, out.find('"', at) - at));
  };
  for (std::size_t at = out.find("<trkpt "); at != std::string::npos; at = out.find("<trkpt ", at + 1)) {
    fixes.push_back({attribute(at, "lat"), attribute(at, "lon")});
  }
  return fixes;
}

TEST_F(ZuvReadTest, InformationOnlyReadsMatchGpsbabelAndIndexTimes) {
  const Made m = Make({"--duration", "4", "--info", "sensor", "--speed", "10.0"});
  Handle h(m.path);
  ASSERT_EQ(h.rc(), BRINN_OK);
  RecFileInfo info{};
  Zuv().BRINN_FEGetFileInfo(h.get(), &info);
  const std::vector<Fix> fixes = GpsbabelFixes(m.path, Path("track.nmea"));
  // Every information frame must have given exactly one track point, because the loop below pairs
  // frame i with fix i.
  ASSERT_EQ(int(fixes.size()), m.counts.at("info"));

  FrameRecord request{}, f{};
  // With this type a read skips pictures and audio and goes from one information frame to the
  // next.
  request.type = FRAME_READ_INFO_ONLY;
  const int fps = 25;
  const std::int64_t videoCount = m.counts.at("video");
  for (std::size_t i = 0; i < fixes.size(); ++i) {
    ASSERT_EQ(Zuv().BRINN_FEReadFrame(h.get(), &f, &request), BRINN_OK) << i;
    EXPECT_EQ(f.type, BRINN_FRAME_INFO);
    // mkrec writes each second's text behind that second's first picture.
    const std::int64_t preceding = std::int64_t(i) * fps + 1;
    // A frame's time is the share of the span covered by the pictures before it. For i = 2 that is
    // 51 pictures; of 100 pictures over 4,000,000 microseconds this gives start + 2,040,000.
    // Multiplying before dividing keeps the integer result exact to the microsecond.
    EXPECT_EQ(f.time, info.startUs + (info.stopUs - info.startUs) * preceding / videoCount);
    // Four bytes stand ahead of the parts, followed by 44 of GPS data and 240 of sensor samples.
    // The check must stop the test on failure, since the length is used for the copy into frame
    // below.
    ASSERT_EQ(f.length, 4u + 44 + 240);
    InfoFrame frame;
    std::memcpy(&frame, f.data, f.length);
    EXPECT_EQ(frame.flags, INFO_FRAME_HAS_GPS | INFO_FRAME_HAS_SENSOR);
    _tagBRINNGPSInfo_S gps;
    std::memcpy(&gps, frame.parts, sizeof gps);
    EXPECT_EQ(gps.valid, 1);
    // RMC sentences give the speed in knots, and 10 knots are about 18.52 km/h, so the field
    // counts hundredths of a km/h. The exact comparison pins the conversion together with its
    // rounding.
    EXPECT_EQ(gps.speed, 1851);
    EXPECT_EQ(gps.speedUnit, BRINN_SPEED_KMH);
    // Gpsbabel's value has passed through decimal text, so a small tolerance is needed; 1e-6
    // degrees of latitude is about 0.1 metres.
    EXPECT_NEAR(gps.latitude, fixes[i].lat, 1e-6);
    EXPECT_NEAR(gps.longitude, fixes[i].lon, 1e-6);
    SensorSample s;
    // Reads the sample with index 9, which lies behind the GPS part and nine samples. The expected
    // y and z contain that index, so a wrong sample size or order shows up here.
    std::memcpy(&s, frame.parts + sizeof gps + 9 * sizeof s, sizeof s);
    EXPECT_EQ(s.y, -50 + 9);
    EXPECT_EQ(s.z, 1024 + 90);
    EXPECT_EQ(s.divisor, 1024);
  }
  // Once the last information frame has been read, the end is reported as BRINN_FAILED.
  EXPECT_EQ(Zuv().BRINN_FEReadFrame(h.get(), &f, &request), BRINN_FAILED);
}

TEST_F(ZuvReadTest, ExportLayoutReadsBackVideoAndInfoFramesUnchanged) {
  const Made m = Make({"--export", "--info", "sensor", "--dump-video", Path("source.es")});
  // The stored information payloads, straight from the file.
  auto index = reader::AviIndex_Open(m.path, reader::DefaultKeyFieldKey());
  ASSERT_TRUE(index);
  std::vector<Bytes> stored;
  const Bytes file = ReadAll(m.path);
  for (const reader::AviIndexEntry& e : index->info) {
    const std::uint32_t size = e.size;
    // The index offset points at the chunk header of eight bytes, a four-character code and a
    // size, so the payload starts 8 bytes further on.
    stored.emplace_back(file.begin() + e.offset + 8, file.begin() + e.offset + 8 + size);
  }
  ASSERT_EQ(int(stored.size()), m.counts.at("info"));

  Handle h(m.path);
  ASSERT_EQ(h.rc(), BRINN_OK);
  const std::vector<Frame> frames = ReadAllFrames(h.get());
  EXPECT_EQ(VideoOf(frames), CutDelimiters(ReadAll(Path("source.es"))));
  std::vector<Bytes> read;
  for (const Frame& f : frames) {
    if (f.type == BRINN_FRAME_INFO) read.push_back(f.data);
  }
  // In this layout the payload must come through byte for byte. In the test above the frame is
  // instead built from the stored sentences.
  EXPECT_EQ(read, stored);

  FrameRecord request{}, f{};
  request.type = FRAME_READ_INFO_ONLY;
  std::vector<Bytes> infoOnly;
  while (Zuv().BRINN_FEReadFrame(h.get(), &f, &request) == BRINN_OK) infoOnly.emplace_back(f.data, f.data + f.length);
  // The full read has already gone through the file, and no seek stands between the two. The
  // information-only reads must still begin with the first entry.
  EXPECT_EQ(infoOnly, stored);
}

// A recording laid out at its full size before it was filled goes on in zeros, here to 1000 MB: it opens and reads
// as the recording without them.
TEST_F(ZuvReadTest, ALongZeroTailReadsAsTheRecordingWithoutIt) {
  const Made m = Make({"--audio", "pcm", "--info", "gps"});
  const std::string tailed = Path("tailed.avi");
  fs::copy_file(m.path, tailed);
  // Growing the file fills it with zeros, usually without using disk space for them. The cast
  // makes the shift work in a wide type; the result is 1000 * 1,048,576 bytes.
  fs::resize_file(tailed, std::uintmax_t(1000) << 20);
  Handle plain(m.path), tail(tailed);
  ASSERT_EQ(plain.rc(), BRINN_OK);
  ASSERT_EQ(tail.rc(), BRINN_OK);
  RecFileInfo a{}, b{};
  ASSERT_EQ(Zuv().BRINN_FEGetFileInfo(plain.get(), &a), BRINN_OK);
  ASSERT_EQ(Zuv().BRINN_FEGetFileInfo(tail.get(), &b), BRINN_OK);
  EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
  const std::vector<Frame> expected = ReadAllFrames(plain.get()), read = ReadAllFrames(tail.get());
  // Comparing with mkrec's own counts guards against both reads ending early in the same way,
  // which the frame-by-frame comparison would not notice.
  EXPECT_EQ(Count(read, BRINN_FRAME_AUDIO), m.counts.at("audio"));
  EXPECT_EQ(Count(read, BRINN_FRAME_INFO), m.counts.at("info"));
  // The sizes must agree before the loop, which indexes both vectors with the same i.
  ASSERT_EQ(read.size(), expected.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].time, expected[i].time) << i;
    EXPECT_EQ(read[i].type, expected[i].type) << i;
    EXPECT_EQ(read[i].data, expected[i].data) << i;
  }
}

// ---- Positioning -----------------------------------------------------------------------------------

TEST_F(ZuvReadTest, KeyFrameStepsFromStartMiddleAndEnd) {
  const Made m = Make({"--duration", "3", "--gop", "20"});  // key frames at entries 0, 20, 40 and 60 of 75
  Handle h(m.path);
  ASSERT_EQ(h.rc(), BRINN_OK);
  RecFileInfo info{};
  Zuv().BRINN_FEGetFileInfo(h.get(), &info);
  // The recording has 3 seconds at 25 pictures a second, hence 75 entries. Entry 20 lies at start
  // + 3,000,000 * 20 / 75 = start + 800,000 microseconds.
  const auto timeOf = [&](int entry) { return info.startUs + (info.stopUs - info.startUs) * entry / 75; };
  FrameRecord f{}, req{};
  // The expected times below show that BRINN_FEBackwardIFrame steps towards the end of the
  // recording and BRINN_FEForwardIFrame towards its start. The two lambdas are named after the
  // direction of the step, not after the entry point.
  auto next = [&] { return Zuv().BRINN_FEBackwardIFrame(h.get(), &f, &req); };
  auto prev = [&] { return Zuv().BRINN_FEForwardIFrame(h.get(), &f, &req); };

  // Start: the first key frame, nothing before it.
  ASSERT_EQ(next(), BRINN_OK);
  EXPECT_EQ(f.type, BRINN_FRAME_KEY_VIDEO);
  EXPECT_EQ(f.time, timeOf(0));
  // A refused step must not move the position: the following step still arrives at entry 20.
  EXPECT_EQ(prev(), BRINN_FAILED);
  ASSERT_EQ(next(), BRINN_OK);
  EXPECT_EQ(f.time, timeOf(20));
  // Right after a key frame the step back gives the one before it, not the same one.
  ASSERT_EQ(prev(), BRINN_OK);
  EXPECT_EQ(f.time, timeOf(0));

  // Middle: one second in is entry 25; the seek lands on the key frame after it.
  ASSERT_EQ(Zuv().BRINN_FESeekIFrame(h.get(), info.startUs + 1'000'000), BRINN_OK);
  ASSERT_EQ(Zuv().BRINN_FEReadFrame(h.get(), &f, &req), BRINN_OK);
  EXPECT_EQ(f.type, BRINN_FRAME_KEY_VIDEO);
  EXPECT_EQ(f.time, timeOf(40));
  ASSERT_EQ(prev(), BRINN_OK);
  EXPECT_EQ(f.time, timeOf(20));

  // End: no key frame follows the last one; a failed seek leaves the position alone.
  ASSERT_EQ(next(), BRINN_OK);
  EXPECT_EQ(f.time, timeOf(40));
  ASSERT_EQ(next(), BRINN_OK);
  EXPECT_EQ(f.time, timeOf(60));
  EXPECT_EQ(next(), BRINN_FAILED);
  EXPECT_EQ(Zuv().BRINN_FESeekIFrame(h.get(), info.stopUs + 1'000'000), BRINN_FAILED);
  EXPECT_EQ(Zuv().BRINN_FESeekIFrame(h.get(), info.startUs - 1'000'000), BRINN_FAILED);
  // After one refused step and two refused seeks, one beyond each end, reading must go on right
  // behind key frame 60.
  ASSERT_EQ(Zuv().BRINN_FEReadFrame(h.get(), &f, &req), BRINN_OK);
  // The next chunk need not be a picture. If it is one, it can only be entry 61.
  if (f.type <= BRINN_FRAME_VIDEO) {
    EXPECT_EQ(f.time, timeOf(61));
  }

  ASSERT_EQ(Zuv().BRINN_FESeekBegin(h.get()), BRINN_OK);
  ASSERT_EQ(Zuv().BRINN_FEReadFrame(h.get(), &f, &req), BRINN_OK);
  EXPECT_EQ(f.type, BRINN_FRAME_KEY_VIDEO);
  EXPECT_EQ(f.time, timeOf(0));
}

TEST_F(ZuvReadTest, WithoutIndexKeyFlagsAndTimesComeFromThePayload) {
  const Made indexed = Make({"--duration", "2", "--gop", "10"}, "indexed.avi");
  const Made bare = Make({"--duration", "2", "--gop", "10", "--no-index"}, "bare.avi");
  Handle a(indexed.path), b(bare.path);
  ASSERT_EQ(a.rc(), BRINN_OK);
  ASSERT_EQ(b.rc(), BRINN_OK);
  const std::vector<Frame> withIndex = ReadAllFrames(a.get()), without = ReadAllFrames(b.get());
  ASSERT_EQ(withIndex.size(), without.size());
  RecFileInfo info{};
  Zuv().BRINN_FEGetFileInfo(b.get(), &info);
  std::int64_t last = info.startUs - 1;
  for (std::size_t i = 0; i < without.size(); ++i) {
    // Without an index the reader has to recognise key pictures from their payload, and must come
    // to the same frame types as it does with one.
    EXPECT_EQ(without[i].type, withIndex[i].type) << i;
    EXPECT_EQ(without[i].data, withIndex[i].data) << i;
    if (without[i].type > BRINN_FRAME_VIDEO) continue;
    // Times taken from the payload may repeat from one picture to the next, so equality is allowed
    // here, unlike in the indexed stream test.
    EXPECT_GE(without[i].time, last);
    EXPECT_LT(without[i].time, std::int64_t{info.stopUs});
    last = without[i].time;
  }
  FrameRecord f{}, req{};
  // Stepping between key frames is refused in both directions when there is no index, although a
  // plain read still marks the key pictures.
  EXPECT_EQ(Zuv().BRINN_FEBackwardIFrame(b.get(), &f, &req), BRINN_FAILED);
  EXPECT_EQ(Zuv().BRINN_FEForwardIFrame(b.get(), &f, &req), BRINN_FAILED);
  EXPECT_EQ(Zuv().BRINN_FESeekBegin(b.get()), BRINN_OK);
  // Rewinding must work without an index too: after the full read above, the same number of frames
  // comes again.
  EXPECT_EQ(ReadAllFrames(b.get()).size(), without.size());
  // A seek to the start finds the first key frame without an index; later times are not known.
  EXPECT_EQ(Zuv().BRINN_FESeekIFrame(b.get(), info.startUs), BRINN_OK);
  const std::vector<Frame> again = ReadAllFrames(b.get());
  ASSERT_EQ(again.size(), without.size());
  EXPECT_EQ(again[0].type, BRINN_FRAME_KEY_VIDEO);
  EXPECT_EQ(again[0].data, without[0].data);
  EXPECT_EQ(Zuv().BRINN_FESeekIFrame(b.get(), info.startUs + 1000000), BRINN_FAILED);
  EXPECT_EQ(Zuv().BRINN_FESeekIFrame(b.get(), info.startUs - 1000000), BRINN_FAILED);
}

// Without pictures no frame tells the time: each information entry takes its share of the recording,
// in file order and in information-only reads alike, and a seek lands on the last one at or before
// the time.
TEST_F(ZuvReadTest, WithoutPicturesInformationFramesHaveTheirOwnTimes) {
  const Made m = Make({"--duration", "5", "--no-video", "--info", "gps", "--audio", "pcm"});
  Handle h(m.path);
  ASSERT_EQ(h.rc(), BRINN_OK);
  RecFileInfo info{};
  Zuv().BRINN_FEGetFileInfo(h.get(), &info);
  ASSERT_EQ(info.stopUs - info.startUs, 5'000'000);
  const auto infoTimes = [](const std::vector<Frame>& frames) {
    std::vector<std::int64_t> times;
    for (const Frame& f : frames)
      if (f.type == BRINN_FRAME_INFO) times.push_back(f.time);
    return times;
  };
  std::vector<std::int64_t> seconds;
  // Five entries share five seconds, so entry k lies at start + 5,000,000 * k / 5, which is k
  // whole seconds.
  for (int k = 0; k < 5; ++k) seconds.push_back(info.startUs + k * 1'000'000);
  EXPECT_EQ(infoTimes(ReadAllFrames(h.get())), seconds);
  FrameRecord onlyInfo{};
  onlyInfo.type = FRAME_READ_INFO_ONLY;
  EXPECT_EQ(infoTimes(ReadAllFrames(h.get(), onlyInfo)), seconds);

  const struct {
    // Offset from the start in microseconds. For example 2,500,000 falls between entries 2 and 3
    // and lands on 2, and 999,999 still belongs to entry 0. The exact end, 5,000,000, is accepted
    // and gives the last entry, while times outside the span are refused.
    std::int64_t at;
    int first;  // the first information frame read after the seek; -1: the seek is refused
  } seeks[] = {{2'500'000, 2}, {4'000'000, 4}, {999'999, 0}, {0, 0}, {5'000'000, 4}, {6'000'000, -1}, {-1'000'000, -1}};
  for (const auto& seek : seeks) {
    SCOPED_TRACE(seek.at);
    const int rc = Zuv().BRINN_FESeekIFrame(h.get(), info.startUs + seek.at);
    ASSERT_EQ(rc, seek.first < 0 ? BRINN_FAILED : BRINN_OK);
    if (seek.first < 0) continue;
    const std::vector<std::int64_t> after = infoTimes(ReadAllFrames(h.get()));
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), seconds[seek.first]);
    // Checks that nothing after the landing point is lost: a seek to entry 2 leaves 5 - 2 = 3
    // information frames to read.
    EXPECT_EQ(after.size(), seconds.size() - seek.first);
  }
}

// ---- The rest of the entry points ------------------------------------------------------------------

TEST_F(ZuvReadTest, BlocksAreZeroAndNullHandlesFail) {
  const Made m = Make({});
  Handle h(m.path, 3);
  ASSERT_EQ(h.rc(), BRINN_OK);
  TerminalInfo t;
  IoNameInfo io;
  // Both blocks are filled with a non-zero pattern first, so finding zeros afterwards proves that
  // the calls cleared them even though they return BRINN_FAILED.
  std::memset(&t, 0xAA, sizeof t);
  std::memset(&io, 0xAA, sizeof io);
  EXPECT_EQ(Zuv().BRINN_FEGetTerminalInfo(h.get(), &t), BRINN_FAILED);
  EXPECT_EQ(Zuv().BRINN_FEGetIOName(h.get(), &io), BRINN_FAILED);
  EXPECT_TRUE(std::all_of(reinterpret_cast<std::uint8_t*>(&t), reinterpret_cast<std::uint8_t*>(&t + 1),
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(io.bytes, io.bytes + sizeof io.bytes, [](std::uint8_t b) { return b == 0; }));
  RecFileInfo info{};
  ASSERT_EQ(Zuv().BRINN_FEGetFileInfo(h.get(), &info), BRINN_OK);
  // The channel reported is the one passed when the file was opened, here 3.
  EXPECT_EQ(info.channel, 3);
  EXPECT_EQ(info.frameRate, 25);
  // Follows from the 2 second duration that Make passes by default.
  EXPECT_EQ(info.lengthMs, 2000);
  EXPECT_EQ(info.start.wYear, 2015);
  EXPECT_EQ(info.start.wHour, 10);
  EXPECT_EQ(info.start.wSecond, 29);

  FrameRecord f{};
  WAVEFORMATEX w{};
  EXPECT_EQ(Zuv().BRINN_FECloseFile(nullptr), BRINN_FAILED);
  EXPECT_EQ(Zuv().BRINN_FEReadFrame(nullptr, &f, &f), BRINN_FAILED);
  EXPECT_EQ(Zuv().BRINN_FESeekBegin(nullptr), BRINN_FAILED);
  EXPECT_EQ(Zuv().BRINN_FESeekIFrame(nullptr, 0), BRINN_FAILED);
  EXPECT_EQ(Zuv().BRINN_FEBackwardIFrame(nullptr, &f, &f), BRINN_FAILED);
  EXPECT_EQ(Zuv().BRINN_FEForwardIFrame(nullptr, &f, &f), BRINN_FAILED);
  EXPECT_EQ(Zuv().BRINN_FEGetWaveFormat(nullptr, &w, nullptr, nullptr, nullptr), BRINN_FAILED);
  EXPECT_EQ(Zuv().BRINN_FEGetFileInfo(nullptr, &info), BRINN_FAILED);
  EXPECT_EQ(Zuv().BRINN_FEGetIOName(nullptr, &io), BRINN_FAILED);
  EXPECT_EQ(Zuv().BRINN_FEGetTerminalInfo(nullptr, &t), BRINN_FAILED);
  EXPECT_EQ(Zuv().BRINN_Initialize(), BRINN_OK);
  EXPECT_EQ(Zuv().BRINN_UnInitialize(), BRINN_OK);

  // Only ".avi" paths open, in any case; a file that is no recording does not.
  BrinnHandle none = nullptr;
  fs::copy_file(m.path, Path("UPPER.AVI"));
  fs::copy_file(m.path, Path("rec.mp4"));
  Handle upper(Path("UPPER.AVI"));
  EXPECT_EQ(upper.rc(), BRINN_OK);
  // The bytes are those of a recording that opens under its own name, so the refusal can only come
  // from the extension. The junk file below is the opposite case, with a right extension and wrong
  // contents.
  EXPECT_EQ(Zuv().BRINN_FEOpenFile(Path("rec.mp4").c_str(), 0, nullptr, 0, 0, &none), BRINN_FAILED);
  WriteAll(Path("junk.avi"), Bytes(4096, 'x'));
  EXPECT_EQ(Zuv().BRINN_FEOpenFile(Path("junk.avi").c_str(), 0, nullptr, 0, 0, &none), BRINN_FAILED);
  EXPECT_EQ(Zuv().BRINN_FEOpenFile(nullptr, 0, nullptr, 0, 0, &none), BRINN_FAILED);
  // None of the three refused opens may have written to the handle.
  EXPECT_EQ(none, nullptr);
}

TEST_F(ZuvReadTest, WaterMarkTable) {
  const auto frame = [](std::size_t length, std::uint32_t last) {
    Bytes b(length, 0x55);
    // Stores the mark in the last four bytes, lowest byte first. The length must be at least 4, or
    // the index would fall before the buffer.
    for (int i = 0; i < 4; ++i) b[length - 4 + i] = std::uint8_t(last >> (8 * i));
    return b;
  };
  // The letters z, u and v fill the three low bytes, z lowest. A valid mark is this value plus the
  // frame length without the mark itself: a frame of 100 bytes needs tag + 96, and one of 4 bytes
  // the bare tag.
  const std::uint32_t tag = 'z' | 'u' << 8 | 'v' << 16;
  const struct {
    Bytes data;
    // Passed separately from the data, so that a length of 3, too short to hold a mark, can be
    // tried on a larger buffer.
    int length;
    int rc;
  } rows[] = {
      {frame(100, tag + 96), 100, BRINN_OK},
      {frame(100, tag + 96 + (0x7Fu << 24)), 100, BRINN_OK},  // the fourth byte does not count
      {frame(4, tag), 4, BRINN_OK},
      {frame(100, tag), 100, BRINN_FAILED},
      {frame(100, tag + 97), 100, BRINN_FAILED},
      {frame(100, ('Z' | 'u' << 8 | 'v' << 16) + 96), 100, BRINN_FAILED},
      {frame(8, 0), 3, BRINN_FAILED},
      {Bytes(), 0, BRINN_FAILED},
  };
  for (const auto& r : rows) {
    // An empty row is passed as a null pointer with length 0; the call after the loop covers null
    // with a non-zero length.
    EXPECT_EQ(Zuv().BRINN_CheckWaterMark(r.data.empty() ? nullptr : r.data.data(), r.length), r.rc);
  }
  EXPECT_EQ(Zuv().BRINN_CheckWaterMark(nullptr, 100), BRINN_FAILED);
}

TEST_F(ZuvReadTest, CopyFileHonoursTheLowByteOfTheFlag) {
  WriteAll(Path("a"), Bytes{1, 2, 3});
  WriteAll(Path("b"), Bytes{9});
  // A flag whose low byte is not zero refuses to replace an existing file. So 0x101 is refused
  // like 1, while 0x100 has a zero low byte and overwrites.
  EXPECT_EQ(Zuv().BRINN_FECopyFile(Path("a").c_str(), Path("b").c_str(), 1), BRINN_FAILED);
  EXPECT_EQ(ReadAll(Path("b")), Bytes{9});
  EXPECT_EQ(Zuv().BRINN_FECopyFile(Path("a").c_str(), Path("b").c_str(), 0x101), BRINN_FAILED);
  EXPECT_EQ(Zuv().BRINN_FECopyFile(Path("a").c_str(), Path("b").c_str(), 0x100), BRINN_OK);
  EXPECT_EQ(ReadAll(Path("b")), (Bytes{1, 2, 3}));
  // The same flag does not hinder a copy to a name that does not exist yet.
  EXPECT_EQ(Zuv().BRINN_FECopyFile(Path("a").c_str(), Path("c").c_str(), 1), BRINN_OK);
  EXPECT_EQ(ReadAll(Path("c")), (Bytes{1, 2, 3}));
  EXPECT_EQ(Zuv().BRINN_FECopyFile(Path("missing").c_str(), Path("d").c_str(), 0), BRINN_FAILED);
  EXPECT_EQ(Zuv().BRINN_FECopyFile(nullptr, Path("d").c_str(), 0), BRINN_FAILED);
}

// A copy that cannot be finished (a full disk) leaves the old destination as it was, and no half copy
// or temporary file behind.
TEST_F(ZuvReadTest, CopyOntoAFullDiskKeepsTheOldDestination) {
  // The source has 512 KiB and the disk 128 KiB, so the copy must run out of room, while the old
  // file of 3000 bytes fits easily.
  Bytes source(512 * 1024), old(3000, 0x5A);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = std::uint8_t(i * 7 + i / 251);
  WriteAll(Path("source.avi"), source);
  const std::string disk = Path("disk"), destination = disk + "/copy.avi";
  fs::create_directories(disk);
  // Each step returns its own number, so a failing comparison at the end tells which one went
  // wrong; 0 means that every step held.
  const int rc = testsupport::RunOnSmallDisk(disk, 128 * 1024, [&] {
    // The old file is written in here because mounting the small disk hides whatever the folder
    // held before.
    WriteAll(destination, old);
    if (ReadAll(destination) != old) return 1;
    if (Zuv().BRINN_FECopyFile(Path("source.avi").c_str(), destination.c_str(), 0) != BRINN_FAILED) return 2;
    if (ReadAll(destination) != old) return 3;
    // One directory entry means that just the old destination is left; a temporary file from the
    // broken copy would make it two.
    if (std::distance(fs::directory_iterator(disk), fs::directory_iterator()) != 1) return 4;
    // With room the copy goes through and replaces it.
    fs::remove(destination);
    WriteAll(Path("small.avi"), Bytes(1000, 1));
    if (Zuv().BRINN_FECopyFile(Path("small.avi").c_str(), destination.c_str(), 0) != BRINN_OK) return 5;
    return ReadAll(destination) == Bytes(1000, 1) ? 0 : 6;
  });
  if (rc == testsupport::kNoNamespace) GTEST_SKIP() << "no user and mount namespace here to mount a small tmpfs in";
  EXPECT_EQ(rc, 0);
}

// A FIFO where a recording is expected is refused at once, never waited on.
TEST_F(ZuvReadTest, FifoIsRefusedAtOnce) {
  // The name ends in ".avi", so the path is not turned down for its extension and the refusal has
  // to come from the kind of file.
  const std::string fifo = Path("1_20150109-104929_10025h.avi");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int open = -1, copy = -1;
  // Opening a FIFO for reading normally blocks until a writer appears, so the call runs under a
  // time limit and a wait counts as a failure.
  EXPECT_TRUE(testsupport::ReturnsWithin(fifo, std::chrono::seconds(1), [&] {
    BrinnHandle h = nullptr;
    open = Zuv().BRINN_FEOpenFile(fifo.c_str(), 0, nullptr, 0, 0, &h);
    if (h) Zuv().BRINN_FECloseFile(h);
  }));
  EXPECT_EQ(open, BRINN_FAILED);
  EXPECT_TRUE(testsupport::ReturnsWithin(fifo, std::chrono::seconds(1), [&] {
    copy = Zuv().BRINN_FECopyFile(fifo.c_str(), Path("copy.avi").c_str(), 0);
  }));
  EXPECT_EQ(copy, BRINN_FAILED);
  // The refused copy must not leave an empty destination behind either.
  EXPECT_FALSE(fs::exists(Path("copy.avi")));
}

TEST_F(ZuvReadTest, FieldKeyComesFromTheSettingsBesideThePlugin) {
  const Made m = Make({"--password", "pw", "--key", "K3y-Test"});
  PasswordEntry pw = Password("pw");
  // The default key deciphers the key field into something else.
  EXPECT_EQ(Handle(m.path, 0, &pw, 1, 1).rc(), BRINN_PASSWORD);

  // Gives each value its own folder with a copy of the plug-in and a settings file of the same
  // base name beside it. A library copied to another path loads as a module of its own, so each
  // one reads its own settings.
  const auto copyWith = [&](const std::string& folder, const std::string& value) {
    fs::create_directories(Path(folder));
    fs::copy_file(Env("BRINN_ZUV"), Path(folder + "/libbrinn_zuv.so"));
    std::ofstream(Path(folder + "/libbrinn_zuv.ini")) << "[CONFIG]\nFIELD_KEY=" << value << "\n";
    return Path(folder + "/libbrinn_zuv.so");
  };
  const struct {
    const char* folder;
    const char* value;
    const Made* made;
    // The eight-character value matches the key the recording was made with and opens it. The
    // other is one character shorter and is not used, so the password fails as it does under the
    // default key.
    int rc;
  } rows[] = {{"set", "K3y-Test", &m, BRINN_OK}, {"short", "K3y-Tes", &m, BRINN_PASSWORD}};
  for (const auto& r : rows) {
    Plugin copy(copyWith(r.folder, r.value));
    ASSERT_TRUE(copy.module);
    BrinnHandle h = nullptr;
    EXPECT_EQ(copy.BRINN_FEOpenFile(r.made->path.c_str(), 0, &pw, 1, 1, &h), r.rc) << r.folder;
    // The handle is closed through the same copy of the plug-in that opened it.
    if (h) copy.BRINN_FECloseFile(h);
  }
  // A value of another length leaves the default in force.
  const Made plainKey = Make({"--password", "pw"}, "default.avi");
  // Uses the folder the loop has just filled, so this part has to come after it. A recording made
  // with the default key must open here, which shows that the short value was ignored and not
  // padded into a different key.
  Plugin copy(Path("short/libbrinn_zuv.so"));
  BrinnHandle h = nullptr;
  EXPECT_EQ(copy.BRINN_FEOpenFile(plainKey.path.c_str(), 0, &pw, 1, 1, &h), BRINN_OK);
  if (h) copy.BRINN_FECloseFile(h);
}

}  // namespace
}  // namespace zuvtest
