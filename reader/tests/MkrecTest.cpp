// Recordings made by mkrec, read back by the parser and the stream reader and checked against
// ffprobe, ffmpeg and openssl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "reader/RecFormat.h"
#include "testsupport/FileTraps.h"
#include "testsupport/RunProgram.h"

extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;
using reader::MoviChunk;

// Runs a program without a shell; its standard output is collected.
int RunProgram(const std::vector<std::string>& args, std::string* out) { return testsupport::RunProgram(args, out); }

// A file that cannot be opened reads as empty, which then shows up as a mismatch against real
// content.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// One line of mkrec's summary: the path from its "file" field and each other field as a number
// under its name.
struct Made {
  std::string path;
  std::map<std::string, long long> counts;  // video, keys, audio, info, start, stop
};

// Gives each test a directory of its own, named after the process and the test so that parallel
// runs do not meet, and removes it afterwards. The paths of the four programs come from the
// environment.
class MkrecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"MKREC", "FFPROBE", "FFMPEG", "OPENSSL"}) {
      const char* value = std::getenv(name);
      // A fatal failure here keeps the test body from running, so a missing tool is reported by
      // name instead of as a failed run.
      ASSERT_TRUE(value && *value) << name << " is not set";
      tools_[name] = value;
    }
    dir_ = std::filesystem::temp_directory_path() /
           ("mkrec-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // libx265 keeps a few allocations until exit; they are not ours.
    const std::string supp = (dir_ / "lsan.supp").string();
    std::ofstream(supp) << "leak:libx265\n";
    // Set in the environment for the programs started later. The second option keeps the list of
    // used suppressions out of their output.
    setenv("LSAN_OPTIONS", ("suppressions=" + supp + ":print_suppressions=0").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs mkrec with small, short defaults; one summary per file written.
  std::vector<Made> Make(std::vector<std::string> args) {
    // The defaults go in front, so a test that needs another duration can repeat the option behind
    // them.
    args.insert(args.begin(), {tools_["MKREC"], "--size", "160x120", "--duration", "2"});
    std::string out;
    EXPECT_EQ(RunProgram(args, &out), 0) << out;
    std::vector<Made> made;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      // A line is a row of name=value fields divided by blanks, so the temporary directory's path
      // must not contain any.
      std::istringstream fields(line);
      std::string field;
      Made m;
      while (fields >> field) {
        const auto eq = field.find('=');
        if (field.compare(0, eq, "file") == 0) {
          m.path = field.substr(eq + 1);
        } else {
          // Everything except the file name must be a whole number; std::stoll throws on other
          // text and the test fails.
          m.counts[field.substr(0, eq)] = std::stoll(field.substr(eq + 1));
        }
      }
      made.push_back(m);
    }
    return made;
  }
  // Adds the output name and expects exactly one file. When none was made, the empty result makes
  // a later counts.at throw instead of passing unnoticed.
  Made MakeOne(const std::string& name, std::vector<std::string> args) {
    args.insert(args.end(), {"-o", Path(name)});
    auto made = Make(args);
    EXPECT_EQ(made.size(), 1u);
    return made.empty() ? Made{} : made[0];
  }

  // Gives the codec and the number of packets of the video stream as one text, such as "h264,50".
  // The exit code is not looked at; a failed run shows as a text that does not match.
  std::string Probe(const std::string& file) {
    std::string out;
    RunProgram({tools_["FFPROBE"], "-v", "error", "-count_packets", "-select_streams", "v", "-show_entries",
                "stream=codec_name,nb_read_packets", "-of", "csv=p=0", file},
               &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  std::map<std::string, std::string> tools_;
  std::filesystem::path dir_;
  // The key for files made without a --key option.
  const reader::DesKey key_ = reader::DefaultKeyFieldKey();
};

// Reads every media chunk of a file in order.
std::vector<std::pair<MoviChunk, Bytes>> ReadChunks(const std::string& path, const reader::AviIndexFile& file) {
  std::vector<std::pair<MoviChunk, Bytes>> chunks;
  reader::MoviReader movi;
  EXPECT_EQ(reader::MoviReader_Open(path, file, &movi), 0);
  // Every chunk is read into this one buffer, so each payload is copied out before the next read.
  Bytes dest(1024000);
  MoviChunk type;
  int n;
  while ((n = reader::MoviReader_Next(&movi, dest.data(), dest.size(), &type)) > 0) {
    chunks.emplace_back(type, Bytes(dest.begin(), dest.begin() + n));
  }
  // Zero is the regular end of the list, a negative value a read error. The check keeps a broken
  // file from passing as a short one.
  EXPECT_EQ(n, 0);
  return chunks;
}

// Each row changes one property of the generated file and states what the parser must make of it:
// whether it opens, what the key field holds and how much of the information block was filled.
TEST_F(MkrecTest, ParseTableOverGeneratedFiles) {
  std::uint8_t sealed[8] = {'a', 'b', 'c', 'd', '1', '2', '3', '4'};
  // The stored form of the password. The row with flag 0x0F expects these bytes back unchanged,
  // while 0x20 and 0x80 expect the readable password.
  reader::DesEcbEncrypt(key_, sealed, 8);
  struct Row {
    std::vector<std::string> args;
    bool opens;
    const char* keyField;  // expected block bytes 1..8; "sealed" for the enciphered password
    // A list of 200 bytes gives 188 block bytes, one of 100 gives none.
    int infoBytes;         // how many block bytes the information list gave
  } rows[] = {
      {{"--main-header", "40"}, false, "", 0},
      {{"--main-header", "56", "--password", "abcd1234"}, true, "abcd1234", 244},
      {{"--password", "abcd1234", "--flag7", "0x20"}, true, "abcd1234", 244},
      {{"--password", "abcd1234", "--flag7", "0x0F"}, true, "sealed", 244},
      {{"--password", "abcd1234", "--flag7", "0x80"}, true, "abcd1234", 244},
      {{"--password", "abcd1234", "--info-list", "200"}, true, "abcd1234", 188},
      {{"--password", "abcd1234", "--info-list", "100"}, true, nullptr, 0},
  };
  int i = 0;
  for (const Row& r : rows) {
    const Made m = MakeOne("t" + std::to_string(i++) + ".avi", r.args);
    auto file = reader::AviIndex_Open(m.path, key_);
    // A mismatch ends the whole test, since the checks below need the parsed file.
    ASSERT_EQ(bool(file), r.opens) << m.path;
    if (!file) continue;
    EXPECT_EQ(file->StartSeconds(), m.counts.at("start"));
    EXPECT_EQ(file->StopSeconds(), m.counts.at("stop"));
    EXPECT_EQ(file->video.size(), std::size_t(m.counts.at("video")));
    std::uint8_t header[16], block[244];
    reader::AviIndex_GetRecordInfo(*file, header, block);
    if (r.keyField == nullptr) {  // no key field was stored: the zeros are deciphered all the same
      std::uint8_t zeros[8] = {};
      reader::DesEcbDecrypt(key_, zeros, 8);
      EXPECT_EQ(0, std::memcmp(block + 1, zeros, 8)) << m.path;
    } else if (std::strcmp(r.keyField, "sealed") == 0) {
      EXPECT_EQ(0, std::memcmp(block + 1, sealed, 8)) << m.path;
    } else {
      EXPECT_EQ(0, std::memcmp(block + 1, r.keyField, 8)) << m.path;
    }
    // The camera text runs past byte 188: a shorter information list cuts it there.
    EXPECT_EQ(block[187] != 0, r.infoBytes >= 188) << m.path;
    // Index 187 is the last byte of the shorter block; 190 lies beyond it and is filled only by
    // the full 244.
    EXPECT_EQ(block[190] != 0, r.infoBytes == 244) << m.path;
  }
}

// Two seconds at 10 pictures a second make 20 pictures, with one information text behind the first
// and one behind the eleventh.
TEST_F(MkrecTest, InformationEntriesCountThePrecedingVideo) {
  const Made m = MakeOne("info.avi", {"--info", "sensor", "--fps", "10"});
  auto file = reader::AviIndex_Open(m.path, key_);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->info.size(), 2u);
  // The flags hold the number of pictures written before the text, not a key mark as in video
  // entries. ReadInfoOnly turns this count into a time.
  EXPECT_EQ(file->info[0].flags, 1u);
  EXPECT_EQ(file->info[1].flags, 11u);
  EXPECT_EQ(file->video.size(), 20u);
  // A key picture opens each second, so entries 0 and 10 are marked and entry 1 is not.
  EXPECT_NE(file->video[0].flags, 0u);
  EXPECT_EQ(file->video[1].flags, 0u);
  EXPECT_NE(file->video[10].flags, 0u);

  // The stream reader delivers video, text and audio as written; text follows every 10th picture.
  const auto chunks = ReadChunks(m.path, *file);
  ASSERT_EQ(chunks.size(), std::size_t(m.counts.at("video") + m.counts.at("info") + m.counts.at("audio")));
  EXPECT_EQ(chunks[0].first, MoviChunk::Video);
  EXPECT_EQ(chunks[1].first, MoviChunk::Info);
  EXPECT_EQ(chunks[2].first, MoviChunk::Audio);
  EXPECT_EQ(chunks[1].second.size(), 426u);  // RMC text plus the sensor block
  EXPECT_EQ(0, std::memcmp(chunks[1].second.data(), "$GPRMC,", 7));
  // "$GPRMC," takes seven characters and the time nine, which puts the comma before the status at
  // index 16. A is the status ParseRmc demands before it reports a position.
  EXPECT_EQ(std::string(chunks[1].second.begin(), chunks[1].second.begin() + 44).find(",A,"), 16u);
}

// A file of one camera stores its sound as audio part 1 ("01wb"), whichever channel it records, and its
// record header names that one audio channel. A cut file ends where it was cut, without an index and
// marked incomplete; a sound-only file carries no picture.
TEST_F(MkrecTest, SoundPartsCutAndSoundOnlyFiles) {
  struct Row {
    std::vector<std::string> args;
    std::vector<MoviChunk> first;  // the first chunks, in order
    // Two seconds hold 50 pictures, 50 sound chunks and 2 information texts, hence 2 * 50 + 2.
    // Without pictures 50 + 2 remain, and a cut file has exactly the number of chunks it was cut
    // at.
    std::size_t chunks;
    bool index;
  } rows[] = {
      {{"--first-channel", "3"}, {MoviChunk::Video, MoviChunk::Info, MoviChunk::Audio}, 2 * 50 + 2, true},
      {{"--no-video", "--audio", "ulaw"}, {MoviChunk::Info, MoviChunk::Audio}, 50 + 2, true},
      // Cut before the first picture; a sound chunk long enough for the file to hold a whole header block.
      {{"--audio-first", "--cut-chunks", "1", "--audio-rate", "32000"}, {MoviChunk::Audio}, 1, false},
      {{"--cut-chunks", "4"}, {MoviChunk::Video, MoviChunk::Info, MoviChunk::Audio, MoviChunk::Video}, 4, false},
  };
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(i);
    const Made m = MakeOne("s" + std::to_string(i++) + ".avi", r.args);
    auto file = reader::AviIndex_Open(m.path, key_);
    ASSERT_TRUE(file);
    // The offset is negative when the file has no index.
    EXPECT_EQ(file->idx1Offset >= 0, r.index);
    std::uint8_t header[16];
    // The block is not needed here, and null leaves it out.
    reader::AviIndex_GetRecordInfo(*file, header, nullptr);
    EXPECT_EQ(header[0], r.index ? 0 : 1);  // a cut file is marked incomplete
    EXPECT_EQ(header[2], 0);                // one audio channel, channel 1
    reader::MoviReader movi;
    ASSERT_EQ(reader::MoviReader_Open(m.path, *file, &movi), 0);
    Bytes dest(1024000);
    std::vector<MoviChunk> kinds;
    MoviChunk type;
    while (reader::MoviReader_Next(&movi, dest.data(), dest.size(), &type) > 0) {
      kinds.push_back(type);
      if (type == MoviChunk::Audio) {
        // The reader counts sound channels from 1. The row recording from channel 3 must show 1
        // here as well.
        EXPECT_EQ(movi.channel, 1);
      }
    }
    // The exact count is required first, because std::equal below reads as many kinds as the row
    // lists without checking the end.
    ASSERT_EQ(kinds.size(), r.chunks);
    EXPECT_TRUE(std::equal(r.first.begin(), r.first.end(), kinds.begin()));
    // mkrec's summary has to describe what is really in the file, also after a cut.
    EXPECT_EQ(std::size_t(m.counts.at("video") + m.counts.at("audio") + m.counts.at("info")), r.chunks);
  }
}

