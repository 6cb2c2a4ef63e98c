// What the load clients share: a monotonic clock, the descriptor limit, and the histogram their
// round trips go into. No socket or frame code: each client keeps its own.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <vector>

namespace loadclient {

inline std::int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Raises the soft descriptor limit to the hard one; false when that is below what the run needs.
inline bool RaiseFdLimit(long needed, long& limit) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  limit = static_cast<long>(rl.rlim_cur);
  return limit >= needed;
}

// Log-linear histogram of round trips in microseconds, within about 3 %.
class Histogram {
 public:
  void Add(std::uint64_t us) {
    ++counts_[Index(us)];
    ++n_;
    max_ = std::max(max_, us);
  }
  void Merge(const Histogram& h) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += h.counts_[i];
    n_ += h.n_;
    max_ = std::max(max_, h.max_);
  }
  std::uint64_t Percentile(double p) const {
    if (n_ == 0) return 0;
    const auto rank = static_cast<std::uint64_t>(p / 100.0 * static_cast<double>(n_ - 1)) + 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) return std::min(Upper(i), max_);
    }
    return max_;
  }
  std::uint64_t Max() const { return max_; }

 private:
  static std::size_t Index(std::uint64_t v) {
    if (v < 64) return v;
    const int e = 63 - __builtin_clzll(v);
    return std::min<std::size_t>(64 + static_cast<std::size_t>(e - 6) * 32 + ((v >> (e - 5)) & 31), kBuckets - 1);
  }
  static std::uint64_t Upper(std::size_t i) {
    if (i < 64) return i;
    const std::size_t e = (i - 64) / 32 + 6;
    const std::size_t sub = (i - 64) % 32;
    return ((32 + sub + 1) << (e - 5)) - 1;
  }
  static constexpr std::size_t kBuckets = 64 + 40 * 32;
  std::vector<std::uint64_t> counts_ = std::vector<std::uint64_t>(kBuckets);
  std::uint64_t n_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace loadclient
