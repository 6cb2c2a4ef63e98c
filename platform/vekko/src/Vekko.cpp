// The key-exchange library on libcrypto. A context holds an X25519 key pair; its block is the raw
// public value followed by zeros. Deriving gives one AES-128-CTR key per direction from HKDF-SHA256
// over the shared secret, salted with both blocks (device first), so the two sides must agree on
// who is who: the side that sent its block before deriving is the device. Long-term keys are
// Ed25519 in PEM files. Handles are numbers looked up in tables, never pointers handed out, so a
// stale or made-up handle finds nothing instead of memory.
#include "vekko/Vekko.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "compat/Sync.h"

namespace {

constexpr std::size_t kRawKeySize = 32;      // X25519 public value and shared secret
constexpr std::size_t kEd25519SigSize = 64;  // the rest of a 128-byte signature is zero
constexpr std::size_t kDirectionKeySize = 16;
constexpr char kDeviceToServer[] = "vekko d2s";
constexpr char kServerToDevice[] = "vekko s2d";

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// Secrets do not outlive the call that needs them.
template <std::size_t N>
struct Secret {
  std::array<unsigned char, N> bytes{};
  ~Secret() { OPENSSL_cleanse(bytes.data(), N); }
};

struct Context {
  std::mutex lock;  // one cipher stream per direction: a call runs whole or not at all
  PKey own;
  std::array<unsigned char, VEKKO_BLOCK_SIZE> block{};
  bool generated = false;
  bool derived = false;
  Cipher sending;
  Cipher receiving;
};

// The calls under way. A caller's threads may outlive the library's clean-up: the device library
// loads this one at run time, so a program's exit cleans this one up before that library's unload
// has stopped the threads that encrypt. The clean-up closes the library to new calls and waits for
// those under way, each a short computation, before it frees anything: no call meets freed memory,
// and a clean-up of libcrypto's at exit, which comes after, meets no call of ours.
compat::CallGate g_calls;

// While a caller's thread is inside a call it takes none of the process's asynchronous signals; they
// are taken as the call returns. An exit from a handler would otherwise come on a thread that holds a
// context in the middle of its call, and the clean-up would wait for good for a call on another thread
// that waits for that context.
class Call {
 public:
  Call() : entered_(g_calls.Enter()) {}
  ~Call() {
    if (entered_) g_calls.Leave();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  const compat::AsyncSignalsBlocked quiet_;  // first in, last out: the call has left the gate by then
  const bool entered_;
};

// Everything the library made, freed when it is unloaded (at the latest by the program's exit).
class Registry {
 public:
  Registry() {
    // libcrypto cleans itself up at exit unless its first initialisation says otherwise, and its
    // clean-up would lose the state it keeps for each thread that used it (the error queue) of the
    // caller's threads that end only after it. Said here, then; where the program initialised
    // libcrypto first, its clean-up was registered before this object's destructor and comes after
    // it, so the keys below are always freed while libcrypto still works.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  }
  ~Registry() {
    g_calls.Close();
    g_calls.WaitForCalls();
  }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  VekkoHandle AddContext(std::shared_ptr<Context> c) { return Add(contexts_, std::move(c)); }
  VekkoHandle AddPrivateKey(PKey k) { return Add(privateKeys_, std::shared_ptr<EVP_PKEY>(std::move(k))); }
  VekkoHandle AddPublicKey(PKey k) { return Add(publicKeys_, std::shared_ptr<EVP_PKEY>(std::move(k))); }
  std::shared_ptr<Context> FindContext(VekkoHandle h) { return Find(contexts_, h); }
  std::shared_ptr<EVP_PKEY> FindPrivateKey(VekkoHandle h) { return Find(privateKeys_, h); }
  std::shared_ptr<EVP_PKEY> FindPublicKey(VekkoHandle h) { return Find(publicKeys_, h); }
  void RemoveContext(VekkoHandle h) {
    std::shared_ptr<Context> gone;  // freed outside the table's lock
    std::lock_guard<std::mutex> guard(lock_);
    if (auto it = contexts_.find(h); it != contexts_.end()) {
      gone = std::move(it->second);
      contexts_.erase(it);
    }
  }

 private:
  template <typename T>
  VekkoHandle Add(std::unordered_map<VekkoHandle, std::shared_ptr<T>>& table, std::shared_ptr<T> item) {
    std::lock_guard<std::mutex> guard(lock_);
    const VekkoHandle h = ++last_;
    table.emplace(h, std::move(item));
    return h;
  }
  template <typename T>
  std::shared_ptr<T> Find(std::unordered_map<VekkoHandle, std::shared_ptr<T>>& table, VekkoHandle h) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = table.find(h);
    return it == table.end() ? nullptr : it->second;
  }

