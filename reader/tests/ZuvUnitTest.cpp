// The file object and the name rules on small hand-built inputs: short and odd payloads, the
// deciphered span, information text, recorder file and folder names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RecSearch.h"
#include "ZuvFile.h"

namespace reader {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds small AVI files byte by byte and reads them back through the file object, and calls the
// payload, information, name and grouping functions directly on literal inputs. The builder keeps
// the plain payloads and notes where each chunk lands, so that a test can derive the expected
// bytes and times from it. Its offsets and sizes are filled in by Build, so the file must be built
// before they are used. Numbers are written lowest byte first, as AVI files store them.
void Put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
// Copies exactly four characters, so the text must have at least that many.
void PutId(Bytes& b, const char* id) { b.insert(b.end(), id, id + 4); }
// Overwrites four bytes already present, for sizes known only after the content is written; at + 4
// must not pass the end.
void Set32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

// The data is the plain payload a test expects back. The key flag sets the index flag and, in a
// file with a password, decides whether the stored bytes are enciphered.
struct Chunk {
  std::string id;
  Bytes data;
  bool key = false;
  std::uint32_t offset = 0;  // filled by the builder
};

// Whole seconds. The reader's frame times are in microseconds, hence the factor 1000000 in the
// tests.
constexpr std::uint32_t kStart = 1420800569, kStop = kStart + 10;

// A recorder file: header list with the record header, padding to 2048 bytes, the media list,
// the index (optional) and a record-information list carrying the enciphered password.
struct RecBuilder {
  std::vector<Chunk> chunks;
  bool index = true;
  std::string password;  // non-empty: encrypted
  // Start of the media list and the value of its size field, which leaves out the 8 bytes of the
  // list header. Both are set by Build.
  std::int64_t moviOffset = 0, moviSize = 0;

