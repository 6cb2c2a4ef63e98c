// mkrec: writes synthetic recordings in the recorder's file format (or in the engine's export
// layout) with real H.264/H.265 video and PCM, G.711 u-law or AAC audio encoded through
// libavcodec, and RMC information text along a generated route. Tests and `make run` use it, so
// no media file needs to be kept in the repository.
//
// For every file written it prints one line to standard output:
//   file=<path> video=<n> keys=<n> audio=<n> info=<n> start=<s> stop=<s>
#include <getopt.h>
#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "compat/Module.h"
#include "compat/Path.h"
#include "reader/BrinnApi.h"
#include "reader/RecFormat.h"

namespace {

// Negative defaults mark values that were not given and are derived later: flag7, cutChunks,
// stopDelta and words. A gop of 0 is replaced by the frame rate once the options are read.
// ParseOptions checks the combinations that the file builders below rely on.
struct Options {
  std::string output;        // -o: one file
  std::string dir;           // --dir: a folder in the recorder's naming
  std::string layout = "flat";  // flat, day, video, alarm
  std::string dayName;       // day-folder name; default YYYY-MM-DD
  // Form 1 carries date, time, alarm flag and frame rate, form 2 date and time with dashes, form 3
  // a REC_ prefix. Form 3 has no channel digit, so several channels would overwrite one file;
  // ParseOptions therefore allows it with one channel only.
  int nameForm = 1;
  int duration = 3;
  int width = 320, height = 240;
  int fps = 25;
  int gop = 0;  // default: one key frame a second
  std::string codec = "h264";
  bool aud = false;
  std::string audio = "pcm";  // none, pcm, ulaw, aac
  int audioRate = 8000;
  int audioChannels = 1;
  // Channel digits of the audio chunks: the audio parts of the file, 1-based. A file of one camera
  // holds one part, "01wb", whichever camera channel it records.
  std::vector<int> audioDigits = {1};
  std::string info = "gps";      // none, gps, sensor
  double speedKnots = 10.0;
  std::string password;
  // Enciphers the password field in the information block. The key frames are enciphered with the
  // password itself, so changing this key leaves the video chunks as they are.
  reader::DesKey key = reader::DefaultKeyFieldKey();
  int flag7 = -1;
  int mainHeader = 56;
  int infoList = 256;
  int channels = 1;
  int firstChannel = 1;
  bool alarm = false;
  bool incomplete = false;
  bool noIndex = false;
  bool noVideo = false;     // sound and information text only
  int cutChunks = -1;       // cut off after this many media chunks, before the index was written
  bool audioFirst = false;  // the first audio chunk goes in front of the first picture
  bool exportLayout = false;
  int stopDelta = -1;  // stop - start in the record header; default the duration
  std::string start = "20150109-104929";
  // A given value is masked to 32 bits and so is never negative, which keeps even 0xFFFFFFFF apart
  // from the unset -1. Indexes 0 to 2 are the W words and 3 to 5 the H words; the export layout
  // uses index 5 alone, as its audio block size.
  long long words[6] = {-1, -1, -1, -1, -1, -1};  // W0 W1 W2 H0 H1 H2
  std::string dumpVideo;
  std::string dumpAudio;
};

// Leaves through std::exit, so callers can treat the line behind it as unreachable. Destructors of
// local objects do not run on this path.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "mkrec: %s\n", message.c_str());
  std::exit(2);
}

void Usage() {
  std::fputs(
      "usage: mkrec [options] (-o FILE | --dir FOLDER)\n"
      "  --duration S  --size WxH  --fps N  --gop N  --codec h264|h265  --aud\n"
      "  --audio none|pcm|ulaw|aac  --audio-rate N  --audio-channels 1|2  --audio-digits 1,2\n"
      "  --info none|gps|sensor  --speed KNOTS\n"
      "  --password TEXT  --key TEXT8|HEX16  --flag7 N  --main-header 40|56  --info-list 256|200|100|0\n"
      "  --channels N  --first-channel N  --alarm  --incomplete  --no-index  --no-video  --cut-chunks N\n"
      "  --audio-first  --export\n"
      "  --name-form 1|2|3  --layout flat|day|video|alarm  --day-name NAME  --start YYYYMMDD-HHMMSS\n"
      "  --stop-delta S  --W0..--W2 --H0..--H2 N  --dump-video FILE  --dump-audio FILE\n",
      stderr);
  std::exit(2);
}

