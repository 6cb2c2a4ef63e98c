/*
 * Turns an H.264 file and A-law voice into media packets and writes them to a non-blocking TCP
 * socket, at their stamps' times or as fast as the socket takes them. The loaded sources are
 * borrowed by the stream, so they must outlive it. Connect comes first; OnEvent then notices the
 * finished handshake, and until that Pump does nothing. Pump alternates between Generate, which
 * appends the next due item to pending_, and Flush, which writes pending_ from sent_ on. Incoming
 * bytes gather in received_, where TakeHeard cuts them into packets. Close records the reason in
 * end_, which the owner checks after OnEvent and Pump.
 */
#include "MediaStream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace devsim {

namespace {

constexpr std::size_t kBatch = 64 * 1024;  // made ahead of the socket when streaming flat out
// Larger than a full packet (26 + 950 = 976 bytes), so a random write may split one packet or run
// across several.
constexpr std::size_t kMaxRandomWrite = 3000;
constexpr std::uint64_t kVoiceMs = 20;  // 160 samples at 8000 Hz
const std::uint8_t kVoiceHeader[4] = {0x00, 0x01, 0x50, 0x00};  // 160 bytes = 0x50 16-bit units

// Slices of a non-IDR (1) or IDR (5) picture. Data partitions (2 to 4) do not count, so a file of
// those alone yields no picture.
bool IsVcl(int type) { return type == 1 || type == 5; }
// NAL units that may only open an access unit once a picture's slices have been seen.
bool OpensUnit(int type) { return type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18); }

// 0x1234 goes out as 34 12 when little, else as 12 34.
void Put16(Bytes* b, std::uint16_t v, bool little) {
  if (little) {
    b->push_back(static_cast<std::uint8_t>(v));
    b->push_back(static_cast<std::uint8_t>(v >> 8));
  } else {
    b->push_back(static_cast<std::uint8_t>(v >> 8));
    b->push_back(static_cast<std::uint8_t>(v));
  }
}

void Put64(Bytes* b, std::uint64_t v, bool little) {
  for (int i = 0; i < 8; ++i) b->push_back(static_cast<std::uint8_t>(v >> (little ? 8 * i : 56 - 8 * i)));
}

// Wall time is used for the packets' stamps; pacing goes by the caller's nowNs instead.
std::uint64_t WallMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Saturates rather than wraps: a gap of 70000 ms is written as 65535, not 4464.
std::uint16_t Clamp16(std::uint64_t v) { return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 0xFFFF)); }

}  // namespace

// ---- Sources ----

bool LoadH264(const std::string& path, std::vector<VideoFrame>* frames, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  const Bytes s((std::istreambuf_iterator<char>(in)), {});
  // Reading through buffer iterators leaves the stream's state alone, so a failed open shows here
  // as failbit without eofbit. An empty file passes and is turned down at the end for holding no
  // picture.
  if (!in.good() && !in.eof()) {
    *why = "cannot read " + path;
    return false;
  }
  // The NAL units between start codes (3 or 4 bytes), without trailing zero bytes.
  std::vector<std::pair<std::size_t, std::size_t>> nals;
  std::size_t begin = std::string::npos;
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
    // In a 4-byte start code the match falls on the second zero, so the first one lands at the end
    // of the previous unit; the trimming below removes it.
    if (begin != std::string::npos) nals.emplace_back(begin, i);
    begin = i + 3;
    i += 2;
  }
  if (begin != std::string::npos) nals.emplace_back(begin, s.size());
  VideoFrame frame;
  bool hasSlice = false;
  for (auto [from, to] : nals) {
    while (to > from && s[to - 1] == 0) --to;
    // Two start codes in a row leave an empty unit, which has no type byte to read.
    if (to == from) continue;
    const int type = s[from] & 0x1F;
    // A unit ends where the next begins: at a delimiter, parameter set or SEI after its slices, or at
    // a slice whose first macroblock is 0 (its first bit, ue(v) of 0, is set).
    const bool firstSlice = IsVcl(type) && to - from > 1 && (s[from + 1] & 0x80) != 0;
    // Units before the first slice gather with it: types 7, 8, 5 make one frame, and a following 1
    // whose first macroblock is 0 opens the next. Further slices of the same picture have that bit
    // clear and stay.
    if (hasSlice && (OpensUnit(type) || firstSlice)) {
      frames->push_back(std::move(frame));
      frame = VideoFrame{};
      hasSlice = false;
    }
    // Taken before the start code is appended, so a group cut at this offset begins with the start
    // code; the first offset is 0.
    frame.nals.push_back(frame.bytes.size());
    frame.bytes.insert(frame.bytes.end(), {0, 0, 0, 1});
    frame.bytes.insert(frame.bytes.end(), s.begin() + static_cast<std::ptrdiff_t>(from),
                       s.begin() + static_cast<std::ptrdiff_t>(to));
    if (type == 5) frame.key = true;
    if (IsVcl(type)) hasSlice = true;
  }
  // Units left over without a slice after them make no frame.
  if (hasSlice) frames->push_back(std::move(frame));
  if (frames->empty()) *why = path + " holds no H.264 picture";
  return !frames->empty();
}

