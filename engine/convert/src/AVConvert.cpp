/*
 * Exports recordings to one AVI file, either copying the compressed pictures of a single stream or
 * decoding, tiling and re-encoding them with Xvid. Open takes sources that play side by side and
 * OpenJoin takes files that follow one another; Start then opens the output and launches a thread
 * that repeats Step until the master source ends. Pictures are pulled by Step, while sound comes
 * in through the AudioRoutine callback set on the audio source. writer_ is non-null from Start
 * until FinishOutput, and Open, OpenJoin and Start refuse to work while it is set. Stop and Close
 * join the thread before they touch what it uses.
 */
#include "convert/AVConvert.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "base/FileUtil.h"
#include "base/Trace.h"
#include "decode/AudioDecoder.h"
#include "decode/XvidEncore.h"
#include "kestra/Kestra.h"

using kestra::CAviWriter;
using kestra::CSrcFile;
using kestra::CSrcReader;

namespace {

// The conversion whose thread is running here, so a stop from inside it is refused instead of
// waiting for itself.
thread_local const CAVConvert* tlsConverting = nullptr;

// The plug-in whose recordings carry their own timing: its exports keep the nominal rate.
constexpr const char* kOwnTimingModule = "libbrinn_quorle.so";

constexpr int kPcmSamples = 16384;  // room for the longest decoded block (8 channels of AAC)
constexpr int kG711Block = 4096;    // bytes per G.711 block: one sample each, well inside the buffer

// A slot filled to its last byte has no terminator, so the scan is bounded by kPathSlot.
std::string SlotPath(const char* slot) { return std::string(slot, strnlen(slot, CAVConvert::kPathSlot)); }

bool SlotTerminated(const char* slot) { return strnlen(slot, CAVConvert::kPathSlot) < CAVConvert::kPathSlot; }

bool EndsWithMp4(const std::string& path) {
  return path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".mp4") == 0;
}

// Black in limited-range 4:2:0.
void FillBlack(std::vector<std::uint8_t>& picture, int width, int height) {
  // The luma plane takes width * height bytes; the rest of the buffer is both chroma planes, where
  // 128 means no colour.
  const std::size_t y = std::size_t(width) * std::size_t(height);
  std::fill(picture.begin(), picture.begin() + static_cast<std::ptrdiff_t>(y), 16);
  std::fill(picture.begin() + static_cast<std::ptrdiff_t>(y), picture.end(), 128);
}

}  // namespace

CAVConvert::CAVConvert() = default;

CAVConvert::~CAVConvert() {
  if (tlsConverting != this) Close();
}

void CAVConvert::SetCallBack(void* user, AVConvertCallBack callback) {
  callbackUser_ = user;
  callback_ = callback;
}

// ConvertProcess calls this, so the callback runs on the conversion thread, where Start, Stop and
// Close return 1 rather than wait for their own thread.
void CAVConvert::Report(int code, int value) {
  if (callback_) callback_(code, value, callbackUser_);
}

// Picks a grid of one, two or three rows and rounds the columns up so that every source has a
// cell: 5 sources give 2 rows of 3, 7 give 3 rows of 3. A copied stream keeps its own size,
// because nothing is tiled.
void CAVConvert::SetLayout(int count, int width, int height) {
  if (count <= 2) {
    rows_ = 1;
    columns_ = count;
  } else if (count <= 6) {
    rows_ = 2;
    columns_ = (count + 1) / 2;
  } else {
    rows_ = 3;
    columns_ = (count + 2) / 3;
  }
  sourceWidth_ = width;
  sourceHeight_ = height;
  outWidth_ = reencode_ ? width * columns_ : width;
  outHeight_ = reencode_ ? height * rows_ : height;
}

// Relies on reencode_, the layout and sources_ being set already. Returns 0, or 1 when the size is
// unusable or the encoder cannot be created.
int CAVConvert::PrepareOutput() {
  if (reencode_) {
    if (outWidth_ <= 0 || outHeight_ <= 0) return 1;
    const std::size_t pixels = std::size_t(outWidth_) * std::size_t(outHeight_);
    // 4:2:0 needs one and a half bytes per pixel: 704x576 is 405504 pixels and 608256 bytes. The
    // black fill is done once per open, and Compose does not touch cells without a source, so the
    // sixth cell of a five-source grid stays black.
    composed_.assign(pixels + pixels / 2, 0);
    FillBlack(composed_, outWidth_, outHeight_);
    encoded_.assign(3 * pixels + 4096, 0);
    encoder_ = std::make_unique<kestra::CXvidEncore>();
    if (encoder_->Create(outWidth_, outHeight_) != 1) {
      encoder_.reset();
      return 1;
    }
    std::strcpy(compressor_, "xvid");
  } else {
    const int codec = sources_.empty() ? 0 : sources_[0]->VideoCodec();
    // Tagged by what it is, so players pick the right decoder.
    std::strcpy(compressor_, codec == 3 || codec == 4 ? "hevc" : "h264");
  }
  return 0;
}

