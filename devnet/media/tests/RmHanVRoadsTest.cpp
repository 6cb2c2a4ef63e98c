// The RM and HanV media roads end to end: the library's media service on a port the system chose,
// sessions opened through the exports, and a plain socket of the test standing for the recorder with
// frames built here from the devices' descriptions. Pictures must give the source's framemd5, sound
// and voice the bytes sent with the times the devices' descriptions give them, talk the frames the
// device expects, files the source's sha256sum; a recorder that vanishes halfway leaves no file under
// the final name.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MediaStream.h"
#include "RoadsKit.h"
#include "compat/Sync.h"
#include "service/ByteReader.h"
#include "TestUtil.h"
#include "protocols/NetField.h"
#include "protocols/RmCodec.h"
#include "service/SignalServ.h"
#include "support/TestDir.h"
#include "testsupport/FrameMd5.h"
#include "testsupport/Ports.h"
#include "testsupport/RunProgram.h"
#include "testsupport/WaitFor.h"
#include "zorvnet/ZorvNet.h"

namespace {

using namespace std::chrono_literals;

roadskit::Env* const gEnv = static_cast<roadskit::Env*>(::testing::AddGlobalTestEnvironment(new roadskit::Env));

using roadskit::Device;
using roadskit::Le;
using roadskit::Seen;

using roadskit::HanVPacket;
using roadskit::HanVRegister;
using roadskit::ReadRmFrame;
using roadskit::RmAudio;
using roadskit::RmFrame;

std::string ReadRmAnswer(const Device& peer) { return ReadRmFrame(peer.fd); }

// The source's sound, one 40 ms piece for each picture.
std::vector<std::string> SoundPieces() {
  const std::string sound = testsupport::ReadFile(gEnv->dir.Path() + "a.alaw");
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < sound.size(); at += 320) pieces.push_back(sound.substr(at, 320));
  return pieces;
}

// Opens live video on channel 2, stream 1, lets the device register and send pictures with a piece
// of sound after each, and compares what the data callback gave with the source: the pictures by
// their framemd5, the sound ("02dc") as sent, each stamped with the time of the picture before it.
void ExpectLiveVideo(const char* dev, const char* key, const std::function<void(Device&)>& device,
                     const std::string& name) {
  Seen seen;
  ZorvSessionHandle live = roadskit::OpenLive(dev, key, 2, 1, seen);
  Device peer(gEnv->mediaPort);
  device(peer);
  const int frames = static_cast<int>(gEnv->frames.size());
  const std::vector<std::string> sound = SoundPieces();
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        return seen.Count({ZORVPLAY_FRAME_KEY, ZORVPLAY_FRAME_PREDICTED}) == frames &&
               seen.Count({ZORVPLAY_FRAME_AUDIO}) == frames;
      },
      20s));
  roadskit::ExpectPicturesOf(seen, gEnv->dir.Path() + name, gEnv->md5s);
  const auto pictures = seen.Of({ZORVPLAY_FRAME_KEY, ZORVPLAY_FRAME_PREDICTED});
  const auto audio = seen.Of({ZORVPLAY_FRAME_AUDIO});
  ASSERT_EQ(audio.size(), pictures.size());
  for (std::size_t i = 0; i < audio.size(); ++i) {
    EXPECT_EQ(audio[i].data, sound[i]) << "piece " << i;
    EXPECT_EQ(audio[i].timeLow, pictures[i].timeLow) << "piece " << i;
    EXPECT_EQ(audio[i].timeHigh, pictures[i].timeHigh) << "piece " << i;
  }
  EXPECT_EQ(ZORVNET_CloseRealPlay(live), 0);
}

// The RM recorder's live registration with the channel mask and stream value given, then the clip's
// pictures, each with its piece of sound.
void SendRmLive(Device& peer, const std::string& dev, const std::string& key, const std::string& mask,
                const std::string& stream) {
  ASSERT_TRUE(peer.Send(RmFrame(2, key, {{22, dev}, {24, mask}, {25, stream}})));
  ASSERT_NE(ReadRmAnswer(peer).find(",1,#"), std::string::npos);
  const std::vector<std::string> sound = SoundPieces();
  std::string out;
  std::uint64_t t = 0xFFFFFF00ull;  // past 32 bits halfway: both halves are carried
  for (std::size_t i = 0; i < gEnv->frames.size(); ++i) {
    const devsim::VideoFrame& f = gEnv->frames[i];
    const std::string data(f.bytes.begin(), f.bytes.end());
    out += std::string(f.key ? "00dc" : "01dc") + "H264" + Le(data.size(), 4) + Le(0, 4) + Le(t += 40, 8) + data +
           RmAudio(sound[i]);
  }
  ASSERT_TRUE(peer.Send(out + RmAudio("")));  // the last chunk goes on once a byte follows it
}

