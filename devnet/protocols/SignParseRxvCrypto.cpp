/*
 * Answers the key exchange that opens a TCP connection, then turns ciphered frames into Rxv text
 * on the way in and Rxv text into ciphered frames on the way out. Until handshake_ is set,
 * ParseCommand gathers bytes in first_ and gives the whole frame to Exchange; afterwards it leaves
 * receiving to the base class, with AnalyzeProtocol cutting out frames and AnalyzeCryptoPacket
 * deciphering them for HandleFrame. Both directions share the context in cipher_, so frames must
 * pass through it in wire order. Outgoing work therefore holds the send lock from enciphering
 * until the frame is queued.
 */
#include "protocols/SignParseRxvCrypto.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/LogWriter.h"
#include "base/MutexLock.h"
#include "base/Trace.h"
#include "protocols/RxvCodec.h"
#include "service/VekkoCrypto.h"
#include "tarnel/Tarnel.h"

namespace {

// The connection as the trace lines name it.
unsigned TraceId(const void* connection) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(connection));
}

}  // namespace

const SignParserRow kRxvCryptoParserRow = {
    SignParser::kRxvCrypto,
    [](CSignConnTcp& connection, CDeviceEvents& server, LogWriter* log) -> std::unique_ptr<CSignParseBase> {
      return std::make_unique<CSignParseRxvCrypto>(&connection, server, log);
    },
    nullptr,
};

CSignParseRxvCrypto::CSignParseRxvCrypto(CSignConnTcp* connection, CDeviceEvents& server, LogWriter* log,
                                         CVekkoCrypto* crypto)
    : CSignParseRxv(connection, server, false, false, log), cipher_(crypto) {}

CSignParseRxvCrypto::~CSignParseRxvCrypto() = default;

void CSignParseRxvCrypto::ReleaseBuffers() {
  CSignParseRxv::ReleaseBuffers();
  CSignConnTcp* connection = GetConnection();
  // The send lock keeps the context from ending between a sender's Encrypt and the queueing of its
  // frame. A later Encrypt returns false, and SendIOBuffer2Device then sends nothing.
  CAutoLock lock(connection != nullptr ? &connection->GetSendLock() : nullptr);
  cipher_.End();
}

int CSignParseRxvCrypto::ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                                      std::string* deviceId) {
  if (handshake_ != 0) return CSignParseRxv::ParseCommand(connection, data, length, from, deviceId);
  if (data == nullptr || length <= 0 || IsClosing()) return 0;
  ClearFirstData();
  // The first frame may come in pieces; it is answered once whole. What follows it in the same
  // receive came before the device could have the session key and is dropped.
  const std::size_t room = RXV_CRYPTO_HEAD_LEN + kMaxCipherLength - first_.size();
  // first_ never grows past one head plus kMaxCipherLength, so a full first_ always holds the
  // whole of any frame whose length passes the check below.
  first_.insert(first_.end(), data, data + std::min<std::size_t>(static_cast<std::size_t>(length), room));
  const int n = static_cast<int>(first_.size());
  // With one to three bytes the mark cannot be judged yet, so a mismatch is final only from four
  // bytes on.
  if (!RXV_IsCryptoHead(first_.data(), n) && n >= 4) {
    FailExchange(connection, "no exchange frame");
    return 0;
  }
  if (n < RXV_CRYPTO_HEAD_LEN) return 0;
  const std::uint64_t cipher = RXV_GetCryptoLength(first_.data(), n);
  // The lower bound protects Exchange, which reads VEKKO_BLOCK_SIZE bytes behind the head without
  // checking again. The upper bound ensures that the frame can become whole within the room of
  // first_.
  if (cipher < VEKKO_BLOCK_SIZE || cipher > static_cast<std::uint64_t>(kMaxCipherLength)) {
    FailExchange(connection, "bad exchange length");
    return 0;
  }
  if (static_cast<std::uint64_t>(n) < cipher + RXV_CRYPTO_HEAD_LEN) return 0;
  // The frame moves to a local vector, so the pointer given to Exchange stays valid even when
  // FailExchange clears first_.
  const std::vector<BYTE> frame = std::move(first_);
  first_.clear();
  first_.shrink_to_fit();
  Exchange(connection, frame.data(), from);
  if (deviceId != nullptr) deviceId->assign(GetDeviceId());
  return 0;
}