// The export layout has its media list at a fixed offset, stores information as binary frames and
// marks its sound as PCM. The test checks the raw bytes, the parsed index and the order of the
// chunks.
TEST_F(MkrecTest, ExportLayoutReadsBackInOrder) {
  const std::string dump = Path("export.h264");
  const Made m = MakeOne("export.avi", {"--export", "--info", "sensor", "--dump-video", dump});
  const Bytes raw = ReadAll(m.path);
  // The comparisons below read up to byte 2047.
  ASSERT_GT(raw.size(), 2048u);
  // The list starts at 2036 with its name, has its size at 2040 and its type at 2044.
  EXPECT_EQ(0, std::memcmp(raw.data() + 2036, "LIST", 4));
  EXPECT_EQ(0, std::memcmp(raw.data() + 2044, "movi", 4));

  auto file = reader::AviIndex_Open(m.path, key_);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->hdrlOffset, 12);
  EXPECT_EQ(file->moviOffset, 2036);
  EXPECT_EQ(file->StartSeconds(), m.counts.at("start"));
  EXPECT_EQ(file->StopSeconds(), m.counts.at("stop"));
  std::uint32_t h[3], w[3];
  reader::AviIndex_GetAudioWords(*file, h, w);
  EXPECT_EQ(h[1], 0x15679832u);  // the PCM marker of exported files
  EXPECT_EQ(h[2], 5120u);
  // PCM tag 1 in the low half and one channel in the high half.
  EXPECT_EQ(w[0], 1u | 1u << 16);
  EXPECT_EQ(w[1], 8000u);
  // 16000 bytes per second at 8000 Hz and one channel means samples of 16 bits, the sum
  // DetectAudioFormat does for exported files.
  EXPECT_EQ(w[2], 16000u);
  EXPECT_EQ(file->info.size(), std::size_t(m.counts.at("info")));

  const auto chunks = ReadChunks(m.path, *file);
  ASSERT_EQ(chunks.size(), std::size_t(m.counts.at("video") + m.counts.at("info") + m.counts.at("audio")));
  Bytes video;
  std::size_t pictures = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& [type, data] = chunks[i];
    if (type == MoviChunk::Video) {
      video.insert(video.end(), data.begin(), data.end());
      ++pictures;
    } else if (type == MoviChunk::Info) {
      // 4 bytes of flags and reserved word, 44 of GPS data and 240 of sensor samples, the exact
      // length IsBinaryInfoFrame asks for with flags 3.
      ASSERT_EQ(data.size(), 4u + 44 + 240);
      EXPECT_EQ(data[0], 3);  // GPS and sensor parts
      // Must hold before the chunk at i - 1 is looked at.
      ASSERT_GT(i, 0u);
      EXPECT_EQ(chunks[i - 1].first, MoviChunk::Video);
      // Information follows the first picture of each second: after picture 1 and picture 26, less
      // one, the remainder by 25 is 0.
      EXPECT_EQ((pictures - 1) % 25, 0u);
    }
  }
  // The payloads joined in reading order must equal the encoder's own stream byte for byte, so a
  // lost, repeated or changed picture is noticed.
  EXPECT_EQ(video, ReadAll(dump));
}