// 440 / 8000 is 11 / 200, so the wave repeats after 200 samples and a tone of whole seconds loops
// without a jump.
std::int16_t ToneSample(std::size_t index) {
  constexpr double kPi = 3.14159265358979323846;
  return static_cast<std::int16_t>(std::lround(8000.0 * std::sin(2 * kPi * 440.0 * static_cast<double>(index) / 8000.0)));
}

// G.711 A-law: sign, a 3-bit segment (the position of the magnitude's leading one above bit 4 of its
// 13-bit form) and 4 bits below that one; even bits are then inverted.
std::uint8_t ALawOf(std::int16_t sample) {
  int magnitude = sample >> 3;  // 13 bits
  std::uint8_t sign = 0x80;
  if (magnitude < 0) {
    // Maps -1 to 0 and -4096 to 4095, so both signs cover 0 to 4095.
    magnitude = -magnitude - 1;
    sign = 0;
  }
  std::uint8_t code;
  if (magnitude >= 0x1000) {
    code = 0x7F;
  } else if (magnitude < 0x20) {
    code = static_cast<std::uint8_t>(magnitude >> 1);
  } else {
    // For sample 8000 the magnitude is 1000; the loop stops at segment 5, where 1000 >> 9 is 1,
    // and the four bits below are 15. That gives 0x5F, with the sign 0xDF, and 0x8A after the
    // inversion.
    int segment = 1;
    while ((magnitude >> (segment + 4)) > 1) ++segment;
    code = static_cast<std::uint8_t>(segment << 4 | ((magnitude >> segment) & 0x0F));
  }
  return static_cast<std::uint8_t>((code | sign) ^ 0x55);
}

bool LoadAudio(const std::string& source, int seconds, Bytes* alaw, std::string* why) {
  alaw->clear();
  if (source == "tone") {
    for (std::size_t i = 0; i < static_cast<std::size_t>(seconds) * 8000; ++i) alaw->push_back(ALawOf(ToneSample(i)));
  } else {
    std::ifstream in(source, std::ios::binary);
    alaw->assign(std::istreambuf_iterator<char>(in), {});
  }
  // An unreadable file has given no bytes and ends here too. Bytes past the last whole frame are
  // tolerated, as the stream counts whole frames.
  if (alaw->size() < kVoiceFrame) *why = source + " holds no whole voice frame";
  return alaw->size() >= kVoiceFrame;
}

// An unknown name returns false and leaves *fault as it was.
bool ParseFault(const std::string& name, Fault* fault) {
  static const std::pair<const char*, Fault> kNames[] = {
      {"none", Fault::None},         {"endless", Fault::Endless},   {"truncate", Fault::Truncate},
      {"disorder", Fault::Disorder}, {"version1", Fault::Version1}, {"reset", Fault::Reset},
  };
  for (const auto& [n, f] : kNames) {
    if (name == n) {
      *fault = f;
      return true;
    }
  }
  return false;
}

// ---- Packets ----