// handshake_ stays 0 here, so IsExchanged keeps reporting false for a refused connection.
void CSignParseRxvCrypto::FailExchange(CNetConnect* connection, const char* why) {
  Log()->WriteLog(1, "CSignParseRxvCrypto[%08X]::ParseCommand Key exchange refused: %s", TraceId(connection), why);
  first_.clear();
  CloseConnect();
}

void CSignParseRxvCrypto::Exchange(CNetConnect* connection, const BYTE* frame, const sockaddr_in* from) {
  // Without a session key nothing may go out: the device would read clear text as ciphertext.
  CVekkoCrypto* crypto = cipher_.Crypto();
  const VekkoHandle context = cipher_.Get();
  if (crypto == nullptr || context == 0) return FailExchange(connection, "no exchange context");
  // The signing key is fetched before any exchange step, so a parser that could not sign the
  // answer refuses at once.
  const VekkoHandle key = crypto->GetPrivateKey();
  if (key == 0) return FailExchange(connection, "no private key");
  const BYTE* deviceBlock = frame + RXV_CRYPTO_HEAD_LEN;
  if (crypto->DhDeriveKey(context, deviceBlock) != 0) {
    DebugTrace("vekko_dh_derive_key failed");
    return FailExchange(connection, "key derivation failed");
  }
  std::array<BYTE, VEKKO_BLOCK_SIZE> own{};
  if (crypto->DhGenerateRequest(context, own.data()) != 0) {
    DebugTrace("vekko_dh_derive_key failed");
    return FailExchange(connection, "own block failed");
  }
  std::array<BYTE, VEKKO_SIGNATURE_SIZE> signature{};
  // The signature covers the block the device just sent, which ties the answer to this exchange.
  // Bytes behind that block in the frame are not used.
  crypto->PrSign(key, deviceBlock, VEKKO_BLOCK_SIZE, signature.data());
  {
    // The signature is the first thing enciphered for the device, so enciphering and queueing
    // share one lock: a frame slipped in between would put the two cipher streams out of step.
    CAutoLock lock(connection != nullptr ? &connection->GetSendLock() : nullptr);
    if (!cipher_.Encrypt(signature.data(), VEKKO_SIGNATURE_SIZE)) return FailExchange(connection, "not enciphered");
    std::array<BYTE, RXV_CRYPTO_HEAD_LEN + VEKKO_BLOCK_SIZE + VEKKO_SIGNATURE_SIZE> answer{};
    // The own block travels in clear because the device needs it to derive the key; only the
    // signature behind it is ciphertext.
    const int size = RXV_BuildCryptoPacket(answer.data(), static_cast<int>(answer.size()), own.data(), VEKKO_BLOCK_SIZE,
                                           signature.data(), VEKKO_SIGNATURE_SIZE);
    NetIOBuffer buffer{};
    if (TakeIOBuffer(answer.data(), size, &buffer)) Send2DevUsedIO(connection, &buffer, from, GetDeviceId());
  }
  handshake_ = 1;
  NoteWholePacket();
}

int CSignParseRxvCrypto::AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in* from) {
  int consumed = 0;
  while (consumed < length && length - consumed >= 4) {
    DWORD cipher = 0;
    const int m = RXV_SearchCryptoHead(data, length, consumed, &cipher);
    // No head was found. The last four bytes are left unconsumed because a head may start in them:
    // of 100 bytes, 96 are reported as done.
    if (m < 0) return length - 4;
    if (length - m < RXV_CRYPTO_HEAD_LEN) return m;
    // A longer frame could never become whole in the receive buffer, so waiting for its rest would
    // stall the connection.
    if (cipher > static_cast<DWORD>(kMaxCipherLength)) {
      Log()->WriteLog(1, "CSignParseRxvCrypto[%08X]::AnalyzeProtocol Frame of %u bytes, closed",
                      TraceId(ChunkConnection()), cipher);
      CloseConnect();
      return length;
    }
    // Returning m drops what precedes the head and keeps the partial frame for the next receive.
    // With m = 10, a head of 8 and cipher = 40, the frame is whole once length reaches 58.
    if (static_cast<std::uint64_t>(length - m) < cipher + std::uint64_t{RXV_CRYPTO_HEAD_LEN}) return m;
    AnalyzeCryptoPacket(data + m + RXV_CRYPTO_HEAD_LEN, static_cast<int>(cipher), from);
    consumed = m + RXV_CRYPTO_HEAD_LEN + static_cast<int>(cipher);
    if (IsClosing()) break;
  }
  return consumed;
}