  Bytes Build() {
    Bytes b;
    PutId(b, "RIFF"), Put32(b, 0), PutId(b, "AVI ");
    // The list size 68 is 4 for "hdrl", 8 for the "avih" header and 56 of content, made up of 40
    // zeros and the 16 bytes of the record header below.
    PutId(b, "LIST"), Put32(b, 68), PutId(b, "hdrl"), PutId(b, "avih"), Put32(b, 56);
    b.resize(b.size() + 40, 0);
    // Byte 7 carries 0x10 when a password is set; bytes 8 to 11 and 12 to 15 receive the start and
    // stop times.
    std::uint8_t header[16] = {0, 1, 0, 0, 0, 25, 1, std::uint8_t(password.empty() ? 0 : 0x10)};
    for (int i = 0; i < 4; ++i) {
      header[8 + i] = std::uint8_t(kStart >> (8 * i));
      header[12 + i] = std::uint8_t(kStop >> (8 * i));
    }
    b.insert(b.end(), header, header + 16);
    // 88 bytes are written so far, so the filler is 2048 - 88 - 8 = 1952 bytes long and the media
    // list begins exactly at 2048.
    const auto junk = std::uint32_t(2048 - b.size() - 8);
    PutId(b, "JUNK"), Put32(b, junk);
    b.resize(2048, 0);
    moviOffset = std::int64_t(b.size());
    PutId(b, "LIST"), Put32(b, 0), PutId(b, "movi");
    for (Chunk& c : chunks) {
      // The position of the chunk header counted from the start of the file, which is also what
      // the index entries store.
      c.offset = std::uint32_t(b.size());
      PutId(b, c.id.c_str()), Put32(b, std::uint32_t(c.data.size()));
      // Enciphering works on a copy, so that the chunk keeps the plain bytes for comparison.
      Bytes stored = c.data;
      // Only key frames are enciphered, from byte 24 on and for at most 256 bytes: a length of 33
      // hands over 9 bytes, a length of 400 hands over 256.
      if (!password.empty() && c.key && stored.size() > 24) {
        DesEcbEncrypt(FrameKey(), stored.data() + 24, std::min<std::size_t>(stored.size() - 24, 256));
      }
      // Chunks follow each other directly, with no filler byte after an odd length such as 5.
      b.insert(b.end(), stored.begin(), stored.end());
    }
    // Counts "movi" and the chunks with their headers: a single chunk of 100 bytes gives 4 + 8 +
    // 100 = 112.
    moviSize = std::int64_t(b.size()) - moviOffset - 8;
    Set32(b, std::size_t(moviOffset) + 4, std::uint32_t(moviSize));
    if (index) {
      // Sixteen bytes for each chunk: id, flags, offset and size. 0x10 is the key frame flag of
      // AVI indexes.
      PutId(b, "idx1"), Put32(b, std::uint32_t(16 * chunks.size()));
      for (const Chunk& c : chunks) {
        PutId(b, c.id.c_str()), Put32(b, c.key ? 0x10 : 0), Put32(b, c.offset);
        Put32(b, std::uint32_t(c.data.size()));
      }
    }
    // Byte 0 tells whether the file is encrypted, and bytes 1 to 8 hold the frame key, itself
    // enciphered with the default field key. The list size 256 below is 4 + 8 + 244.
    Bytes block(244, 0);
    block[0] = password.empty() ? 0 : 1;
    DesKey field = FrameKey();
    DesEcbEncrypt(DefaultKeyFieldKey(), field.data(), 8);
    std::memcpy(block.data() + 1, field.data(), 8);
    PutId(b, "LIST"), Put32(b, 256), PutId(b, "INFO"), PutId(b, "ISFT"), Put32(b, 244);
    b.insert(b.end(), block.begin(), block.end());
    return b;
  }
  // The first eight bytes of the password, filled up with zeros: "pw" gives two letters and six
  // zeros.
  DesKey FrameKey() const {
    DesKey k{};
    std::memcpy(k.data(), password.data(), std::min<std::size_t>(password.size(), 8));
    return k;
  }
};

// The head followed by a pattern that depends on the position, so shifted or missing bytes show
// up: index 5 holds 5 * 7 + 3 = 38. The final resize also cuts a head longer than the length, so
// length 4 keeps only a start code.
Bytes Payload(std::initializer_list<std::uint8_t> head, std::size_t length) {
  Bytes b(head);
  for (std::size_t i = b.size(); i < length; ++i) b.push_back(std::uint8_t(i * 7 + 3));
  b.resize(length);
  return b;
}

class ZuvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time from sharing a file.
    path_ = (std::filesystem::temp_directory_path() /
             ("zuvunit-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".avi"))
                .string();
  }
  void TearDown() override { std::filesystem::remove(path_); }
  // Takes the builder by reference because Build fills in its offsets. No password is given and
  // check is 0, so the key for enciphered frames has to come from the file itself.
  int Open(RecBuilder& rb, CFileAviZuv& file) {
    const Bytes bytes = rb.Build();
    Write(bytes);
    return file.Open(path_.c_str(), 0, nullptr, 0, 0);
  }
  void Write(const Bytes& bytes) {
    // The stream is a temporary that closes at the end of the statement, so the bytes are on file
    // before Open reads them.
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  std::string path_;
};

TEST_F(ZuvFileTest, ShortKeyFramesAreReadWithoutOverrunAndOnlyWholeBlocksDeciphered) {
  RecBuilder rb;
  rb.password = "pw";
  // The lengths surround the limits: up to 24 nothing is enciphered, 30 leaves less than one
  // 8-byte block, 33 one block and a byte, 279 ends a byte short of the 256-byte span and 281 a
  // byte beyond it.
  const std::size_t lengths[] = {1, 4, 5, 6, 7, 10, 11, 24, 30, 33, 100, 279, 281, 400};
  for (std::size_t n : lengths) rb.chunks.push_back({"00dc", Payload({0, 0, 0, 1, 0x67}, n), true});
  // A delimiter, then the sequence parameter set as the second unit.
  rb.chunks.push_back({"00dc", Payload({0, 0, 0, 1, 9, 0x10, 0, 0, 0, 1, 0x67}, 400), true});
  rb.chunks.push_back({"00dc", Payload({0, 0, 0, 1, 9, 0x10}, 6), true});
  rb.chunks.push_back({"00dc", Payload({0, 0, 0, 1, 9, 0x10, 0}, 7), false});
  CFileAviZuv file(DefaultKeyFieldKey());
  ASSERT_EQ(Open(rb, file), BRINN_OK);
  FrameRecord f{}, req{};
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    ASSERT_EQ(file.ReadFrame(&f, &req), BRINN_OK);
    EXPECT_EQ(f.type, BRINN_FRAME_KEY_VIDEO);
    EXPECT_EQ(Bytes(f.data, f.data + f.length), rb.chunks[i].data) << lengths[i];
  }
  ASSERT_EQ(file.ReadFrame(&f, &req), BRINN_OK);
  // Chunk 14 follows the fourteen lengths. Its leading delimiter, a four-byte start code and two
  // bytes, is cut from the delivered frame.
  EXPECT_EQ(Bytes(f.data, f.data + f.length), Bytes(rb.chunks[14].data.begin() + 6, rb.chunks[14].data.end()));
  ASSERT_EQ(file.ReadFrame(&f, &req), BRINN_OK);
  EXPECT_EQ(f.length, 6u) << "a delimiter alone is not cut";
  ASSERT_EQ(file.ReadFrame(&f, &req), BRINN_OK);
  // One byte follows the delimiter here, which is enough for the cut, so just that byte is left.
  EXPECT_EQ(Bytes(f.data, f.data + f.length), Bytes{0});
  EXPECT_EQ(file.ReadFrame(&f, &req), BRINN_FAILED);
}

TEST_F(ZuvFileTest, WithoutIndexTheChunkPositionGivesTheTime) {
  RecBuilder rb;
  rb.index = false;
  rb.chunks = {{"00dc", Payload({0, 0, 0, 1, 0x67}, 100)},
               {"00dc", Payload({0, 0, 0, 1, 0x41}, 300)},
               {"00dc", Payload({0, 0, 0, 1, 9, 0xF0, 0, 0, 0, 1, 0x65}, 50)},
               {"00dc", Payload({0, 0, 1, 0x65}, 50)}};
  CFileAviZuv file(DefaultKeyFieldKey());
  ASSERT_EQ(Open(rb, file), BRINN_OK);
  const int types[] = {BRINN_FRAME_KEY_VIDEO, BRINN_FRAME_VIDEO, BRINN_FRAME_KEY_VIDEO, BRINN_FRAME_KEY_VIDEO};
  FrameRecord f{}, req{};
  for (std::size_t i = 0; i < rb.chunks.size(); ++i) {
    ASSERT_EQ(file.ReadFrame(&f, &req), BRINN_OK);
    // With no index to consult, the type comes from the first unit after any delimiter; the last
    // chunk also shows that a three-byte start code is accepted.
    EXPECT_EQ(f.type, types[i]) << i;
    const std::int64_t span = std::int64_t(kStop - kStart) * 1000000;
    const std::int64_t offset = rb.chunks[i].offset - rb.moviOffset;
    // The time grows with the position in the list, whose size is 536 here. The first chunk lies
    // 12 bytes in, giving 10000000 * 12 / 536 = 223880 microseconds after the start.
    EXPECT_EQ(f.time, std::int64_t(kStart) * 1000000 + span * offset / rb.moviSize) << i;
  }
  // Stepping between key frames needs the index, so all three calls fail without one.
  EXPECT_EQ(file.SeekIFrame(std::int64_t(kStart + 1) * 1000000), BRINN_FAILED);
  EXPECT_EQ(file.NextIFrame(&f, &req), BRINN_FAILED);
  EXPECT_EQ(file.PrevIFrame(&f, &req), BRINN_FAILED);
}

TEST_F(ZuvFileTest, MoreVideoChunksThanEntriesFallBackToThePayload) {
  RecBuilder rb;
  rb.chunks = {{"00dc", Payload({0, 0, 0, 1, 0x67}, 100), true}, {"00dc", Payload({0, 0, 0, 1, 0x41}, 100)}};
  rb.chunks.push_back({"00dc", Payload({0, 0, 0, 1, 0x65}, 100)});
  CFileAviZuv file(DefaultKeyFieldKey());
  // Built by hand rather than through Open, because the index has to be altered before the file is
  // written.
  Bytes bytes = rb.Build();
  // Drop the third entry from the index: it then covers fewer chunks than the list holds.
  const std::size_t idx = std::size_t(rb.moviOffset + 8 + rb.moviSize);
  // Two entries of 16 bytes remain. The size field and the erased bytes must agree, or the list
  // after the index would not be found.
  Set32(bytes, idx + 4, 32);
  bytes.erase(bytes.begin() + std::ptrdiff_t(idx + 8 + 32), bytes.begin() + std::ptrdiff_t(idx + 8 + 48));
  Write(bytes);
  ASSERT_EQ(file.Open(path_.c_str(), 0, nullptr, 0, 0), BRINN_OK);
  FrameRecord f{}, req{};
  ASSERT_EQ(file.ReadFrame(&f, &req), BRINN_OK);
  ASSERT_EQ(file.ReadFrame(&f, &req), BRINN_OK);
  EXPECT_EQ(f.type, BRINN_FRAME_VIDEO);
  // Times come from the entries: two of them share ten seconds, so the second starts after five.
  // Its position in the list would give about 3.7 seconds instead.
  EXPECT_EQ(f.time, std::int64_t(kStart) * 1000000 + 5000000);
  ASSERT_EQ(file.ReadFrame(&f, &req), BRINN_OK);
  // No entry covers the third chunk, so its payload has to reveal the key frame, and its time must
  // still fall before the stop.
  EXPECT_EQ(f.type, BRINN_FRAME_KEY_VIDEO);
  EXPECT_LT(f.time, std::int64_t(kStop) * 1000000);
}

// The unit type sits in the byte after the start code. H.264 (codec 0) uses the low five bits, so
// 0x67 is 7 and 0x41 is 1; H.265 (codec 4) uses the six bits above the lowest, so 0x40 is 32 and
// 0x26 is 19. A leading delimiter is skipped, and short or empty data is no key frame.
TEST(ZuvPayload, KeyFrameFromPayload) {
  const struct {
    Bytes data;
    int codec;
    bool key;
  } rows[] = {
      {{0, 0, 0, 1, 0x67}, 0, true},
      {{0, 0, 0, 1, 0x65}, 0, true},
      {{0, 0, 1, 0x65}, 0, true},
      {{0, 0, 0, 1, 0x41}, 0, false},
      {{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67}, 0, true},
      {{0, 0, 0, 1, 0x09, 0xF0}, 0, false},
      {{0, 0, 0}, 0, false},
      {{}, 0, false},
      {{0, 0, 0, 1, 0x40, 0x01}, 4, true},   // VPS
      {{0, 0, 0, 1, 0x26, 0x01}, 4, true},   // IDR_W_RADL
      {{0, 0, 0, 1, 0x02, 0x01}, 4, false},  // TRAIL_R
      {{0, 0, 0, 1, 0x46, 0x01, 0, 0, 0, 1, 0x40, 0x01}, 4, true},
  };
  for (const auto& r : rows) EXPECT_EQ(PayloadIsKeyFrame(r.data.data(), r.data.size(), r.codec), r.key);
}

// ---- Information frames ----------------------------------------------------------------------------

_tagBRINNGPSInfo_S GpsOf(const InfoFrame& f) {
  _tagBRINNGPSInfo_S g;
  // Copied rather than cast, so nothing is assumed about the alignment of the byte buffer.
  std::memcpy(&g, f.parts, sizeof g);
  return g;
}

// A length of 0 keeps the text as it is; otherwise it is filled with zeros or cut to that length.
Bytes Text(const std::string& s, std::size_t length = 0) {
  Bytes b(s.begin(), s.end());
  if (length) b.resize(length, 0);
  return b;
}

TEST(ZuvInfoFrame, RmcSentences) {
  // Degrees come from degrees and minutes, so 2233.0000 is 22 + 33 / 60 = 22.55, and S or W makes
  // them negative. The speed field is in knots: 10.0 is about 18.52 km/h and is expected as 1851,
  // a hundred times that with the fraction dropped. The course loses its fraction too.
  const struct {
    std::string text;
    bool gps;
    double lat, lon;
    int speed, course;
  } rows[] = {
      {"$GPRMC,104929.00,A,2233.0000,N,11403.0000,E,10.0,90.0,090115,,,A*00", true, 22.55, 114.05, 1851, 90},
      {"$GNRMC,104929.00,A,3351.5000,S,15112.6000,W,0.0,359.9,090115,,", true, -33.858333, -151.21, 0, 359},
      {"$BDRMC,1,A,0000.6000,N,00000.0000,E,100,7,090115,", true, 0.01, 0.0, 18519, 7},
      {"$GPRMC,1,A,1,N,1,E,99999,7,090115,", true, 0.01 / 0.6, 0.01 / 0.6, 32767, 7},  // speed clamped
      {"$GPRMC,1,A,1,N,1,E,-99999,7,090115,", true, 0.01 / 0.6, 0.01 / 0.6, -32768, 7},
      {"$GPRMC,104929.00,V,2233.0000,N,11403.0000,E,10.0,90.0,090115,,,A*00", false, 0, 0, 0, 0},
      {"$GPRMC,104929.00,A,2233.0000,N,11403.0000,E,10.0,90.0", false, 0, 0, 0, 0},  // missing commas
      {"$GPGGA,104929.00,A,2233.0000,N,11403.0000,E,10.0,90.0,090115,,", false, 0, 0, 0, 0},
      {"$GPRM", false, 0, 0, 0, 0},
      {"$", false, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0},
  };
  for (const auto& r : rows) {
    InfoFrame f{};
    const Bytes t = Text(r.text);
    const std::uint32_t length = BuildInfoFrame(t.data(), t.size(), &f);
    EXPECT_EQ(f.flags, r.gps ? INFO_FRAME_HAS_GPS : 0) << r.text;
    // Four bytes of flags, plus 44 for the position when there is one.
    EXPECT_EQ(length, r.gps ? 48u : 4u) << r.text;
    if (!r.gps) continue;
    const _tagBRINNGPSInfo_S g = GpsOf(f);
    EXPECT_EQ(g.valid, 1);
    EXPECT_EQ(g.speedUnit, BRINN_SPEED_KMH);
    EXPECT_NEAR(g.latitude, r.lat, 1e-6) << r.text;
    EXPECT_NEAR(g.longitude, r.lon, 1e-6) << r.text;
    EXPECT_EQ(g.speed, r.speed) << r.text;
    EXPECT_EQ(g.course, r.course) << r.text;
  }
}

TEST(ZuvInfoFrame, SensorBlockFrom417Bytes) {
  const std::string rmc = "$GPRMC,104929.00,A,2233.0000,N,11403.0000,E,10.0,90.0,090115,,,A*00\r\n";
  for (std::size_t n : {416u, 417u}) {
    Bytes t = Text(rmc, n);
    for (int i = 0; i < 10 && n >= 417; ++i) {
      // Each sample has three 16-bit values, low byte first: x is i, y is 0xFFFF or -1, and z is
      // 0x0400 or 1024.
      t[266 + 16 * i] = std::uint8_t(i), t[268 + 16 * i] = 0xFF, t[269 + 16 * i] = 0xFF;
      t[270 + 16 * i] = 0x00, t[271 + 16 * i] = 0x04;
    }
    InfoFrame f{};
    const std::uint32_t length = BuildInfoFrame(t.data(), t.size(), &f);
    if (n == 416) {
      // One byte short of the limit, the sensor values are ignored but the sentence still counts.
      EXPECT_EQ(f.flags, INFO_FRAME_HAS_GPS);
      EXPECT_EQ(length, 48u);
      continue;
    }
    EXPECT_EQ(f.flags, INFO_FRAME_HAS_GPS | INFO_FRAME_HAS_SENSOR);
    // The flags, the position and ten samples of 24 bytes, 288 in all.
    ASSERT_EQ(length, 4u + 44 + 240);
    for (int i = 0; i < 10; ++i) {
      SensorSample s;
      // The samples start behind the 44 bytes of the position.
      std::memcpy(&s, f.parts + 44 + i * sizeof s, sizeof s);
      EXPECT_EQ(s.x, i);
      EXPECT_EQ(s.y, -1);
      EXPECT_EQ(s.z, 1024);
      EXPECT_EQ(s.divisor, 1024);
    }
  }
  // Without a usable sentence the samples come first.
  Bytes t = Text("no fix", 500);
  t[266] = 5;
  InfoFrame f{};
  EXPECT_EQ(BuildInfoFrame(t.data(), t.size(), &f), 4u + 240);
  EXPECT_EQ(f.flags, INFO_FRAME_HAS_SENSOR);
  // With no position in front, the first sample begins at parts[0], so the low byte of its x
  // appears there.
  EXPECT_EQ(f.parts[0], 5);
}

TEST(ZuvInfoFrame, BinaryInfoFramesPassThrough) {
  // The length must fit the flags exactly: 4 bytes, plus 44 for bit 1, 240 for bit 2 and 28 for
  // bit 4, so flags 7 need 316. An unknown bit, a set higher byte or a wrong length makes it not
  // binary.
  const struct {
    Bytes head;
    std::size_t length;
    bool binary;
  } rows[] = {
      {{1, 0, 0, 0}, 48, true},  {{3, 0, 0, 0}, 288, true}, {{7, 0, 0, 0}, 316, true}, {{4, 0, 0, 0}, 32, true},
      {{0, 0, 0, 0}, 4, true},   {{1, 0, 0, 0}, 47, false}, {{1, 0, 1, 0}, 48, false}, {{8, 0, 0, 0}, 4, false},
      {{1, 0, 0, 0}, 3, false},
  };
  for (const auto& r : rows) {
    Bytes b = Payload({}, r.length);
    // Copies no more than the buffer holds, which matters for the row of three bytes.
    std::copy(r.head.begin(), r.head.begin() + std::min(r.head.size(), r.length), b.begin());
    EXPECT_EQ(IsBinaryInfoFrame(b.data(), b.size()), r.binary) << r.length;
    if (!r.binary) continue;
    InfoFrame f{};
    ASSERT_EQ(BuildInfoFrame(b.data(), b.size(), &f), r.length);
    EXPECT_EQ(0, std::memcmp(&f, b.data(), r.length));
  }
}

TEST(ZuvInfoFrame, NmeaToDegrees) {
  EXPECT_NEAR(NmeaToDegrees("2233.0000"), 22.55, 1e-12);
  // The last two digits before the point belong to the minutes: 114 + 3.3 / 60 = 114.055.
  EXPECT_NEAR(NmeaToDegrees("11403.3000"), 114.055, 1e-12);
  EXPECT_EQ(NmeaToDegrees(""), 0);
  // Values that are huge or not a number must give 0 rather than spread into a position.
  EXPECT_EQ(NmeaToDegrees("1e300"), 0);
  EXPECT_EQ(NmeaToDegrees("nan"), 0);
}

// ---- Names -----------------------------------------------------------------------------------------

TEST(ZuvNames, RecorderFileNames) {
  // In 1030h the second digit marks an alarm and the next two give the rate; names without that
  // part get 25. The leading digit less one is the channel, so 0 and 9 give none, while REC names
  // count as channel 0. A y of 0 marks a name without a time.
  const struct {
    std::string path;
    bool rec;
    int y, mo, d, h, mi, s;
    int rate;
    std::vector<int> channels;
    int alarm;
  } rows[] = {
      {"/r/3_20150109-104929_1030h.avi", true, 2015, 1, 9, 10, 49, 29, 30, {2}, 0},
      {"/r/1_20150109-104929_1130h.AVI", true, 2015, 1, 9, 10, 49, 29, 30, {0}, 1},
      {"C:\\r\\8_20150109-235959_1006h.avi", true, 2015, 1, 9, 23, 59, 59, 6, {7}, 0},
      {"2_2015-01-09_10-49-31.avi", true, 2015, 1, 9, 10, 49, 31, 25, {1}, 0},
      {"REC_20150110-000001.avi", true, 2015, 1, 10, 0, 0, 1, 25, {0}, 0},
      {"/r/9_20150109-104929_1030h.avi", true, 2015, 1, 9, 10, 49, 29, 30, {}, 0},
      {"/r/0_20150109-104929_1030h.avi", true, 2015, 1, 9, 10, 49, 29, 30, {}, 0},
      {"abc_20150109-1049.avi", false, 0, 0, 0, 0, 0, 0, 0, {0}, 0},
      {"REC_20150109-10492.avi", false, 0, 0, 0, 0, 0, 0, 0, {0}, 0},   // 22 characters
      {"REC_20150109-104929.avi", true, 2015, 1, 9, 10, 49, 29, 25, {0}, 0},  // 23
      {"x_________________________.avi", true, 0, 0, 0, 0, 0, 0, 25, {}, 0},
      {"3_20150109-104929_1030h.mp4", false, 0, 0, 0, 0, 0, 0, 0, {2}, 0},
      {"1-2", false, 0, 0, 0, 0, 0, 0, 0, {0}, 0},
      {"", false, 0, 0, 0, 0, 0, 0, 0, {0}, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(IsRecFileName(r.path), r.rec) << r.path;
    EXPECT_EQ(RecChannels(r.path), r.channels) << r.path;
    EXPECT_EQ(RecIsAlarmFile(r.path), r.alarm) << r.path;
    SYSTEMTIME t{};
    // Preset so that the comparison below shows that the milliseconds are left alone.
    t.wMilliseconds = 7;
    const bool timed = RecFileTime(r.path, &t);
    EXPECT_EQ(timed, r.y != 0) << r.path;
    if (timed) {
      EXPECT_EQ((std::vector<int>{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds}),
                (std::vector<int>{r.y, r.mo, r.d, r.h, r.mi, r.s, 7}))
          << r.path;
    }
    int rate = -1;
    EXPECT_EQ(RecFrameRate(r.path, &rate), r.rec && r.rate != 0) << r.path;
    if (r.rate) {
      EXPECT_EQ(rate, r.rate) << r.path;
    }
  }
  // A slash takes precedence: the name is cut at a backslash only when no slash is present.
  EXPECT_EQ(RecBaseName("a/b\\c"), "b\\c");
  EXPECT_EQ(RecBaseName("a\\b\\c"), "c");
  // The alarm digit stands nine characters after the last '-'; shorter names are not alarms.
  EXPECT_EQ(RecIsAlarmFile("1_20150109-10492"), 0);
  EXPECT_EQ(RecIsAlarmFile("1_20150109-1049291"), 0);
  EXPECT_EQ(RecIsAlarmFile("1_20150109-104929_1"), 0);
  // The nine characters after the '-' are 104929_11, and the ninth of them is the alarm digit.
  EXPECT_EQ(RecIsAlarmFile("1_20150109-104929_11"), 1);
}

TEST(ZuvNames, DayFolderNames) {
  // The looser rule needs a plausible date but takes other separators and single digits; the
  // strict one wants the form 2015-01-09, with anything after it. Years such as 1969 and 2051 fail
  // both.
  const struct {
    const char* name;
    bool day;    // ParseDayFolderName
    bool strict; // IsDayFolderName
  } rows[] = {
      {"2015-01-09", true, true},   {"20150109_xyz", true, false}, {"20150109", false, false},
      {"2015_01_09", true, false},  {"2015-13-09", false, false},  {"2051-01-09", false, false},
      {"1969-12-31", false, false}, {"2015-01-09-x", true, true},  {"2015-1-9", true, false},
      {"2015-01-0x", false, false},  {"2015-01", false, false},     {"", false, false},
  };
  for (const auto& r : rows) {
    int y = 0, m = 0, d = 0;
    EXPECT_EQ(ParseDayFolderName(r.name, &y, &m, &d), r.day) << r.name;
    EXPECT_EQ(IsDayFolderName(r.name), r.strict) << r.name;
  }
  int y, m, d;
  ASSERT_TRUE(ParseDayFolderName("20150109_xyz", &y, &m, &d));
  EXPECT_EQ(y * 10000 + m * 100 + d, 20150109);
}

// ---- Grouping by start time ----------------------------------------------------------------------

TEST(ZuvSearch, MatchTimeMovesEntriesOfTheSameStartInListOrder) {
  const auto at = [](int minute, int second) {
    SYSTEMTIME t{};
    t.wYear = 2015, t.wMonth = 1, t.wDay = 9, t.wHour = 10, t.wMinute = WORD(minute), t.wSecond = WORD(second);
    return t;
  };
  // Measured from 10:49:29, b is 4 seconds later, c 5 later and e 4 earlier. f has the same second
  // one minute before, so comparing seconds alone would wrongly take it in.
  const std::vector<RecFileEntry> files = {
      {"a", at(49, 29), 0}, {"b", at(49, 33), 1}, {"c", at(49, 34), 2},
      {"d", at(49, 29), 3}, {"e", at(49, 25), 4}, {"f", at(48, 29), 5},
  };
  const struct {
    bool exact;
    std::string moved, kept;
  } rows[] = {
      // Less than five seconds either side: 10:49:25 and 10:49:33 join, 10:49:34 stays out.
      {false, "abde", "cf"},
      {true, "ad", "bcef"},
  };
  CFileSearchRxv search(DesKey{});
  for (const auto& r : rows) {
    // A fresh copy for each row, since matching removes entries from the list.
    std::vector<RecFileEntry> list = files;
    std::vector<RecFileEntry> group = {{"z", at(0, 0), 9}};
    // The return value counts only the entries moved, not the z already in the group.
    EXPECT_EQ(search.MatchTime(at(49, 29), r.exact, &list, &group), int(r.moved.size()));
    std::string moved, kept;
    for (const RecFileEntry& e : group) moved += e.path;
    for (const RecFileEntry& e : list) kept += e.path;
    // The group keeps what it held; what joins comes after it.
    EXPECT_EQ(moved, "z" + r.moved) << r.exact;
    EXPECT_EQ(kept, r.kept) << r.exact;
  }
  std::vector<RecFileEntry> empty;
  std::vector<RecFileEntry> group;
  EXPECT_EQ(search.MatchTime(at(49, 29), false, &empty, &group), 0);
  // A missing list is treated like an empty one: nothing moves and the group stays as it was.
  EXPECT_EQ(search.MatchTime(at(49, 29), false, nullptr, &group), 0);
  EXPECT_TRUE(group.empty());
}

}  // namespace
}  // namespace reader