void AppendPacket(Bytes* out, int layout, const std::string& sim, const MediaHead& h, const std::uint8_t* body,
                  std::size_t length) {
  const bool little = layout == 1;
  const auto version = static_cast<std::uint8_t>(h.version & 3);
  // CSRC count 1, no extension, no padding.
  out->push_back(little ? static_cast<std::uint8_t>(version << 6 | 0x01) : static_cast<std::uint8_t>(0x10 | version));
  // Payload type 98 with the marker set gives 0xE2 little-endian and 0xC5 big-endian.
  out->push_back(little ? static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | (h.payloadType & 0x7F))
                        : static_cast<std::uint8_t>((h.payloadType & 0x7F) << 1 | (h.marker ? 1 : 0)));
  Put16(out, h.sequence, little);
  // Two digits to a byte. The reader of a packet expects six bytes here, so sim must have 12
  // digits; a shorter one would shift the fields behind it.
  for (std::size_t i = 0; i + 1 < sim.size() && i < 12; i += 2)
    out->push_back(static_cast<std::uint8_t>((sim[i] - '0') << 4 | (sim[i + 1] - '0')));
  out->push_back(h.channel);
  out->push_back(little ? static_cast<std::uint8_t>(h.dataType << 4 | (h.mark & 0x0F))
                        : static_cast<std::uint8_t>(h.mark << 4 | (h.dataType & 0x0F)));
  if (h.dataType <= 3) Put64(out, h.stampMs, little);
  if (!little || h.dataType <= 1) Put16(out, h.keyInterval, little);
  if (!little || h.dataType <= 2) Put16(out, h.frameInterval, little);
  Put16(out, static_cast<std::uint16_t>(length), little);
  out->insert(out->end(), body, body + length);
}

// ---- The stream ----

MediaStream::MediaStream(const MediaOptions& o, std::string sim, std::uint8_t channelByte, std::int64_t nowNs)
    : o_(o),
      sim_(std::move(sim)),
      channelByte_(channelByte),
      // Talkback (1) and audio listening (2) carry the voice alone.
      wantVideo_((channelByte >> 5) != 1 && (channelByte >> 5) != 2 && o.video != nullptr && !o.video->empty()),
      startNs_(nowNs),
      startMs_(WallMs()),
      random_(o.seed) {}

MediaStream::~MediaStream() {
  if (fd_ >= 0) ::close(fd_);
}

bool MediaStream::Connect(std::uint32_t addressHostOrder, std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // Without TCP_NODELAY the kernel could hold back and merge small writes, undoing the pieces that
  // NextWrite chooses.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(addressHostOrder);
  // EINPROGRESS is the normal outcome on a non-blocking socket. Even an immediate success waits
  // for EPOLLOUT, since OnEvent is where connected_ gets set.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    // close may overwrite errno, which the caller reads for its message.
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    errno = e;
    return false;
  }
  return true;
}

std::uint32_t MediaStream::Events() const {
  if (fd_ < 0) return 0;
  // EPOLLOUT is asked for just while connecting or with bytes unsent; a level-triggered epoll
  // would otherwise wake the loop without pause.
  return EPOLLIN | (!connected_ || sent_ < pending_.size() ? EPOLLOUT : 0u);
}

void MediaStream::OnEvent(std::uint32_t events, std::int64_t nowNs) {
  if (fd_ < 0) return;
  if (!connected_) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0 || (events & (EPOLLERR | EPOLLHUP)) != 0) return Close(End::Platform);
    if ((events & EPOLLOUT) == 0) return;
    connected_ = true;
    // The clock restarts at the connection; counted from construction, the items due during the
    // handshake would leave in one burst.
    startNs_ = nowNs;
    startMs_ = WallMs();
  }
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
    // What the platform sends (heartbeats, talk) is read, its talk kept; its end ends the stream.
    std::uint8_t chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        bytesRead_ += static_cast<std::uint64_t>(n);
        received_.insert(received_.end(), chunk, chunk + n);
        TakeHeard();
        continue;
      }
      // A return of 0 is the peer's orderly end. EINTR repeats the read, and EAGAIN means the
      // socket is drained.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return Close(End::Platform);
      if (errno != EINTR) break;
    }
  }
  Pump(nowNs);
}

void MediaStream::Pump(std::int64_t nowNs) {
  if (fd_ < 0 || !connected_) return;
  for (;;) {
    // The backlog is checked before an item is made, so it can pass kBatch by one item. The two
    // flags stop generation, which keeps a fault's last bytes last in the stream.
    while (!closeAfterFlush_ && !resetAfterFlush_ && pending_.size() - sent_ < kBatch && Generate(nowNs)) {
    }
    // Reached with nothing unsent and nothing due; a fault's close waits for this point so that
    // the bytes before it reach the socket first.
    if (sent_ == pending_.size()) {
      if (closeAfterFlush_ || resetAfterFlush_) Close(End::Fault);
      return;
    }
    if (!Flush()) return;
  }
}

