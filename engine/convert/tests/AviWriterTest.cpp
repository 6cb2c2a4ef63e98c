#include "convert/AviWriter.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "ConvertTestKit.h"
#include "reader/RecFormat.h"

using namespace converttest;
using kestra::CAviWriter;

namespace {

struct Entry {
  std::string id;
  std::uint32_t flags, offset, length;
};

// The index chunk of a closed file, checked to lie at the end of the media list.
std::vector<Entry> ReadIndex(const Bytes& file) {
  std::vector<Entry> entries;
  const std::size_t at = 2044 + U32(file, 2040);
  EXPECT_EQ(Id(file, at), "idx1");
  const std::uint32_t size = U32(file, at + 4);
  EXPECT_EQ(at + 8 + size, file.size());
  for (std::size_t p = at + 8; p + 16 <= at + 8 + size; p += 16) {
    entries.push_back({Id(file, p), U32(file, p + 4), U32(file, p + 8), U32(file, p + 12)});
  }
  return entries;
}

// Every entry names a chunk with its own id and length at the offset it gives.
void ExpectIndexMatchesChunks(const Bytes& file, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    ASSERT_LE(e.offset + 8 + e.length, file.size());
    EXPECT_EQ(Id(file, e.offset), e.id);
    EXPECT_EQ(U32(file, e.offset + 4), e.length);
  }
}

TEST(AviWriter, EmptyExportIsHeaderAndEmptyIndex) {
  Scratch scratch;
  const std::string path = scratch.Path("empty.avi");
  auto w = CAviWriter::OpenOutput(path);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->SetVideo(320, 240, 25.0, "h264"), 0);
  ASSERT_EQ(w->SetAudio(1, 8000, 16, 1, 128000), 0);
  w->SetRange(1000, 1060);
  w->SetAudioBlockSize(5120);
  ASSERT_EQ(w->CloseOutput(), 0);

  const Bytes f = ReadAll(path);
  ASSERT_EQ(f.size(), 2048u + 8u);
  EXPECT_EQ(Id(f, 0), "RIFF");
  EXPECT_EQ(U32(f, 4), f.size() - 8);
  EXPECT_EQ(U32(f, 16), 312u - 20u);  // two stream lists end at 312
  EXPECT_EQ(U32(f, 44), 0x110u);
  EXPECT_EQ(U32(f, 48), 0u);
  EXPECT_EQ(U32(f, 56), 2u);
  EXPECT_EQ(U32(f, 76), 25u);
  EXPECT_EQ(U32(f, 80), 1000u);
  EXPECT_EQ(U32(f, 84), 1060u);
  EXPECT_EQ(Id(f, 112), "h264");
  EXPECT_EQ(Id(f, 212), "LIST");
  EXPECT_EQ(Id(f, 232), "auds");
  EXPECT_EQ(U32(f, 240), 0x15679832u);
  EXPECT_EQ(U32(f, 244), 5120u);
  EXPECT_EQ(Id(f, 312), "LIST");
  EXPECT_EQ(Id(f, 320), "INFO");
  EXPECT_EQ(Id(f, 396), "JUNK");
  EXPECT_EQ(U32(f, 400), 1944u - 312u);
  EXPECT_EQ(Id(f, 2036), "LIST");
  EXPECT_EQ(U32(f, 2040), 4u);
  EXPECT_EQ(Id(f, 2044), "movi");
  EXPECT_EQ(Id(f, 2048), "idx1");
  EXPECT_EQ(U32(f, 2052), 0u);
}

TEST(AviWriter, ProvisionalHeaderBeforeClose) {
  Scratch scratch;
  const std::string path = scratch.Path("open.avi");
  auto w = CAviWriter::OpenOutput(path);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->SetVideo(64, 48, 25.0, "h264"), 0);
  const std::uint8_t frame[3] = {1, 2, 3};
  ASSERT_EQ(w->WriteVideo(frame, 3, true), 0);
  // A second export to the name (another window, another instance) is refused instead of emptying the
  // file under this one and writing its chunks between this one's.
  int error = 0;
  EXPECT_FALSE(CAviWriter::OpenOutput(path, &error));
  EXPECT_EQ(error, CAviWriter::kCannotOpen);
  const Bytes f = ReadAll(path);
  ASSERT_EQ(f.size(), 2048u + 12u);
  EXPECT_EQ(U32(f, 4), 0xFEFFF003u);
  EXPECT_EQ(U32(f, 48), 0u);
  EXPECT_EQ(Id(f, 212), "JUNK");
  EXPECT_EQ(U32(f, 216), 2028u - 212u);
  EXPECT_EQ(U32(f, 2040), 0xFEFFF003u);
  EXPECT_EQ(w->CloseOutput(), 0);
  EXPECT_TRUE(CAviWriter::OpenOutput(path));  // free again once it is closed
}