// The length decides the reading: 16 characters are taken as hex pairs, 8 as raw bytes. So
// 0102030405060708 gives the bytes 1 to 8, while ABCDEFGH gives the eight character codes.
reader::DesKey ParseKey(const std::string& text) {
  reader::DesKey key{};
  if (text.size() == 16) {
    for (int i = 0; i < 8; ++i) key[i] = std::uint8_t(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  } else if (text.size() == 8) {
    std::memcpy(key.data(), text.data(), 8);
  } else {
    Fail("--key takes 8 characters or 16 hex digits");
  }
  return key;
}

Options ParseOptions(int argc, char** argv) {
  enum {
    // The values begin at 256, above any character code, so a long option cannot be mistaken for
    // the short option 'o'. kW0 to kH2 must stay consecutive and in this order, since c - kW0 is
    // the index into words.
    kDuration = 256, kSize, kFps, kGop, kCodec, kAud, kAudio, kAudioRate, kAudioChannels, kAudioDigits, kInfo,
    kSpeed, kPassword, kKey, kFlag7, kMainHeader, kInfoList, kChannels, kFirstChannel, kAlarm, kIncomplete,
    kNoIndex, kNoVideo, kCutChunks, kAudioFirst, kExport, kNameForm, kLayout, kDayName, kStart, kStopDelta, kDir,
    kDump, kDumpAudio, kW0, kW1, kW2, kH0, kH1, kH2,
  };
  static const option longOptions[] = {
      {"duration", 1, nullptr, kDuration}, {"size", 1, nullptr, kSize}, {"fps", 1, nullptr, kFps},
      {"gop", 1, nullptr, kGop}, {"codec", 1, nullptr, kCodec}, {"aud", 0, nullptr, kAud},
      {"audio", 1, nullptr, kAudio}, {"audio-rate", 1, nullptr, kAudioRate},
      {"audio-channels", 1, nullptr, kAudioChannels}, {"audio-digits", 1, nullptr, kAudioDigits},
      {"info", 1, nullptr, kInfo}, {"speed", 1, nullptr, kSpeed}, {"password", 1, nullptr, kPassword},
      {"key", 1, nullptr, kKey}, {"flag7", 1, nullptr, kFlag7}, {"main-header", 1, nullptr, kMainHeader},
      {"info-list", 1, nullptr, kInfoList}, {"channels", 1, nullptr, kChannels},
      {"first-channel", 1, nullptr, kFirstChannel}, {"alarm", 0, nullptr, kAlarm},
      {"incomplete", 0, nullptr, kIncomplete}, {"no-index", 0, nullptr, kNoIndex}, {"no-video", 0, nullptr, kNoVideo},
      {"cut-chunks", 1, nullptr, kCutChunks}, {"audio-first", 0, nullptr, kAudioFirst},
      {"export", 0, nullptr, kExport}, {"name-form", 1, nullptr, kNameForm}, {"layout", 1, nullptr, kLayout},
      {"day-name", 1, nullptr, kDayName}, {"start", 1, nullptr, kStart}, {"stop-delta", 1, nullptr, kStopDelta},
      {"dir", 1, nullptr, kDir}, {"dump-video", 1, nullptr, kDump}, {"dump-audio", 1, nullptr, kDumpAudio},
      {"W0", 1, nullptr, kW0},
      {"W1", 1, nullptr, kW1}, {"W2", 1, nullptr, kW2}, {"H0", 1, nullptr, kH0}, {"H1", 1, nullptr, kH1},
      {"H2", 1, nullptr, kH2}, {nullptr, 0, nullptr, 0},
  };
  Options o;
  // Base 0 lets the prefix choose the number system: 0x10 is 16, and a leading zero means octal,
  // so 010 is 8.
  auto num = [](const char* s) { return std::strtoll(s, nullptr, 0); };
  int c;
  while ((c = getopt_long(argc, argv, "o:", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'o': o.output = optarg; break;
      case kDuration: o.duration = int(num(optarg)); break;
      case kSize:
        if (std::sscanf(optarg, "%dx%d", &o.width, &o.height) != 2) Fail("--size takes WxH");
        break;
      case kFps: o.fps = int(num(optarg)); break;
      case kGop: o.gop = int(num(optarg)); break;
      case kCodec: o.codec = optarg; break;
      case kAud: o.aud = true; break;
      case kAudio: o.audio = optarg; break;
      case kAudioRate: o.audioRate = int(num(optarg)); break;
      case kAudioChannels: o.audioChannels = int(num(optarg)); break;
      case kAudioDigits:
        // Drops the default digit first, so the option replaces the list instead of adding to it.
        // Separators and other characters are skipped: "1,2" and "12" both give {1, 2}. A text
        // without a usable digit leaves the list empty, which is refused further down;
        // BuildRecorderFile is handed digits[0] and needs one.
        o.audioDigits.clear();
        for (const char* p = optarg; *p; ++p) {
          if (*p >= '1' && *p <= '9') o.audioDigits.push_back(*p - '0');
        }
        break;
      case kInfo: o.info = optarg; break;
      case kSpeed: o.speedKnots = std::strtod(optarg, nullptr); break;
      case kPassword: o.password = optarg; break;
      case kKey: o.key = ParseKey(optarg); break;
      case kFlag7: o.flag7 = int(num(optarg)) & 0xFF; break;
      case kMainHeader: o.mainHeader = int(num(optarg)); break;
      case kInfoList: o.infoList = int(num(optarg)); break;
      case kChannels: o.channels = int(num(optarg)); break;
      case kFirstChannel: o.firstChannel = int(num(optarg)); break;
      case kAlarm: o.alarm = true; break;
      case kIncomplete: o.incomplete = true; break;
      case kNoIndex: o.noIndex = true; break;
      case kNoVideo: o.noVideo = true; break;
      case kCutChunks: o.cutChunks = int(num(optarg)); break;
      case kAudioFirst: o.audioFirst = true; break;
      case kExport: o.exportLayout = true; break;
      case kNameForm: o.nameForm = int(num(optarg)); break;
      case kLayout: o.layout = optarg; break;
      case kDayName: o.dayName = optarg; break;
      case kStart: o.start = optarg; break;
      case kStopDelta: o.stopDelta = int(num(optarg)); break;
      case kDir: o.dir = optarg; break;
      case kDump: o.dumpVideo = optarg; break;
      case kDumpAudio: o.dumpAudio = optarg; break;
      case kW0: case kW1: case kW2: case kH0: case kH1: case kH2:
        o.words[c - kW0] = num(optarg) & 0xFFFFFFFFll;
        break;
      default: Usage();
    }
  }
  // Comparing the two empty() results refuses both cases at once: neither -o nor --dir given, and
  // both given. Left-over arguments without an option are refused too.
  if (optind != argc || o.output.empty() == o.dir.empty()) Usage();
  if (o.duration < 1 || o.duration > 3600 || o.fps < 1 || o.fps > 120) Fail("duration or frame rate out of range");
  // The pictures are YUV 4:2:0 with chroma planes of half the width and height, so an odd size
  // would not divide.
  if (o.width < 16 || o.height < 16 || o.width % 2 || o.height % 2) Fail("size must be even and at least 16x16");
  if (o.codec != "h264" && o.codec != "h265") Fail("--codec takes h264 or h265");
  if (o.audio != "none" && o.audio != "pcm" && o.audio != "ulaw" && o.audio != "aac") Fail("unknown --audio");
  if (o.info != "none" && o.info != "gps" && o.info != "sensor") Fail("unknown --info");
  if (o.audioChannels < 1 || o.audioChannels > 2) Fail("--audio-channels takes 1 or 2");
  if (o.audio == "ulaw" && o.audioChannels != 1) Fail("u-law audio is mono");
  // The password is copied into 8-byte fields, as the frame key and as the key field of the
  // information block. Both copies take its whole length, so this limit is what keeps them inside
  // their buffers.
  if (o.password.size() > 8) Fail("a password has at most 8 characters");
  // The last channel counts: three channels from 7 use the digits 7, 8 and 9 and pass, while three
  // from 8 would reach 10 and are refused.
  if (o.channels < 1 || o.firstChannel < 1 || o.firstChannel + o.channels - 1 > 9) Fail("channel digits are 1 to 9");
  if (!o.output.empty() && o.channels != 1) Fail("-o writes one channel; use --dir for several");
  if (o.nameForm < 1 || o.nameForm > 3 || (o.nameForm == 3 && o.channels != 1)) Fail("bad --name-form");
  if (o.mainHeader != 40 && o.mainHeader != 56) Fail("--main-header takes 40 or 56");
  if (o.exportLayout && o.audio != "pcm" && o.audio != "none") Fail("the export layout carries PCM audio only");
  if (o.layout != "flat" && o.layout != "day" && o.layout != "video" && o.layout != "alarm") Fail("bad --layout");
  if (o.layout == "alarm") o.alarm = true;
  if (o.audioDigits.empty()) Fail("--audio-digits takes digits 1 to 9");
  if (o.cutChunks >= 0) {
    if (o.exportLayout) Fail("--cut-chunks cuts recorder files only");
    // Cut off by a power loss: the recorder had not written its index nor cleared the incomplete flag.
    o.noIndex = true;
    o.incomplete = true;
  }
  // Runs after parsing, so the default follows the final frame rate whatever the order of the
  // options: --fps 30 without --gop gives 30.
  if (o.gop <= 0) o.gop = o.fps;
  return o;
}

// ---- Encoding -----------------------------------------------------------------------------------

struct Packet {
  std::vector<std::uint8_t> data;
  bool key = false;
  double time = 0;  // seconds from the start
};

// libavcodec's free functions take the address of the pointer and set it to null. The parameter is
// a local copy, which gives them something to clear without touching the unique_ptr.
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

std::string AvError(int rc) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, text, sizeof text);
  return text;
}