TEST(RmHanVRoads, RmLiveVideoDecodesToTheSource) {
  // Channel 2 is bit 2 of the mask, its low byte written first; stream value 0 is stream 1.
  ExpectLiveVideo("dev-rm", "KEY-RM", [](Device& peer) { SendRmLive(peer, "dev-rm", "KEY-RM", "0400", "0"); },
                  "rm.h264");
}

int CALLBACK AcceptLogin(DevLoginInfo*, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                         ZorvAppHandle* handle, void*) {
  *handle = 1;
  return 1;
}

// The recorder logged in on the library's login service; the application asks it for video through
// a set-up handle, and the recorder answers by opening the media connection that the command names.
TEST(RmHanVRoads, RmVideoRequestThenTheRecorderPlays) {
  std::uint16_t loginPort = 0;
  ZORVNET_RegDevLoginCB(nullptr, &AcceptLogin);
  for (int attempt = 0; attempt < 5 && loginPort == 0; ++attempt) {
    const std::uint16_t port = testsupport::FreeTcpUdpPort();
    if (ZORVNET_StartLoginService(port, port) == 0) loginPort = port;
  }
  ASSERT_NE(loginPort, 0);
  const int signalling = tarnel_test::ConnectTo(loginPort);
  tarnel_test::SetTimeouts(signalling, 10000);
  ASSERT_TRUE(tarnel_test::SendAll(
      signalling, RmFrame(1, "dev-rmv",
                          {{1, "tx"}, {3, "250131 120000"}, {4, "A"}, {5, "11330.5000"}, {6, "2240.5000"},
                           {7, "60.57"}, {8, "90"}, {9, "0000000000000000"}, {10, ""}, {11, "21.5"}, {12, "-3.25"},
                           {13, "0000C00A 8000"}})));
  ASSERT_NE(ReadRmFrame(signalling), "") << "the login answered";
  ASSERT_TRUE(testsupport::WaitFor([] { return ZORVNET_CheckDevOnline("dev-rmv") == 0; }));

  ZorvSetupHandle setup = nullptr;
  ASSERT_EQ(ZORVNET_OpenSetupDevClientMode("dev-rmv", 1, 5000, &setup), 0);
  ExpectLiveVideo("dev-rmv", "KEY-RMV", [&](Device& peer) {
    ASSERT_EQ(ZORVNET_SendVideoRequire(setup, "KEY-RMV", 2, 1, 1, 0, "127.0.0.1", gEnv->mediaPort), 0);
    // ",dev-rmv,,C39,<time>,key,start,mask,stream value,address:port#"
    const std::string command = ReadRmFrame(signalling);
    NetFieldList fields;
    NetSplitFields(command.c_str(), RM_FIELDS_POS, static_cast<int>(command.size()) - 1, &fields);
    const auto field = [&](int i) { return NetGetField(command.c_str(), fields, i); };
    ASSERT_EQ(fields.size(), 9u) << command;
    EXPECT_EQ(field(0), "dev-rmv");
    EXPECT_EQ(field(2), "C39");
    EXPECT_EQ(field(4), "KEY-RMV");
    EXPECT_EQ(field(8), "127.0.0.1:" + std::to_string(gEnv->mediaPort));
    SendRmLive(peer, "dev-rmv", field(4), field(6), field(7));
  }, "rm-request.h264");
  EXPECT_EQ(ZORVNET_CloseSetup(setup), 0);

  // Send mode 3: the recorder answers a snapshot with an error and a file search with one record in
  // each of two answers; each answer echoes the command's number and time.
  ASSERT_EQ(ZORVNET_OpenSetupDevClientMode("dev-rmv", 3, 5000, &setup), 0);
  // The command's number and time, which an answer echoes in its fields 19 and 20.
  const auto nextCommand = [&] {
    const std::string command = ReadRmFrame(signalling);
    NetFieldList fields;
    NetSplitFields(command.c_str(), RM_FIELDS_POS, static_cast<int>(command.size()) - 1, &fields);
    return std::map<int, std::string>{{19, NetGetField(command.c_str(), fields, 2)},
                                      {20, NetGetField(command.c_str(), fields, 3)}};
  };
  // The answer's fields from 22 on.
  const auto answer = [&](std::map<int, std::string> reply, const std::string& extra) {
    for (std::size_t at = 0, i = 22; at < extra.size(); ++i) {
      const std::size_t comma = std::min(extra.find(',', at), extra.size());
      reply[static_cast<int>(i)] = extra.substr(at, comma - at);
      at = comma + 1;
    }
    return tarnel_test::SendAll(signalling, RmFrame(0, "dev-rmv", reply));
  };
  const auto settled = [&] {
    int result = 12;
    testsupport::WaitFor([&] { return (result = ZORVNET_GetSetupResult(setup, nullptr, nullptr)) != 12; }, 5s);
    return result;
  };
  ASSERT_EQ(ZORVNET_SendSnapshotJPEG(setup, "KEY-S", 1, 0, "127.0.0.1", 1, nullptr, nullptr), 0);
  EXPECT_EQ(ZORVNET_GetSetupResult(setup, nullptr, nullptr), 12);
  ASSERT_TRUE(answer(nextCommand(), "0,00020051"));
  EXPECT_EQ(settled(), 16);

  struct Names {
    std::mutex m;
    std::vector<std::string> seen;
    std::size_t Count() {
      std::lock_guard lock(m);
      return seen.size();
    }
  } names;
  const SetupSearchCB keep = [](const void* record, void* user) {
    auto* self = static_cast<Names*>(user);
    std::lock_guard lock(self->m);
    self->seen.push_back(static_cast<const MediaSearchRecord*>(record)->fileName);
  };
  ASSERT_EQ(ZORVNET_SendSearchFile(setup, "KEY-F", 2026, 3, 14, 98, 0, 1, 0, 86399, "127.0.0.1", 1, &names, keep), 0);
  const std::map<int, std::string> search = nextCommand();
  ASSERT_TRUE(answer(search, "1,x,x,x,1,1,100,080000,081000,2,0101,a.264"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return names.Count() == 1; }));
  EXPECT_EQ(ZORVNET_GetSetupResult(setup, nullptr, nullptr), 12) << "more answers follow";
  ASSERT_TRUE(answer(search, "1,x,x,x,0,1,200,090000,091000,1,0002,b.264"));
  EXPECT_EQ(settled(), 0);
  EXPECT_EQ(names.seen, (std::vector<std::string>{"a.264", "b.264"}));
  EXPECT_EQ(ZORVNET_CloseSetup(setup), 0);
  ::close(signalling);
  EXPECT_EQ(ZORVNET_StopLoginService(), 0);
}