void CAVConvert::CloseSources() {
  if (encoder_) encoder_->Destroy();
  encoder_.reset();
  sources_.clear();
  composed_.clear();
  encoded_.clear();
}

// Returns 0, 1 for a refused request, or the code of the source that failed to open. The sources
// are closed again on each failure inside or after the opening loop, so a partly opened set is not
// left behind.
int CAVConvert::Open(const char* pluginName, const char (*paths)[kPathSlot], const std::int32_t* channels, int count,
                     bool reencode, int audioSource, PasswordEntry* passwords, int passwordCount, int* widths,
                     int* heights) {
  if (!paths || !channels || count < 1 || count > kMaxSources) return 1;
  // Several pictures cannot share one copied stream; the program re-encodes them instead.
  if (!reencode && count > 1) return 1;
  if (writer_) return 1;
  CloseSources();
  sourcePaths_.clear();
  join_ = false;
  reencode_ = reencode;
  highestRate_ = 0;
  int highestSource = 0;
  for (int i = 0; i < count; ++i) {
    if (!SlotTerminated(paths[i])) {
      CloseSources();
      return 1;
    }
    auto source = std::make_unique<CSrcFile>();
    const int rc = source->Open(pluginName, SlotPath(paths[i]).c_str(), channels[i], reencode, passwords, passwordCount);
    if (rc != 0) {
      CloseSources();
      return rc;
    }
    if (widths) widths[i] = source->HasDecoder() ? source->Width() : 0;
    if (heights) heights[i] = source->HasDecoder() ? source->Height() : 0;
    if (source->FrameRate() > highestRate_) {
      highestRate_ = source->FrameRate();
      highestSource = i;
    }
    // The source that starts first becomes the master, whose frames pace the export; on a tie the
    // lower index keeps the role.
    if (i == 0 || source->StartUs() < earliestStartUs_) {
      master_ = i;
      earliestStartUs_ = source->StartUs();
      stopUs_ = source->StopUs();
    }
    sources_.push_back(std::move(source));
    sourcePaths_.push_back(SlotPath(paths[i]));
  }
  // Grid cells share one size, taken from the first source, so sources of different dimensions are
  // refused.
  for (const auto& source : sources_) {
    if (source->Width() != sources_[0]->Width() || source->Height() != sources_[0]->Height()) {
      CloseSources();
      return 1;
    }
  }
  // One picture is composed per master step, so a slow master would drop frames of a faster
  // source. If the earliest source runs at 15 and another at 25, the one at 25 takes over, and the
  // time base moves to its start.
  if (sources_[master_]->FrameRate() < highestRate_) {
    master_ = highestSource;
    earliestStartUs_ = sources_[master_]->StartUs();
    stopUs_ = sources_[master_]->StopUs();
  }
  // An index outside the sources selects no sound at all.
  audioSource_ = audioSource >= 0 && audioSource < count ? audioSource : -1;
  if (audioSource_ >= 0) sources_[audioSource_]->SetFrameCallBack(&CAVConvert::AudioRoutine, this);
  SetLayout(count, sources_[0]->Width(), sources_[0]->Height());
  const std::string first = SlotPath(paths[0]);
  mp4_ = EndsWithMp4(first);
  // The slot doubles as a carrier for a flag byte behind the path. It is read only when the path
  // ends before that byte; otherwise it would be part of the name. OnAudio uses the flag to decode
  // each record in one piece.
  wholeRecord_ = first.size() < kWholeRecordByte && paths[0][kWholeRecordByte] != 0;
  if (PrepareOutput() != 0) {
    CloseSources();
    return 1;
  }
  return 0;
}