  std::mutex lock_;
  VekkoHandle last_ = 0;
  std::unordered_map<VekkoHandle, std::shared_ptr<Context>> contexts_;
  std::unordered_map<VekkoHandle, std::shared_ptr<EVP_PKEY>> privateKeys_;
  std::unordered_map<VekkoHandle, std::shared_ptr<EVP_PKEY>> publicKeys_;
};

Registry g_registry;

// One call of the library: `closed` once the library is cleaned up, `fallback` when it throws.
// Nothing is thrown across the C boundary, and libcrypto's error queue does not grow per call.
template <typename Result, typename Fn>
Result Guarded(Result fallback, Fn fn, Result closed) noexcept {
  const Call call;
  if (!call) return closed;
  Result r = fallback;
  try {
    r = fn();
  } catch (...) {
    r = fallback;
  }
  ERR_clear_error();
  return r;
}

template <typename Result, typename Fn>
Result Guarded(Result fallback, Fn fn) noexcept {
  return Guarded(fallback, fn, fallback);
}

bool DeriveDirectionKey(const Secret<kRawKeySize>& secret, const unsigned char* salt, std::size_t saltSize,
                        const char* info, Secret<kDirectionKeySize>* out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf));
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(secret.bytes.data()),
                                        secret.bytes.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt), saltSize),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info), std::strlen(info)),
      OSSL_PARAM_construct_end()};
  return EVP_KDF_derive(ctx.get(), out->bytes.data(), out->bytes.size(), params) == 1;
}

// AES-128-CTR from a zero counter: every key is fresh per context and direction.
Cipher StartStream(const Secret<kDirectionKeySize>& key) {
  Cipher c(EVP_CIPHER_CTX_new());
  const unsigned char iv[16] = {};
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_128_ctr(), nullptr, key.bytes.data(), iv) != 1) return nullptr;
  return c;
}

bool SharedSecret(EVP_PKEY* own, const unsigned char* peerValue, Secret<kRawKeySize>* secret) {
  PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerValue, kRawKeySize));
  if (!peer) return false;
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new(own, nullptr));
  std::size_t size = secret->bytes.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret->bytes.data(), &size) != 1 || size != kRawKeySize)
    return false;
  // A low-order peer value gives the all-zero secret, which would be known to anyone.
  unsigned char any = 0;
  for (unsigned char b : secret->bytes) any |= b;
  return any != 0;
}

int Derive(Context& c, const unsigned char* peerBlock) {
  if (c.derived) return -1;
  Secret<kRawKeySize> secret;
  if (!SharedSecret(c.own.get(), peerBlock, &secret)) return -1;
  const bool device = c.generated;
  std::array<unsigned char, 2 * VEKKO_BLOCK_SIZE> salt{};
  std::copy_n(device ? c.block.data() : peerBlock, VEKKO_BLOCK_SIZE, salt.begin());
  std::copy_n(device ? peerBlock : c.block.data(), VEKKO_BLOCK_SIZE, salt.begin() + VEKKO_BLOCK_SIZE);
  Secret<kDirectionKeySize> toServer, toDevice;
  if (!DeriveDirectionKey(secret, salt.data(), salt.size(), kDeviceToServer, &toServer) ||
      !DeriveDirectionKey(secret, salt.data(), salt.size(), kServerToDevice, &toDevice))
    return -1;
  Cipher sending = StartStream(device ? toServer : toDevice);
  Cipher receiving = StartStream(device ? toDevice : toServer);
  if (!sending || !receiving) return -1;
  c.sending = std::move(sending);
  c.receiving = std::move(receiving);
  c.derived = true;
  return 0;
}

void Crypt(VekkoHandle context, unsigned char* data, int length, bool sending) {
  if (data == nullptr || length <= 0) return;
  enum Outcome { kDone, kCleanedUp };
  const Outcome outcome = Guarded(
      kDone,
      [&] {
        std::shared_ptr<Context> c = g_registry.FindContext(context);
        if (!c) return kDone;
        std::lock_guard<std::mutex> guard(c->lock);
        if (!c->derived) return kDone;
        int written = 0;
        // CTR is its own inverse; in place is allowed (same buffer, not a partial overlap).
        EVP_EncryptUpdate((sending ? c->sending : c->receiving).get(), data, &written, data, length);
        return kDone;
      },
      kCleanedUp);
  // A program that exits cleans this library up before its caller's threads have stopped. What
  // they still send must not leave in the clear: it leaves as zeros, which the device refuses.
  if (outcome == kCleanedUp && sending) std::fill_n(data, length, 0);
}

int NoPassphrase(char*, int, int, void*) { return 0; }  // never ask on a terminal

