#include "reader/RecFormat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "compat/Trace.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using reader::AviIndex_FindKeyEntry;
using reader::AviIndex_Open;
using reader::MoviChunk;

void Put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
void PutId(Bytes& b, const char* id) { b.insert(b.end(), id, id + 4); }
void Set32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A hand-built header list: every field sits at the list offset the parser reads, whatever the
// main-header size says, so an extended header's reserved bytes can overlap the stream headers.
struct Hdrl {
  std::uint32_t mainSize = 56;
  std::uint8_t header[16] = {};
  std::uint8_t keyField[8] = {};
  std::uint8_t further[16] = {};
  const char* fourcc = "H264";
  std::uint32_t h[3] = {7, 0x15679832, 5120};
  std::uint32_t w[3] = {1 | 2 << 16, 16000, 64000};

  Hdrl(std::int32_t start, std::int32_t stop, std::uint8_t byte7 = 0) {
    header[7] = byte7;
    std::memcpy(header + 8, &start, 4);
    std::memcpy(header + 12, &stop, 4);
  }
  Bytes Build() const {
    Bytes b(300, 0);
    std::memcpy(b.data(), "LISThdrl", 8);
    std::memcpy(b.data() + 8, "hdrl", 4);
    Set32(b, 4, 292);
    std::memcpy(b.data() + 12, "avih", 4);
    Set32(b, 16, mainSize);
    std::memcpy(b.data() + 60, header, 16);
    std::memcpy(b.data() + 76, keyField, 8);
    std::memcpy(b.data() + 84, further, 16);
    std::memcpy(b.data() + 100, fourcc, 4);
    std::memcpy(b.data() + 212, "strh", 4);
    std::memcpy(b.data() + 276, "strf", 4);
    for (int i = 0; i < 3; ++i) {
      Set32(b, 224 + 4 * i, h[i]);
      Set32(b, 284 + 4 * i, w[i]);
    }
    return b;
  }
};

struct IndexRow {
  const char* id;
  std::uint32_t flags;
  std::uint32_t offset;
  std::uint32_t size;
};

// Top-level chunks appended one after another; Write pads to the 2048 bytes a recording has.
class RiffFile {
 public:
  RiffFile() {
    PutId(b_, "RIFF");
    Put32(b_, 0);
    PutId(b_, "AVI ");
  }
  std::size_t Offset() const { return b_.size(); }
  void Raw(const Bytes& bytes) { b_.insert(b_.end(), bytes.begin(), bytes.end()); }
  void Chunk(const char* id, const Bytes& body) {
    PutId(b_, id);
    Put32(b_, std::uint32_t(body.size()));
    Raw(body);
  }
  void InfoList(std::uint32_t size, std::uint8_t fill) {
    PutId(b_, "LIST");
    Put32(b_, size);
    PutId(b_, "INFO");
    PutId(b_, "ISFT");
    Put32(b_, size - 12);
    b_.insert(b_.end(), size - 12, fill);
  }
  void BeginMovi() {
    movi_ = b_.size();
    PutId(b_, "LIST");
    Put32(b_, 0);
    PutId(b_, "movi");
  }
  // One media chunk, padded to even length; its offset.
  std::uint32_t Media(const char* id, const Bytes& payload) {
    const std::size_t at = b_.size();
    Chunk(id, payload);
    if (payload.size() & 1) b_.push_back(0);
    return std::uint32_t(at);
  }
  void EndMovi() { Set32(b_, movi_ + 4, std::uint32_t(b_.size() - movi_ - 8)); }
  void Index(const std::vector<IndexRow>& rows) {
    Bytes body;
    for (const IndexRow& r : rows) {
      PutId(body, r.id);
      Put32(body, r.flags);
      Put32(body, r.offset);
      Put32(body, r.size);
    }
    Chunk("idx1", body);
  }
  Bytes Finish() {
    Bytes out = b_;
    if (out.size() < 2048) {
      const std::size_t junk = 2048 - out.size();
      PutId(out, "JUNK");
      Put32(out, std::uint32_t(junk));
      out.insert(out.end(), junk, 0);
    }
    Set32(out, 4, std::uint32_t(out.size() - 8));
    return out;
  }