// Sends one frame (null drains) and collects what the encoder gives back.
void Encode(AVCodecContext* ctx, AVFrame* frame, std::vector<Packet>* out, double timeBase) {
  // The receive loop below empties the encoder after each frame, until it asks for more input
  // (EAGAIN) or, after the null frame, reports its end (EOF). The next send therefore finds room.
  // One call can yield no packet or several, so callers must not pair calls with packets.
  int rc = avcodec_send_frame(ctx, frame);
  if (rc < 0) Fail("encoder refused a frame: " + AvError(rc));
  std::unique_ptr<AVPacket, PacketDeleter> pkt(av_packet_alloc());
  while ((rc = avcodec_receive_packet(ctx, pkt.get())) >= 0) {
    Packet p;
    // The bytes are copied because the same AVPacket is released and filled again on the next turn
    // of the loop.
    p.data.assign(pkt->data, pkt->data + pkt->size);
    p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    // Turns the encoder's time stamp into seconds: a pts of 50 with a time base of 1/25 becomes
    // 2.0. Run orders sound against pictures by this value.
    p.time = double(pkt->pts) * timeBase;
    out->push_back(std::move(p));
    av_packet_unref(pkt.get());
  }
  if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) Fail("encoder failed: " + AvError(rc));
}

// A moving pattern with some noise, so that key frames are large enough to carry a cipher block.
void DrawPicture(AVFrame* f, int index, std::uint32_t* seed) {
  for (int y = 0; y < f->height; ++y) {
    std::uint8_t* row = f->data[0] + y * f->linesize[0];
    for (int x = 0; x < f->width; ++x) {
      *seed = *seed * 1664525u + 1013904223u;
      // The sum stays inside a byte without clamping: the pattern gives 0 to 127, the offset 40
      // and the noise 0 to 31, so the range is 40 to 198. The seed lives in the caller and runs on
      // from picture to picture, yet starts from a constant, so the same options draw the same
      // pictures.
      row[x] = std::uint8_t(((x + y + index * 3) & 0xFF) / 2 + 40 + ((*seed >> 24) & 0x1F));
    }
  }
  for (int plane = 1; plane < 3; ++plane) {
    for (int y = 0; y < f->height / 2; ++y) {
      // Rows are set one at a time because linesize can be larger than the visible width. The two
      // chroma planes drift in opposite directions, 128 to 191 and 128 down to 65, and start over
      // every 64 pictures.
      std::memset(f->data[plane] + y * f->linesize[plane], 128 + (plane == 1 ? index % 64 : -(index % 64)),
                  f->width / 2);
    }
  }
}

std::vector<Packet> EncodeVideo(const Options& o) {
  const bool hevc = o.codec == "h265";
  const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
  if (!codec) Fail(std::string("encoder missing: ") + (hevc ? "libx265" : "libx264"));
  CodecPtr ctx(avcodec_alloc_context3(codec));
  ctx->width = o.width;
  ctx->height = o.height;
  ctx->time_base = AVRational{1, o.fps};
  ctx->framerate = AVRational{o.fps, 1};
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->gop_size = o.gop;
  // Without B-frames the packets come out in display order. Run depends on this, as it takes
  // packet k for picture k.
  ctx->max_b_frames = 0;
  ctx->thread_count = 2;
  AVDictionary* opts = nullptr;
  // Used as both the largest and the smallest key frame distance, with scene-cut detection off, so
  // key frames fall exactly every gop pictures: 0, 25, 50 at the default rate. With repeat-headers
  // the parameter sets come again with the key frames, so decoding can begin at a later one.
  const std::string gop = std::to_string(o.gop);
  if (hevc) {
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "x265-params",
                ("repeat-headers=1:bframes=0:scenecut=0:open-gop=0:keyint=" + gop + ":min-keyint=" + gop +
                 ":log-level=error")
                    .c_str(),
                0);
  } else {
    av_dict_set(&opts, "preset", "veryfast", 0);
    av_dict_set(&opts, "x264-params",
                (std::string("repeat-headers=1:bframes=0:scenecut=0:keyint=") + gop + ":min-keyint=" + gop +
                 (o.aud ? ":aud=1" : ""))
                    .c_str(),
                0);
  }
  const int rc = avcodec_open2(ctx.get(), codec, &opts);
  // avcodec_open2 leaves the entries it did not use in the dictionary, so it is freed here whether
  // the call succeeded or not, before the result is checked.
  av_dict_free(&opts);
  if (rc < 0) Fail("cannot open the video encoder: " + AvError(rc));

  FramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = o.width;
  frame->height = o.height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) Fail("out of memory");
  std::vector<Packet> packets;
  std::uint32_t seed = 12345;
  const int frames = o.duration * o.fps;
  for (int i = 0; i < frames; ++i) {
    // The encoder may still hold a reference to the previous picture's buffer. This gives the
    // frame a buffer of its own when that is so; drawing straight into a shared one would alter a
    // picture not yet encoded.
    if (av_frame_make_writable(frame.get()) < 0) Fail("out of memory");
    DrawPicture(frame.get(), i, &seed);
    frame->pts = i;
    Encode(ctx.get(), frame.get(), &packets, 1.0 / o.fps);
  }
  // Drains the pictures the encoder still holds back. Without this the last ones would be missing
  // and the count below would not match.
  Encode(ctx.get(), nullptr, &packets, 1.0 / o.fps);
  if (int(packets.size()) != frames) Fail("the video encoder did not give one packet per frame");
  return packets;
}