// Opens every file once as a trial, so a join with an unreadable file is refused before any output
// exists. The trials also yield the highest rate, the start of the first file and the stop of the
// last. OpenNext then opens the files again, one at a time.
int CAVConvert::OpenJoin(const char* pluginName, const char (*paths)[kPathSlot], int channel, int count, bool reencode,
                         PasswordEntry* passwords, int passwordCount) {
  if (!paths || count < 1 || writer_) return 1;
  CloseSources();
  reencode_ = reencode;
  highestRate_ = 0;
  joinPaths_.clear();
  for (int i = 0; i < count; ++i) {
    if (!SlotTerminated(paths[i])) return 1;
    CSrcFile trial;
    const std::string path = SlotPath(paths[i]);
    const int rc = trial.Open(pluginName, path.c_str(), channel, reencode, passwords, passwordCount);
    if (rc != 0) {
      joinPaths_.clear();
      return rc;
    }
    highestRate_ = std::max(highestRate_, trial.FrameRate());
    if (i == 0) earliestStartUs_ = trial.StartUs();
    stopUs_ = trial.StopUs();
    joinPaths_.push_back(path);
  }
  pluginName_ = pluginName ? pluginName : "";
  // Kept as a member because OpenNext opens the later files on the conversion thread, long after
  // this call has returned.
  passwords_.assign(passwords && passwordCount > 0 ? passwords : nullptr,
                    passwords && passwordCount > 0 ? passwords + passwordCount : nullptr);
  join_ = true;
  joinChannel_ = channel;
  // OpenNext consumes pendingPaths_, while joinPaths_ stays complete so that Start can refill the
  // queue for another run.
  pendingPaths_ = joinPaths_;
  fileCount_ = count;
  filesOpened_ = 0;
  endSet_ = false;
  used_ = false;
  master_ = 0;
  audioSource_ = 0;
  if (!OpenNext()) return 1;
  CSrcFile& first = *sources_[0];
  if (first.FrameRate() < highestRate_) earliestStartUs_ = first.StartUs();
  SetLayout(1, first.Width(), first.Height());
  const std::string firstPath = SlotPath(paths[0]);
  mp4_ = EndsWithMp4(firstPath);
  wholeRecord_ = firstPath.size() < kWholeRecordByte && paths[0][kWholeRecordByte] != 0;
  if (PrepareOutput() != 0) {
    CloseSources();
    return 1;
  }
  return 0;
}

// Replaces the current source with the next file that opens and returns 1, or returns 0 when none
// is left. A file that fails to open is skipped but still counted in filesOpened_, so the progress
// shares stay in place. With an empty queue sources_ is left alone, and the last source remains
// available to MediaMs and CorrectFrameRate.
int CAVConvert::OpenNext() {
  while (!pendingPaths_.empty()) {
    const std::string path = pendingPaths_.front();
    pendingPaths_.erase(pendingPaths_.begin());
    ++filesOpened_;
    sources_.clear();
    auto source = std::make_unique<CSrcFile>();
    const int rc = source->Open(pluginName_.empty() ? nullptr : pluginName_.c_str(), path.c_str(), joinChannel_,
                                reencode_, passwords_.empty() ? nullptr : passwords_.data(),
                                static_cast<int>(passwords_.size()));
    if (rc != 0) continue;
    source->SetFrameCallBack(&CAVConvert::AudioRoutine, this);
    // The end time applies to the last file of a join, and only once Start has supplied it.
    if (pendingPaths_.empty() && endSet_) source->SetEnd(endMs_);
    sources_.push_back(std::move(source));
    return 1;
  }
  return 0;
}