 private:
  Bytes b_;
  std::size_t movi_ = 0;
};

class RecFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("recformat-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Save(const Bytes& bytes, const std::string& name = "rec.avi") {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }

  std::filesystem::path dir_;
  const reader::DesKey key_ = reader::DefaultKeyFieldKey();
};

Bytes Payload(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + i * 7);
  return b;
}

TEST(Des, KnownAnswerAndRoundTrip) {
  const reader::DesKey key = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  std::uint8_t block[11] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAA, 0xBB, 0xCC};
  reader::DesEcbEncrypt(key, block, sizeof block);
  const std::uint8_t expected[8] = {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
  EXPECT_EQ(0, std::memcmp(block, expected, 8));
  EXPECT_EQ(block[8], 0xAA);  // a partial block is left as it is
  EXPECT_EQ(block[10], 0xCC);
  reader::DesEcbDecrypt(key, block, 8);
  EXPECT_EQ(block[0], 0x01);
  EXPECT_EQ(block[7], 0xEF);

  // A weak key still enciphers: with it, enciphering twice gives the plain text back.
  const reader::DesKey weak = {1, 1, 1, 1, 1, 1, 1, 1};
  std::uint8_t text[8] = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
  reader::DesEcbEncrypt(weak, text, 8);
  EXPECT_NE(0, std::memcmp(text, "password", 8));
  reader::DesEcbEncrypt(weak, text, 8);
  EXPECT_EQ(0, std::memcmp(text, "password", 8));
}

// The extended main header (more than 103 bytes): the record-information block is built from
// it, and its reserved bytes are read as the video FourCC.
TEST_F(RecFormatTest, ExtendedHeaderBuildsTheInformationBlock) {
  Hdrl h(1000, 1010, 0x10);
  h.mainSize = 112;
  std::memcpy(h.keyField, "secret77", 8);
  reader::DesEcbEncrypt(key_, h.keyField, 8);
  for (int i = 0; i < 16; ++i) h.further[i] = std::uint8_t(0xA0 + i);
  h.fourcc = "hevc";
  RiffFile f;
  f.Raw(h.Build());
  f.BeginMovi();
  const std::uint32_t v0 = f.Media("00dc", Payload(40, 1));
  f.EndMovi();
  f.Index({{"00dc", 0x10, v0, 40}});
  f.InfoList(256, 0x55);  // overridden by the extension
  auto file = AviIndex_Open(Save(f.Finish()), key_);
  ASSERT_TRUE(file);
  std::uint8_t header[16], block[244];
  reader::AviIndex_GetRecordInfo(*file, header, block);
  EXPECT_EQ(block[0], 1);
  EXPECT_EQ(0, std::memcmp(block + 1, "secret77", 8));
  EXPECT_EQ(block[9], 0);
  EXPECT_EQ(0, std::memcmp(block + 10, "ID: ", 4));
  EXPECT_EQ(block[14], 0);
  EXPECT_EQ(block[94], 0xA0);
  EXPECT_EQ(block[109], 0xAF);
  EXPECT_EQ(block[110], 0);
  EXPECT_EQ(reader::AviIndex_GetVideoCodec(*file), 4);
  std::uint32_t hw[3], ww[3];
  reader::AviIndex_GetAudioWords(*file, hw, ww);
  EXPECT_EQ(hw[1], 0x15679832u);
  EXPECT_EQ(ww[0], 1u | 2u << 16);
  EXPECT_EQ(ww[2], 64000u);
}