TEST(AviWriter, ChunksArePaddedAndIndexed) {
  Scratch scratch;
  const std::string path = scratch.Path("chunks.avi");
  auto w = CAviWriter::OpenOutput(path);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->SetVideo(64, 48, 25.0, "h264"), 0);
  ASSERT_EQ(w->SetAudio(2, 8000, 16, 1, 256000), 0);
  const std::uint8_t five[5] = {1, 2, 3, 4, 5};
  const std::uint8_t six[6] = {6, 5, 4, 3, 2, 1};
  ASSERT_EQ(w->WriteVideo(five, 5, true), 0);
  ASSERT_EQ(w->WriteAudio(six, 6), 0);
  ASSERT_EQ(w->WriteInfo(five, 5), 0);
  ASSERT_EQ(w->WriteVideo(six, 6, false), 0);
  EXPECT_EQ(w->Position(), 2048u + 14 + 14 + 14 + 14);
  ASSERT_EQ(w->CloseOutput(), 0);

  const Bytes f = ReadAll(path);
  const std::vector<Entry> index = ReadIndex(f);
  ASSERT_EQ(index.size(), 4u);
  EXPECT_EQ(index[0].id, "00dc");
  EXPECT_EQ(index[0].flags, 0x10u);
  EXPECT_EQ(index[0].offset, 2048u);
  EXPECT_EQ(index[0].length, 5u);
  EXPECT_EQ(f[2048 + 8 + 5], 0);  // the pad byte, not counted
  EXPECT_EQ(index[1].id, "01wb");
  EXPECT_EQ(index[1].offset, 2062u);
  EXPECT_EQ(index[2].id, "00tx");
  EXPECT_EQ(index[2].flags, 0u);
  EXPECT_EQ(index[3].flags, 0u);
  ExpectIndexMatchesChunks(f, index);
  EXPECT_EQ(U32(f, 48), 2u);   // video frames
  EXPECT_EQ(U32(f, 140), 2u);  // stream length
  EXPECT_EQ(U32(f, 212 + 52), 6u / 4u);  // audio length in whole sample blocks of 2 x 16 bits
}

struct RateRow {
  double rate;
  std::uint32_t usPerFrame, scaleRate, whole;
};

TEST(AviWriter, FrameRateFields) {
  const RateRow rows[] = {
      {25.0, 40000, 25000000, 25},
      {29.97, 33367, 29970000, 29},
      {12.0, 83333, 12000000, 12},
      {0.0005, 0, 0, 0},
  };
  Scratch scratch;
  for (const RateRow& row : rows) {
    SCOPED_TRACE(row.rate);
    const std::string path = scratch.Path("rate.avi");
    auto w = CAviWriter::OpenOutput(path);
    ASSERT_TRUE(w);
    w->SetVideo(16, 16, row.rate, "h264");
    ASSERT_EQ(w->CloseOutput(), 0);
    const Bytes f = ReadAll(path);
    EXPECT_EQ(U32(f, 32), row.usPerFrame);
    EXPECT_EQ(U32(f, 128), 1000000u);
    EXPECT_EQ(U32(f, 132), row.scaleRate);
    EXPECT_EQ(U32(f, 76), row.whole);
  }
}

struct AudioRow {
  int channels, rate, bits;
  std::uint32_t scale, bytesPerSecond;
  std::uint16_t blockAlign;
};

// The track's unit is the sample block: scale, sample size and block align are its bytes, and the
// length counts the blocks written, so a reader finds as many samples as there are.
TEST(AviWriter, AudioFormatFields) {
  const AudioRow rows[] = {
      {1, 8000, 16, 2, 16000, 2},
      {1, 8000, 8, 1, 8000, 1},
      {2, 16000, 16, 4, 64000, 4},
      {2, 48000, 24, 6, 288000, 6},
      {4, 8000, 16, 8, 64000, 8},
  };
  Scratch scratch;
  for (const AudioRow& row : rows) {
    SCOPED_TRACE(row.channels * 100 + row.bits);
    const std::string path = scratch.Path("audio.avi");
    auto w = CAviWriter::OpenOutput(path);
    ASSERT_TRUE(w);
    w->SetVideo(16, 16, 25, "h264");
    w->SetAudio(row.channels, row.rate, row.bits, 1, row.channels * row.bits * row.rate);
    const Bytes sound(std::size_t(row.blockAlign) * 160, 0);
    ASSERT_EQ(w->WriteAudio(sound.data(), std::int64_t(sound.size())), 0);
    ASSERT_EQ(w->CloseOutput(), 0);
    const Bytes f = ReadAll(path);
    EXPECT_EQ(U32(f, 212 + 40), row.scale);
    EXPECT_EQ(U32(f, 212 + 44), row.bytesPerSecond);
    EXPECT_EQ(U32(f, 212 + 52), 160u);
    EXPECT_EQ(U32(f, 212 + 64), row.scale);
    EXPECT_EQ(U16(f, 212 + 86), row.channels);
    EXPECT_EQ(U32(f, 212 + 88), std::uint32_t(row.rate));
    EXPECT_EQ(U32(f, 212 + 92), row.bytesPerSecond);
    EXPECT_EQ(U16(f, 212 + 96), row.blockAlign);
    EXPECT_EQ(U16(f, 212 + 98), row.bits);
  }
}