// Takes both times in milliseconds from earliestStartUs_. Returns 0 once the thread runs, or 1; a
// failure after the output was opened discards the new file.
int CAVConvert::Start(std::int32_t startMs, std::int32_t endMs, const char* outputPath, std::int32_t largestGapMs) {
  // A run that has reported its end may still be on its way out: it is joined below, unless this is
  // its own end report calling.
  if ((running_.load() && !runEnded_.load()) || tlsConverting == this || sources_.empty() || !outputPath) return 1;
  // A run that ended by itself has finished its file; its thread is joined here.
  thread_.StopThread(-1);
  running_ = false;
  if (writer_) return 1;
  // Each run starts from a clean state: a join begins again with its first file.
  if (join_ && used_) {
    pendingPaths_ = joinPaths_;
    filesOpened_ = 0;
    endSet_ = false;
    if (!OpenNext()) return 1;
  }
  // Opening the output empties it: were it one of the recordings being read, under whatever name, the
  // export would destroy its own source.
  for (const std::string& source : join_ ? joinPaths_ : sourcePaths_) {
    if (IsSameFile(source.c_str(), outputPath)) {
      DebugTrace("convert: the output %s is the source %s", outputPath, source.c_str());
      return 1;
    }
  }
  writer_ = CAviWriter::OpenOutput(outputPath);
  if (!writer_) return 1;
  used_ = true;
  outputPath_ = outputPath;
  largestGapMs_ = largestGapMs;
  // The range is stored in whole seconds, so a start of 90500 ms adds 90 to the base.
  const auto base = static_cast<std::uint32_t>(earliestStartUs_ / 1000000);
  writer_->SetRange(base + static_cast<std::uint32_t>(startMs / 1000), base + static_cast<std::uint32_t>(endMs / 1000));
  int rc = writer_->SetVideo(outWidth_, outHeight_, highestRate_, compressor_);

  audioDecoder_.reset();
  audioTried_ = false;
  pcm_ = false;
  audioBytesPerSecond_ = 0;
  if (audioSource_ >= 0 && audioSource_ < static_cast<int>(sources_.size())) {
    WAVEFORMATEX format{};
    std::int32_t block = 0;
    audioCodec_ = audioParam_ = 0;
    CSrcReader* reader = sources_[audioSource_]->Reader();
    if (reader && reader->GetWaveFormat(&format, &block, &audioCodec_, &audioParam_) == 0 && format.nChannels > 0 &&
        format.nSamplesPerSec > 0) {
      // PCM goes to the file as it arrives; other codecs pass through the decoder in OnAudio.
      pcm_ = audioCodec_ == kestra::kAudioPcm;
      // Decoded sound is always 16-bit; PCM is written as stored, so only a size players know is taken.
      const int bits = pcm_ ? format.wBitsPerSample : 16;
      if (bits != 8 && bits != 16) {
        DebugTrace("convert: PCM of %d bits per sample is not exported", bits);
        rc = -1;
      } else {
        // In bits per second: 8000 Hz mono at 16 bits gives 128000, hence 16000 bytes per second
        // for the time calculations.
        const int bitRate = format.nChannels * bits * static_cast<int>(format.nSamplesPerSec);
        if (writer_->SetAudio(format.nChannels, static_cast<int>(format.nSamplesPerSec), bits, 1, bitRate) != 0) rc = -1;
        writer_->SetAudioBlockSize(static_cast<std::uint32_t>(block));
        audioBytesPerSecond_ = bitRate / 8;
      }
    }
  }
  if (rc != 0) {
    writer_->Discard();
    writer_.reset();
    return 1;
  }

  startMs_ = startMs;
  endMs_ = endMs;
  percentage_ = 0;
  remainderMs_ = 0;
  coveredUs_ = 0;
  // A negative value means that no segment is open; MarkFrame opens one with the first frame.
  segmentFirstUs_ = -1;
  CSrcFile& master = *sources_[master_];
  // A recording without pictures has no frame times to seek or stop by: its sound, read from the start,
  // decides which part is written.
  soundTimed_ = !join_ && !master.HasVideo() && audioSource_ == master_ && audioBytesPerSecond_ > 0;
  soundDone_ = false;
  soundAt_ = 0;
  if (soundTimed_) {
    const std::int64_t block = std::max(1, writer_->AudioBlockAlign());
    // Positions are rounded down to whole sample blocks, so a cut cannot split a sample. At 11025
    // Hz with 2-byte blocks, 100 ms is 1102 samples, or byte 2204.
    const std::int64_t samplesPerSecond = audioBytesPerSecond_ / block;
    auto bytesAt = [&](std::int64_t ms) {
      return std::uint64_t(std::max<std::int64_t>(0, ms) * samplesPerSecond / 1000 * block);
    };
    soundFrom_ = bytesAt(startMs);
    // An end that is not after the start means no end: the sound runs until the source is
    // exhausted.
    soundTo_ = endMs > startMs ? bytesAt(endMs) : UINT64_MAX;
    master.SeekTo(0);
  } else {
    master.SeekTo(startMs);
  }
  endSet_ = true;
  // In a join of several files the limit must not fall on the first one; OpenNext sets it on the
  // last. A single-file join is already open here, so it gets its limit now.
  if (!soundTimed_ && (!join_ || fileCount_ == 1)) master.SetEnd(endMs);
  // The others follow the position the master really reached, which may differ from the requested
  // start.
  for (int i = 0; i < static_cast<int>(sources_.size()); ++i) {
    if (i != master_) sources_[i]->SeekNear(master.CurrentUs());
  }
  // Makes the first advance zero, so WriteVideo encodes the first picture once.
  previousMasterUs_ = master.CurrentUs();
  mediaMs_ = MediaMs();
  // 25 frames per second gives 40 ms. The inner guard covers a rate of zero, the outer one rates
  // above 1000.
  intervalMs_ = std::max(1, 1000 / std::max(1, master.FrameRate()));
  // The seek already took the first frame; the first step writes it before reading on.
  primed_ = true;
  // Both flags are set before the thread exists, because the thread changes them itself when it
  // ends; setting them afterwards could overwrite its result.
  runEnded_ = false;
  running_ = true;
  if (thread_.StartThread(&CAVConvert::ConvertProcess, this) != 1) {
    running_ = false;
    writer_->Discard();
    writer_.reset();
    return 1;
  }
  return 0;
}