TEST_F(RecFormatTest, IndexKeepsVideoOrderAndCountsVideoBeforeEachInformationEntry) {
  RiffFile f;
  f.Raw(Hdrl(1000, 1010).Build());
  f.BeginMovi();
  f.EndMovi();
  f.Index({{"00dc", 0x10, 100, 1},
           {"00tx", 0, 200, 2},
           {"00dc", 0, 300, 3},
           {"01wb", 0, 400, 4},
           {"00db", 0, 500, 5},
           {"02tx", 0, 600, 6},
           {"00dc", 0x10, 700, 7},
           {"00xx", 0, 800, 8}});
  auto file = AviIndex_Open(Save(f.Finish()), key_);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->video.size(), 4u);
  EXPECT_EQ(file->video[0].offset, 100u);
  EXPECT_EQ(file->video[2].offset, 500u);
  EXPECT_EQ(file->video[3].flags, 0x10u);
  ASSERT_EQ(file->info.size(), 2u);
  EXPECT_EQ(file->info[0].flags, 1u);
  EXPECT_EQ(file->info[0].offset, 200u);
  EXPECT_EQ(file->info[1].flags, 3u);

  reader::AviIndexEntry e;
  ASSERT_TRUE(reader::AviIndex_NextEntry(*file, &e));
  EXPECT_EQ(e.size, 1u);
  file->videoPos = 4;
  EXPECT_FALSE(reader::AviIndex_NextEntry(*file, &e));
}

TEST_F(RecFormatTest, KeyEntryLookUp) {
  // 100 frames over 10 s, a key frame every 25 (the one at 50 has no usable offset).
  RiffFile f;
  f.Raw(Hdrl(1000, 1010).Build());
  f.BeginMovi();
  f.EndMovi();
  std::vector<IndexRow> rows;
  for (std::uint32_t i = 0; i < 100; ++i) {
    rows.push_back({"00dc", i % 25 == 0 ? 0x10u : 0u, i == 50 ? 0u : 4000 + 10 * i, 10});
  }
  f.Index(rows);
  auto file = AviIndex_Open(Save(f.Finish()), key_);
  ASSERT_TRUE(file);
  struct Row {
    std::int64_t seconds;
    bool found;
    std::size_t position;
  } table[] = {
      {1000, true, 0},    // the start
      {1003, true, 50 + 25},  // i = 30 -> 50 has offset 0 -> 75
      {1002, true, 25},   // i = 20
      {1008, true, 75},   // i = 80, last group of pictures: the key frame before
      {1010, true, 75},   // the stop itself
      {1011, false, 0},   // past the stop
      {999, false, 0},    // before the start
  };
  for (const Row& r : table) {
    file->videoPos = 7;
    std::uint32_t offset = 0;
    EXPECT_EQ(AviIndex_FindKeyEntry(*file, r.seconds, &offset), r.found) << r.seconds;
    if (r.found) {
      EXPECT_EQ(file->videoPos, r.position) << r.seconds;
      EXPECT_EQ(offset, 4000 + 10 * r.position);
    } else {
      EXPECT_EQ(file->videoPos, 7u);
    }
  }
}