PKey ReadKey(const char* path, bool privateKey) {
  if (path == nullptr) return nullptr;
  BIO* file = BIO_new_file(path, "rb");
  if (file == nullptr) return nullptr;
  PKey key(privateKey ? PEM_read_bio_PrivateKey(file, nullptr, NoPassphrase, nullptr)
                      : PEM_read_bio_PUBKEY(file, nullptr, NoPassphrase, nullptr));
  BIO_free(file);
  if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) key.reset();
  return key;
}

const unsigned char* OrEmpty(const unsigned char* data) {
  static const unsigned char kNothing = 0;
  return data != nullptr ? data : &kNothing;
}

bool Sign(EVP_PKEY* key, const unsigned char* data, int length, unsigned char* signature) {
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  std::size_t size = kEd25519SigSize;
  return md && EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestSign(md.get(), signature, &size, OrEmpty(data), static_cast<std::size_t>(length)) == 1 &&
         size == kEd25519SigSize;
}

bool Verify(EVP_PKEY* key, const unsigned char* data, int length, const unsigned char* signature) {
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  return md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestVerify(md.get(), signature, kEd25519SigSize, OrEmpty(data), static_cast<std::size_t>(length)) == 1;
}

bool ValidData(const unsigned char* data, int length) { return length >= 0 && (data != nullptr || length == 0); }

}  // namespace

VekkoHandle vekko_dh_create(void) {
  return Guarded<VekkoHandle>(0, [] {
    auto c = std::make_shared<Context>();
    c->own.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    std::size_t size = kRawKeySize;
    if (!c->own || EVP_PKEY_get_raw_public_key(c->own.get(), c->block.data(), &size) != 1 || size != kRawKeySize)
      return VekkoHandle{0};
    return g_registry.AddContext(std::move(c));
  });
}

void vekko_dh_destroy(VekkoHandle context) {
  Guarded(0, [&] {
    g_registry.RemoveContext(context);
    return 0;
  });
}

int vekko_dh_generate_request(VekkoHandle context, unsigned char* block) {
  if (block == nullptr) return -1;
  return Guarded(-1, [&] {
    std::shared_ptr<Context> c = g_registry.FindContext(context);
    if (!c) return -1;
    std::lock_guard<std::mutex> guard(c->lock);
    c->generated = true;
    std::copy(c->block.begin(), c->block.end(), block);
    return 0;
  });
}

int vekko_dh_derive_key(VekkoHandle context, const unsigned char* peerBlock) {
  if (peerBlock == nullptr) return -1;
  return Guarded(-1, [&] {
    std::shared_ptr<Context> c = g_registry.FindContext(context);
    if (!c) return -1;
    std::lock_guard<std::mutex> guard(c->lock);
    return Derive(*c, peerBlock);
  });
}

void vekko_dh_encrypt(VekkoHandle context, unsigned char* data, int length) { Crypt(context, data, length, true); }

void vekko_dh_decrypt(VekkoHandle context, unsigned char* data, int length) { Crypt(context, data, length, false); }

VekkoHandle vekko_pk_load(const char* path) {
  return Guarded<VekkoHandle>(0, [&] {
    PKey key = ReadKey(path, false);
    return key ? g_registry.AddPublicKey(std::move(key)) : VekkoHandle{0};
  });
}

VekkoHandle vekko_pr_load(const char* path) {
  return Guarded<VekkoHandle>(0, [&] {
    PKey key = ReadKey(path, true);
    return key ? g_registry.AddPrivateKey(std::move(key)) : VekkoHandle{0};
  });
}

void vekko_pr_sign(VekkoHandle privateKey, const unsigned char* data, int length, unsigned char* signature) {
  if (signature == nullptr || !ValidData(data, length)) return;
  Guarded(0, [&] {
    std::shared_ptr<EVP_PKEY> key = g_registry.FindPrivateKey(privateKey);
    std::array<unsigned char, kEd25519SigSize> made{};
    if (key && Sign(key.get(), data, length, made.data())) {
      std::copy(made.begin(), made.end(), signature);
      std::fill_n(signature + kEd25519SigSize, VEKKO_SIGNATURE_SIZE - kEd25519SigSize, 0);
    }
    return 0;
  });
}

int vekko_pk_verify(VekkoHandle publicKey, const unsigned char* data, int length, const unsigned char* signature) {
  if (signature == nullptr || !ValidData(data, length)) return 0;
  return Guarded(0, [&] {
    std::shared_ptr<EVP_PKEY> key = g_registry.FindPublicKey(publicKey);
    if (!key) return 0;
    // A signature is exactly what vekko_pr_sign writes: nothing may hide in its zero half.
    const bool zeroTail = std::all_of(signature + kEd25519SigSize, signature + VEKKO_SIGNATURE_SIZE,
                                      [](unsigned char b) { return b == 0; });
    return zeroTail && Verify(key.get(), data, length, signature) ? 1 : 0;
  });
}