// Body of the conversion thread. It leaves the loop either on a stop request, where Stop finishes
// the file after joining, or at the end or a failed write, where the file is finished here.
// Exactly one of the two calls FinishOutput.
DWORD CAVConvert::ConvertProcess(void* user) {
  auto* self = static_cast<CAVConvert*>(user);
  tlsConverting = self;
  DebugTrace("ConvertProcess Begin ");
  bool stopped = false;
  for (int counter = 0;; ++counter) {
    if (self->thread_.WaitForStop(0)) {
      stopped = true;
      break;
    }
    const int before = self->percentage_;
    // A write the disk refused ends the export: going on would only lose more of it.
    if (self->Step() == 0 || self->writer_->SystemError() != 0) break;
    // Progress goes out on the first step and every 20th after it; the percentage goes out only
    // when it changes.
    if (counter % 20 == 0) self->Report(KESTRA_CONVERT_PROGRESS, static_cast<int>(self->mediaMs_));
    if (self->percentage_ != before) self->Report(KESTRA_CONVERT_PERCENT, self->percentage_);
    // Every 200th step waits up to 5 ms, which yields the processor and still notices a stop.
    if (counter % 200 == 0 && self->thread_.WaitForStop(5)) {
      stopped = true;
      break;
    }
  }
  // A stop leaves the file to Stop; an end completes it here, so the end report means a whole file.
  if (!stopped) {
    const int failure = self->FinishOutput();
    // Set before the report, so another thread that learns of the end can call Start at once;
    // Start then joins this thread.
    self->runEnded_ = true;
    if (failure != 0) {
      self->Report(KESTRA_CONVERT_FAILED, failure);
    } else {
      self->Report(KESTRA_CONVERT_END, static_cast<int>(self->mediaMs_));
    }
  }
  DebugTrace("ConvertProcess End ");
  tlsConverting = nullptr;
  self->running_ = false;
  return 0;
}

// Tells how often to write one composed picture so that a fixed-rate file keeps real time. With a
// 40 ms interval, an advance of 100 ms gives 2 frames and carries 20 ms; a following 40 ms makes
// 60, so 1 frame and again 20 carried. A total within one interval gives one frame and drops the
// remainder, and a join writes one frame per step.
CAVConvert::FrameSteps CAVConvert::FramesToWrite(std::int64_t advanceMs, std::int64_t remainderMs, int intervalMs,
                                                 bool join) {
  const std::int64_t total = advanceMs + remainderMs;
  if (total <= intervalMs || join || intervalMs <= 0) return {1, 0};
  return {static_cast<int>(total / intervalMs), total % intervalMs};
}

// Keeps the nominal rate while the measured one lies within 3 of it. With a nominal 25 over 100
// seconds, 2400 frames measure 24 and leave 25, 1200 frames give 12, and 300 frames measure 3,
// which is below 5 and falls back to 25.
double CAVConvert::CorrectedRate(double nominal, std::uint32_t frames, double seconds) {
  if (seconds < 1) return nominal;
  const double measured = static_cast<double>(frames) / static_cast<double>(seconds);
  if (measured - nominal <= 3 && nominal - measured <= 3) return nominal;
  return measured < 5 || measured > 60 ? 25 : measured;
}