// Each row is the raw content of a media list, read with a capacity of 64 bytes into a fixed buffer and
// into one that grows to the payload (and not at all for a payload that never arrives).
TEST_F(RecFormatTest, ChunkScannerCases) {
  struct Row {
    const char* name;
    Bytes movi;
    int result;
    MoviChunk type;
  };
  auto chunk = [](const std::string& prefix, std::uint32_t length, std::size_t payload) {
    Bytes b = Text(prefix);
    Put32(b, length);
    const Bytes p = Payload(payload, 3);
    b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  const Row rows[] = {
      {"stray 0 before an id", chunk("000dc", 5, 5), 5, MoviChunk::Video},
      {"stray 0 breaks 01", chunk("001dc", 5, 5), 0, MoviChunk::Video},
      {"db is video", chunk("xx00db", 3, 3), 3, MoviChunk::Video},
      {"text", chunk("00tx", 6, 6), 6, MoviChunk::Info},
      {"audio of channel 2", chunk("02wb", 4, 4), 4, MoviChunk::Audio},
      {"wc is no chunk", chunk("00wc", 4, 4), 0, MoviChunk::Video},
      {"zero length ends", chunk("00dc", 0, 0) + chunk("00dc", 4, 4), 0, MoviChunk::Video},
      {"over capacity", chunk("00dc", 65, 65), -1, MoviChunk::Video},
      {"cut by the list end", chunk("00dc", 40, 10), 0, MoviChunk::Video},
  };
  for (const Row& r : rows) {
    RiffFile f;
    f.Raw(Hdrl(1000, 1010).Build());
    f.BeginMovi();
    f.Raw(r.movi);
    f.EndMovi();
    f.Chunk("JUNK", Bytes(64, '0'));  // stray bytes behind the list must not be read
    const std::string path = Save(f.Finish());
    auto file = AviIndex_Open(path, key_);
    ASSERT_TRUE(file) << r.name;
    reader::MoviReader movi;
    ASSERT_EQ(reader::MoviReader_Open(path, *file, &movi), 0);
    std::uint8_t dest[64];
    MoviChunk type = MoviChunk::Video;
    EXPECT_EQ(reader::MoviReader_Next(&movi, dest, sizeof dest, &type), r.result) << r.name;
    if (r.result > 0) {
      EXPECT_EQ(type, r.type) << r.name;
      EXPECT_EQ(dest[0], 3) << r.name;
    }

    reader::MoviReader again;
    ASSERT_EQ(reader::MoviReader_Open(path, *file, &again), 0);
    std::vector<std::uint8_t> grown;
    EXPECT_EQ(reader::MoviReader_Next(&again, grown, sizeof dest, &type), r.result) << r.name;
    EXPECT_EQ(grown.size(), std::size_t(std::max(r.result, 0))) << r.name;
    if (r.result > 0) {
      EXPECT_EQ(grown, Bytes(dest, dest + r.result)) << r.name;
    }
  }
}

// Export-style order (header list, information list, padding, then the media list): the stream
// reader starts where the walk found the media list, crosses slice borders and seeks by offset.
TEST_F(RecFormatTest, StreamReaderFollowsTheWalk) {
  RiffFile f;
  f.Raw(Hdrl(1000, 1010).Build());
  f.InfoList(76, 0);
  f.Chunk("JUNK", Bytes(1200, 0));
  f.BeginMovi();
  const Bytes big = Payload(5001, 9), small = Payload(7, 1);
  const std::uint32_t a = f.Media("00dc", big);
  const std::uint32_t b = f.Media("01wb", small);
  f.Raw(Text("garbage0"));
  const std::uint32_t c = f.Media("00tx", small);
  const std::uint32_t d = f.Media("00dc", big);
  f.EndMovi();
  f.Index({{"00dc", 0x10, a, 5001}, {"01wb", 0, b, 7}, {"00tx", 0, c, 7}, {"00dc", 0, d, 5001}});
  const std::string path = Save(f.Finish());
  auto file = AviIndex_Open(path, key_);
  ASSERT_TRUE(file);
  reader::MoviReader movi;
  ASSERT_EQ(reader::MoviReader_Open(path, *file, &movi), 0);
  std::vector<std::uint8_t> dest(8192);
  MoviChunk type;
  ASSERT_EQ(reader::MoviReader_Next(&movi, dest.data(), dest.size(), &type), 5001);
  EXPECT_EQ(type, MoviChunk::Video);
  EXPECT_EQ(Bytes(dest.begin(), dest.begin() + 5001), big);
  ASSERT_EQ(reader::MoviReader_Next(&movi, dest.data(), dest.size(), &type), 7);
  EXPECT_EQ(type, MoviChunk::Audio);
  EXPECT_EQ(movi.channel, 1);
  ASSERT_EQ(reader::MoviReader_Next(&movi, dest.data(), dest.size(), &type), 7);
  EXPECT_EQ(type, MoviChunk::Info);
  ASSERT_EQ(reader::MoviReader_Next(&movi, dest.data(), dest.size(), &type), 5001);
  EXPECT_EQ(Bytes(dest.begin(), dest.begin() + 5001), big);
  EXPECT_EQ(reader::MoviReader_Next(&movi, dest.data(), dest.size(), &type), 0);

  reader::MoviReader_Seek(&movi, c);
  ASSERT_EQ(reader::MoviReader_Next(&movi, dest.data(), dest.size(), &type), 7);
  EXPECT_EQ(type, MoviChunk::Info);
}

TEST_F(RecFormatTest, DamagedFilesAreRefused) {
  auto withMovi = [](RiffFile f) {
    f.BeginMovi();
    f.Media("00dc", Payload(8, 0));
    f.EndMovi();
    return f;
  };
  struct Row {
    const char* name;
    Bytes bytes;
    bool opens;
  };
  std::vector<Row> rows;
  {
    RiffFile f;
    f.Raw(Hdrl(1000, 1010).Build());
    rows.push_back({"no media list", f.Finish(), false});
  }
  {
    RiffFile f = withMovi({});
    Hdrl h(1010, 1010);
    f.Raw(h.Build());
    rows.push_back({"stop equals start", f.Finish(), false});
  }
  {
    Hdrl h(1000, 1010);
    h.mainSize = 40;  // no record header
    RiffFile f;
    f.Raw(h.Build());
    rows.push_back({"40-byte main header", withMovi(f).Finish(), false});
  }
  {
    Hdrl h(1000, 1010);
    h.mainSize = 39;  // header skipped: times come from the video count, too few here
    RiffFile f;
    f.Raw(h.Build());
    rows.push_back({"short main header", withMovi(f).Finish(), false});
  }
  {
    RiffFile f = withMovi({});
    f.Raw(Hdrl(1000, 1010).Build());
    Bytes b = f.Finish();
    b.resize(2047);
    rows.push_back({"shorter than 2048 bytes", b, false});
  }
  {
    RiffFile f;
    f.Raw(Hdrl(1000, 1010).Build());
    Bytes b = withMovi(f).Finish();
    std::memcpy(b.data() + 8, "WAV", 3);
    rows.push_back({"not AVI", b, false});
  }
  {
    RiffFile f;
    f.Raw(Hdrl(1000, 1010).Build());
    f.Chunk("JUNK", {});
    Bytes b = withMovi(f).Finish();
    Set32(b, 12 + 300 + 4, 0xFFFFFFF8u);  // 8 + size wraps to 0 in 32 bits
    rows.push_back({"looping chunk size", b, false});
  }
  {
    RiffFile f;
    f.Raw(Hdrl(1000, 1010).Build());
    f = withMovi(f);
    f.Index({{"00dc", 0x10, 324, 8}});
    Bytes b = f.Finish();
    const std::size_t idx = 12 + 300 + 8 + 4 + 16;
    ASSERT_EQ(0, std::memcmp(b.data() + idx, "idx1", 4));
    Set32(b, idx + 4, 0x7FFFFFF0u);  // an index larger than the file
    rows.push_back({"index size beyond the file", b, true});
  }
  for (const Row& r : rows) {
    auto file = AviIndex_Open(Save(r.bytes), key_);
    EXPECT_EQ(bool(file), r.opens) << r.name;
  }
}

// The walk over the top-level chunks reads the file in windows: after thousands of empty chunks, a list
// that begins anywhere over a few kilobytes (so across the end of a window) and the index at the file's end
// are found as they stand.
TEST_F(RecFormatTest, ChunksAreFoundAfterLongRunsOfSmallOnes) {
  Bytes empties;
  for (int i = 0; i < 5000; ++i) {
    PutId(empties, "JUNK");
    Put32(empties, 0);
  }
  std::vector<std::size_t> pads = {0, 1};
  for (std::size_t pad = 20000; pad < 25500; pad += 89) pads.push_back(pad);
  for (const std::size_t pad : pads) {
    RiffFile f;
    f.Raw(Hdrl(1000, 1010).Build());
    f.Raw(empties);
    f.Chunk("JUNK", Bytes(pad, 0));
    f.InfoList(256, 0x55);
    const std::size_t movi = f.Offset();
    f.BeginMovi();
    const std::uint32_t v0 = f.Media("00dc", Payload(40, 1));
    f.EndMovi();
    f.Index({{"00dc", 0x10, v0, 40}, {"00dc", 0, v0, 40}});
    auto file = AviIndex_Open(Save(f.Finish()), key_);
    ASSERT_TRUE(file) << pad;
    EXPECT_EQ(file->moviOffset, std::int64_t(movi)) << pad;
    EXPECT_EQ(file->video.size(), 2u) << pad;
    std::uint8_t header[16], block[244];
    reader::AviIndex_GetRecordInfo(*file, header, block);
    EXPECT_EQ(block[0], 0x55) << pad;
    EXPECT_EQ(block[243], 0x55) << pad;
  }
}

TEST_F(RecFormatTest, WithoutRecordHeaderTheStopComesFromTheVideoCount) {
  Hdrl h(0, 0);
  h.mainSize = 39;
  RiffFile f;
  f.Raw(h.Build());
  f.BeginMovi();
  f.EndMovi();
  f.Index(std::vector<IndexRow>(61, IndexRow{"00dc", 0x10, 4000, 1}));
  auto file = AviIndex_Open(Save(f.Finish()), key_);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->StartSeconds(), 0);
  EXPECT_EQ(file->StopSeconds(), 2);
}

