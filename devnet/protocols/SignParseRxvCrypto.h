// The ciphered Rxv signalling: a TCP connection that opens with "$#dc" runs a key exchange on its
// first frame and then carries every Rxv text frame as the ciphertext of one "$#dc" frame. The keys
// and the cipher are the outside key-exchange library's, reached through CVekkoCrypto; this parser
// keeps the connection's exchange context, deciphers what arrives for the ordinary Rxv handling and
// enciphers what it sends.
//
// Each direction is one running cipher stream, so frames must be enciphered in the order they go on
// the wire: every sender (replies on the receive thread, requests from the caller's threads)
// enciphers and queues its frame under the connection's send lock. Nothing goes out that could not
// be enciphered.
#pragma once

#include <vector>

#include "protocols/SignParseRxv.h"
#include "service/VekkoCrypto.h"
#include "vekko/Vekko.h"

extern const SignParserRow kRxvCryptoParserRow;

class CSignParseRxvCrypto : public CSignParseRxv {
 public:
  // The longest ciphertext a frame may carry: with its head, one receive buffer.
  static constexpr int kMaxCipherLength = kRecvBufferSize - 8;

  // `crypto`: the binding to use, kept alive by the caller; null for the library's, which the
  // parser then holds while its context lives.
  CSignParseRxvCrypto(CSignConnTcp* connection, CDeviceEvents& server, LogWriter* log = nullptr,
                      CVekkoCrypto* crypto = nullptr);
  ~CSignParseRxvCrypto() override;

  // The connection is gone for good: its context goes back with its buffers.
  void ReleaseBuffers() override;

  // The exchange on the first frame, then the ciphered frames.
  int ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                   std::string* deviceId) override;
  int AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in* from) override;
  // Enciphers the buffer's frame and sends it wrapped; the buffer goes back to the pool in any case.
  bool SendIOBuffer2Device(CNetConnect* connection, NetIOBuffer* buffer, const sockaddr_in* to,
                           std::string_view deviceId) override;

  // Enciphers a frame for the device in place, under its connection's send lock: false, nothing
  // changed, once the context is gone (or when there never was one).
  bool Encipher(BYTE* data, int length) { return cipher_.Encrypt(data, length); }

  bool IsExchanged() const { return handshake_ != 0; }
  VekkoHandle GetContext() const { return cipher_.Get(); }

 private:
  // The whole first frame: answered, or the connection closed.
  void Exchange(CNetConnect* connection, const BYTE* frame, const sockaddr_in* from);
  // Refuses the exchange: one line, the connection closed, nothing sent.
  void FailExchange(CNetConnect* connection, const char* why);
  void AnalyzeCryptoPacket(const BYTE* cipher, int length, const sockaddr_in* from);
  // The bytes as one "$#dc" frame, in as many pool buffers as it takes, queued in order; nothing
  // is sent unless every buffer could be had. Called under the send lock.
  bool SendCryptoFrame(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* to,
                       std::string_view deviceId);

  CVekkoContext cipher_;
  int handshake_ = 0;
  std::vector<BYTE> first_;  // the first frame until it is whole
};
