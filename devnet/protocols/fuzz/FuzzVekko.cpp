// The key-exchange library's interface for fuzzing the ciphered parser: the same contract as the
// library on libcrypto (handles looked up in tables, one derive per context, the side that sent its
// block first is the device, one running stream per direction, a block of zeros gives no secret,
// 128-byte signatures with a zero half), with cheap arithmetic in place of key agreement, key
// derivation, cipher and signature. Each input makes two contexts, derives twice and signs once:
// on libcrypto that was most of an input's time. It protects nothing.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "vekko/Vekko.h"

namespace {

constexpr int kKeySize = 32;   // the part of a block that counts, as with X25519
constexpr int kSignedSize = 64;  // the rest of a signature is zero

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t Digest(std::uint64_t seed, const unsigned char* data, int length) {
  std::uint64_t h = Mix(seed);
  for (int i = 0; i < length; ++i) h = Mix(h ^ data[i]);
  return h;
}

struct Stream {
  std::uint64_t key = 0;
  std::uint64_t at = 0;
  void Crypt(unsigned char* data, int length) {
    for (int i = 0; i < length; ++i, ++at) data[i] ^= static_cast<unsigned char>(Mix(key ^ (at >> 3)) >> (at & 7) * 8);
  }
};

struct Context {
  std::array<unsigned char, VEKKO_BLOCK_SIZE> block{};
  bool generated = false;
  bool derived = false;
  Stream sending, receiving;
};

std::mutex g_lock;
VekkoHandle g_last = 0;
std::unordered_map<VekkoHandle, Context> g_contexts;
std::unordered_map<VekkoHandle, bool> g_keys;  // true: private

Context* Find(VekkoHandle h) {
  auto it = g_contexts.find(h);
  return it != g_contexts.end() ? &it->second : nullptr;
}

VekkoHandle LoadKey(const char* path, bool privateKey) {
  if (path == nullptr) return 0;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return 0;
  char head[11] = {};
  const bool pem = std::fread(head, 1, 10, file) == 10 && std::strcmp(head, "-----BEGIN") == 0;
  std::fclose(file);
  if (!pem) return 0;
  std::lock_guard<std::mutex> guard(g_lock);
  g_keys[++g_last] = privateKey;
  return g_last;
}

bool KeyIs(VekkoHandle h, bool privateKey) {
  auto it = g_keys.find(h);
  return it != g_keys.end() && it->second == privateKey;
}

}  // namespace

VekkoHandle vekko_dh_create(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  const VekkoHandle h = ++g_last;
  Context& c = g_contexts[h];
  for (int i = 0; i < kKeySize; i += 8) {
    const std::uint64_t v = Mix(static_cast<std::uint64_t>(h) * 4 + static_cast<std::uint64_t>(i));
    std::memcpy(c.block.data() + i, &v, 8);
  }
  return h;
}

void vekko_dh_destroy(VekkoHandle context) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_contexts.erase(context);
}

int vekko_dh_generate_request(VekkoHandle context, unsigned char* block) {
  if (block == nullptr) return -1;
  std::lock_guard<std::mutex> guard(g_lock);
  Context* c = Find(context);
  if (c == nullptr) return -1;
  c->generated = true;
  std::copy(c->block.begin(), c->block.end(), block);
  return 0;
}

int vekko_dh_derive_key(VekkoHandle context, const unsigned char* peerBlock) {
  if (peerBlock == nullptr) return -1;
  std::lock_guard<std::mutex> guard(g_lock);
  Context* c = Find(context);
  if (c == nullptr || c->derived) return -1;
  if (std::all_of(peerBlock, peerBlock + kKeySize, [](unsigned char b) { return b == 0; })) return -1;
  // Both sides reach the same value from the two blocks, device first.
  const unsigned char* device = c->generated ? c->block.data() : peerBlock;
  const unsigned char* server = c->generated ? peerBlock : c->block.data();
  const std::uint64_t shared = Digest(Digest(0, device, kKeySize), server, kKeySize);
  const Stream toServer{Mix(shared ^ 1), 0};
  const Stream toDevice{Mix(shared ^ 2), 0};
  c->sending = c->generated ? toServer : toDevice;
  c->receiving = c->generated ? toDevice : toServer;
  c->derived = true;
  return 0;
}

void vekko_dh_encrypt(VekkoHandle context, unsigned char* data, int length) {
  if (data == nullptr || length <= 0) return;
  std::lock_guard<std::mutex> guard(g_lock);
  Context* c = Find(context);
  if (c != nullptr && c->derived) c->sending.Crypt(data, length);
}

void vekko_dh_decrypt(VekkoHandle context, unsigned char* data, int length) {
  if (data == nullptr || length <= 0) return;
  std::lock_guard<std::mutex> guard(g_lock);
  Context* c = Find(context);
  if (c != nullptr && c->derived) c->receiving.Crypt(data, length);
}

VekkoHandle vekko_pk_load(const char* path) { return LoadKey(path, false); }

VekkoHandle vekko_pr_load(const char* path) { return LoadKey(path, true); }

void vekko_pr_sign(VekkoHandle privateKey, const unsigned char* data, int length, unsigned char* signature) {
  if (signature == nullptr || length < 0 || (data == nullptr && length > 0)) return;
  std::lock_guard<std::mutex> guard(g_lock);
  if (!KeyIs(privateKey, true)) return;
  std::uint64_t h = Digest(0x5167, data, length);
  for (int i = 0; i < kSignedSize; i += 8, h = Mix(h)) std::memcpy(signature + i, &h, 8);
  std::fill(signature + kSignedSize, signature + VEKKO_SIGNATURE_SIZE, 0);
}

int vekko_pk_verify(VekkoHandle publicKey, const unsigned char* data, int length, const unsigned char* signature) {
  if (signature == nullptr || length < 0 || (data == nullptr && length > 0)) return 0;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!KeyIs(publicKey, false)) return 0;
  }
  std::array<unsigned char, VEKKO_SIGNATURE_SIZE> expected{};
  std::uint64_t h = Digest(0x5167, data, length);
  for (int i = 0; i < kSignedSize; i += 8, h = Mix(h)) std::memcpy(expected.data() + i, &h, 8);
  return std::equal(expected.begin(), expected.end(), signature) ? 1 : 0;
}