// Copies each source's planar picture into its cell, row by row, counting cells from the top left:
// with 3 columns, source 4 lands in row 1, column 1. A source without a picture leaves its cell as
// it was.
void CAVConvert::Compose() {
  const int cellW = sourceWidth_, cellH = sourceHeight_;
  std::uint8_t* y = composed_.data();
  std::uint8_t* u = y + std::size_t(outWidth_) * outHeight_;
  std::uint8_t* v = u + std::size_t(outWidth_ / 2) * (outHeight_ / 2);
  for (int k = 0; k < static_cast<int>(sources_.size()); ++k) {
    const CSrcFile& s = *sources_[k];
    const std::uint8_t* picture = s.Picture();
    if (!picture) continue;
    // A source whose picture changed size mid-stream is cut or left short, never read past.
    const int w = std::min(cellW, s.Width()), h = std::min(cellH, s.Height());
    const int row = k / columns_, column = k % columns_;
    // Offsets into the source use its own current size, not the cell's, because the two differ
    // after a mid-stream size change.
    const std::size_t sy = std::size_t(s.Width()) * s.Height();
    const int scw = s.Width() / 2, sch = s.Height() / 2;
    for (int r = 0; r < h; ++r) {
      std::memcpy(y + std::size_t(row * cellH + r) * outWidth_ + std::size_t(column) * cellW,
                  picture + std::size_t(r) * s.Width(), w);
    }
    for (int r = 0; r < h / 2; ++r) {
      // Chroma planes have half the width and height. For 352x288 cells in 3 columns, source 4
      // starts at 144 * 528 + 176 = 76208 in each plane.
      const std::size_t at = std::size_t(row * cellH / 2 + r) * (outWidth_ / 2) + std::size_t(column) * (cellW / 2);
      std::memcpy(u + at, picture + sy + std::size_t(r) * scw, w / 2);
      std::memcpy(v + at, picture + sy + std::size_t(scw) * sch + std::size_t(r) * scw, w / 2);
    }
  }
}

// Writes what the last step yielded. Copying passes the master's compressed frame through,
// skipping empty ones; re-encoding composes all sources and encodes the result as often as the
// elapsed time demands.
void CAVConvert::WriteVideo() {
  CSrcFile& master = *sources_[master_];
  if (!reencode_) {
    if (master.FrameLength() > 0) {
      writer_->WriteVideo(master.Frame(), static_cast<std::int64_t>(master.FrameLength()), master.FrameKey());
      MarkFrame(master.CurrentUs());
    }
    return;
  }
  MarkFrame(master.CurrentUs());
  Compose();
  const std::int64_t advanceMs = (master.CurrentUs() - previousMasterUs_) / 1000;
  previousMasterUs_ = master.CurrentUs();
  const FrameSteps steps = FramesToWrite(advanceMs, remainderMs_, intervalMs_, join_);
  remainderMs_ = steps.remainderMs;
  for (int i = 0; i < steps.frames; ++i) {
    int key = 0, length = -1;
    // If length is still -1 afterwards, WriteChunk refuses it and nothing is added to the file.
    encoder_->Encode(composed_.data(), outWidth_, encoded_.data(), static_cast<int>(encoded_.size()), &key, &length);
    writer_->WriteVideo(encoded_.data(), length, key != 0);
  }
}

// Position in milliseconds from earliestStartUs_. Without pictures, 48000 bytes of sound at 16000
// per second put it 3000 ms after startMs_.
std::int64_t CAVConvert::MediaMs() const {
  const CSrcFile& master = *sources_[master_];
  if (master.TookVideo()) return (master.CurrentUs() - earliestStartUs_) / 1000;
  // Without pictures the sound written tells how far the export has come.
  const std::int64_t audioMs =
      writer_ && audioBytesPerSecond_ > 0 ? std::int64_t(writer_->AudioBytes() * 1000 / audioBytesPerSecond_) : 0;
  return startMs_ + audioMs;
}

void CAVConvert::MarkFrame(std::int64_t timeUs) {
  if (segmentFirstUs_ < 0) segmentFirstUs_ = timeUs;
  segmentLastUs_ = timeUs;
}

// Adds the span of the current segment to coveredUs_, plus one frame, because the last picture is
// shown for its own duration too: frames from 0 to 960000 us at 25 per second cover 1000000.
// Calling it again without a new frame adds nothing, so Step and CorrectFrameRate can both close
// the last segment.
void CAVConvert::CloseSegment() {
  if (segmentFirstUs_ < 0) return;
  coveredUs_ += segmentLastUs_ - segmentFirstUs_ + 1000000 / std::max(1, sources_[master_]->FrameRate());
  segmentFirstUs_ = -1;
}