TEST_F(RecFormatTest, TruncatedMediaListEndsWithAReadError) {
  RiffFile f;
  f.Raw(Hdrl(1000, 1010).Build());
  f.Chunk("JUNK", Bytes(1800, 0));
  f.BeginMovi();
  f.Media("00dc", Payload(100, 0));
  f.Media("00dc", Payload(900, 0));
  f.EndMovi();
  Bytes b = f.Finish();
  b.resize(b.size() - 500);  // the second chunk is cut off by the end of the file
  const std::string path = Save(b);
  auto file = AviIndex_Open(path, key_);
  ASSERT_TRUE(file);
  reader::MoviReader movi;
  ASSERT_EQ(reader::MoviReader_Open(path, *file, &movi), 0);
  std::uint8_t dest[1024];
  MoviChunk type;
  EXPECT_EQ(reader::MoviReader_Next(&movi, dest, sizeof dest, &type), 100);
  EXPECT_EQ(reader::MoviReader_Next(&movi, dest, sizeof dest, &type), -2);
}

// A recording still being copied ends inside a chunk. Read again once more of it has arrived, the chunk
// comes whole: neither skipped (the pictures behind it would decode against a missing one) nor cut.
TEST_F(RecFormatTest, AChunkCutByTheEndOfAGrowingFileIsReadWholeOnceItHasArrived) {
  RiffFile f;
  f.Raw(Hdrl(1000, 1010).Build());
  f.Chunk("JUNK", Bytes(1800, 0));
  f.BeginMovi();
  const Bytes first = Payload(100, 1), big = Payload(5001, 2), small = Payload(300, 3), last = Payload(900, 4);
  const std::uint32_t atBig = f.Media("00dc", first);
  const std::uint32_t bigAt = atBig + 8 + 100;
  f.Media("00dc", big);
  const std::uint32_t smallAt = bigAt + 8 + 5002;
  f.Media("01wb", small);
  f.Media("00dc", last);
  f.EndMovi();
  const Bytes whole = f.Finish();
  const std::vector<Bytes> expected = {first, big, small, last};
  // Cut inside the large payload (beyond the slice that holds its start), inside the small one (within
  // one slice), and inside a chunk's header.
  for (const std::uint32_t cut : {bigAt + 8 + 700, bigAt + 8 + 4000, smallAt + 8 + 50, smallAt + 5}) {
    const std::string path = Save(Bytes(whole.begin(), whole.begin() + cut));
    auto file = AviIndex_Open(path, key_);
    ASSERT_TRUE(file) << cut;
    reader::MoviReader movi;
    ASSERT_EQ(reader::MoviReader_Open(path, *file, &movi), 0);
    std::vector<std::uint8_t> dest;
    MoviChunk type;
    std::vector<Bytes> read;
    int n = 0;
    while ((n = reader::MoviReader_Next(&movi, dest, 8192, &type)) > 0) read.emplace_back(dest.begin(), dest.begin() + n);
    EXPECT_EQ(n, -2) << cut;
    std::ofstream(path, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(whole.data() + cut), std::streamsize(whole.size() - cut));
    while ((n = reader::MoviReader_Next(&movi, dest, 8192, &type)) > 0) read.emplace_back(dest.begin(), dest.begin() + n);
    EXPECT_EQ(n, 0) << cut;
    std::vector<std::size_t> sizes;
    for (const Bytes& chunk : read) sizes.push_back(chunk.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 5001, 300, 900})) << cut;
    EXPECT_TRUE(read == expected) << cut;
  }
}

