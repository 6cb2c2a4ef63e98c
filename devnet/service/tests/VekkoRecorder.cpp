/*
 * Takes the place of the key-exchange library and does no cryptography: its vekko_ functions note
 * their name and arguments in a fixed table, and those with a result return a constant. A test
 * finds vekko_recorder_calls in the loaded module and reads the table through it. Beside this,
 * loading, unloading and the two key loads can each add a line to a log file. There is no
 * vekko_pk_verify, and the binding's test relies on that.
 */
#include "VekkoRecorder.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Static and so all zero at load; Record depends on it for the end of its strings. A module
// unmapped and loaded again starts with an empty table.
VekkoRecordedCall g_calls[kVekkoRecorderCalls];
int g_count = 0;

void Record(const char* name, std::intptr_t a = 0, std::intptr_t b = 0, std::intptr_t c = 0, std::intptr_t d = 0,
            std::intptr_t e = 0, const char* text = nullptr) {
  // Once the table is full, further calls are dropped and the count stays at its limit.
  if (g_count >= kVekkoRecorderCalls) return;
  VekkoRecordedCall& call = g_calls[g_count++];
  // At most size - 1 characters are copied, so the last byte stays 0 and a longer name is cut.
  std::strncpy(call.name, name, sizeof call.name - 1);
  const std::intptr_t args[5] = {a, b, c, d, e};
  std::memcpy(call.args, args, sizeof args);
  if (text != nullptr) std::strncpy(call.text, text, sizeof call.text - 1);
}

// "<this module's path> <what>[ <path>]", one write per line.
void Mark(const char* what, const char* path = nullptr) {
  const char* log = std::getenv("VEKKO_RECORDER_LOG");
  if (log == nullptr) return;
  Dl_info info{};
  // Looking up a function of this module gives the file of this very copy, which tells copies in
  // different folders apart.
  dladdr(reinterpret_cast<const void*>(&Mark), &info);
  std::string line = std::string(info.dli_fname ? info.dli_fname : "?") + " " + what;
  if (path != nullptr) line += std::string(" ") + path;
  line += "\n";
  // O_APPEND puts each write at the file's current end, so lines from several processes do not
  // overwrite one another.
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// The loader runs these two when the module is mapped and unmapped, so the log shows when a
// binding really let go of it.
__attribute__((constructor)) void Loaded() { Mark("load"); }
__attribute__((destructor)) void Unloaded() { Mark("unload"); }

std::intptr_t P(const void* p) { return reinterpret_cast<std::intptr_t>(p); }

}  // namespace

// C linkage keeps the plain names that dlsym looks for, and default visibility exports them even
// in a build that hides symbols.
#define RECORDER_API extern "C" __attribute__((visibility("default")))

RECORDER_API const VekkoRecordedCall* vekko_recorder_calls(int* count) {
  *count = g_count;
  // The module keeps the table: the pointer is good only while it stays loaded.
  return g_calls;
}

RECORDER_API std::intptr_t vekko_dh_create() {
  Record("vekko_dh_create");
  return kRecordedContext;
}
RECORDER_API void vekko_dh_destroy(std::intptr_t context) { Record("vekko_dh_destroy", context); }
RECORDER_API int vekko_dh_generate_request(std::intptr_t context, unsigned char* block) {
  Record("vekko_dh_generate_request", context, P(block));
  return kRecordedGenerate;
}
RECORDER_API int vekko_dh_derive_key(std::intptr_t context, const unsigned char* peer) {
  Record("vekko_dh_derive_key", context, P(peer));
  return kRecordedDerive;
}
RECORDER_API void vekko_dh_encrypt(std::intptr_t context, unsigned char* data, int length) {
  Record("vekko_dh_encrypt", context, P(data), length);
}
RECORDER_API void vekko_dh_decrypt(std::intptr_t context, unsigned char* data, int length) {
  Record("vekko_dh_decrypt", context, P(data), length);
}
RECORDER_API std::intptr_t vekko_pk_load(const char* path) {
  // The text is copied beside the address, since the caller's string may be gone when the table is
  // read.
  Record("vekko_pk_load", P(path), 0, 0, 0, 0, path);
  Mark("pk_load", path);
  return kRecordedPublicKey;
}
RECORDER_API std::intptr_t vekko_pr_load(const char* path) {
  Record("vekko_pr_load", P(path), 0, 0, 0, 0, path);
  Mark("pr_load", path);
  return kRecordedPrivateKey;
}
RECORDER_API void vekko_pr_sign(std::intptr_t key, const unsigned char* data, int length, unsigned char* signature) {
  Record("vekko_pr_sign", key, P(data), length, P(signature));
}
RECORDER_API std::intptr_t vekko_pk_aes_create(std::intptr_t a, std::intptr_t b, std::intptr_t c, std::intptr_t d) {
  Record("vekko_pk_aes_create", a, b, c, d);
  return kRecordedAesCreate;
}
RECORDER_API std::intptr_t vekko_pk_aes_load(std::intptr_t a, std::intptr_t b, std::intptr_t c) {
  Record("vekko_pk_aes_load", a, b, c);
  return kRecordedAesLoad;
}
RECORDER_API void vekko_pk_aes_destroy(std::intptr_t a) { Record("vekko_pk_aes_destroy", a); }
RECORDER_API void vekko_pk_aes_encrypt(std::intptr_t a, std::intptr_t b, std::intptr_t c, std::intptr_t d,
                                       std::intptr_t e) {
  Record("vekko_pk_aes_encrypt", a, b, c, d, e);
}
RECORDER_API void vekko_pk_aes_decrypt(std::intptr_t a, std::intptr_t b, std::intptr_t c, std::intptr_t d,
                                       std::intptr_t e) {
  Record("vekko_pk_aes_decrypt", a, b, c, d, e);
}