std::size_t MediaStream::NextWrite() {
  if (o_.writeBytes > 0) return static_cast<std::size_t>(o_.writeBytes);
  // Draws 1 to 3000 bytes; Flush cuts the piece to what is left. A fixed writeBytes takes
  // precedence over random sizes.
  if (o_.randomWrites) return 1 + static_cast<std::size_t>(random_() % kMaxRandomWrite);
  return pending_.size() - sent_;
}

// Writes what is made, in the pieces asked for; false when the socket is full or gone.
bool MediaStream::Flush() {
  while (sent_ < pending_.size()) {
    const std::size_t piece = std::min(NextWrite(), pending_.size() - sent_);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd_, pending_.data() + sent_, piece, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) Close(End::Platform);
      return false;
    }
    sent_ += static_cast<std::size_t>(n);
    bytesSent_ += static_cast<std::uint64_t>(n);
  }
  pending_.clear();
  sent_ = 0;
  return true;
}

// The packets in the stream's own layout: the head's fields as AppendPacket writes them.
void MediaStream::TakeHeard() {
  const bool little = o_.layout == 1;
  std::size_t at = 0;
  for (;;) {
    // The type byte at offset 11 decides how long the rest of the head is, so 12 bytes must be
    // there first.
    if (received_.size() - at < 12) break;
    const std::uint8_t typeByte = received_[at + 11];
    const int dataType = little ? typeByte >> 4 : typeByte & 0x0F;
    // For audio the length field sits at offset 20 little-endian and 24 big-endian, with the body
    // two bytes further on.
    std::size_t head = 12 + (dataType <= 3 ? 8 : 0);
    head += little ? (dataType <= 1 ? 2 : 0) + (dataType <= 2 ? 2 : 0) : 4;
    if (received_.size() - at < head + 2) break;
    const std::uint8_t* l = &received_[at + head];
    const std::size_t length = little ? (l[0] | l[1] << 8) : (l[0] << 8 | l[1]);
    if (received_.size() - at < head + 2 + length) break;
    if (dataType == 3) {
      heard_.insert(heard_.end(), l + 2, l + 2 + length);
      // Written as it comes, so that a test can watch it arrive.
      if (!o_.heardFile.empty()) {
        if (std::FILE* f = std::fopen(o_.heardFile.c_str(), "ab")) {
          std::fwrite(l + 2, 1, length, f);
          std::fclose(f);
        }
      }
    }
    at += head + 2 + length;
  }
  // Consumed packets are erased once after the loop; an unfinished one stays at the front for the
  // next read.
  received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(at));
}