// A recording laid out at its full size before it was filled, or cut on a card, goes on in zeros: to the walk a
// run of empty chunks (no id, size 0). The parsed file, the frames and every traced chunk are those of the
// recording without the tail, and the tail ends the walk as its chunks say, whether its zeros are written or
// left as a hole the file system does not store.
class ZeroTailTest : public RecFormatTest {
 protected:
  // The recording: its chunk heads sit 3 bytes off an 8-byte step of the file, and so does the tail.
  Bytes Base() const {
    RiffFile f;
    f.Raw(Hdrl(1000, 1010).Build());
    f.BeginMovi();
    const std::uint32_t v0 = f.Media("00dc", Payload(40, 1));
    const std::uint32_t v1 = f.Media("00dc", Payload(301, 2));
    f.EndMovi();
    f.Index({{"00dc", 0x10, v0, 40}, {"00dc", 0, v1, 301}});
    Bytes b = f.Finish();
    PutId(b, "JUNK");
    Put32(b, 3);
    b.insert(b.end(), 3, 0x4A);
    return b;
  }

  // `zeros` zero bytes behind the recording, then `after`; the zeros are left unwritten when `hole`.
  std::string SaveWithTail(const Bytes& base, std::size_t zeros, const Bytes& after, bool hole) {
    const std::string path = Save(hole ? base : base + Bytes(zeros, 0) + after, "tail.avi");
    if (hole) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::ftruncate(fd, off_t(base.size() + zeros)), 0);
      EXPECT_EQ(::pwrite(fd, after.data(), after.size(), off_t(base.size() + zeros)), ssize_t(after.size()));
      ::close(fd);
    }
    return path;
  }

  // Opens with the trace on; the lines it wrote.
  std::vector<std::string> OpenTraced(const std::string& path, std::unique_ptr<reader::AviIndexFile>* file) {
    const std::string trace = (dir_ / "trace.txt").string();
    std::filesystem::remove(trace);
    compat::SetTraceTarget(trace.c_str());
    *file = AviIndex_Open(path, key_);
    compat::SetTraceTarget("");
    std::vector<std::string> lines;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static std::vector<Bytes> Frames(const std::string& path, const reader::AviIndexFile& file) {
    reader::MoviReader movi;
    EXPECT_EQ(reader::MoviReader_Open(path, file, &movi), 0);
    std::vector<Bytes> frames;
    std::vector<std::uint8_t> dest;
    MoviChunk type;
    for (int n; (n = reader::MoviReader_Next(&movi, dest, 4096, &type)) > 0;) {
      frames.emplace_back(dest.begin(), dest.begin() + n);
    }
    return frames;
  }
};