// Sound and information are left out, so chunk i is the picture of index entry i and its flags
// tell whether to decipher it.
TEST_F(MkrecTest, EncryptedKeyFramesAndKeyField) {
  const std::string dump = Path("enc.h264");
  const Made m = MakeOne("enc.avi", {"--password", "pw123456", "--key", "Kf0rTest", "--info", "none",
                                     "--audio", "none", "--dump-video", dump});
  reader::DesKey key;
  std::memcpy(key.data(), "Kf0rTest", 8);
  auto file = reader::AviIndex_Open(m.path, key);
  ASSERT_TRUE(file);
  std::uint8_t header[16], block[244];
  reader::AviIndex_GetRecordInfo(*file, header, block);
  EXPECT_EQ(reader::EncryptionNibble(header), 1);
  // The parser hands out the field already deciphered with the key given at opening.
  EXPECT_EQ(0, std::memcmp(block + 1, "pw123456", 8));

  // Key frames carry bytes 24..279 enciphered under the password; other frames are as encoded.
  const auto chunks = ReadChunks(m.path, *file);
  const Bytes plain = ReadAll(dump);
  std::size_t at = 0;
  reader::DesKey frameKey;
  std::memcpy(frameKey.data(), "pw123456", 8);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    Bytes frame = chunks[i].second;
    if (file->video[i].flags != 0) {
      // 24 bytes in front and 256 enciphered ones need 280; a shorter frame would be deciphered
      // beyond its end.
      ASSERT_GE(frame.size(), 280u);
      reader::DesEcbDecrypt(frameKey, frame.data() + 24, 256);
    }
    // Keeps the comparison inside the dump when the file holds more than was encoded.
    ASSERT_LE(at + frame.size(), plain.size());
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), plain.begin() + std::ptrdiff_t(at))) << "frame " << i;
    at += frame.size();
  }
  // Every frame matching is not enough: without this a file missing its last pictures would pass.
  EXPECT_EQ(at, plain.size());

  // openssl agrees on the known answer and on the key field mkrec wrote.
  auto openssl = [&](const std::string& keyHex, const std::string& in) {
    const std::string input = Path("in.bin");
    std::ofstream(input, std::ios::binary) << in;
    std::string out;
    // The legacy provider is named because OpenSSL 3 keeps single DES there. Without -nopad the 8
    // input bytes would get a second, padded block.
    EXPECT_EQ(RunProgram({tools_["OPENSSL"], "enc", "-des-ecb", "-provider", "legacy", "-provider", "default",
                          "-nopad", "-K", keyHex, "-in", input},
                         &out),
              0);
    return out;
  };
  // A known pair of input and output first shows that openssl runs the expected cipher; only then
  // does its answer on the key field say something.
  const std::string known = openssl("133457799BBCDFF1", std::string("\x01\x23\x45\x67\x89\xAB\xCD\xEF", 8));
  EXPECT_EQ(known, std::string("\x85\xE8\x13\x54\x0F\x0A\xB4\x05", 8));
  const Bytes raw = ReadAll(m.path);
  const std::string info(reinterpret_cast<const char*>(raw.data()), raw.size());
  const std::size_t list = info.rfind("INFOISFT");
  ASSERT_NE(list, std::string::npos);
  // The name and list type take 8 bytes and the chunk size 4. The block starts behind them, and
  // its byte 1 is the first of the key field.
  const std::string field = info.substr(list + 12 + 1, 8);
  EXPECT_EQ(openssl("4B66307254657374", "pw123456"), field);  // the key "Kf0rTest"
}