TEST(RmHanVRoads, HanVLiveVideoDecodesToTheSource) {
  ExpectLiveVideo("77", "KEY-HV", [](Device& peer) {
    const std::vector<std::string> sound = SoundPieces();
    std::string out = HanVRegister("KEY-HV", 2, 0, 77);
    std::uint64_t t = 1000;
    for (std::size_t i = 0; i < gEnv->frames.size(); ++i) {
      const devsim::VideoFrame& f = gEnv->frames[i];
      out += HanVPacket(f.key ? 0x2001 : 0x2002, Le(t += 40, 8) + std::string(f.bytes.begin(), f.bytes.end())) +
             HanVPacket(0x2003, Le(0, 8) + sound[i]);
    }
    ASSERT_TRUE(peer.Send(out));
  }, "hanv.h264");
}

// The device sends `bytes`, which carry the pieces of `sent`; the session must give them as voice
// records (kind 1 the audio head, once from each of the device's connections; kind 2 a
// MediaAudioData record each): the audio heads name `codec`, the records carry the pieces, each
// stamped with the tick count of its arrival in its head and in the callback's times.
void ExpectVoice(const Device& peer, Seen& seen, const std::string& bytes, const std::vector<std::string>& sent,
                 WORD codec, std::size_t connections = 1) {
  const DWORD before = compat::GetTickCount();
  ASSERT_TRUE(peer.Send(bytes));
  ASSERT_TRUE(testsupport::WaitFor([&] { return seen.Count({2}) == static_cast<int>(sent.size()); }, 10s));
  const DWORD after = compat::GetTickCount();
  const auto heads = seen.Of({1});
  ASSERT_EQ(heads.size(), connections);
  for (const Seen::Record& h : heads) {
    MediaAudioHead head{};
    ASSERT_EQ(h.data.size(), sizeof head);
    std::memcpy(&head, h.data.data(), sizeof head);
    EXPECT_EQ(head.codec, codec);
  }
  const auto records = seen.Of({2});
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    MediaAudioData data{};
    ASSERT_EQ(records[i].data.size(), sizeof data + sent[i].size());
    std::memcpy(&data, records[i].data.data(), sizeof data);
    EXPECT_EQ(data.length, sent[i].size());
    EXPECT_EQ(records[i].data.substr(sizeof data), sent[i]);
    EXPECT_EQ(records[i].timeLow, data.timeLow);
    EXPECT_EQ(records[i].timeHigh, data.timeHigh);
    const std::uint64_t stamp = std::uint64_t{data.timeHigh} << 32 | data.timeLow;
    EXPECT_EQ(stamp % 1000, 0u);
    EXPECT_LE(static_cast<DWORD>(stamp / 1000) - before, after - before);
  }
}

