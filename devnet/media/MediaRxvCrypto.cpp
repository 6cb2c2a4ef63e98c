/*
 * Carries the short media form inside ciphered frames, each a clear head followed by cipher text.
 * DoCryptoSession answers the device's key exchange, then DoRegister deciphers the first frame and
 * hands its text to the plain registration, whose acknowledgement comes back through the override
 * here and leaves ciphered. After that the parser deciphers incoming frames and enciphers outgoing
 * ones through the same registration, so both share one cipher state. Since that state moves on
 * with the data, enciphering and sending happen under one lock, and a received frame is deciphered
 * once it is complete.
 */
#include "media/MediaRxvCrypto.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/LogWriter.h"
#include "base/MutexLock.h"
#include "base/Trace.h"
#include "protocols/RxvCodec.h"
#include "service/ByteReader.h"
#include "service/LogAddress.h"
#include "service/VekkoCrypto.h"

namespace {

constexpr std::string_view kCryptoMark = "$#dc";
constexpr int kHead = RXV_CRYPTO_HEAD_LEN;

bool BeginsCrypto(std::span<const BYTE> held) {
  return held.size() >= kCryptoMark.size() && std::memcmp(held.data(), kCryptoMark.data(), kCryptoMark.size()) == 0;
}

}  // namespace

// ---- CMediaRegRxvCrypto ----

CMediaRegRxvCrypto::CMediaRegRxvCrypto(CMediaConnect* connection, CDevMgr* registry, CMediaRxvHost* host,
                                       CVekkoCrypto* crypto, LogWriter* log)
    : CMediaRegRxv(connection, true, registry, host, log), cipher_(crypto), log_(log != nullptr ? log : GetLogWriter()) {}

CMediaRegRxvCrypto::~CMediaRegRxvCrypto() = default;

// Takes the send lock so that the cipher is not ended while another thread is between enciphering
// a frame and sending it.
void CMediaRegRxvCrypto::OnConnectionReleased() {
  CAutoLock lock(SendLock());
  cipher_.End();
}

// The lock belongs to the connection, which lets the exchange, the acknowledgement and the
// parser's sends exclude one another.
CMutexLock* CMediaRegRxvCrypto::SendLock() const {
  return connection_ != nullptr ? &connection_->GetSendLock() : nullptr;
}

// Without agreed keys nothing may go out: a device would read a zero block or clear text as ours.
int CMediaRegRxvCrypto::RefuseExchange(const char* why) {
  log_->WriteLog(1, "CMediaRegRxvCrypto[" LOG_ADDR "]::DoCryptoSession Key exchange refused: %s",
                 LogAddress(connection_), why);
  return 0;
}