// Independent programs have to accept the files: ffprobe must name the codec and count every
// picture, and ffmpeg must copy out the same stream that mkrec dumped.
TEST_F(MkrecTest, FfprobeAndFfmpegReadTheFiles) {
  struct Row {
    std::vector<std::string> args;
    const char* codec;
    const char* rawFormat;
  } rows[] = {
      {{"--codec", "h264"}, "h264", "h264"},
      {{"--codec", "h264", "--aud", "--audio", "ulaw"}, "h264", "h264"},
      {{"--codec", "h265", "--audio", "aac"}, "hevc", "hevc"},
  };
  int i = 0;
  for (const Row& r : rows) {
    const std::string dump = Path("v" + std::to_string(i) + ".es");
    std::vector<std::string> args = r.args;
    // Information chunks would be counted as video packets and copied into the stream, so these
    // rows leave them out.
    args.insert(args.end(), {"--info", "none", "--dump-video", dump});
    const Made m = MakeOne("v" + std::to_string(i++) + ".avi", args);
    EXPECT_EQ(Probe(m.path), std::string(r.codec) + "," + std::to_string(m.counts.at("video")));
    std::string stream;
    // Copying without decoding writes the stored units as they are, which allows a comparison byte
    // for byte.
    ASSERT_EQ(RunProgram({tools_["FFMPEG"], "-v", "error", "-i", m.path, "-map", "0:v", "-c", "copy", "-f",
                          r.rawFormat, "-"},
                         &stream),
              0);
    // Compared as a plain truth value, so a mismatch names the file instead of printing both
    // streams.
    EXPECT_TRUE(Bytes(stream.begin(), stream.end()) == ReadAll(dump)) << m.path;
  }
  // Each information chunk counts as a packet of the video stream.
  const Made m = MakeOne("with-info.avi", {"--info", "gps"});
  EXPECT_EQ(Probe(m.path), "h264," + std::to_string(m.counts.at("video") + m.counts.at("info")));
}

