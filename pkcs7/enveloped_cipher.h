// The content ciphers of enveloped data: which cipher an option's cipher
// field chooses for encryption, which cipher a received algorithm identifier
// names for decryption, and the key and IV sizes each one takes.
//
// DES and RC4 live in OpenSSL 3's legacy provider. The ciphers are fetched
// from a library context of the envelope code's own, into which the legacy
// and the default providers are loaded, so that the process's default
// context (and every other user of OpenSSL in the process) stays as it was.
// SM4 is the system's own cipher record.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>

#include "encoding/codec.h"

struct ContentCipher {
  int nid = 0;                       // the algorithm identifier written and recognised
  std::size_t key_len = 0;           // the session key this system draws
  std::size_t min_key_len = 0;       // the session keys accepted on decryption
  std::size_t max_key_len = 0;
  std::size_t iv_len = 0;            // the IV drawn and required (0: none is used)
  const EVP_CIPHER* evp = nullptr;   // null when the library cannot give the cipher

  bool accepts_key(std::size_t n) const { return n >= min_key_len && n <= max_key_len; }
};

// The cipher of the option's cipher field (OPTION AND ZENQ_CALG_MASK compared
// as a whole): DES, triple DES, AES-128, RC4 or SM4, and triple DES for every
// value without a row of its own (0 and combinations of bits included).
ContentCipher CipherForOption(OPTION opt);

// The cipher of a received content-encryption algorithm's identifier (as
// NidForObject gives it): RC4, DES, triple DES, SM4, AES-192 and AES-256 by
// their identifiers, AES-128 for every other.
ContentCipher CipherForNid(int nid);

// Initialises ctx with the cipher, a key of key_len bytes (setting the
// cipher's key length first when it differs from the default, as RC4 keys
// may) and the IV (null: none); enc 1 encrypts, 0 decrypts. False when the
// cipher cannot be had or refuses the key.
bool init_cipher(EVP_CIPHER_CTX* ctx, const ContentCipher& cipher, const std::uint8_t* key, std::size_t key_len,
                 const std::uint8_t* iv, int enc);