TEST(AviWriter, NinthAudioTrackIsRefused) {
  Scratch scratch;
  const std::string path = scratch.Path("tracks.avi");
  auto w = CAviWriter::OpenOutput(path);
  ASSERT_TRUE(w);
  w->SetVideo(16, 16, 25, "h264");
  for (int i = 0; i < 8; ++i) ASSERT_EQ(w->SetAudio(1, 8000, 16, 1, 128000), 0);
  const Bytes before = ReadAll(path);
  EXPECT_EQ(w->SetAudio(1, 8000, 16, 1, 128000), -1);
  EXPECT_EQ(ReadAll(path), before);
  EXPECT_EQ(w->AudioTracks(), 8);
  const std::uint8_t pcm[4] = {};
  ASSERT_EQ(w->WriteAudio(pcm, 4), 0);  // the last track added is the selected one
  ASSERT_EQ(w->CloseOutput(), 0);
  const Bytes f = ReadAll(path);
  EXPECT_EQ(Id(f, 2048), "08wb");
  EXPECT_EQ(U32(f, 56), 9u);
}

TEST(AviWriter, CompressorCodes) {
  Scratch scratch;
  const std::string path = scratch.Path("rgb.avi");
  auto w = CAviWriter::OpenOutput(path);
  ASSERT_TRUE(w);
  w->SetVideo(16, 16, 25, "RGB24");
  ASSERT_EQ(w->CloseOutput(), 0);
  Bytes f = ReadAll(path);
  EXPECT_EQ(U32(f, 112), 0u);
  EXPECT_EQ(U32(f, 188), 0u);
  EXPECT_EQ(U32(f, 192), 16u * 16u * 3u);
}

TEST(AviWriter, SizeLimitIsCheckedIn64Bits) {
  Scratch scratch;
  auto w = CAviWriter::OpenOutput(scratch.Path("limit.avi"));
  ASSERT_TRUE(w);
  w->SetVideo(16, 16, 25, "h264");
  const std::uint8_t byte = 0;
  // Neither length is read: both are refused before anything is written.
  EXPECT_EQ(w->WriteVideo(&byte, 0xFEFFF7FFll, false), -1);
  EXPECT_EQ(w->LastError(), CAviWriter::kSizeLimit);
  EXPECT_EQ(w->WriteVideo(&byte, 0x100000005ll, false), -1);  // would wrap to 5 in 32 bits
  EXPECT_EQ(w->LastError(), CAviWriter::kSizeLimit);
  EXPECT_EQ(w->WriteVideo(&byte, -1, false), -1);
  EXPECT_EQ(w->IndexEntries(), 0u);
  EXPECT_EQ(w->VideoFrames(), 0u);
  EXPECT_EQ(w->CloseOutput(), 0);
}

TEST(AviWriter, UncreatableOutput) {
  int error = 0;
  EXPECT_FALSE(CAviWriter::OpenOutput("/nonexistent-folder/x.avi", &error));
  EXPECT_EQ(error, CAviWriter::kCannotOpen);
}

// A write cut short by the file-size limit leaves no index entry; the next chunk overwrites the
// torn bytes and the closed file is consistent.
// An output path that is a link: the export is written into the link's target and the link stays; a
// discarded export takes its target with it, not the link, so no half file is left under either name.
TEST(AviWriter, OutputThroughALink) {
  Scratch scratch;
  const std::string target = scratch.Path("target.avi"), link = scratch.Path("link.avi");
  ASSERT_EQ(symlink("target.avi", link.c_str()), 0);
  auto w = CAviWriter::OpenOutput(link);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->SetVideo(16, 16, 25, "h264"), 0);
  ASSERT_EQ(w->CloseOutput(), 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Id(ReadAll(target), 0), "RIFF");

  w = CAviWriter::OpenOutput(link);
  ASSERT_TRUE(w);
  w->Discard();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(target));
}

