// Track-file handles, the NMEA reader thread and the FENNICK_ exports.
#include "fennick/Fennick.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "TrackFormat.h"
#include "base/FileUtil.h"
#include "base/MutexLock.h"
#include "base/ThreadBase.h"
#include "compat/CodePage.h"

namespace {

constexpr int kPauseSleepMs = 100;
constexpr std::size_t kReadChars = 1024;

bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

// One open track file. Every operation on it holds its lock; callbacks run without it, so a callback
// may pause, restart or close its own handle.
class GpsTrackHandle : public std::enable_shared_from_this<GpsTrackHandle> {
 public:
  GpsTrackHandle(int fd, int mode) : fd_(fd), mode_(mode) {}
  ~GpsTrackHandle() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool StartWriting() {
    CAutoLock guard(&lock_);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    if (st.st_size == 0 && !WriteAll(fd_, {std::begin(fennick::kBom), std::end(fennick::kBom)})) return false;
    return !(mode_ & FENNICK_MODE_KML) || WriteAll(fd_, fennick::Utf16le(fennick::KmlHeader()));
  }

  bool StartReading() {
    auto* self = new std::shared_ptr<GpsTrackHandle>(shared_from_this());
    if (thread_.StartThread(&ReaderRoutine, self)) return true;
    delete self;
    return false;
  }

  int Input(const _tagBRINNGPSInfo_S& point, std::int64_t time) {
    CAutoLock guard(&lock_);
    if (!open_ || !(mode_ & FENNICK_MODE_WRITE)) return 1;
    std::optional<std::string> text;
    if (mode_ & FENNICK_MODE_KML) text = fennick::KmlPoint(point);
    else if (mode_ & FENNICK_MODE_NMEA) text = fennick::NmeaSentence(point, time);
    else return 0;  // a file of neither kind takes no points
    if (!text) return 1;
    return Write(fennick::Utf16le(*text)) ? 0 : 1;
  }

  int Close() {
    bool written = true;
    {
      CAutoLock guard(&lock_);
      if ((mode_ & FENNICK_MODE_WRITE) && (mode_ & FENNICK_MODE_KML))
        written = Write(fennick::Utf16le(fennick::KmlFooter()));
      written = written && !failed_;
      open_ = false;
      paused_ = false;
      mode_ = 0;
    }
    // Called from one of its own callbacks the reader cannot be joined; it ends when the callback returns.
    thread_.StopThread(INFINITE);
    CAutoLock guard(&lock_);
    if (::close(fd_) != 0) written = false;
    fd_ = -1;
    return written ? 0 : 1;
  }

  void SetPointCallback(void* user, TrackPointCB callback) {
    CAutoLock guard(&lock_);
    pointUser_ = user;
    pointCallback_ = callback;
  }
  void SetEndCallback(void* user, TrackEndCB callback) {
    CAutoLock guard(&lock_);
    endUser_ = user;
    endCallback_ = callback;
  }
  int SetPaused(bool paused) {
    CAutoLock guard(&lock_);
    if (!open_) return 1;
    paused_ = paused;
    return 0;
  }
  void SetId(long id) { id_ = id; }

 private:
  // After a failed write the file ends in the middle of a point; anything written behind it, once the
  // disk has room again, would pass for a whole track with a hole in it.
  bool Write(const std::vector<std::uint8_t>& bytes) {
    if (failed_ || !WriteAll(fd_, bytes)) failed_ = true;
    return !failed_;
  }

  static DWORD ReaderRoutine(void* user) {
    const std::unique_ptr<std::shared_ptr<GpsTrackHandle>> self(static_cast<std::shared_ptr<GpsTrackHandle>*>(user));
    (*self)->ReadLoop();
    return 0;
  }

  void ReadLoop() {
    while (!thread_.WaitForStop(0)) {
      TrackPointCB pointCallback = nullptr;
      TrackEndCB endCallback = nullptr;
      void* user = nullptr;
      _tagBRINNGPSInfo_S point{};
      {
        CAutoLock guard(&lock_);
        if (!open_) break;
        if (paused_) {
          guard.Unlock();
          thread_.WaitForStop(kPauseSleepMs);
          continue;
        }
        const std::optional<std::string> line = NextLine();
        if (!line) {
          // The end is reported once; the handle waits for the next start.
          paused_ = true;
          endCallback = endCallback_;
          user = endUser_;
        } else if (fennick::ParseNmeaSentence(*line, point)) {
          pointCallback = pointCallback_;
          user = pointUser_;
        }
      }
      if (pointCallback) pointCallback(reinterpret_cast<char*>(&point), long(sizeof point), 0, user);
      if (endCallback) endCallback(0, id_, user);
    }
  }

  // The next line behind the read position as ASCII text (other characters become 0x7F); nullopt at
  // the end. A byte-order mark is skipped, a line longer than a read is dropped, and a last line
  // without CR LF still counts.
  std::optional<std::string> NextLine() {
    bool dropping = false;
    std::uint8_t bytes[kReadChars * 2];
    for (;;) {
      ssize_t n;
      do n = ::pread(fd_, bytes, sizeof bytes, off_t(pos_));
      while (n < 0 && errno == EINTR);
      const std::size_t units = n > 0 ? std::size_t(n) / 2 : 0;
      if (units == 0) return std::nullopt;
      const auto unit = [&](std::size_t i) { return char16_t(bytes[2 * i] | bytes[2 * i + 1] << 8); };
      if (pos_ == 0 && unit(0) == 0xFEFF) {
        pos_ = 2;
        continue;
      }
      std::size_t end = 0;
      while (end + 1 < units && !(unit(end) == u'\r' && unit(end + 1) == u'\n')) ++end;
      const bool terminated = end + 1 < units;
      if (!terminated && units == kReadChars) {
        // Longer than a read: keep the last character, it may be the CR of the CR LF.
        pos_ += (units - 1) * 2;
        dropping = true;
        continue;
      }
      if (!terminated) end = units;
      pos_ += (terminated ? end + 2 : end) * 2;
      if (dropping) {
        if (!terminated) return std::nullopt;
        dropping = false;
        continue;
      }
      std::string line(end, '\0');
      for (std::size_t i = 0; i < end; ++i) line[i] = unit(i) < 0x80 ? char(unit(i)) : '\x7F';
      return line;
    }
  }