int CAVConvert::Percentage(std::int64_t mediaMs) const {
  const CSrcFile& master = *sources_[master_];
  std::int64_t value;
  if (join_) {
    if (master.LengthMs() <= 0 || fileCount_ <= 0) return percentage_;
    // Files get equal shares whatever their length. Halfway through the second of four, the file
    // adds 12 and the one before it 25, giving 37.
    value = (master.CurrentUs() - master.StartUs()) * 100 / (std::int64_t(master.LengthMs()) * 1000 * fileCount_) +
            (std::int64_t(filesOpened_) * 100 - 100) / fileCount_;
  } else {
    if (endMs_ <= startMs_) return percentage_;
    value = (mediaMs - startMs_) * 100 / (std::int64_t(endMs_) - startMs_);
  }
  return static_cast<int>(std::clamp<std::int64_t>(value, 0, 99));
}

// Advances the export by one master frame and returns 1, or 0 once everything has been read.
int CAVConvert::Step() {
  CSrcFile* master = sources_[master_].get();
  if (primed_) {
    primed_ = false;
  } else {
    master->ReadStep(reencode_);
    for (int i = 0; i < static_cast<int>(sources_.size()); ++i) {
      CSrcFile& s = *sources_[i];
      // Another source reads on only until it is 200 ms ahead of the master, which keeps the tiles
      // in step: with the master at 10.0 s, one at 10.1 s reads and one at 10.3 s waits.
      if (i != master_ && !s.Ended() && s.CurrentUs() <= master->CurrentUs() + 200000) s.ReadStep(reencode_);
    }
  }
  // Progress only grows, and 100 waits for the end of the last file.
  if (!master->Ended() && !soundDone_) {
    WriteVideo();
    mediaMs_ = MediaMs();
    percentage_ = std::max(percentage_, Percentage(mediaMs_));
    return 1;
  }
  mediaMs_ = MediaMs();
  if (join_) {
    // Must come before OpenNext, which destroys the source whose frame rate the segment needs; the
    // local master pointer is not valid after that either.
    CloseSegment();
    if (OpenNext()) {
      percentage_ = std::max(percentage_, std::min(99, (filesOpened_ - 1) * 100 / fileCount_));
      return 1;
    }
  }
  percentage_ = 100;
  return 0;
}

void CALLBACK CAVConvert::AudioRoutine(int type, const std::uint8_t* data, int length, std::int64_t, void* user) {
  static_cast<CAVConvert*>(user)->OnAudio(type, data, length);
}

// Receives the audio source's records. Info records are stored as they are, PCM goes straight to
// WriteSound, and other sound is decoded to 16-bit samples first. Records that arrive while no
// output is open are dropped.
void CAVConvert::OnAudio(int type, const std::uint8_t* data, int length) {
  if (!writer_ || !data || length <= 0) return;
  if (type == BRINN_FRAME_INFO) {
    if (SoundInRange()) writer_->WriteInfo(data, length);
    return;
  }
  if (type != BRINN_FRAME_AUDIO || soundDone_) return;
  if (pcm_) {
    WriteSound(data, length);
    return;
  }
  // The decoder is created with the first sound record and tried once per run; without one, later
  // compressed records are dropped.
  if (!audioTried_) {
    audioTried_ = true;
    if (audioCodec_ != -2) audioDecoder_ = kestra::CreateAudioDecoder(audioCodec_, audioParam_, mp4_);
    if (audioDecoder_) {
      WAVEFORMATEX format{};
      std::int32_t block = 0, codec = 0, param = 0;
      CSrcReader* reader = sources_[audioSource_ < 0 ? 0 : audioSource_]->Reader();
      if (reader && reader->GetWaveFormat(&format, &block, &codec, &param) == 0 && format.nSamplesPerSec > 0) {
        audioDecoder_->SetOutputFormat(static_cast<int>(format.nSamplesPerSec), format.nChannels);
      }
      audioDecoder_->Open();
    }
    pcmBuffer_.assign(kPcmSamples, 0);
  }
  if (!audioDecoder_) return;
  auto decode = [&](const std::uint8_t* in, int bytes) {
    // On entry the room in the buffer, on return the number of samples produced, each written as
    // two bytes.
    int count = kPcmSamples;
    audioDecoder_->Decode(in, bytes, pcmBuffer_.data(), &count);
    if (count > 0) {
      WriteSound(reinterpret_cast<const std::uint8_t*>(pcmBuffer_.data()),
                 std::int64_t(std::min(count, kPcmSamples)) * 2);
    }
  };
  const int codec = audioDecoder_->Codec();
  if (codec == kestra::kAudioUlaw || codec == kestra::kAudioAlaw) {
    // Every byte is one sample: the whole record, in blocks that fit the buffer.
    for (int at = 0; at < length; at += kG711Block) decode(data + at, std::min(kG711Block, length - at));
    return;
  }
  int block = audioDecoder_->InBlockSize();
  // A record that begins with 0 and 1 gives its block size in the third byte: 160 there means 160
  // * 2 + 4 = 324 bytes. The whole-record flag below overrides this.
  if (length >= 3 && data[0] == 0 && data[1] == 1) block = data[2] * 2 + 4;
  if (wholeRecord_) block = length;
  if (block <= 0 || length < block) {
    decode(data, length);
    return;
  }
  // Only whole blocks are decoded: 700 bytes in blocks of 324 make two calls, and the last 52
  // bytes are left out.
  for (int at = 0; at + block <= length; at += block) decode(data + at, block);
}

