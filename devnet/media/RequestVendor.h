// The request builders of the binary-protocol trackers (TQ, BSJ), and the payload writer that they
// and the HanV and YD builders share. None of these builders waits for an answer: in send modes 2
// and 3 the answer stays pending under the key its parser delivers it by, and GetSetupResult tells
// whether it came. Snapshot pictures come back packet by packet through DoResponse and go straight to
// the application's callback.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "media/RequestBase.h"

// A byte-packed little-endian payload; texts zero-padded to their field.
class LePayload {
 public:
  LePayload& U8(int v) {
    bytes_.push_back(static_cast<BYTE>(v));
    return *this;
  }
  LePayload& Le16(unsigned v) { return U8(static_cast<int>(v & 0xFF)).U8(static_cast<int>(v >> 8 & 0xFF)); }
  LePayload& Le32(std::uint32_t v) { return Le16(v & 0xFFFF).Le16(v >> 16); }
  LePayload& Zeros(int n) {
    bytes_.insert(bytes_.end(), static_cast<std::size_t>(n), 0);
    return *this;
  }
  // The text in a field of `size` bytes, cut to size - 1 characters so it ends in a zero.
  LePayload& Text(std::string_view text, int size);

  const BYTE* Data() const { return bytes_.data(); }
  int Size() const { return static_cast<int>(bytes_.size()); }

 private:
  std::vector<BYTE> bytes_;
};

// What the devices' I/O buffers hold: a framed message longer than this is declined.
inline constexpr int kVendorMessageMax = 2048;

// The key text of a command read as a number (a null key reads as 0).
std::uint32_t KeyNumber(const char* key);

// What the TQ and BSJ builders share: commands whose answer (a confirmation, or the packets of a
// picture) stays pending under the command's number, and the snapshot callback.
class CRequestTracker : public CRequestBase {
 public:
  // 0, or 12 while the pending answer is awaited; 2 unless ready in send mode 3.
  int GetSetupResult(std::intptr_t* value1, int* value2) override;

 protected:
  CRequestTracker(int protocolType, const char* name, CDeviceEvents* server, LogWriter* log)
      : CRequestBase(protocolType, server, log), name_(name) {}

  // Outside send mode 1 the answer is registered under `key` before `send` runs, and forgotten when
  // nothing went out. `send` gives 1 sent, 0 not sent, -1 declined; the result is 0, 6 or 1.
  int SendAwaited(int key, int lastCommand, const std::function<int()>& send);
  // Kept even when the command is then refused.
  void KeepSnapshotCallback(void* user, SetupSnapshotCB callback);
  SetupSnapshotCB SnapshotCallback(void** user);

  const char* const name_;

 private:
  void* user_ = nullptr;  // under replyLock_, as the callback
  SetupSnapshotCB callback_ = nullptr;
};

class CRequestTQ : public CRequestTracker {
 public:
  static constexpr int kTextMax = 1400;  // the payload of a text message
  static constexpr int kPicturePacket = 512;
  static constexpr int kJpegTables = 570;  // put in front of a picture's first packet by the parser
  enum : int { kLastConfig = 1, kLastText = 2, kLastSnapshot = 3 };

  explicit CRequestTQ(CDeviceEvents* server = nullptr, LogWriter* log = nullptr)
      : CRequestTracker(ZORV_PROTOCOL_TYPE_TQ, "CRequestTQ", server, log) {}

  int SendSnapshotJPEG(const char* key, std::int8_t channel, std::int8_t resolution, const char* address, WORD port,
                       void* user, SetupSnapshotCB callback) override;
  int SendText(const char* text) override;
  int TransparentConfig(int value, const ZorvDataBlock* in, ZorvDataBlock* out) override;
  // Picture packets; `extra` is what the parser hands with each: {packet index, last flag, command}.
  int DoResponse(const BYTE* data, int length, const void* extra, int* result1, int* result2) override;

 private:
  // 0 sent, 6 not sent, 1 declined (the message would not fit one I/O buffer).
  int SendCommand(std::string_view head, char letter, int number, const BYTE* payload, int length, int lastCommand);
  // The login's maker text; "HQ" when it has none and `orDefault`.
  std::string HeadText(bool orDefault) const;
};

class CRequestBSJ : public CRequestTracker {
 public:
  enum : BYTE { kSnapshot = 0x28, kTransport = 0x78 };
  static constexpr int kStatusByte = 5;
  static constexpr int kLastByte = 6;

  explicit CRequestBSJ(CDeviceEvents* server = nullptr, LogWriter* log = nullptr)
      : CRequestTracker(ZORV_PROTOCOL_TYPE_BSJ, "CRequestBSJ", server, log) {}

  int SendSnapshotJPEG(const char* key, std::int8_t channel, std::int8_t resolution, const char* address, WORD port,
                       void* user, SetupSnapshotCB callback) override;
  int SendCtrl(int type, const char* text2, const char* text3) override;
  int SendTransPortData(int value, const BYTE* data, int length) override;
  // Picture packets; `extra` is the parser's 8-byte packet record.
  int DoResponse(const BYTE* data, int length, const void* extra, int* result1, int* result2) override;

  // The control command of a SendCtrl type; 0 for a type the trackers have no command for.
  static BYTE ControlCommand(int type);

 private:
  // 0 sent, 6 not sent, 1 declined (the packet would not fit one I/O buffer).
  int SendCommand(BYTE command, const BYTE* payload, int length);
  // 1 sent, 0 not sent, -1 declined.
  int Send2Device(BYTE command, const BYTE* payload, int length);

  std::uint32_t pictureTotal_ = 0;  // under replyLock_
};