template <typename Packet>
std::string Packets(const std::vector<std::string>& pieces, Packet packet) {
  std::string out;
  for (const std::string& piece : pieces) out += packet(piece);
  return out;
}

// Live audio and talk through the exports.
struct SessionExports {
  int (*open)(const char*, const char*, int, ZorvSessionHandle*);
  int (*setMsg)(ZorvSessionHandle, void*, MediaMsgCB);
  int (*setData)(ZorvSessionHandle, void*, MediaDataCB);
  int (*start)(ZorvSessionHandle);
  int (*close)(ZorvSessionHandle);
};
const SessionExports kAudio = {&ZORVNET_OpenRealAudioDevClientMode, &ZORVNET_SetAudioMsgCallBack,
                               &ZORVNET_SetAudioDataCallBack,
                               [](ZorvSessionHandle h) { return ZORVNET_StartRealAudio(h, 0); },
                               &ZORVNET_CloseRealAudio};
const SessionExports kTalk = {&ZORVNET_OpenVoiceComDevClientMode, &ZORVNET_SetVoiceComMsgCallBack,
                              &ZORVNET_SetVoiceDataCallBack, &ZORVNET_StartVoiceCom, &ZORVNET_CloseVoiceCom};

// A started session whose callbacks fill `seen`.
ZorvSessionHandle Open(const SessionExports& e, const char* dev, const char* key, int channel, Seen& seen) {
  ZorvSessionHandle session = nullptr;
  EXPECT_EQ(e.open(dev, key, channel, &session), 0);
  e.setMsg(session, &seen, &Seen::Status);
  e.setData(session, &seen, &Seen::Data);
  EXPECT_EQ(e.start(session), 0);
  return session;
}

// Talk records as the application hands them on: a 12-byte MediaAudioData head, then a voice frame
// of a 4-byte header (its length in 16-bit units at bytes 2-3) and 160 bytes of voice.
std::vector<std::string> TalkRecords(int count) {
  std::vector<std::string> records;
  for (int i = 0; i < count; ++i) {
    const std::string voice = tarnel_test::RandomBytes(160, 100 + i);
    records.push_back(Le(164, 4) + Le(0, 8) + std::string("\x00\x01", 2) + Le(80, 2) + voice);
  }
  return records;
}

// Starts the talk once the device's connections are there: a head, then the records.
void Talk(ZorvSessionHandle talk, const std::vector<std::string>& records) {
  const BYTE head[4] = {1, 2, 3, 4};
  ASSERT_EQ(ZORVNET_SetVoiceDataHead(talk, head, sizeof head), 0);
  for (const std::string& r : records)
    ASSERT_EQ(ZORVNET_AddVoiceDataBuf(talk, reinterpret_cast<const BYTE*>(r.data()), static_cast<int>(r.size()), 0, 0),
              0);
}