TEST_F(ZeroTailTest, TailsEndTheWalkAsTheirChunksSay) {
  const Bytes base = Base();
  ASSERT_EQ(base.size() % 8, 3u);
  const std::string basePath = Save(base, "base.avi");
  std::unique_ptr<reader::AviIndexFile> plain;
  const std::vector<std::string> baseLines = OpenTraced(basePath, &plain);
  ASSERT_TRUE(plain);
  ASSERT_FALSE(baseLines.empty());
  ASSERT_EQ(baseLines.back(), "chunk JUNK found, chunksize:3");
  const std::vector<Bytes> baseFrames = Frames(basePath, *plain);
  ASSERT_EQ(baseFrames.size(), 2u);

  Bytes info = Text("LIST");  // a record-information list of 256 bytes of 0x55
  Put32(info, 256);
  info = info + Text("INFOISFT");
  Put32(info, 244);
  info.insert(info.end(), 244, 0x55);
  const std::string empty = "unknown chunk id: , size:0";
  struct Row {
    const char* name;
    std::size_t zeros;  // whole empty chunks first, then the rest of the zeros
    Bytes after;
    std::vector<std::string> lines;  // traced behind the empty chunks
    bool infoFound;
  };
  const std::vector<Row> rows = {
      {"zeros to the end", 0, {}, {}, false},
      {"one byte short of a chunk head", 7, {}, {}, false},
      {"a chunk on an 8-byte step", 0, info, {"chunk INFO found, chunk size:256"}, true},
      // The set byte is the second of a size: an unnamed chunk of 256 bytes, and the list right behind it.
      {"a byte set off the step", 5, Bytes{1, 0, 0} + Bytes(256, 0) + info,
       {"unknown chunk id: , size:256", "chunk INFO found, chunk size:256"}, true},
      {"a byte set in a head the file ends in", 3, {0x80}, {}, false},
  };
  // A few chunks within one window of the walk's reads, and many over several.
  for (const std::size_t empties : {std::size_t(3), std::size_t(12503)}) {
    for (const Row& r : rows) {
      for (const bool hole : {false, true}) {
        const std::string what = std::string(r.name) + (hole ? ", hole" : ", written") + ", " + std::to_string(empties);
        const std::string path = SaveWithTail(base, 8 * empties + r.zeros, r.after, hole);
        std::unique_ptr<reader::AviIndexFile> file;
        const std::vector<std::string> lines = OpenTraced(path, &file);
        ASSERT_TRUE(file) << what;
        std::vector<std::string> expected = baseLines;
        expected.insert(expected.end(), empties, empty);
        expected.insert(expected.end(), r.lines.begin(), r.lines.end());
        EXPECT_TRUE(lines == expected) << what << ": " << lines.size() << " lines for " << expected.size();
        EXPECT_EQ(file->hdrlOffset, plain->hdrlOffset) << what;
        EXPECT_EQ(file->moviOffset, plain->moviOffset) << what;
        EXPECT_EQ(file->moviSize, plain->moviSize) << what;
        EXPECT_EQ(file->idx1Offset, plain->idx1Offset) << what;
        ASSERT_EQ(file->video.size(), plain->video.size()) << what;
        EXPECT_EQ(file->video[1].offset, plain->video[1].offset) << what;
        EXPECT_EQ(0, std::memcmp(file->recordHeader, plain->recordHeader, sizeof plain->recordHeader)) << what;
        EXPECT_EQ(file->recordInfo[0], r.infoFound ? 0x55 : plain->recordInfo[0]) << what;
        EXPECT_TRUE(Frames(path, *file) == baseFrames) << what;
      }
    }
  }
}

// Time does not tell a slow walk from a quick one on a loaded machine; the bytes read do. A tail that the file
// system holds as a hole is passed without reading it.
TEST_F(ZeroTailTest, AHoleToTheEndIsPassedWithoutReadingIt) {
  const std::size_t tail = std::size_t(64) << 20;
  const std::string path = SaveWithTail(Base(), tail, {}, true);
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
    ::close(fd);
    if (hole >= off_t(std::filesystem::file_size(path))) {
      GTEST_SKIP() << "the temporary folder's file system keeps no holes";
    }
  }
  auto bytesRead = [] {
    std::ifstream in("/proc/self/io");
    for (std::string key; in >> key;) {
      long long value = 0;
      in >> value;
      if (key == "rchar:") return value;
    }
    return -1LL;
  };
  const long long before = bytesRead();
  ASSERT_GE(before, 0);
  auto file = AviIndex_Open(path, key_);
  const long long read = bytesRead() - before;
  ASSERT_TRUE(file);
  EXPECT_EQ(file->video.size(), 2u);
  EXPECT_LT(read, 1 << 20) << "of a file of " << std::filesystem::file_size(path) << " bytes";
}

}  // namespace