// Under a file-size limit mkrec says it cannot write and leaves nothing of what it could not finish: no
// cut recording, no cut dump, and none through a link to the file it names.
TEST_F(MkrecTest, FileSizeLimitLeavesNoPartialOutput) {
  const std::string target = Path("elsewhere.avi"), link = Path("link.avi");
  // The link points to a file that does not exist yet, so mkrec has to create the target through
  // it.
  std::filesystem::create_symlink(target, link);
  const struct {
    std::vector<std::string> args;
    std::string gone;
  } rows[] = {
      {{"-o", Path("cut.avi"), "--duration", "5"}, Path("cut.avi")},
      {{"-o", Path("unmade.avi"), "--dump-audio", Path("cut.pcm"), "--duration", "20"}, Path("cut.pcm")},
      {{"-o", link, "--duration", "5"}, target},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.gone);
    // Called directly because Make expects exit code 0 and this run must fail.
    std::vector<std::string> args = {tools_["MKREC"], "--size", "160x120", "--duration", "2"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::string out, err;
    int rc;
    {
      // The limit of 64 KiB applies only within this block, so the test's own output is not held
      // to it.
      const testsupport::ScopedFileSizeLimit limit(64 * 1024);
      rc = testsupport::RunProgram(args, &out, &err);
    }
    EXPECT_EQ(rc, 2);
    EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
    // exists follows links, but the last row names the target itself, so a part written through
    // the link would be found.
    EXPECT_FALSE(std::filesystem::exists(row.gone));
  }
  // Cleaning up must remove the file behind the link and leave the link in place.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// Checks the folder and file names of each layout, which carry the channel, date and time of the
// recording's start.
TEST_F(MkrecTest, FolderLayoutsAndNames) {
  const std::string root = Path("rec");
  auto made = Make({"--dir", root, "--layout", "video", "--channels", "2", "--duration", "1"});
  // Each channel gets a file of its own, told apart by the number at the front of the name.
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].path, root + "/video/2015-01-09/1_20150109-104929_1025h.avi");
  EXPECT_EQ(made[1].path, root + "/video/2015-01-09/2_20150109-104929_1025h.avi");

  made = Make({"--dir", root, "--layout", "alarm", "--start", "20150109-110000", "--duration", "1"});
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].path, root + "/alarm/2015-01-09/1_20150109-110000_1125h.avi");
  auto file = reader::AviIndex_Open(made[0].path, key_);
  ASSERT_TRUE(file);
  // Open passes this header byte on as the record kind, so the alarm layout must set it and not
  // just choose another folder.
  EXPECT_EQ(file->recordHeader[3], 1);  // alarm recording

  made = Make({"--dir", root, "--layout", "day", "--day-name", "20150109_xyz", "--name-form", "2", "--duration",
               "1"});
  ASSERT_EQ(made.size(), 1u);
  // The folder name is taken as given, and name form 2 writes the same start time with dashes.
  EXPECT_EQ(made[0].path, root + "/20150109_xyz/1_2015-01-09_10-49-29.avi");
  made = Make({"--dir", root, "--name-form", "3", "--duration", "1"});
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].path, root + "/REC_20150109-104929.avi");
  for (const auto& m : made) EXPECT_TRUE(std::filesystem::exists(m.path));
}

}  // namespace