TEST(RmHanVRoads, RmLiveAudioIsStampedWithTheTickCount) {
  Seen seen;
  ZorvSessionHandle audio = Open(kAudio, "dev-rma", "KEY-RMA", 4, seen);
  Device peer(gEnv->mediaPort);
  ASSERT_TRUE(peer.Send(RmFrame(5, "KEY-RMA", {{22, "dev-rma"}, {23, "V131"}, {31, "1"}, {32, "4"}})));
  ASSERT_NE(ReadRmAnswer(peer).find(",1,#"), std::string::npos);
  ASSERT_TRUE(testsupport::WaitFor([&] { return seen.Has(0); }));
  const std::vector<std::string> sound = SoundPieces();
  ExpectVoice(peer, seen, Packets(sound, RmAudio) + RmAudio(""), sound, 6);
  EXPECT_EQ(ZORVNET_CloseRealAudio(audio), 0);
}

// RM talk takes two connections of the device (slot values 0 and 1): the session reports its start
// only when both are there. The device's voice comes to the data callback; the application's goes
// out on the first connection two frames to an "03wb" chunk.
TEST(RmHanVRoads, RmTalkbackTakesBothConnections) {
  Seen seen;
  ZorvSessionHandle talk = Open(kTalk, "dev-rmt", "KEY-RMT", 0, seen);
  Device first(gEnv->mediaPort);
  ASSERT_TRUE(first.Send(RmFrame(5, "KEY-RMT", {{22, "dev-rmt"}, {23, "V130"}, {24, "0"}})));
  // The answer leaves once the registration's chunk is handled, the attach and what it reports with it.
  ASSERT_NE(ReadRmAnswer(first).find(",1,#"), std::string::npos);
  EXPECT_TRUE(seen.Statuses().empty()) << "started with one connection of two";
  Device second(gEnv->mediaPort);
  ASSERT_TRUE(second.Send(RmFrame(5, "KEY-RMT", {{22, "dev-rmt"}, {23, "V134"}, {24, "1"}})));
  ASSERT_NE(ReadRmAnswer(second).find(",1,#"), std::string::npos);
  ASSERT_TRUE(testsupport::WaitFor([&] { return seen.Has(0); }));
  EXPECT_EQ(seen.Statuses(), std::vector<int>{0});

  const std::vector<std::string> voice = {tarnel_test::RandomBytes(164, 1), tarnel_test::RandomBytes(164, 2)};
  ExpectVoice(second, seen, Packets(voice, RmAudio) + RmAudio(""), voice, 6, 2);

  const std::vector<std::string> records = TalkRecords(4);
  Talk(talk, records);
  std::string expected;
  for (int pair = 0; pair < 2; ++pair) {
    // The first frame whole, its length now covering both; the second's voice after it; padded to 8.
    std::string data = records[2 * pair].substr(12) + records[2 * pair + 1].substr(16);
    data.replace(2, 2, Le((data.size() - 4) / 2, 2));
    expected += "03wb" + Le(data.size(), 2) + Le(data.size(), 2) + data + std::string(4, '\0');
  }
  ASSERT_EQ(expected.size(), 2 * 336u);
  const std::string got = first.Read(expected.size());
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t chunk = 0; chunk < 2; ++chunk)
    EXPECT_EQ(got.substr(chunk * 336, 332), expected.substr(chunk * 336, 332)) << "chunk " << chunk;  // padding free
  EXPECT_EQ(ZORVNET_CloseVoiceCom(talk), 0);
}

