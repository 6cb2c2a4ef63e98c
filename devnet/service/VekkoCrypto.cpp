/*
 * Loads a cryptographic library at run time and lends one binding to it to the connections.
 * LoadLibrary fills a table of function pointers, and each wrapper looks into that table before it
 * calls, so an unbound name gives a fixed answer. The current binding sits in a process-wide
 * holder behind a mutex; Shared hands out counted references, and a context that keeps one holds a
 * replaced binding loaded until it ends. The mutex guards only which binding is current, so
 * loading or freeing must not overlap calls on the same binding.
 */
#include "service/VekkoCrypto.h"

#include <mutex>
#include <utility>

#include "compat/Path.h"
#include "service/Singleton.h"

namespace {

// Paths are joined by plain concatenation, so the closing slash matters: without it the result
// would end in "vekko-cryptovekko-crypto.so".
constexpr char kFolder[] = "vekko-crypto/";
constexpr char kLibraryFile[] = "vekko-crypto.so";
constexpr char kPrivateKeyFile[] = "pr.dat";
constexpr char kPublicKeyFile[] = "pk.dat";

// Fn is deduced from the slot, so each symbol is cast to its field's own type. Nothing checks that
// cast: the declared signatures must match the library's exports.
template <typename Fn>
void Bind(compat::ModuleHandle module, const char* name, Fn* slot) {
  *slot = reinterpret_cast<Fn>(compat::GetModuleSymbol(module, name));
}

// The library's binding. The holder is the library's process-wide object (deleted by its stop);
// the binding itself lives on in the contexts that hold it.
struct LibraryBinding {
  std::mutex lock;
  std::shared_ptr<CVekkoCrypto> current = std::make_shared<CVekkoCrypto>();
};

// The folder of this library itself, never the program's: a host program has its own.
std::string LibraryFolder() { return compat::DirName(compat::ThisModulePath()) + kFolder; }

}  // namespace

CVekkoCrypto::~CVekkoCrypto() { FreeLib(); }

// The copy is taken under the lock, so its reference counts before a Reload can drop the binding.
// A holder made here on first use starts with nothing loaded: its wrappers give their fixed
// results until Init or Reload has run.
std::shared_ptr<CVekkoCrypto> CVekkoCrypto::Shared() {
  LibraryBinding& library = LibraryInstance<LibraryBinding>::Get();
  std::lock_guard<std::mutex> lock(library.lock);
  return library.current;
}