// Two exports to one file (two copies of the program choosing the same output): the second is refused
// while the first writes, in another process as in this one, and the first one's file comes out whole.
TEST(AviWriter, ASecondWriterOfOneOutputIsRefused) {
  Scratch scratch;
  const std::string path = scratch.Path("shared.avi");
  int error = -1;
  auto first = CAviWriter::OpenOutput(path, &error);
  ASSERT_EQ(error, CAviWriter::kNoError);
  EXPECT_FALSE(CAviWriter::OpenOutput(path, &error));
  EXPECT_EQ(error, CAviWriter::kCannotOpen);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(CAviWriter::OpenOutput(path) ? 1 : 0);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(first->SetVideo(16, 16, 25, "h264"), 0);
  ASSERT_EQ(first->CloseOutput(), 0);
  first.reset();
  const Bytes file = ReadAll(path);
  EXPECT_EQ(Id(file, 0), "RIFF");
  ExpectIndexMatchesChunks(file, ReadIndex(file));
  // Once the first is done, the file may be exported over again.
  EXPECT_TRUE(CAviWriter::OpenOutput(path));
}

TEST(AviWriter, FailedWriteKeepsIndexConsistent) {
  Scratch scratch;
  const std::string path = scratch.Path("torn.avi");
  auto w = CAviWriter::OpenOutput(path);
  ASSERT_TRUE(w);
  w->SetVideo(16, 16, 25, "h264");
  std::vector<std::uint8_t> data(1000, 0xAB);
  ASSERT_EQ(w->WriteVideo(data.data(), 1000, true), 0);

  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit low = old;
  low.rlim_cur = w->Position() + 500;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  EXPECT_EQ(w->WriteVideo(data.data(), 1000, false), -1);
  EXPECT_EQ(w->LastError(), CAviWriter::kWriteFailed);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);

  EXPECT_EQ(w->IndexEntries(), 1u);
  EXPECT_EQ(w->VideoFrames(), 1u);
  std::vector<std::uint8_t> next(7, 0xCD);
  ASSERT_EQ(w->WriteVideo(next.data(), 7, false), 0);
  ASSERT_EQ(w->CloseOutput(), 0);

  const Bytes f = ReadAll(path);
  const std::vector<Entry> index = ReadIndex(f);
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[1].offset, 2048u + 8 + 1000);
  EXPECT_EQ(index[1].length, 7u);
  ExpectIndexMatchesChunks(f, index);
  EXPECT_EQ(U32(f, 48), 2u);
}

// A recording read with the format parser and written chunk by chunk is read back by ffmpeg as
// the same H.264 stream.
TEST(AviWriter, FfmpegReadsWrittenStream) {
  Scratch scratch;
  const std::string rec = scratch.Path("1_rec.avi");
  const std::string dump = scratch.Path("video.h264");
  const auto made = Mkrec(rec, {"--duration", "2", "--info", "none", "--audio", "pcm", "--dump-video", dump});
  ASSERT_EQ(made.at("video"), 50);

  auto index = reader::AviIndex_Open(rec, reader::DefaultKeyFieldKey());
  ASSERT_TRUE(index);
  reader::MoviReader movi;
  ASSERT_EQ(reader::MoviReader_Open(rec, *index, &movi), 0);
  const std::string out = scratch.Path("out.avi");
  auto w = CAviWriter::OpenOutput(out);
  ASSERT_TRUE(w);
  w->SetVideo(320, 240, 25, "h264");
  std::vector<std::uint8_t> buffer(1 << 20);
  reader::MoviChunk type;
  int n, audio = 0;
  std::size_t videoAt = 0;
  while ((n = reader::MoviReader_Next(&movi, buffer.data(), buffer.size(), &type)) > 0) {
    if (type == reader::MoviChunk::Video) {
      const bool key = videoAt < index->video.size() && index->video[videoAt].flags != 0;
      ++videoAt;
      ASSERT_EQ(w->WriteVideo(buffer.data(), n, key), 0);
    } else if (type == reader::MoviChunk::Audio) {
      ++audio;
    }
  }
  ASSERT_EQ(w->CloseOutput(), 0);
  EXPECT_EQ(videoAt, 50u);
  EXPECT_GT(audio, 0);

  std::string copied;
  ASSERT_EQ(RunTool({Env("FFMPEG"), "-v", "error", "-i", out, "-map", "0:v", "-c", "copy", "-f", "h264", "-"}, &copied), 0);
  const Bytes source = ReadAll(dump);
  EXPECT_TRUE(copied.size() == source.size() && std::memcmp(copied.data(), source.data(), source.size()) == 0)
      << copied.size() << " vs " << source.size();
}

}  // namespace