// HanV sound comes to the application as voice records: the device's talk (0x2005) on a talk
// connection, its sound frames (0x2003, after their 8-byte time) on a live-audio connection. On the
// talk connection the application's voice goes out as 0x2003 packets, one to a record (the
// heartbeat may come between them).
TEST(RmHanVRoads, HanVVoiceAndTalk) {
  struct Case {
    const char* key;
    bool talk;
    std::uint32_t command;
    int prefix;
  };
  for (const Case& c : {Case{"KEY-HT", true, 0x2005, 0}, Case{"KEY-HA", false, 0x2003, 8}}) {
    SCOPED_TRACE(c.key);
    Seen seen;
    const std::uint32_t number = c.talk ? 79 : 80;
    const std::string dev = std::to_string(number);
    const SessionExports& exports = c.talk ? kTalk : kAudio;
    ZorvSessionHandle session = Open(exports, dev.c_str(), c.key, 3, seen);
    Device peer(gEnv->mediaPort);
    ASSERT_TRUE(peer.Send(HanVRegister(c.key, 3, 0, number)));
    ASSERT_TRUE(testsupport::WaitFor([&] { return seen.Has(0); }));
    const std::vector<std::string> sound = SoundPieces();
    std::uint64_t t = 1000;
    ExpectVoice(peer, seen,
                Packets(sound, [&](const std::string& v) { return HanVPacket(c.command, Le(t += 40, c.prefix) + v); }),
                sound, 1);
    const std::vector<std::string> records = c.talk ? TalkRecords(4) : std::vector<std::string>{};
    if (c.talk) Talk(session, records);
    for (std::size_t i = 0; i < records.size();) {
      const std::string head = peer.Read(8);
      ASSERT_EQ(head.size(), 8u) << "record " << i;
      const std::string payload = peer.Read(ByteReader(reinterpret_cast<const BYTE*>(head.data()) + 4, 4).Le32() - 8);
      if (head.substr(0, 4) == Le(0x1001, 4)) continue;
      EXPECT_EQ(head, Le(0x2003, 4) + Le(172, 4)) << "record " << i;
      EXPECT_EQ(payload, records[i].substr(12)) << "record " << i;
      ++i;
    }
    EXPECT_EQ(exports.close(session), 0);
  }
}

using FileSink = roadskit::FileSink<Seen>;

// A random file sent whole or cut halfway by a device that vanishes: -3 and the same sha256sum, or
// -2 and no file under the final name.
void ExpectDownload(const char* dev, const char* key, const std::string& name,
                    const std::function<void(Device&, const std::string&)> registerAndSend) {
  const std::string file = tarnel_test::RandomBytes(300000, 11);
  const std::string source = gEnv->dir.Path() + name + ".src";
  testsupport::WriteFile(source, file);
  for (bool vanish : {false, true}) {
    SCOPED_TRACE(vanish ? "the device vanishes halfway" : "whole");
    FileSink sink;
    sink.part = gEnv->dir.Path() + name + (vanish ? "-cut" : "") + ".part";
    sink.final = gEnv->dir.Path() + name + (vanish ? "-cut" : "") + ".bin";
    ZorvSessionHandle down = nullptr;
    ASSERT_EQ(ZORVNET_OpenDownloadDevClientMode(dev, key, "/rec/a.avi", 0, &down), 0);
    ZORVNET_SetDownloadMsgCallBack(down, &sink, &FileSink::Status);
    ZORVNET_SetDownloadDataCallBack(down, &sink, &FileSink::Data);
    ASSERT_EQ(ZORVNET_StartDownload(down), 0);
    {
      Device peer(gEnv->mediaPort);
      registerAndSend(peer, vanish ? file.substr(0, file.size() / 2) : file);
      ASSERT_TRUE(testsupport::WaitFor([&] { return sink.seen.Has(vanish ? -2 : -3); }, 20s));
    }
    roadskit::ExpectDownloadEnd(vanish, [&](int status) { return sink.seen.Has(status); }, sink.final, source);
    EXPECT_EQ(ZORVNET_CloseDownload(down), 0);
  }
}

TEST(RmHanVRoads, RmDownload) {
  ExpectDownload("dev-rmd", "KEY-RMD", "rm", [](Device& peer, const std::string& bytes) {
    ASSERT_TRUE(peer.Send(RmFrame(3, "KEY-RMD", {{22, "dev-rmd"}, {23, "300000"}, {25, "/rec/a.avi|1"}})));
    ASSERT_NE(ReadRmAnswer(peer).find(",1,0,#"), std::string::npos);
    ASSERT_TRUE(peer.Send(bytes));
    if (bytes.size() < 300000) ::shutdown(peer.fd, SHUT_RDWR);
  });
}

TEST(RmHanVRoads, HanVDownload) {
  ExpectDownload("78", "KEY-HVD", "hanv", [](Device& peer, const std::string& bytes) {
    std::string out = HanVRegister("KEY-HVD", 0, 0, 78) + HanVPacket(0x20000001, Le(300000, 4));
    for (std::size_t at = 0; at < bytes.size(); at += 30000) out += HanVPacket(0x2004, bytes.substr(at, 30000));
    ASSERT_TRUE(peer.Send(out));
    if (bytes.size() < 300000) ::shutdown(peer.fd, SHUT_RDWR);
  });
}

}  // namespace
