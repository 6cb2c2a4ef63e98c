// The key-exchange binding: the outside library "vekko-crypto" is loaded at run time from the
// folder "vekko-crypto/" beside this library, together with its two key files. Every function is
// bound by name, and each wrapper gives a fixed result when the library or the name is missing, so
// the library runs without it (its ciphered devices then fail their exchange). No key material is
// part of this library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "compat/Module.h"
#include "compat/Platform.h"
#include "vekko/Vekko.h"

class CVekkoCrypto {
 public:
  CVekkoCrypto() = default;
  virtual ~CVekkoCrypto();  // unloads the library
  CVekkoCrypto(const CVekkoCrypto&) = delete;
  CVekkoCrypto& operator=(const CVekkoCrypto&) = delete;

  // The library's binding, made on first use. Whoever keeps a key-exchange context of it holds it
  // (CVekkoContext), so neither a reload nor the library's stop takes it from under a live
  // connection: it unloads when the last holder lets go. GetInstance's pointer is good while the
  // library keeps the binding.
  static std::shared_ptr<CVekkoCrypto> Shared();
  static CVekkoCrypto* GetInstance() { return Shared().get(); }
  // Null when the library keeps none.
  static CVekkoCrypto* Existing();
  // The library lets its binding go (unloaded unless a context holds it) and loads a new one from
  // `folder` (ending with '/'), or from its own folder: the key files are read again.
  static void Reload();
  static void Reload(const std::string& folder);
  // The library lets its binding go.
  static void DeleteInstance();

  // Loads "vekko-crypto.so" from the folder of the module this code is in, then, whatever that
  // gave, "pr.dat" and "pk.dat" through the wrappers. `folder` (ending with '/') stands in for it.
  void Init();
  void Init(const std::string& folder);
  // Unloads what was loaded first. 0, or 1 when the library could not be loaded (nothing bound).
  int LoadLibrary(const std::string& path);
  void FreeLib();

  bool IsLoaded() const { return module_ != nullptr; }
  const std::string& GetLibraryPath() const { return path_; }
  // Whatever the library answered for the key files; 0 when not loaded.
  VekkoHandle GetPrivateKey() const { return privateKey_; }
  VekkoHandle GetPublicKey() const { return publicKey_; }

  // The wrappers: what the library answers, or the result named when it is missing.
  VekkoHandle DhCreate();                                   // 0
  void DhDestroy(VekkoHandle context);                      // nothing
  int DhGenerateRequest(VekkoHandle context, BYTE* block);  // -1; block: 128 bytes
  int DhDeriveKey(VekkoHandle context, const BYTE* peerBlock);  // -1
  // False, the data unchanged, without the function or a context: nothing enciphered may then go out.
  bool DhEncrypt(VekkoHandle context, BYTE* data, int length);
  void DhDecrypt(VekkoHandle context, BYTE* data, int length);  // data unchanged
  VekkoHandle PkLoad(const char* path);                         // 0
  VekkoHandle PrLoad(const char* path);                         // 0
  void PrSign(VekkoHandle key, const BYTE* data, int length, BYTE* signature);  // nothing written
  bool PkVerify(VekkoHandle key, const BYTE* data, int length, const BYTE* signature);  // false
  std::intptr_t PkAesCreate(std::intptr_t a, std::intptr_t b, std::intptr_t c, std::intptr_t d);  // 0
  std::intptr_t PkAesLoad(std::intptr_t a, std::intptr_t b, std::intptr_t c);                   // 0
  void PkAesDestroy(std::intptr_t a);
  void PkAesEncrypt(std::intptr_t a, std::intptr_t b, std::intptr_t c, std::intptr_t d, std::intptr_t e);
  void PkAesDecrypt(std::intptr_t a, std::intptr_t b, std::intptr_t c, std::intptr_t d, std::intptr_t e);

 private:
  struct Functions {
    VekkoDhCreateFn dhCreate = nullptr;
    VekkoDhDestroyFn dhDestroy = nullptr;
    VekkoDhGenerateRequestFn dhGenerateRequest = nullptr;
    VekkoDhDeriveKeyFn dhDeriveKey = nullptr;
    VekkoDhCryptFn dhEncrypt = nullptr;
    VekkoDhCryptFn dhDecrypt = nullptr;
    VekkoKeyLoadFn pkLoad = nullptr;
    VekkoKeyLoadFn prLoad = nullptr;
    VekkoPrSignFn prSign = nullptr;
    VekkoPkVerifyFn pkVerify = nullptr;
    VekkoPkAesCreateFn pkAesCreate = nullptr;
    VekkoPkAesLoadFn pkAesLoad = nullptr;
    VekkoPkAesDestroyFn pkAesDestroy = nullptr;
    VekkoPkAesCryptFn pkAesEncrypt = nullptr;
    VekkoPkAesCryptFn pkAesDecrypt = nullptr;
  };

  compat::ModuleHandle module_ = nullptr;
  Functions fn_;
  std::string path_;
  VekkoHandle privateKey_ = 0;
  VekkoHandle publicKey_ = 0;
};

// One connection's key-exchange context, made by the binding given (which its caller keeps alive)
// or by the library's, which it then holds for as long as the context lives. End gives the context
// back early, once the connection is gone for good; nothing is enciphered afterwards. Enciphering
// and End are serialised by the caller (the connection's send lock); deciphering runs on the
// receiving thread, which the pool has left before a connection is gone.
class CVekkoContext {
 public:
  explicit CVekkoContext(CVekkoCrypto* crypto = nullptr);
  ~CVekkoContext() { End(); }
  CVekkoContext(const CVekkoContext&) = delete;
  CVekkoContext& operator=(const CVekkoContext&) = delete;

  // Null once ended.
  CVekkoCrypto* Crypto() const { return crypto_; }
  // 0 without one, and once ended.
  VekkoHandle Get() const { return context_; }
  // In place; false, the data unchanged, when nothing could be enciphered.
  bool Encrypt(BYTE* data, int length);
  // In place; nothing once ended.
  void Decrypt(BYTE* data, int length);
  void End();

 private:
  std::shared_ptr<CVekkoCrypto> held_;  // the library's binding, while the context lives
  CVekkoCrypto* crypto_;
  VekkoHandle context_;
};
