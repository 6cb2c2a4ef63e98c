// The ciphered Rxv media connection: its first "$#dc" frame carries the device's exchange block and
// is answered with ours and our signature of the device's block; every frame after it, the
// registration first, is one short-form ("@@") frame enciphered inside a "$#dc" frame. The keys and
// the cipher are the key-exchange library's, reached through CVekkoCrypto; the registration owns
// the connection's exchange context and the parser reads it.
//
// Each direction is one running cipher stream, so what goes out is enciphered and queued as one
// step under the connection's send lock: the acknowledgement on the pool's thread, the parser's
// commands on the sessions' threads. Nothing goes out that could not be enciphered.
#pragma once

#include <vector>

#include "media/MediaParseRxv.h"
#include "media/MediaRegRxv.h"
#include "service/VekkoCrypto.h"
#include "vekko/Vekko.h"

class CMediaRegRxvCrypto : public CMediaRegRxv {
 public:
  // `crypto`: the binding to use, kept alive by the caller; null for the library's, which the
  // registration then holds while its context lives.
  CMediaRegRxvCrypto(CMediaConnect* connection, CDevMgr* registry = nullptr, CMediaRxvHost* host = nullptr,
                     CVekkoCrypto* crypto = nullptr, LogWriter* log = nullptr);
  ~CMediaRegRxvCrypto() override;

  // The context goes back: nothing is enciphered afterwards.
  void OnConnectionReleased() override;

  // The exchange on the first frame: 1 answered, 0 refused (nothing sent; the connection closes).
  int DoCryptoSession(const BYTE* bytes, int count) override;
  // The ciphered registration, which must begin the bytes.
  int DoRegister(const BYTE* bytes, int count, int* rest) override;
  // The short-form acknowledgement, enciphered: 24 bytes.
  int SendRegisterAck(int result, int code) override;

  VekkoHandle GetContext() const { return cipher_.Get(); }
  // In place, under SendLock(): false, nothing changed, without a context.
  bool Encipher(BYTE* data, int length) { return cipher_.Encrypt(data, length); }
  void Decipher(BYTE* data, int length) { cipher_.Decrypt(data, length); }
  // Held while a frame is enciphered and queued; null without a connection.
  CMutexLock* SendLock() const;

 private:
  int RefuseExchange(const char* why);

  CVekkoContext cipher_;
  LogWriter* const log_;
};

class CMediaParseRxvCrypto : public CMediaParseRxv {
 public:
  // The ciphertext one frame may carry (one receive of the sniff buffer's size at most).
  static constexpr std::size_t kMaxCipher = 4u << 20;

  CMediaParseRxvCrypto(CMediaParseOwner* connection, CMediaRegRxvCrypto* registration, DWORD scrambleMask,
                       LogWriter* log = nullptr);

  int AnalyzeContent(const BYTE* bytes, int count) override;
  // The prepared frame enciphered behind its "$#dc" head, in pool buffers, queued in order; 0, with
  // nothing sent, when it cannot be enciphered.
  int SendBuffer(const BYTE* bytes, int count) override;
  // The buffer's frame enciphered behind its head in the same buffer; it must leave 8 bytes free.
  // Not enciphered, it is freed and not sent.
  int SendIOBuffer(NetIOBuffer* buffer) override;

 private:
  CMediaRegRxvCrypto* const registration_;
  std::vector<BYTE> plain_;  // the frame being deciphered
};

// The recognition row: "$#dc" before a registration (the exchange frame, once whole), and any bytes
// at all once the keys are agreed (the registration refuses what is not a ciphered frame).
extern const MediaSniffRow kMediaRowRxvCrypto;

// The pair the row makes, for a registry, host and binding of the caller's (null: the library's).
MediaPair MakeRxvCryptoPair(CMediaConnect& connection, CDevMgr* registry, CMediaRxvHost* host, CVekkoCrypto* crypto,
                            DWORD scrambleMask, LogWriter* log = nullptr);
