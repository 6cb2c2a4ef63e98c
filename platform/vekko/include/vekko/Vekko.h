/* The key-exchange and cipher library that the device library loads at run time from its folder
 * "vekko-crypto/": per-connection key agreement with 128-byte exchange blocks, in-place ciphering
 * that keeps the length, and 128-byte signatures made with the server's long-term key.
 * Handles are pointer-sized and opaque (0: none); lengths are int; results are int. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEKKO_API __attribute__((visibility("default")))

typedef intptr_t VekkoHandle;

enum {
  VEKKO_BLOCK_SIZE = 128,     /* an exchange block */
  VEKKO_SIGNATURE_SIZE = 128  /* a signature as written by vekko_pr_sign */
};

/* A key-exchange context with its own key pair; 0 when none could be made. */
VEKKO_API VekkoHandle vekko_dh_create(void);
VEKKO_API void vekko_dh_destroy(VekkoHandle context);
/* Writes the context's own 128-byte block; 0, or -1 for an unknown context. */
VEKKO_API int vekko_dh_generate_request(VekkoHandle context, unsigned char* block);
/* Agrees the keys with the peer's 128-byte block; 0, or -1 (unknown context, a second derive, a block
 * that gives no secret). The context that generated its block first is the device's side. */
VEKKO_API int vekko_dh_derive_key(VekkoHandle context, const unsigned char* peerBlock);
/* In place, length kept: each direction is one running stream, so calls must come in wire order.
 * Before a successful derive the data stays as it is. Once a program's exit has cleaned the library up,
 * data to encrypt becomes zeros, so a caller's thread that still sends never sends it in the clear. */
VEKKO_API void vekko_dh_encrypt(VekkoHandle context, unsigned char* data, int length);
VEKKO_API void vekko_dh_decrypt(VekkoHandle context, unsigned char* data, int length);
/* Long-term keys from PEM files; 0 when the file cannot be read as such a key. */
VEKKO_API VekkoHandle vekko_pk_load(const char* path);
VEKKO_API VekkoHandle vekko_pr_load(const char* path);
/* Writes a 128-byte signature of the data (nothing for an unknown key). */
VEKKO_API void vekko_pr_sign(VekkoHandle privateKey, const unsigned char* data, int length, unsigned char* signature);
/* 1 when the 128-byte signature is the key's over the data, else 0. */
VEKKO_API int vekko_pk_verify(VekkoHandle publicKey, const unsigned char* data, int length,
                              const unsigned char* signature);

/* The table a caller binds by name. The five vekko_pk_aes_ names are bound by the device library
 * but not offered here; their arguments are pointer-sized values. */
typedef VekkoHandle (*VekkoDhCreateFn)(void);
typedef void (*VekkoDhDestroyFn)(VekkoHandle);
typedef int (*VekkoDhGenerateRequestFn)(VekkoHandle, unsigned char*);
typedef int (*VekkoDhDeriveKeyFn)(VekkoHandle, const unsigned char*);
typedef void (*VekkoDhCryptFn)(VekkoHandle, unsigned char*, int);
typedef VekkoHandle (*VekkoKeyLoadFn)(const char*);
typedef void (*VekkoPrSignFn)(VekkoHandle, const unsigned char*, int, unsigned char*);
typedef int (*VekkoPkVerifyFn)(VekkoHandle, const unsigned char*, int, const unsigned char*);
typedef intptr_t (*VekkoPkAesCreateFn)(intptr_t, intptr_t, intptr_t, intptr_t);
typedef intptr_t (*VekkoPkAesLoadFn)(intptr_t, intptr_t, intptr_t);
typedef void (*VekkoPkAesDestroyFn)(intptr_t);
typedef void (*VekkoPkAesCryptFn)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);

#ifdef __cplusplus
}
#endif