void CSignParseRxvCrypto::AnalyzeCryptoPacket(const BYTE* cipher, int length, const sockaddr_in* from) {
  if (length <= 0) return;
  // Deciphered into a copy: the receive buffer keeps ciphertext only, and the text gets a terminator.
  std::vector<BYTE> plain(cipher, cipher + length);
  plain.push_back(0);
  // Deciphering comes before the text is judged, so the stream advances even for a frame dropped
  // below. The terminator is outside length and takes no part in it.
  cipher_.Decrypt(plain.data(), length);
  DebugTrace("CSignParseRxvCrypto[%08X]::AnalyzeCryptoPacket %d,%s", TraceId(ChunkConnection()), length,
             reinterpret_cast<const char*>(plain.data()));
  const int end = RXV_IsHead(plain.data(), length) ? RXV_FindPackEnd(plain.data(), length, 0) : -1;
  if (end < 0) return;
  HandleFrame(ChunkConnection(), reinterpret_cast<const char*>(plain.data()), length, 0, end, from);
}

bool CSignParseRxvCrypto::SendIOBuffer2Device(CNetConnect* connection, NetIOBuffer* buffer, const sockaddr_in* to,
                                              std::string_view deviceId) {
  if (buffer == nullptr) return false;
  bool sent = false;
  {
    CAutoLock lock(connection != nullptr ? &connection->GetSendLock() : nullptr);
    BYTE* bytes = reinterpret_cast<BYTE*>(buffer->data);
    const int length = buffer->length;
    // Traced before Encrypt, which overwrites the text in place.
    DebugTrace("CSignParseRxvCrypto[%08X]::SendIOBuffer2Device %d,%.*s", TraceId(connection), length, length,
               buffer->data);
    if (cipher_.Encrypt(bytes, length))
      sent = SendCryptoFrame(connection, bytes, length, to, deviceId);
    else
      Log()->WriteLog(1, "CSignParseRxvCrypto[%08X]::SendIOBuffer2Device Not enciphered, not sent",
                      TraceId(connection));
  }
  // SendCryptoFrame works on copies, so the caller's buffer is freed here whether or not the frame
  // went out.
  TARNEL_FreeNetIOBuffer(buffer);
  return sent;
}

bool CSignParseRxvCrypto::SendCryptoFrame(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* to,
                                          std::string_view deviceId) {
  std::vector<BYTE> frame(static_cast<std::size_t>(length) + RXV_CRYPTO_HEAD_LEN);
  RXV_BuildCryptoPacket(frame.data(), static_cast<int>(frame.size()), data, length, nullptr, 0);
  // A frame longer than a pool buffer goes in consecutive buffers; the pool sends them in order.
  std::vector<NetIOBuffer> parts;
  // All pieces are taken before the first is sent, so a shortage leaves no half frame on the wire.
  // If a pool buffer held 1000 bytes, a frame of 2500 would give pieces of 1000, 1000 and 500.
  for (std::size_t at = 0; at < frame.size();) {
    const int piece = static_cast<int>(std::min<std::size_t>(frame.size() - at, TARNEL_BUFFER_SIZE));
    NetIOBuffer part{};
    if (!TakeIOBuffer(frame.data() + at, piece, &part)) {
      for (NetIOBuffer& taken : parts) TARNEL_FreeNetIOBuffer(&taken);
      Log()->WriteLog(1, "CSignParseRxvCrypto[%08X]::SendCryptoFrame No buffer", TraceId(connection));
      return false;
    }
    parts.push_back(part);
    at += static_cast<std::size_t>(piece);
  }
  // Once a piece is refused the rest would only garble the stream.
  bool sent = true;
  // A buffer passed to Send2DevUsedIO is no longer freed here, whatever the result; the ones never
  // passed on are.
  for (NetIOBuffer& part : parts) {
    if (sent)
      sent = Send2DevUsedIO(connection, &part, to, deviceId);
    else
      TARNEL_FreeNetIOBuffer(&part);
  }
  return sent;
}