void MediaStream::Close(End why) {
  // A second call changes nothing, so the first reason stands.
  if (fd_ < 0) return;
  if (why == End::Fault && resetAfterFlush_) {
    // Lingering for zero seconds makes close drop unsent data and send a reset instead of an
    // orderly end.
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::close(fd_);
  fd_ = -1;
  end_ = why;
}

std::uint64_t MediaStream::VideoStamp(std::uint64_t index) const {
  // Multiplying before dividing keeps rounding from adding up: at 30 fps the stamps are 0, 33, 66,
  // 100.
  return index * 1000 / static_cast<std::uint64_t>(std::max(1, o_.fps));
}

MediaHead MediaStream::Head(std::uint8_t payloadType, std::uint8_t dataType, std::uint8_t mark, std::uint64_t stamp) {
  MediaHead h;
  h.payloadType = payloadType;
  // Voice and video share this counter, and a call uses up a number, so call Head once for a
  // packet that is really appended. It wraps from 65535 to 0.
  h.sequence = sequence_++;
  h.channel = channelByte_;
  h.dataType = dataType;
  h.mark = mark;
  // The marker bit is set on the packet that completes a group: a whole one or the last piece.
  h.marker = mark == 0 || mark == 2;
  h.stampMs = startMs_ + stamp;
  return h;
}

bool MediaStream::Generate(std::int64_t nowNs) {
  if (complete_) return false;
  if (endless_) {
    AppendEndless();
    return true;
  }
  const std::vector<VideoFrame>* video = o_.video;
  const std::uint64_t framesPerPass = wantVideo_ ? video->size() : 0;
  const std::uint64_t voicePerPass = o_.audio != nullptr ? o_.audio->size() / kVoiceFrame : 0;
  const auto loops = static_cast<std::uint64_t>(o_.loops);
  const bool videoLeft = framesPerPass > 0 && (loops == 0 || videoIndex_ < framesPerPass * loops);
  const bool voiceLeft = voicePerPass > 0 && (loops == 0 || voiceIndex_ < voicePerPass * loops);
  if (!videoLeft && !voiceLeft) {
    // A playback (media type 7) ends with an empty packet.
    if ((channelByte_ >> 5) == 7 && !playbackEnded_) {
      // Set so that the next call, again finding nothing left, goes on to complete_ instead of
      // making a second empty packet.
      playbackEnded_ = true;
      AppendPacket(&pending_, o_.layout, sim_, Head(kPayloadG711A, 3, 0, VideoStamp(videoIndex_)), nullptr, 0);
      ++packets_;
      return true;
    }
    complete_ = true;
    return false;
  }
  const std::uint64_t videoAt = VideoStamp(videoIndex_);
  const std::uint64_t voiceAt = voiceIndex_ * kVoiceMs;
  // A tie goes to voice. At 25 fps the order is voice 0, video 0, voice 20, voice 40, video 40.
  const bool voiceNext = voiceLeft && (!videoLeft || voiceAt <= videoAt);
  const std::uint64_t at = voiceNext ? voiceAt : videoAt;
  // Nothing has changed yet, so a later call picks the same item again.
  if (o_.realtime && nowNs < startNs_ + static_cast<std::int64_t>(at) * 1000000) return false;

  bool disorder = false;
  Bytes whole;  // a truncated packet is cut from the next one made
  // Checked once an item is due, so a stream that runs out of items before faultAfter groups ends
  // without its fault.
  if (!faultDone_ && o_.fault != Fault::None && wholeGroups_ >= static_cast<std::uint64_t>(o_.faultAfter)) {
    switch (o_.fault) {
      case Fault::Endless:
        faultDone_ = endless_ = true;
        AppendEndless();
        return true;
      case Fault::Reset:
        // Nothing is made; Pump flushes what is pending and then closes with the reset.
        faultDone_ = resetAfterFlush_ = true;
        return false;
      case Fault::Truncate:
        faultDone_ = closeAfterFlush_ = true;
        // Sets the earlier bytes aside so that the next item is made into an empty buffer. They
        // return in front of the cut piece below, at their old offsets, so sent_ stays valid.
        whole.swap(pending_);
        break;
      case Fault::Version1:
        faultDone_ = true;
        versionOnce_ = 1;
        break;
      case Fault::Disorder:
        disorder = true;  // on the next group of two pieces or more
        break;
      case Fault::None: break;
    }
  }

  const std::size_t before = pending_.size();
  if (voiceNext) {
    AppendVoice(voiceAt);
  } else {
    const VideoFrame& f = (*video)[videoIndex_ % framesPerPass];
    if (nalIndex_ == 0) {
      // The intervals belong to the frame, whatever its grouping.
      keyInterval_ = anyVideo_ ? Clamp16(videoAt - lastKeyStamp_) : 0;
      frameInterval_ = anyVideo_ ? Clamp16(videoAt - lastVideoStamp_) : 0;
      // Updated after the intervals are taken, so a key frame carries its distance from the
      // previous key frame: with one in 50 frames at 25 fps, frame 50 has 2000 and 40.
      if (f.key) lastKeyStamp_ = videoAt;
      lastVideoStamp_ = videoAt;
      anyVideo_ = true;
    }
    std::size_t from = 0;
    std::size_t to = f.bytes.size();
    if (o_.perNal) {
      from = f.nals[nalIndex_];
      to = nalIndex_ + 1 < f.nals.size() ? f.nals[nalIndex_ + 1] : f.bytes.size();
    }
    const bool pieces = to - from > kMaxBody;
    AppendVideoGroup(f, from, to, videoAt, disorder && pieces);
    if (disorder && pieces) faultDone_ = true;
    // In frame mode the test stops at !perNal and nalIndex_ stays 0. By NAL unit, the frame counts
    // as made after its last unit.
    if (!o_.perNal || ++nalIndex_ == f.nals.size()) {
      nalIndex_ = 0;
      ++videoIndex_;
      ++videoFrames_;
    }
  }
  ++wholeGroups_;
  if (closeAfterFlush_) {
    // Half of the first packet just made, then the close.
    const std::size_t first = std::min<std::size_t>(pending_.size() - before, 26 + kMaxBody);
    // A full packet of 976 bytes is cut to 488, so its head still announces more body than
    // follows.
    whole.insert(whole.end(), pending_.begin() + static_cast<std::ptrdiff_t>(before),
                 pending_.begin() + static_cast<std::ptrdiff_t>(before + std::max<std::size_t>(1, first / 2)));
    pending_.swap(whole);
  }
  return true;
}

void MediaStream::AppendVideoGroup(const VideoFrame& f, std::size_t from, std::size_t to, std::uint64_t stamp,
                                   bool disorder) {
  const std::uint8_t dataType = f.key ? 0 : 1;
  // Rounds up: 2000 bytes become pieces of 950, 950 and 100, marked 1, 3 and 2.
  const std::size_t count = (to - from + kMaxBody - 1) / kMaxBody;
  // Packets are built apart so that the disorder swap exchanges whole ones; their sequence numbers
  // keep the original order and reveal it. The caller asks for disorder just with two pieces or
  // more.
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t mark = count == 1 ? 0 : i == 0 ? 1 : i + 1 == count ? 2 : 3;
    MediaHead h = Head(kPayloadH264, dataType, mark, stamp);
    h.keyInterval = keyInterval_;
    h.frameInterval = frameInterval_;
    if (versionOnce_ != 0) {
      h.version = versionOnce_;
      versionOnce_ = 0;
    }
    const std::size_t at = from + i * kMaxBody;
    Bytes p;
    AppendPacket(&p, o_.layout, sim_, h, f.bytes.data() + at, std::min(kMaxBody, to - at));
    packets.push_back(std::move(p));
  }
  // Out of order: the group's second piece ahead of its first.
  if (disorder) std::swap(packets[0], packets[1]);
  for (const Bytes& p : packets) pending_.insert(pending_.end(), p.begin(), p.end());
  packets_ += count;
}