// ADTS header of one AAC-LC frame.
std::vector<std::uint8_t> Adts(const std::vector<std::uint8_t>& raw, int rate, int channels) {
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
  int index = 0;
  while (index < 11 && kRates[index] != rate) ++index;
  // The ADTS length counts the 7 header bytes as well and is spread over three bytes as 2, 8 and 3
  // bits. For 200 raw bytes it is 207: the high bits are 0, the middle byte is 25, and the low
  // three bits are 7, which makes the sixth byte 0xFF.
  const std::size_t len = raw.size() + 7;
  std::vector<std::uint8_t> out = {
      0xFF, 0xF1, std::uint8_t((1 << 6) | (index << 2) | (channels >> 2)),
      std::uint8_t(((channels & 3) << 6) | (len >> 11)), std::uint8_t((len >> 3) & 0xFF),
      std::uint8_t(((len & 7) << 5) | 0x1F), 0xFC};
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

std::vector<Packet> EncodeAudio(const Options& o) {
  std::vector<Packet> packets;
  if (o.audio == "none") return packets;
  const int ch = o.audioChannels;
  const long total = long(o.duration) * o.audioRate;
  auto sample = [&](long n, int c) {
    // A sine of 440 Hz in the first channel and 660 Hz in the second, so the two can be told
    // apart. The peak of 8000 stays well inside 16 bits.
    return std::int16_t(8000.0 * std::sin(2.0 * M_PI * (440.0 + 220.0 * c) * double(n) / o.audioRate));
  };
  if (o.audio == "pcm") {  // one chunk per video frame
    for (int k = 0; k < o.duration * o.fps; ++k) {
      // Both bounds come from the running total, so one chunk ends where the next begins and
      // rounding loses no sample. At 8000 Hz and 30 frames a second the bounds are 0, 266, 533,
      // 800: chunks of 266, 267 and 267 samples.
      const long from = total * k / (o.duration * o.fps), to = total * (k + 1) / (o.duration * o.fps);
      Packet p;
      p.time = double(from) / o.audioRate;
      for (long n = from; n < to; ++n) {
        for (int c = 0; c < ch; ++c) {
          const std::int16_t v = sample(n, c);
          p.data.push_back(std::uint8_t(v & 0xFF));
          p.data.push_back(std::uint8_t((v >> 8) & 0xFF));
        }
      }
      packets.push_back(std::move(p));
    }
    return packets;
  }
  const bool aac = o.audio == "aac";
  const AVCodec* codec = avcodec_find_encoder(aac ? AV_CODEC_ID_AAC : AV_CODEC_ID_PCM_MULAW);
  if (!codec) Fail("audio encoder missing");
  CodecPtr ctx(avcodec_alloc_context3(codec));
  ctx->sample_rate = o.audioRate;
  av_channel_layout_default(&ctx->ch_layout, ch);
  // The format decides how samples are stored below: AAC takes floats with one plane per channel,
  // hence data[c][i]; u-law takes 16-bit samples interleaved in data[0].
  ctx->sample_fmt = aac ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
  ctx->time_base = AVRational{1, o.audioRate};
  if (aac) ctx->bit_rate = 32000 * ch;
  int rc = avcodec_open2(ctx.get(), codec, nullptr);
  if (rc < 0) Fail("cannot open the audio encoder: " + AvError(rc));
  // The AAC encoder sets its frame size only when it is opened, so this must follow avcodec_open2.
  // For u-law the size is free, and one video frame's worth is used: 8000 / 25 = 320 samples.
  const int frameSamples = aac ? ctx->frame_size : o.audioRate / o.fps;
  FramePtr frame(av_frame_alloc());
  frame->format = ctx->sample_fmt;
  frame->sample_rate = o.audioRate;
  av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
  frame->nb_samples = frameSamples;
  if (av_frame_get_buffer(frame.get(), 0) < 0) Fail("out of memory");
  for (long n0 = 0; n0 < total; n0 += frameSamples) {
    if (av_frame_make_writable(frame.get()) < 0) Fail("out of memory");
    // The last frame may be short. Three seconds at 8000 Hz are 24000 samples: with 1024 to a
    // frame, 23 full frames cover 23552 and the last one holds 448.
    const int count = int(std::min<long>(frameSamples, total - n0));
    frame->nb_samples = count;
    for (int i = 0; i < count; ++i) {
      for (int c = 0; c < ch; ++c) {
        const std::int16_t v = sample(n0 + i, c);
        if (aac) {
          reinterpret_cast<float*>(frame->data[c])[i] = float(v) / 32768.0f;
        } else {
          reinterpret_cast<std::int16_t*>(frame->data[0])[i * ch + c] = v;
        }
      }
    }
    frame->pts = n0;
    Encode(ctx.get(), frame.get(), &packets, 1.0 / o.audioRate);
  }
  Encode(ctx.get(), nullptr, &packets, 1.0 / o.audioRate);
  if (aac) {
    // The encoder gives raw AAC frames without sync words. Each gets its own ADTS header, so a
    // chunk can be decoded alone and the chunks joined by --dump-audio form a playable stream.
    for (Packet& p : packets) p.data = Adts(p.data, o.audioRate, ch);
  }
  return packets;
}

// ---- Information text ---------------------------------------------------------------------------

struct GpsPoint {
  double lat, lon;  // degrees
  double course;    // degrees
};

GpsPoint RoutePoint(const Options& o, int second) {
  // A slow left-hand curve from a fixed point; each second covers speed x 1 s of way.
  GpsPoint p{22.5500, 114.0500, 0};
  // One knot is 1852 metres an hour, so the default of 10 knots gives about 5.14 metres for each
  // one-second step.
  const double metres = o.speedKnots * 1852.0 / 3600.0;
  // The route is walked from its start on each call and no position is kept between calls. The
  // same second thus gives the same point for every channel, in the recorder's text and in the
  // export's frames alike.
  for (int s = 0; s < second; ++s) {
    p.course = std::fmod(90.0 + 2.0 * s, 360.0);
    const double rad = p.course * M_PI / 180.0;
    p.lat += metres * std::cos(rad) / 111320.0;
    // A degree of longitude shrinks with the cosine of the latitude, so the eastward step is
    // divided by it; latitude has just been moved on and is used in its new value.
    p.lon += metres * std::sin(rad) / (111320.0 * std::cos(p.lat * M_PI / 180.0));
  }
  // The course reported is the one for the step that follows this point, not the one that led to
  // it. It grows by 2 degrees a second from 90 and wraps at 360, so second 135 reports 0.
  p.course = std::fmod(90.0 + 2.0 * second, 360.0);
  return p;
}

std::string NmeaAngle(double degrees, int degreeDigits) {
  const double a = std::fabs(degrees);
  const int whole = int(a);
  char text[32];
  // NMEA writes degrees and minutes run together: 22.55 with two degree digits becomes 2233.0000,
  // and 114.05 with three becomes 11403.0000. The sign is dropped here; InfoText puts it back as N
  // or S, E or W.
  std::snprintf(text, sizeof text, "%0*d%07.4f", degreeDigits, whole, (a - whole) * 60.0);
  return text;
}

std::vector<std::uint8_t> InfoText(const Options& o, const std::tm& start, int second) {
  std::tm t = start;
  t.tm_sec += second;
  // Called for its side effect: it carries overflowing seconds into minutes, hours and days. A
  // start of 10:49:59 plus 3 seconds is printed as 10:50:02. The caller's start time is untouched,
  // as t is a copy.
  timegm(&t);
  const GpsPoint p = RoutePoint(o, second);
  char body[160];
  std::snprintf(body, sizeof body, "GPRMC,%02d%02d%02d.00,A,%s,%c,%s,%c,%.1f,%.1f,%02d%02d%02d,,,A", t.tm_hour,
                t.tm_min, t.tm_sec, NmeaAngle(p.lat, 2).c_str(), p.lat >= 0 ? 'N' : 'S',
                NmeaAngle(p.lon, 3).c_str(), p.lon >= 0 ? 'E' : 'W', o.speedKnots, p.course, t.tm_mday,
                t.tm_mon + 1, t.tm_year % 100);
  // The NMEA checksum is the XOR of the characters between '$' and '*'. The body is therefore
  // formatted without them first, and they are added around it afterwards.
  std::uint8_t sum = 0;
  for (const char* c = body; *c; ++c) sum ^= std::uint8_t(*c);
  char sentence[200];
  std::snprintf(sentence, sizeof sentence, "$%s*%02X\r\n", body, sum);
  std::vector<std::uint8_t> text(sentence, sentence + std::strlen(sentence));
  if (o.info == "sensor") {
    // The sensor block: ten 16-byte records from text offset 266, x, y and z first.
    text.resize(426, 0);
    for (int i = 0; i < 10; ++i) {
      const std::int16_t axis[3] = {std::int16_t(100 * std::sin(second + i * 0.1)), std::int16_t(-50 + i),
                                    std::int16_t(1024 + 10 * i)};
      for (int a = 0; a < 3; ++a) {
        // Axes are little-endian 16-bit values at the head of each record, and its other ten bytes
        // stay zero. The z axis of record 2 is at 266 + 32 + 4 = 302 and 303. Ten records from 266
        // end at 426, the size set above.
        text[266 + 16 * i + 2 * a] = std::uint8_t(axis[a] & 0xFF);
        text[267 + 16 * i + 2 * a] = std::uint8_t((axis[a] >> 8) & 0xFF);
      }
    }
  }
  return text;
}

// The engine's information chunk: an InfoFrame with the GPS part (and the sensor part).
std::vector<std::uint8_t> InfoFrameBytes(const Options& o, int second) {
  const GpsPoint p = RoutePoint(o, second);
  InfoFrame frame{};
  frame.flags = INFO_FRAME_HAS_GPS;
  _tagBRINNGPSInfo_S gps{};
  gps.valid = 1;
  gps.speedUnit = BRINN_SPEED_KMH;
  gps.course = std::int16_t(p.course);
  // Stored in hundredths of a km/h and cut, not rounded: 10 knots give 1851.949 and so 1851.
  gps.speed = std::int16_t(o.speedKnots * 1.851949 * 100);
  gps.longitude = p.lon;
  gps.latitude = p.lat;
  std::memcpy(frame.parts, &gps, sizeof gps);
  // Grows with the parts that are filled in, so the chunk ends behind the last of them instead of
  // carrying the whole InfoFrame. The sensor samples follow the GPS part directly, and their flag
  // must be set along with the added length.
  std::size_t length = 4 + sizeof gps;
  if (o.info == "sensor") {
    frame.flags |= INFO_FRAME_HAS_SENSOR;
    for (int i = 0; i < INFO_FRAME_SENSOR_SAMPLES; ++i) {
      SensorSample s{};
      s.x = std::int16_t(100 * std::sin(second + i * 0.1));
      s.y = std::int16_t(-50 + i);
      s.z = std::int16_t(1024 + 10 * i);
      s.divisor = 1024;
      std::memcpy(frame.parts + sizeof gps + i * sizeof s, &s, sizeof s);
    }
    length += INFO_FRAME_SENSOR_SAMPLES * sizeof(SensorSample);
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&frame);
  return std::vector<std::uint8_t>(bytes, bytes + length);
}

// ---- File building ------------------------------------------------------------------------------

struct Chunk {
  // A chunk either points at a packet or, with data null, holds its bytes in own. The pointers
  // lead into the packet vectors of Run, which must stay alive and unchanged until the files are
  // built; in return several channels and audio parts share one encoded copy.
  std::string id;
  const std::vector<std::uint8_t>* data;
  std::vector<std::uint8_t> own;
  bool key = false;
};

// A growing file image. Numbers go in byte by byte, lowest first, whatever the machine's own
// order: 0x110 becomes 10 01 00 00. Sizes not yet known are written as 0 and patched later through
// SetU32, which overwrites four bytes that must already be there.
class Bytes {
 public:
  void Put(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    v.insert(v.end(), b, b + n);
  }
  void Id(const char* fourcc) { Put(fourcc, 4); }
  void U32(std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(std::uint8_t(x >> (8 * i)));
  }
  void U16(std::uint16_t x) {
    v.push_back(std::uint8_t(x));
    v.push_back(std::uint8_t(x >> 8));
  }
  void Zeros(std::size_t n) { v.insert(v.end(), n, 0); }
  void SetU32(std::size_t at, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = std::uint8_t(x >> (8 * i));
  }
  std::size_t Size() const { return v.size(); }
  std::vector<std::uint8_t> v;
};

struct AudioWords {
  std::uint32_t w[3];
  std::uint32_t h[3];
  std::uint16_t blockAlign, bits;
};

AudioWords RecorderAudioWords(const Options& o) {
  AudioWords a{};
  const std::uint32_t ch = std::uint32_t(o.audioChannels);
  if (o.audio == "pcm") {
    // The first word packs two 16-bit fields, the format tag below and the channel count above.
    // Mono PCM at 8000 Hz gives 0x00010001, 8000 and 16000 bytes a second, and stereo 0x00020001,
    // 8000 and 32000.
    a = {{1u | ch << 16, std::uint32_t(o.audioRate), std::uint32_t(o.audioRate) * ch * 2}, {0, 0, 0},
         std::uint16_t(2 * ch), 16};
  } else if (o.audio == "ulaw") {
    a = {{7u | 1u << 16, std::uint32_t(o.audioRate), std::uint32_t(o.audioRate)}, {5, 3, 2000}, 1, 8};
  } else if (o.audio == "aac") {
    // The recorder keeps the sample rate in the byte-rate word of AAC streams.
    a = {{0xFFu | ch << 16, std::uint32_t(o.audioRate), std::uint32_t(o.audioRate)}, {4, 2, 8192},
         std::uint16_t(2 * ch), 16};
  }
  // Runs last, so a word given on the command line wins over the one derived from the codec. The
  // block alignment and the bit depth cannot be overridden.
  for (int i = 0; i < 3; ++i) {
    if (o.words[i] >= 0) a.w[i] = std::uint32_t(o.words[i]);
    if (o.words[3 + i] >= 0) a.h[i] = std::uint32_t(o.words[3 + i]);
  }
  return a;
}

void VideoStreamList(Bytes& b, const Options& o, const char* handler, std::uint32_t scale, std::uint32_t rate,
                     std::uint32_t frames, const char* compression) {
  // The size counts what follows it: 4 for "strl", 8 + 56 for the stream header and 8 + 40 for the
  // format, 116 in all. A field added below must be matched here and in the 212 of
  // BuildExportFile.
  b.Id("LIST"), b.U32(116), b.Id("strl");
  b.Id("strh"), b.U32(56), b.Id("vids"), b.Id(handler);
  b.Zeros(12);
  // The frame rate is rate divided by scale. The recorder's layout passes 25 over 1, the export
  // 25000000 over 1000000 for the same 25 pictures a second.
  b.U32(scale), b.U32(rate), b.U32(0), b.U32(frames), b.U32(0), b.U32(0xFFFFFFFFu), b.U32(0);
  b.Zeros(8);
  b.Id("strf"), b.U32(40), b.U32(40), b.U32(std::uint32_t(o.width)), b.U32(std::uint32_t(o.height));
  b.U16(1), b.U16(24), b.Id(compression), b.U32(std::uint32_t(o.width * o.height * 3));
  b.Zeros(16);
}

std::vector<std::uint8_t> RecordInfoBlock(const Options& o, std::uint8_t nibble) {
  std::vector<std::uint8_t> block(reader::kRecordInfoSize, 0);
  block[0] = nibble;
  std::uint8_t keyField[8] = {};
  std::memcpy(keyField, o.password.data(), o.password.size());
  reader::DesEcbEncrypt(o.key, keyField, 8);
  std::memcpy(block.data() + 1, keyField, 8);
  const struct {
    std::size_t at;
    const char* text;
  } texts[] = {{10, "ID: MKREC-0001"}, {31, "APP V1.0.0"}, {83, "MCU V2.1"}, {135, "CAM V3.2 sensor 1080P lens 2.8mm firmware 2015-01-09 build 0042 rev C"}};
  // Copied without the closing zero; the block was filled with zeros, which end each text.
  for (const auto& t : texts) std::memcpy(block.data() + t.at, t.text, std::strlen(t.text));
  return block;
}

// The recorder's layout: header list at 12, media list right behind it, index, information list.
std::vector<std::uint8_t> BuildRecorderFile(const Options& o, const std::vector<Chunk>& chunks, int audioDigit,
                                            std::int64_t start, std::int64_t stop, int videoFrames) {
  const bool hevc = o.codec == "h265";
  const bool encrypted = !o.password.empty();
  std::uint8_t header[16] = {};
  header[0] = o.incomplete ? 1 : 0;
  header[1] = 1;
  header[2] = std::uint8_t(2 * (audioDigit - 1));  // one audio channel: 1 << (byte 2 / 2)
  header[3] = o.alarm ? 1 : 0;
  header[4] = 0;
  header[5] = std::uint8_t(o.fps);
  header[6] = o.fps == 25 ? 1 : 0;
  header[7] = o.flag7 >= 0 ? std::uint8_t(o.flag7) : (encrypted ? 0x10 : 0x00);
  // The times go in as 32-bit little-endian numbers. The record header is built before the list
  // that holds it, and its byte 7 is used again for the information block at the end of the file.
  for (int i = 0; i < 4; ++i) {
    header[8 + i] = std::uint8_t(std::uint32_t(start) >> (8 * i));
    header[12 + i] = std::uint8_t(std::uint32_t(stop) >> (8 * i));
  }
  const AudioWords a = RecorderAudioWords(o);
  const bool audio = o.audio != "none";

  Bytes b;
  b.Id("RIFF"), b.U32(0), b.Id("AVI ");
  const std::size_t hdrl = b.Size();
  b.Id("LIST"), b.U32(0), b.Id("hdrl");
  b.Id("avih"), b.U32(std::uint32_t(o.mainHeader));
  b.U32(std::uint32_t(1000000 / o.fps)), b.U32(0), b.U32(0), b.U32(0x110), b.U32(std::uint32_t(videoFrames));
  b.U32(0), b.U32(audio ? 2 : 1), b.U32(0), b.U32(std::uint32_t(o.width)), b.U32(std::uint32_t(o.height));
  // The ten words above make 40 bytes, and these 16 bring the main header to 56. With
  // --main-header 40 they are left out, so the file carries no start time, stop time or flags
  // there.
  if (o.mainHeader == 56) b.Put(header, 16);  // the record header sits in the reserved words
  VideoStreamList(b, o, hevc ? "hevc" : "H264", 1, std::uint32_t(o.fps), std::uint32_t(videoFrames),
                  hevc ? "HEVC" : "H264");
  if (audio) {
    b.Id("LIST"), b.U32(92), b.Id("strl");
    b.Id("strh"), b.U32(56), b.Id("auds"), b.U32(a.h[0]), b.U32(a.h[1]), b.U32(a.h[2]), b.U32(0);
    b.U32(a.blockAlign), b.U32(std::uint32_t(o.audioRate) * a.blockAlign), b.U32(0), b.U32(0), b.U32(0);
    b.U32(0xFFFFFFFFu), b.U32(a.blockAlign);
    b.Zeros(8);
    b.Id("strf"), b.U32(16), b.U32(a.w[0]), b.U32(a.w[1]), b.U32(a.w[2]), b.U16(a.blockAlign), b.U16(a.bits);
  }
  // A RIFF size leaves out the 8 bytes of its own id and size fields, hence the - 8 here, for the
  // media list and for the whole file.
  b.SetU32(hdrl + 4, std::uint32_t(b.Size() - hdrl - 8));

  const std::size_t movi = b.Size();
  b.Id("LIST"), b.U32(0), b.Id("movi");
  Bytes index;
  const reader::DesKey frameKey = [&] {
    reader::DesKey k{};
    std::memcpy(k.data(), o.password.data(), o.password.size());
    return k;
  }();
  for (const Chunk& c : chunks) {
    const auto& data = c.data ? *c.data : c.own;
    // The entry is made before the chunk is appended, because b.Size() is then the position of the
    // chunk's own header. Offsets count from the start of the file, not from the media list.
    index.Id(c.id.c_str()), index.U32(c.key ? 0x10 : 0), index.U32(std::uint32_t(b.Size()));
    index.U32(std::uint32_t(data.size()));
    b.Id(c.id.c_str()), b.U32(std::uint32_t(data.size()));
    const std::size_t at = b.Size();
    b.Put(data.data(), data.size());
    if (encrypted && c.key) {
      // The recorder enciphers the 256 bytes behind the first 24 of every key frame.
      const std::size_t end = std::min<std::size_t>(data.size(), 24 + 256);
      // Works on the copy in the output buffer, since the packet itself is shared with the other
      // channels' files and must stay plain. A key frame of 1000 bytes is enciphered from 24 to
      // 279, and one of 24 bytes or fewer is left as it is.
      if (end > 24) reader::DesEcbEncrypt(frameKey, b.v.data() + at + 24, end - 24);
    }
    // RIFF chunks start at even offsets. The padding byte is not counted in the chunk's size, but
    // it does move the offset the next index entry records.
    if (data.size() & 1) b.Zeros(1);
  }
  b.SetU32(movi + 4, std::uint32_t(b.Size() - movi - 8));
  if (!o.noIndex) {
    b.Id("idx1"), b.U32(std::uint32_t(index.Size()));
    b.Put(index.v.data(), index.Size());
  }
  if (o.infoList > 0) {
    const std::vector<std::uint8_t> block = RecordInfoBlock(o, header[7] >> 4);
    // The list size covers "INFO", "ISFT" and the inner size field, 12 bytes, before the text: 256
    // leaves 244. The block is cut or filled with zeros to fit that length.
    const std::size_t n = std::size_t(o.infoList) - 12;
    b.Id("LIST"), b.U32(std::uint32_t(o.infoList)), b.Id("INFO"), b.Id("ISFT"), b.U32(std::uint32_t(n));
    for (std::size_t i = 0; i < n; ++i) b.v.push_back(i < block.size() ? block[i] : 0);
  }
  b.SetU32(4, std::uint32_t(b.Size() - 8));
  return b.v;
}

// The layout of the engine's AVI export: a 2048-byte header area, "00dc"/"01wb"/"00tx" chunks
// from 2048 on, and the index.
std::vector<std::uint8_t> BuildExportFile(const Options& o, const std::vector<Chunk>& chunks, std::int64_t start,
                                          std::int64_t stop, int videoFrames, std::uint32_t audioBytes) {
  const bool audio = o.audio == "pcm";
  const std::uint32_t s = std::max<std::uint32_t>(4, 2u * std::uint32_t(o.audioChannels));
  const std::uint32_t bitRate = std::uint32_t(o.audioRate) * 16u * std::uint32_t(o.audioChannels);
  const std::uint32_t blockSize = o.words[5] >= 0 ? std::uint32_t(o.words[5]) : 5120;
  // The file position behind the stream lists: 12 for the RIFF header, 12 for the list header, 64
  // for the main header and 124 for the video list make 212. The audio list adds 92 + 8.
  const std::size_t streamsEnd = 212 + (audio ? 100 : 0);
  const char* compressor = o.codec == "h265" ? "hevc" : "h264";

  Bytes b;
  b.Id("RIFF"), b.U32(0), b.Id("AVI ");
  b.Id("LIST"), b.U32(std::uint32_t(streamsEnd - 20)), b.Id("hdrl");
  b.Id("avih"), b.U32(56);
  b.U32(std::uint32_t(1000000.0 / o.fps + 0.5)), b.U32(0), b.U32(0), b.U32(0x110), b.U32(std::uint32_t(videoFrames));
  b.U32(0), b.U32(audio ? 2 : 1), b.U32(0), b.U32(std::uint32_t(o.width)), b.U32(std::uint32_t(o.height));
  b.U32(0), b.U32(std::uint32_t(o.fps)), b.U32(std::uint32_t(start)), b.U32(std::uint32_t(stop));
  VideoStreamList(b, o, compressor, 1000000, std::uint32_t(double(o.fps) * 1000000.0 + 0.5),
                  std::uint32_t(videoFrames), compressor);
  if (audio) {
    b.Id("LIST"), b.U32(92), b.Id("strl");
    b.Id("strh"), b.U32(56), b.Id("auds"), b.U32(0), b.U32(0x15679832u), b.U32(blockSize), b.U32(0);
    b.U32(s / 4), b.U32(bitRate / 8), b.U32(0), b.U32(4 * audioBytes / s), b.U32(0), b.U32(0xFFFFFFFFu);
    b.U32(s / 4);
    b.Zeros(8);
    b.Id("strf"), b.U32(16), b.U16(1), b.U16(std::uint16_t(o.audioChannels)), b.U32(std::uint32_t(o.audioRate));
    b.U32(bitRate / 8), b.U16(std::uint16_t(s / 4)), b.U16(16);
  }
  b.Id("LIST"), b.U32(76), b.Id("INFO"), b.Id("ISFT"), b.U32(64), b.Zeros(64);
  // The filler takes up whatever the stream lists left over, so the position behind it is 2036
  // with or without audio. The 12 bytes of the media list header then bring the first chunk to
  // 2048.
  b.Id("JUNK"), b.U32(std::uint32_t(1944 - streamsEnd)), b.Zeros(1944 - streamsEnd);
  if (b.Size() != 2036) Fail("export header area miscounted");
  b.Id("LIST"), b.U32(0), b.Id("movi");
  Bytes index;
  for (const Chunk& c : chunks) {
    const auto& data = c.data ? *c.data : c.own;
    index.Id(c.id.c_str()), index.U32(c.key ? 0x10 : 0), index.U32(std::uint32_t(b.Size()));
    index.U32(std::uint32_t(data.size()));
    b.Id(c.id.c_str()), b.U32(std::uint32_t(data.size()));
    b.Put(data.data(), data.size());
    if (data.size() & 1) b.Zeros(1);
  }
  // The media list starts at 2036, so its size field is at 2040 and its counted content begins at
  // 2044.
  b.SetU32(2040, std::uint32_t(b.Size() - 2044));
  b.Id("idx1"), b.U32(std::uint32_t(index.Size()));
  b.Put(index.v.data(), index.Size());
  b.SetU32(4, std::uint32_t(b.Size() - 8));
  return b.v;
}

// ---- Naming -------------------------------------------------------------------------------------

std::string FileName(const Options& o, const std::tm& t, int channelDigit) {
  char name[96];
  // For channel 1 at the default start, 25 frames a second and no alarm, form 1 gives
  // 1_20150109-104929_1025h.avi, form 2 gives 1_2015-01-09_10-49-29.avi and form 3 gives
  // REC_20150109-104929.avi.
  switch (o.nameForm) {
    case 1:
      std::snprintf(name, sizeof name, "%d_%04d%02d%02d-%02d%02d%02d_1%d%02dh.avi", channelDigit, t.tm_year + 1900,
                    t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, o.alarm ? 1 : 0, o.fps % 100);
      break;
    case 2:
      std::snprintf(name, sizeof name, "%d_%04d-%02d-%02d_%02d-%02d-%02d.avi", channelDigit, t.tm_year + 1900,
                    t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
      break;
    default:
      std::snprintf(name, sizeof name, "REC_%04d%02d%02d-%02d%02d%02d.avi", t.tm_year + 1900, t.tm_mon + 1,
                    t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
      break;
  }
  return name;
}

std::string OutputPath(const Options& o, const std::tm& t, int channelDigit) {
  if (!o.output.empty()) return o.output;
  std::filesystem::path dir = o.dir;
  // The video and alarm layouts put a folder of that name above the day folder, as in
  // video/2015-01-09; the day layout has the day folder alone, and flat has neither.
  if (o.layout == "video" || o.layout == "alarm") dir /= o.layout;
  if (o.layout != "flat") {
    char day[16];
    std::snprintf(day, sizeof day, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    dir /= o.dayName.empty() ? std::string(day) : o.dayName;
  }
  std::filesystem::create_directories(dir);
  return (dir / FileName(o, t, channelDigit)).string();
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // Closed before the check because the stream buffers its output: a full disk may show up only
  // when the last bytes are flushed.
  out.close();
  if (!out) {
    // A cut recording would pass for a whole one to whoever reads the folder next.
    std::error_code ignored;
    // The error_code form does not throw, so a failed removal cannot hide the message about the
    // write that follows.
    std::filesystem::remove(compat::ResolveLinks(path), ignored);
    Fail("cannot write " + path);
  }
}

int Run(const Options& o) {
  std::tm t{};
  // The field widths split the unbroken digits: 20150109 is read as 2015, 01 and 09. The values
  // are raw at first; the lines below shift them to what tm expects, years since 1900 and months
  // from 0.
  if (std::sscanf(o.start.c_str(), "%4d%2d%2d-%2d%2d%2d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &t.tm_sec) != 6) {
    Fail("--start takes YYYYMMDD-HHMMSS");
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  // The header keeps the recorder's clock as written, counted as UTC.
  const std::int64_t start = timegm(&t);
  const std::int64_t stop = start + (o.stopDelta >= 0 ? o.stopDelta : o.duration);

  // Encoded once, before the loop over the channels, so the files of one run carry the same
  // pictures and sound and differ in their names.
  const std::vector<Packet> video = o.noVideo ? std::vector<Packet>{} : EncodeVideo(o);
  const std::vector<Packet> audio = EncodeAudio(o);
  if (!o.dumpVideo.empty()) {
    std::vector<std::uint8_t> all;
    for (const Packet& p : video) all.insert(all.end(), p.data.begin(), p.data.end());
    WriteFile(o.dumpVideo, all);
  }
  if (!o.dumpAudio.empty()) {
    // The audio payload as every channel's file stores it, chunk after chunk.
    std::vector<std::uint8_t> all;
    for (const Packet& p : audio) all.insert(all.end(), p.data.begin(), p.data.end());
    WriteFile(o.dumpAudio, all);
  }

  const std::vector<int> digits = o.exportLayout ? std::vector<int>{1} : o.audioDigits;
  const std::size_t frames = std::size_t(o.duration) * std::size_t(o.fps);
  for (int digit = o.firstChannel; digit < o.firstChannel + o.channels; ++digit) {
    std::vector<Chunk> chunks;
    std::uint32_t audioBytes = 0;
    std::size_t nextAudio = 0;
    auto addAudio = [&](const Packet& p) {
      // With the digits 1 and 2 each packet becomes two chunks, "01wb" and "02wb", pointing at the
      // same bytes. audioBytes counts the packet once; it is used by the export layout, which has
      // a single audio part.
      for (int d : digits) chunks.push_back({"0" + std::to_string(d) + "wb", &p.data, {}, false});
      audioBytes += std::uint32_t(p.data.size());
    };
    if (o.audioFirst && !audio.empty()) addAudio(audio[nextAudio++]);
    // Runs over the picture times even with --no-video, as the loop is also the clock that places
    // text and sound.
    for (std::size_t k = 0; k < frames; ++k) {
      if (!o.noVideo) chunks.push_back({"00dc", &video[k].data, {}, video[k].key});
      // Once a second, behind a picture: a stream that began with text would not probe as video.
      if (o.info != "none" && k % std::size_t(o.fps) == 0) {
        const int second = int(k) / o.fps;
        chunks.push_back({"00tx", nullptr, o.exportLayout ? InfoFrameBytes(o, second) : InfoText(o, t, second)});
      }
      // Audio follows the video frame it plays with.
      const double until = double(k + 1) / o.fps;
      // A packet goes behind the picture during which it starts: one timed at 0.128 s follows
      // picture 3, which covers 0.12 to 0.16 s at 25 frames a second. The last picture takes
      // whatever is left, so no sound is dropped at the end.
      while (nextAudio < audio.size() && (audio[nextAudio].time < until || k + 1 == frames)) {
        addAudio(audio[nextAudio++]);
      }
    }
    // Cut before the counting, so the frame count in the header and the printed line describe the
    // chunks that are really in the file.
    if (o.cutChunks >= 0 && chunks.size() > std::size_t(o.cutChunks)) chunks.resize(std::size_t(o.cutChunks));
    int videoCount = 0, keys = 0, audioCount = 0, infoCount = 0;
    for (const Chunk& c : chunks) {
      if (c.id == "00dc") {
        ++videoCount;
        keys += c.key;
      } else if (c.id.compare(2, 2, "wb") == 0) {
        ++audioCount;
      } else {
        ++infoCount;
      }
    }
    const std::vector<std::uint8_t> bytes =
        o.exportLayout ? BuildExportFile(o, chunks, start, stop, videoCount, audioBytes)
                       : BuildRecorderFile(o, chunks, digits[0], start, stop, videoCount);
    const std::string path = OutputPath(o, t, digit);
    WriteFile(path, bytes);
    std::printf("file=%s video=%d keys=%d audio=%d info=%d start=%lld stop=%lld\n", path.c_str(), videoCount, keys,
                audioCount, infoCount, static_cast<long long>(start), static_cast<long long>(stop));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  compat::IgnoreFileSizeSignal();
  av_log_set_level(AV_LOG_ERROR);
  const Options o = ParseOptions(argc, argv);
  // Fail exits instead of throwing, so what arrives here comes from the libraries, for example a
  // folder that could not be created. It ends with the same message form and exit code 2.
  try {
    return Run(o);
  } catch (const std::exception& e) {
    Fail(e.what());
  }
}