// Makes no holder and adds no reference: the pointer is good only while the holder or a context
// keeps that binding.
CVekkoCrypto* CVekkoCrypto::Existing() {
  LibraryBinding* library = LibraryInstance<LibraryBinding>::Existing();
  if (library == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(library->lock);
  return library->current.get();
}

void CVekkoCrypto::Reload() { Reload(LibraryFolder()); }

void CVekkoCrypto::Reload(const std::string& folder) {
  LibraryBinding& library = LibraryInstance<LibraryBinding>::Get();
  std::lock_guard<std::mutex> lock(library.lock);
  // Let go first: with no connection holding it the old library is unloaded before the new load,
  // which then reads its file afresh.
  library.current.reset();
  // A new object is loaded, not the old one reused, because contexts may still be working through
  // the old table. The lock is held until the new binding is stored, so Shared waits and sees
  // neither the empty pointer nor a half-filled table.
  auto fresh = std::make_shared<CVekkoCrypto>();
  fresh->Init(folder);
  library.current = std::move(fresh);
}

// Frees the holder together with its mutex, so no thread may still be inside Shared or Reload.
// Contexts keep the binding they hold.
void CVekkoCrypto::DeleteInstance() { LibraryInstance<LibraryBinding>::Delete(); }

void CVekkoCrypto::Init() { Init(LibraryFolder()); }

void CVekkoCrypto::Init(const std::string& folder) {
  // Has to come before the key files, whose loaders are called through the table it fills. After a
  // failed load the table is empty and both keys become 0.
  LoadLibrary(folder + kLibraryFile);
  // Missing key files are the outside library's concern: its answer is kept as it is.
  privateKey_ = PrLoad((folder + kPrivateKeyFile).c_str());
  publicKey_ = PkLoad((folder + kPublicKeyFile).c_str());
}

// A repeated load starts from an empty table, so a failure leaves no pointer into the previous
// library. A name that is not found does not change the result: 0 tells only that the module was
// opened.
int CVekkoCrypto::LoadLibrary(const std::string& path) {
  FreeLib();
  path_ = path;
  module_ = compat::LoadModule(path);
  if (module_ == nullptr) return 1;
  Bind(module_, "vekko_dh_create", &fn_.dhCreate);
  Bind(module_, "vekko_dh_destroy", &fn_.dhDestroy);
  Bind(module_, "vekko_dh_generate_request", &fn_.dhGenerateRequest);
  Bind(module_, "vekko_dh_derive_key", &fn_.dhDeriveKey);
  Bind(module_, "vekko_dh_encrypt", &fn_.dhEncrypt);
  Bind(module_, "vekko_dh_decrypt", &fn_.dhDecrypt);
  Bind(module_, "vekko_pk_load", &fn_.pkLoad);
  Bind(module_, "vekko_pr_load", &fn_.prLoad);
  Bind(module_, "vekko_pr_sign", &fn_.prSign);
  Bind(module_, "vekko_pk_verify", &fn_.pkVerify);
  Bind(module_, "vekko_pk_aes_create", &fn_.pkAesCreate);
  Bind(module_, "vekko_pk_aes_load", &fn_.pkAesLoad);
  Bind(module_, "vekko_pk_aes_destroy", &fn_.pkAesDestroy);
  Bind(module_, "vekko_pk_aes_encrypt", &fn_.pkAesEncrypt);
  Bind(module_, "vekko_pk_aes_decrypt", &fn_.pkAesDecrypt);
  return 0;
}

void CVekkoCrypto::FreeLib() {
  // The pointers go first: nothing may reach the library while it is being unmapped.
  fn_ = Functions{};
  if (module_ != nullptr) compat::FreeModule(module_);
  module_ = nullptr;
}

VekkoHandle CVekkoCrypto::DhCreate() { return fn_.dhCreate ? fn_.dhCreate() : 0; }

void CVekkoCrypto::DhDestroy(VekkoHandle context) {
  if (fn_.dhDestroy) fn_.dhDestroy(context);
}

int CVekkoCrypto::DhGenerateRequest(VekkoHandle context, BYTE* block) {
  return fn_.dhGenerateRequest ? fn_.dhGenerateRequest(context, block) : -1;
}

int CVekkoCrypto::DhDeriveKey(VekkoHandle context, const BYTE* peerBlock) {
  return fn_.dhDeriveKey ? fn_.dhDeriveKey(context, peerBlock) : -1;
}

// True means the call was made; the outside function reports nothing back through here.
bool CVekkoCrypto::DhEncrypt(VekkoHandle context, BYTE* data, int length) {
  if (!fn_.dhEncrypt || context == 0) return false;
  fn_.dhEncrypt(context, data, length);
  return true;
}

void CVekkoCrypto::DhDecrypt(VekkoHandle context, BYTE* data, int length) {
  if (fn_.dhDecrypt) fn_.dhDecrypt(context, data, length);
}

VekkoHandle CVekkoCrypto::PkLoad(const char* path) { return fn_.pkLoad ? fn_.pkLoad(path) : 0; }

VekkoHandle CVekkoCrypto::PrLoad(const char* path) { return fn_.prLoad ? fn_.prLoad(path) : 0; }

void CVekkoCrypto::PrSign(VekkoHandle key, const BYTE* data, int length, BYTE* signature) {
  if (fn_.prSign) fn_.prSign(key, data, length, signature);
}

bool CVekkoCrypto::PkVerify(VekkoHandle key, const BYTE* data, int length, const BYTE* signature) {
  return fn_.pkVerify ? fn_.pkVerify(key, data, length, signature) != 0 : false;
}

// The arguments of this group are handed on as pointer-sized integers, neither read nor checked
// here.
std::intptr_t CVekkoCrypto::PkAesCreate(std::intptr_t a, std::intptr_t b, std::intptr_t c, std::intptr_t d) {
  return fn_.pkAesCreate ? fn_.pkAesCreate(a, b, c, d) : 0;
}

std::intptr_t CVekkoCrypto::PkAesLoad(std::intptr_t a, std::intptr_t b, std::intptr_t c) {
  return fn_.pkAesLoad ? fn_.pkAesLoad(a, b, c) : 0;
}

void CVekkoCrypto::PkAesDestroy(std::intptr_t a) {
  if (fn_.pkAesDestroy) fn_.pkAesDestroy(a);
}

void CVekkoCrypto::PkAesEncrypt(std::intptr_t a, std::intptr_t b, std::intptr_t c, std::intptr_t d, std::intptr_t e) {
  if (fn_.pkAesEncrypt) fn_.pkAesEncrypt(a, b, c, d, e);
}

void CVekkoCrypto::PkAesDecrypt(std::intptr_t a, std::intptr_t b, std::intptr_t c, std::intptr_t d, std::intptr_t e) {
  if (fn_.pkAesDecrypt) fn_.pkAesDecrypt(a, b, c, d, e);
}

// ---- CVekkoContext ----

CVekkoContext::CVekkoContext(CVekkoCrypto* crypto)
    : held_(crypto == nullptr ? CVekkoCrypto::Shared() : nullptr),
      crypto_(crypto != nullptr ? crypto : held_.get()),
      context_(crypto_->DhCreate()) {}

bool CVekkoContext::Encrypt(BYTE* data, int length) {
  return crypto_ != nullptr && crypto_->DhEncrypt(context_, data, length);
}

void CVekkoContext::Decrypt(BYTE* data, int length) {
  if (crypto_ != nullptr) crypto_->DhDecrypt(context_, data, length);
}

// The order matters: the context is destroyed while its library is still loaded, and held_ goes
// last because it may be the final reference, whose release unloads the library. A second call,
// such as the destructor's after an early End, finds everything cleared and does nothing. With a
// caller's own binding held_ is empty, and that binding is left alone.
void CVekkoContext::End() {
  if (crypto_ != nullptr && context_ != 0) crypto_->DhDestroy(context_);
  context_ = 0;
  crypto_ = nullptr;
  held_.reset();
}