// Derives the key from the device's block, makes a block of our own, signs the device's block and
// sends our block with the enciphered signature. Returns 1 only if the reply was sent; each
// failure before that gives 0.
int CMediaRegRxvCrypto::DoCryptoSession(const BYTE* bytes, int count) {
  int position = 0;
  DWORD length = 0;
  if (!RXV_SearchCryptoPack(bytes, count, 0, &position, &length) || position != 0) {
    log_->WriteLog(1, "CMediaRegRxvCrypto[" LOG_ADDR "]::DoCryptoSession Failed", LogAddress(connection_));
    return 0;
  }
  // The signing below reads VEKKO_BLOCK_SIZE bytes from the device's block, so a shorter one would
  // be read past its end. Bytes beyond that size are ignored.
  if (length < VEKKO_BLOCK_SIZE) return RefuseExchange("exchange block too short");
  CVekkoCrypto* crypto = cipher_.Crypto();
  const VekkoHandle context = cipher_.Get();
  if (crypto == nullptr || context == 0) return RefuseExchange("no exchange context");
  const VekkoHandle key = crypto->GetPrivateKey();
  if (key == 0) return RefuseExchange("no private key");
  const BYTE* deviceBlock = bytes + kHead;
  if (crypto->DhDeriveKey(context, deviceBlock) != 0) {
    DebugTrace("vekko_dh_derive_key failed");
    return RefuseExchange("key derivation failed");
  }
  std::array<BYTE, VEKKO_BLOCK_SIZE> own{};
  if (crypto->DhGenerateRequest(context, own.data()) != 0) {
    DebugTrace("vekko_dh_derive_key failed");
    return RefuseExchange("own block failed");
  }
  std::array<BYTE, VEKKO_SIGNATURE_SIZE> signature{};
  // The signature covers the device's block, not ours, which ties the reply to this particular
  // exchange.
  crypto->PrSign(key, deviceBlock, VEKKO_BLOCK_SIZE, signature.data());
  int sent = 0;
  {
    CAutoLock lock(SendLock());
    // Works in place: from here the array holds the enciphered signature, while our own block goes
    // out as it was generated.
    if (!cipher_.Encrypt(signature.data(), VEKKO_SIGNATURE_SIZE)) return RefuseExchange("not enciphered");
    NetIOBuffer buffer{};
    if (TARNEL_GetNetIOBuffer(&buffer) == 0) {
      const int n = RXV_BuildCryptoPacket(reinterpret_cast<BYTE*>(buffer.data), buffer.capacity, own.data(),
                                          VEKKO_BLOCK_SIZE, signature.data(), VEKKO_SIGNATURE_SIZE);
      buffer.length = static_cast<std::uint16_t>(n);
      // Without a connection nobody takes the buffer over, so the comma expression gives it back
      // to the pool and leaves the result 0.
      sent = connection_ != nullptr ? connection_->SendIOBuffer(&buffer) : (TARNEL_FreeNetIOBuffer(&buffer), 0);
    }
  }
  log_->WriteLog(1, "CMediaRegRxvCrypto[" LOG_ADDR "]::DoCryptoSession %d", LogAddress(connection_), count);
  return sent == 1 ? 1 : 0;
}

int CMediaRegRxvCrypto::DoRegister(const BYTE* bytes, int count, int* rest) {
  int position = 0;
  DWORD length = 0;
  // Once the keys are agreed only ciphered frames are taken: a clear one here is refused.
  if (!RXV_SearchCryptoPack(bytes, count, 0, &position, &length) || position != 0 || length == 0) return 0;
  // The input is const and deciphering works in place, so the cipher text is copied first.
  std::vector<BYTE> plain(bytes + kHead, bytes + kHead + length);
  cipher_.Decrypt(plain.data(), static_cast<int>(length));
  int innerRest = 0;
  // The base call answers through this class's SendRegisterAck. Its own rest is dropped, since
  // bytes after the inner text belong to the frame already consumed; `rest` counts only what
  // follows the ciphered frame, so 100 cipher bytes and 20 more after them give 20.
  if (CMediaRegRxv::DoRegister(plain.data(), static_cast<int>(length), &innerRest) == 0) return 0;
  *rest = count - static_cast<int>(length) - kHead;
  return 1;
}

int CMediaRegRxvCrypto::SendRegisterAck(int result, int code) {
  if (connection_ == nullptr) return 0;
  CAutoLock lock(SendLock());
  NetIOBuffer buffer{};
  if (TARNEL_GetNetIOBuffer(&buffer) != 0) return 0;
  auto* bytes = reinterpret_cast<BYTE*>(buffer.data);
  // Built kHead bytes into the buffer, so it can be enciphered where it lies and the head put in
  // front without moving anything.
  const int n =
      RXV_BuildAtMediaAck(bytes + kHead, buffer.capacity - kHead, static_cast<DWORD>(result), static_cast<DWORD>(code));
  // The buffer has not been handed to the connection yet, so this path must free it.
  if (!cipher_.Encrypt(bytes + kHead, n)) {
    TARNEL_FreeNetIOBuffer(&buffer);
    return 0;
  }
  RXV_MakeCryptoHead(bytes, buffer.capacity, static_cast<DWORD>(n));
  buffer.length = static_cast<std::uint16_t>(n + kHead);
  return connection_->SendIOBuffer(&buffer);
}