bool CAVConvert::SoundInRange() const { return !soundTimed_ || (soundAt_ >= soundFrom_ && !soundDone_); }

// Writes sound, cut to the requested part when sound sets the timing. soundAt_ counts skipped
// bytes too: if the part starts at 16000, a 1000-byte piece beginning at 15600 loses its first 400
// bytes. Reaching soundTo_ sets soundDone_, which ends the run in Step.
void CAVConvert::WriteSound(const std::uint8_t* data, std::int64_t length) {
  if (!soundTimed_) {
    writer_->WriteAudio(data, length);
    return;
  }
  const std::uint64_t from = soundAt_, to = soundAt_ + std::uint64_t(length);
  soundAt_ = to;
  const std::uint64_t keepFrom = std::max(from, soundFrom_), keepTo = std::min(to, soundTo_);
  if (keepTo > keepFrom) writer_->WriteAudio(data + (keepFrom - from), std::int64_t(keepTo - keepFrom));
  if (soundAt_ >= soundTo_) soundDone_ = true;
}

// Once the thread is joined, a remaining writer_ means that the run was interrupted, and the file
// is completed here with what it holds. A run that ended by itself has no writer left, so the
// result is 0.
int CAVConvert::Stop() {
  if (tlsConverting == this) return 1;
  thread_.StopThread(-1);
  if (!writer_) return 0;
  return FinishOutput() == 0 ? 0 : 1;
}

// The rate is measured over the span the written frames really cover, so pictures and sound keep
// their length whatever part of a recording was exported.
void CAVConvert::CorrectFrameRate() {
  const CSrcFile* first = sources_.empty() ? nullptr : sources_[0].get();
  if (!first || (first->Reader() && first->Reader()->ModuleFileName() == kOwnTimingModule)) return;
  CloseSegment();
  const double seconds = double(coveredUs_) / 1000000.0;
  if (seconds < 1) return;
  // Joined files may have gaps between them, so the end is the start plus the time covered,
  // rounded: 61.6 seconds adds 62.
  if (join_) writer_->SetEndSecond(writer_->StartSecond() + static_cast<std::uint32_t>(seconds + 0.5));
  writer_->SetFrameRate(CorrectedRate(writer_->FrameRate(), writer_->VideoFrames(), seconds));
}

// Completes the file: the rate, the index and the final header. 0, or the system's error number of a
// write the disk refused; no file is left under the output name then.
int CAVConvert::FinishOutput() {
  audioDecoder_.reset();
  audioTried_ = false;
  pcm_ = false;
  int failure = writer_->SystemError();
  if (failure == 0) {
    // The final header is built inside CloseOutput, so the rate must be corrected first.
    CorrectFrameRate();
    if (writer_->CloseOutput() != 0) failure = writer_->SystemError();
  }
  if (failure != 0) writer_->Discard();
  writer_.reset();
  return failure;
}

int CAVConvert::Close() {
  if (tlsConverting == this) return 1;
  // The thread reads from the sources, so it has to be stopped before they are destroyed.
  Stop();
  CloseSources();
  return 0;
}