  CMutexLock lock_;
  int fd_;
  int mode_;
  long id_ = 0;
  bool open_ = true;
  bool failed_ = false;
  bool paused_ = true;
  std::uint64_t pos_ = 0;
  TrackPointCB pointCallback_ = nullptr;
  TrackEndCB endCallback_ = nullptr;
  void* pointUser_ = nullptr;
  void* endUser_ = nullptr;
  CThreadBase thread_;
};

// Open handles by id. Ids come from a counter and are never reused, so a stale or doubled close
// finds nothing instead of somebody else's file.
class TrackRegistry {
 public:
  ~TrackRegistry() {
    std::map<long, std::shared_ptr<GpsTrackHandle>> left;
    {
      std::lock_guard guard(mutex_);
      left.swap(tracks_);
    }
    for (auto& [id, track] : left) track->Close();
  }

  long Add(std::shared_ptr<GpsTrackHandle> track) {
    std::lock_guard guard(mutex_);
    const long id = next_++;
    track->SetId(id);
    tracks_.emplace(id, std::move(track));
    return id;
  }
  std::shared_ptr<GpsTrackHandle> Find(long id) {
    std::lock_guard guard(mutex_);
    const auto it = tracks_.find(id);
    return it == tracks_.end() ? nullptr : it->second;
  }
  std::shared_ptr<GpsTrackHandle> Take(long id) {
    std::lock_guard guard(mutex_);
    const auto it = tracks_.find(id);
    if (it == tracks_.end()) return nullptr;
    auto track = std::move(it->second);
    tracks_.erase(it);
    return track;
  }

 private:
  std::mutex mutex_;
  std::map<long, std::shared_ptr<GpsTrackHandle>> tracks_;
  long next_ = 1;
};

TrackRegistry& Registry() {
  static TrackRegistry registry;
  return registry;
}

std::string PathOf(const char16_t* path) { return compat::Utf16ToUtf8(path); }

// Runs `op` on the open handle; 1 for an unknown handle or anything thrown.
template <typename Op>
int WithTrack(long handle, Op op) {
  try {
    const auto track = Registry().Find(handle);
    return track ? op(*track) : 1;
  } catch (...) {
    return 1;
  }
}

int CloseHandle(long handle) {
  try {
    const auto track = Registry().Take(handle);
    return track ? track->Close() : 1;
  } catch (...) {
    return 1;
  }
}

}  // namespace

int FENNICK_Initialize() { return 0; }
int FENNICK_UnInitialize() { return 0; }

int FENNICK_OpenSave(int flags, const char16_t* path, long* handle) {
  if (!handle) return 1;
  *handle = 0;
  if (!path || !*path) return 1;
  try {
    const std::string file = PathOf(path);
    // Locked for this handle until its close: another export cannot write into it meanwhile.
    const int fd = OpenFileForRewrite(file.c_str(), 0666);
    if (fd < 0) return 1;
    auto track = std::make_shared<GpsTrackHandle>(fd, flags | FENNICK_MODE_WRITE);
    if (!track->StartWriting()) {
      // The file is this call's, new or emptied, and still locked: the start of a track would pass
      // for one.
      ::unlink(file.c_str());
      return 1;
    }
    *handle = Registry().Add(std::move(track));
    return 0;
  } catch (...) {
    return 1;
  }
}

int FENNICK_InputGPSData(long handle, _tagBRINNGPSInfo_S* point, std::int64_t time) {
  if (!point) return 1;
  return WithTrack(handle, [&](GpsTrackHandle& track) { return track.Input(*point, time); });
}

int FENNICK_CloseSave(long handle) { return CloseHandle(handle); }
int FENNICK_CloseRead(long handle) { return CloseHandle(handle); }

int FENNICK_OpenRead(int flags, const char16_t* path, long* handle) {
  if (!handle) return 1;
  *handle = 0;
  if (!path || !*path) return 1;
  try {
    const int fd = ::open(PathOf(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return 1;
    }
    auto track = std::make_shared<GpsTrackHandle>(fd, flags & ~FENNICK_MODE_WRITE);
    // Registered before the thread starts, so the end callback never sees an unknown id.
    const long id = Registry().Add(track);
    if (!track->StartReading()) {
      CloseHandle(id);
      return 1;
    }
    *handle = id;
    return 0;
  } catch (...) {
    return 1;
  }
}

int FENNICK_SetGPSDataCB(long handle, void* user, TrackPointCB callback) {
  return WithTrack(handle, [&](GpsTrackHandle& track) {
    track.SetPointCallback(user, callback);
    return 0;
  });
}

int FENNICK_ReadEnd(long handle, void* user, TrackEndCB callback) {
  return WithTrack(handle, [&](GpsTrackHandle& track) {
    track.SetEndCallback(user, callback);
    return 0;
  });
}

int FENNICK_StartRead(long handle) {
  return WithTrack(handle, [](GpsTrackHandle& track) { return track.SetPaused(false); });
}

int FENNICK_PauseRead(long handle) {
  return WithTrack(handle, [](GpsTrackHandle& track) { return track.SetPaused(true); });
}