void MediaStream::AppendVoice(std::uint64_t stamp) {
  const Bytes& audio = *o_.audio;
  // Wraps over the whole frames, so repeated passes start again at the first byte.
  const std::size_t at = (voiceIndex_ % (audio.size() / kVoiceFrame)) * kVoiceFrame;
  Bytes body(std::begin(kVoiceHeader), std::end(kVoiceHeader));
  body.insert(body.end(), audio.begin() + static_cast<std::ptrdiff_t>(at),
              audio.begin() + static_cast<std::ptrdiff_t>(at + kVoiceFrame));
  MediaHead h = Head(kPayloadG711A, 3, 0, stamp);
  h.frameInterval = anyVoice_ ? Clamp16(stamp - lastVoiceStamp_) : 0;
  if (versionOnce_ != 0) {
    h.version = versionOnce_;
    versionOnce_ = 0;
  }
  lastVoiceStamp_ = stamp;
  anyVoice_ = true;
  AppendPacket(&pending_, o_.layout, sim_, h, body.data(), body.size());
  ++packets_;
  ++voiceIndex_;
  ++voiceFrames_;
}

// A group begun and never ended: a first piece, then middle pieces for as long as the platform reads.
void MediaStream::AppendEndless() {
  static const Bytes kFiller(kMaxBody, 0x5A);
  // videoIndex_ no longer moves, so the unfinished group keeps one stamp.
  const std::uint64_t stamp = VideoStamp(videoIndex_);
  // Sixteen packets of 976 bytes are 15616 bytes a call, so five calls fill an empty batch.
  for (int i = 0; i < 16; ++i) {
    AppendPacket(&pending_, o_.layout, sim_, Head(kPayloadH264, 1, endlessStarted_ ? 3 : 1, stamp), kFiller.data(),
                 kFiller.size());
    endlessStarted_ = true;
    ++packets_;
  }
}

std::string MediaStream::Summary(int port) const {
  // Indexed by the value of End, so the order must match the enum's.
  static const char* const kEnds[] = {"open", "9102", "platform", "fault", "terminal"};
  char line[256];
  std::snprintf(line, sizeof line,
                "media channel=0x%02X type=%d port=%d packets=%llu bytes=%llu video=%llu audio=%llu complete=%d "
                "end=%s",
                channelByte_, channelByte_ >> 5, port, static_cast<unsigned long long>(packets_),
                static_cast<unsigned long long>(bytesSent_), static_cast<unsigned long long>(videoFrames_),
                static_cast<unsigned long long>(voiceFrames_), complete_ ? 1 : 0,
                kEnds[static_cast<int>(end_)]);
  return line;
}

}  // namespace devsim