// ---- CMediaParseRxvCrypto ----

CMediaParseRxvCrypto::CMediaParseRxvCrypto(CMediaParseOwner* connection, CMediaRegRxvCrypto* registration,
                                           DWORD scrambleMask, LogWriter* log)
    : CMediaParseRxv(connection, true, scrambleMask, log), registration_(registration) {
  // Matches the room SendIOBuffer needs: it turns away a buffer with fewer than kHead bytes free
  // behind the frame.
  SetWrapSpare(kHead);
}

// Returns how many bytes were used up, or kRejected. An incomplete frame is left from its marker
// on, still ciphered, to be met again when more has arrived.
int CMediaParseRxvCrypto::AnalyzeContent(const BYTE* bytes, int count) {
  const auto n = static_cast<std::size_t>(count);
  std::size_t c = 0;
  while (c < n && n - c >= kCryptoMark.size()) {
    DWORD length = 0;
    const int found = RXV_SearchCryptoHead(bytes, count, static_cast<int>(c), &length);
    if (found < 0) {
      // The last four bytes are kept because a marker may be cut off there: 50 bytes without a
      // marker return 46.
      c = n - kCryptoMark.size();
      break;
    }
    const auto marker = static_cast<std::size_t>(found);
    if (n - marker < static_cast<std::size_t>(kHead)) {
      c = marker;
      break;
    }
    // Checked before waiting for the body; otherwise an absurd length would keep the connection
    // collecting bytes for a frame that will be refused.
    if (length > kMaxCipher) {
      DebugTrace("CMediaParseRxvCrypto::AnalyzeContent frame of %u bytes refused", length);
      return kRejected;
    }
    // The head test above ensures that this unsigned subtraction cannot wrap.
    if (n - marker - kHead < length) {
      c = marker;
      break;
    }
    // Every ciphered frame is deciphered once, in wire order, whatever it holds: the stream runs
    // on.
    plain_.assign(bytes + marker + kHead, bytes + marker + kHead + length);
    if (length > 0) registration_->Decipher(plain_.data(), static_cast<int>(length));
    c = marker + kHead + length;
    // Skipped only after deciphering, because the cipher must advance over this frame too or the
    // next one would come out wrong.
    if (length < kShortHead) continue;
    // Passes over two bytes, then reads a 16-bit command and a 32-bit length, both little-endian.
    ByteReader head(plain_.data() + 2, 6);
    const WORD command = head.Le16();
    const DWORD inner = head.Le32();
    // The test above keeps the subtraction from wrapping. With 40 bytes after the inner head, a
    // length of 41 is too long, while 30 is dispatched and the last 10 bytes are ignored.
    if (inner > length - kShortHead) {
      DebugTrace("CMediaParseRxvCrypto::AnalyzeContent inner length %u in %u: dropped", inner, length);
      // A file block cannot be dropped: the file would have a hole.
      if (command == kFrameFileData) return kRejected;
      continue;
    }
    DispatchFrame(command, 0, 0, plain_.data() + kShortHead, inner);
    if (Faulted()) return kRejected;
  }
  return static_cast<int>(c);
}

// Takes over the buffer: it is either freed here on failure or passed on to the connection, so the
// caller must not use it afterwards.
int CMediaParseRxvCrypto::SendIOBuffer(NetIOBuffer* buffer) {
  if (buffer == nullptr) return 0;
  const int n = buffer->length;
  if (n + kHead > buffer->capacity) {
    DebugTrace(
        "CMediaParseRxvCrypto::SendIOBuffer frame of %d bytes leaves no "
        "room for its head",
        n);
    TARNEL_FreeNetIOBuffer(buffer);
    return 0;
  }
  auto* bytes = reinterpret_cast<BYTE*>(buffer->data);
  CAutoLock lock(registration_->SendLock());
  // The frame moves up by kHead within one buffer, so the ranges can overlap and memcpy would not
  // do.
  std::memmove(bytes + kHead, bytes, static_cast<std::size_t>(n));
  if (!registration_->Encipher(bytes + kHead, n)) {
    TARNEL_FreeNetIOBuffer(buffer);
    return 0;
  }
  RXV_MakeCryptoHead(bytes, buffer->capacity, static_cast<DWORD>(n));
  buffer->length = static_cast<std::uint16_t>(n + kHead);
  return Connection()->SendIOBuffer(buffer);
}

// Enciphers the bytes as one frame with a single head, then cuts it to the pool's buffer size:
// 2500 bytes with a capacity of 1000 go out as 1000, 1000 and 500. The lock is held for all the
// pieces, since another frame sent between them would land inside this one.
int CMediaParseRxvCrypto::SendBuffer(const BYTE* bytes, int count) {
  if (bytes == nullptr || count <= 0) return 1;
  std::vector<BYTE> frame(static_cast<std::size_t>(count) + kHead);
  std::memcpy(frame.data() + kHead, bytes, static_cast<std::size_t>(count));
  CAutoLock lock(registration_->SendLock());
  if (!registration_->Encipher(frame.data() + kHead, count)) return 0;
  RXV_MakeCryptoHead(frame.data(), kHead, static_cast<DWORD>(count));
  // The pieces go straight to the connection: each is part of the one ciphered frame.
  for (std::size_t at = 0; at < frame.size();) {
    NetIOBuffer buffer{};
    if (TARNEL_GetNetIOBuffer(&buffer) != 0) break;
    const std::size_t piece = std::min<std::size_t>(frame.size() - at, static_cast<std::size_t>(buffer.capacity));
    std::memcpy(buffer.data, frame.data() + at, piece);
    buffer.length = static_cast<std::uint16_t>(piece);
    if (Connection()->SendIOBuffer(&buffer) != 1) break;
    at += piece;
  }
  return 1;
}

// ---- Recognition row ----

MediaPair MakeRxvCryptoPair(CMediaConnect& connection, CDevMgr* registry, CMediaRxvHost* host, CVekkoCrypto* crypto,
                            DWORD scrambleMask, LogWriter* log) {
  MediaPair pair;
  auto registration = std::make_unique<CMediaRegRxvCrypto>(&connection, registry, host, crypto, log);
  // The parser calls the registration for the lock and the cipher through a plain pointer, so the
  // registration must live as long as the parser sends or analyses.
  pair.parser = std::make_unique<CMediaParseRxvCrypto>(&connection, registration.get(), scrambleMask, log);
  pair.registration = std::move(registration);
  return pair;
}

namespace {

SniffHead SniffCrypto(std::span<const BYTE> held, bool registered) {
  const SniffHead head = SniffMarker(held, kCryptoMark);
  // Once registered, a definite no becomes a yes, so the connection stays with this row even when
  // the bytes carry no marker; a maybe still waits.
  return registered && head == SniffHead::kNo ? SniffHead::kYes : head;
}

// A frame announcing more than the sniff buffer can hold is decided at once (and refused).
bool WholeCrypto(std::span<const BYTE> held) {
  // Bytes that do not begin with the marker have no length to wait for, so they are passed on at
  // once.
  if (!BeginsCrypto(held)) return true;
  const int count = static_cast<int>(held.size());
  if (count < kHead) return false;
  return RXV_HasCryptoPack(held.data(), count) ||
         RXV_GetCryptoLength(held.data(), count) + kHead > CMediaConnect::kSniffCapacity;
}

MediaPair MakeCrypto(CMediaConnect& connection, std::span<const BYTE>) {
  return MakeRxvCryptoPair(connection, nullptr, nullptr, nullptr, LibraryMediaScrambleMask());
}

}  // namespace

const MediaSniffRow kMediaRowRxvCrypto = {"rxv$#", &SniffCrypto, &WholeCrypto, &MakeCrypto, true};
