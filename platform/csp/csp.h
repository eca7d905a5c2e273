// The platform's cryptographic service providers: key containers that hold
// users' private keys and sign and decrypt with them, reached by provider
// name and type.
//
// Providers offered (names compare without regard to letter case):
//   "Microsoft Base Cryptographic Provider v1.0"            type 1
//   "Microsoft Strong Cryptographic Provider"               type 1 (the type's default)
//   "Microsoft Enhanced Cryptographic Provider v1.0"        type 1
//   "Microsoft Enhanced RSA and AES Cryptographic Provider" type 24 (the type's default)
//       RSA keys, SHA-1 (type 24 also SHA-256/384/512, MD5 on all four);
//       signatures and ciphertexts travel least significant byte first. The
//       four share one set of containers per location.
//   "Velmocorp Cryptographic Service Provider v1.0.0"       type 1
//       SM2 keys; hash CALG_SM3 (0x8041); a signature is the raw 64-byte
//       r || s over SM3 of the hashed bytes; decryption takes x || y || C3 || C2;
//       private keys travel as the 120-byte SM2 private-key blob.
//   "CIDC Cryptographic Service Provider v3.0.0"            type 1
//       A USB token with its own dialect: context flags are only its words
//       CIDC_OPEN_KEYSET / CIDC_NEW_KEYSET / CIDC_DELETE_KEYSET (the platform's
//       flags are refused), hash CIDC_CALG_SM3 (0xE7), key algorithms
//       0x3400 (signature) / 0xB400 (exchange), decryption takes
//       x || y || C2 || C3. Its containers live in the token's folder
//       (ZENQ_TOKEN_DIR, default "token" inside the current user's profile
//       folder); when the folder is absent the token is not plugged in and
//       every context fails with SCARD_E_NO_SMARTCARD.
//
// Key containers of the software providers live in the location's profile
// database (current user, or the local machine with CRYPT_MACHINE_KEYSET).
// Private keys are stored encrypted (AES-256-GCM) under a key of the location
// kept in the location's folder (mode 0600), bound to their provider,
// container, key spec, algorithm and export permission. A key made
// without CRYPT_EXPORTABLE never leaves through CryptExportKey.
//
// Conventions: functions return TRUE/FALSE and leave the reason of a failure
// in the calling thread's last error (NTE_* values below, or a platform error
// value). Outputs follow the size protocol: a null buffer stores the size
// needed and succeeds; a buffer too small fails with ERROR_MORE_DATA and the
// size needed. Handles are released by their own calls; keys and hashes stay
// usable after their context has been released.
#pragma once

#include "platform/cert_types.h"
#include "platform/types.h"

using ALG_ID = unsigned int;
using HCRYPTKEY = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;

// Provider types.
constexpr DWORD PROV_RSA_FULL = 1;
constexpr DWORD PROV_RSA_AES = 24;

// Context flags of CryptAcquireContextW.
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
constexpr DWORD CRYPT_NEWKEYSET = 0x00000008;
constexpr DWORD CRYPT_DELETEKEYSET = 0x00000010;
constexpr DWORD CRYPT_MACHINE_KEYSET = 0x00000020;
constexpr DWORD CRYPT_SILENT = 0x00000040;

// The token's own context flag words.
constexpr DWORD CIDC_NEW_KEYSET = 0xFFFF0001;
constexpr DWORD CIDC_DELETE_KEYSET = 0xFFFF0002;
constexpr DWORD CIDC_OPEN_KEYSET = 0xFFFF0003;

// Key flags of CryptGenKey / CryptImportKey. CryptGenKey takes the key length
// in bits in the upper 16 bits (0 for the provider's default).
constexpr DWORD CRYPT_EXPORTABLE = 0x00000001;
constexpr DWORD CRYPT_USER_PROTECTED = 0x00000002;

// Decryption flags.
constexpr DWORD CRYPT_OAEP = 0x00000040;

// Algorithm identifiers.
constexpr ALG_ID CALG_MD5 = 0x8003;
constexpr ALG_ID CALG_SHA1 = 0x8004;
constexpr ALG_ID CALG_SHA_256 = 0x800C;
constexpr ALG_ID CALG_SHA_384 = 0x800D;
constexpr ALG_ID CALG_SHA_512 = 0x800E;
constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
constexpr ALG_ID CALG_RSA_KEYX = 0xA400;
constexpr ALG_ID CALG_SM3 = 0x8041;            // the maker's provider
constexpr ALG_ID CALG_SM2_SIGN = 0x3401;
constexpr ALG_ID CALG_SM2_KEYX = 0xB401;
constexpr ALG_ID CALG_SM2_HEADER = 0x1401;     // header identifier some SM2 blobs carry
constexpr ALG_ID CIDC_CALG_SM3 = 0xE7;         // the token
constexpr ALG_ID CIDC_CALG_SM2_SIGN = 0x3400;
constexpr ALG_ID CIDC_CALG_SM2_KEYX = 0xB400;

// Key blob types of CryptExportKey / CryptImportKey.
constexpr DWORD PUBLICKEYBLOB = 0x6;
constexpr DWORD PRIVATEKEYBLOB = 0x7;
constexpr BYTE CUR_BLOB_VERSION = 2;

// Hash parameters.
constexpr DWORD HP_ALGID = 0x0001;
constexpr DWORD HP_HASHVAL = 0x0002;
constexpr DWORD HP_HASHSIZE = 0x0004;

// Provider parameters of CryptGetProvParam.
constexpr DWORD PP_ENUMCONTAINERS = 2;  // narrow container names, CRYPT_FIRST restarts
constexpr DWORD PP_NAME = 4;            // the provider's narrow name
constexpr DWORD PP_CONTAINER = 6;       // the open container's narrow name
constexpr DWORD PP_PROVTYPE = 16;       // DWORD
// This system's own: the narrow name of the provider the open container was
// made in (NTE_NOT_FOUND for a container whose maker was not recorded).
constexpr DWORD PP_MAKER = 0x5A510001;
constexpr DWORD CRYPT_FIRST = 1;

// Key parameters of CryptGetKeyParam.
constexpr DWORD KP_PERMISSIONS = 6;  // DWORD of CRYPT_* permissions below
constexpr DWORD KP_ALGID = 7;        // ALG_ID
constexpr DWORD KP_KEYLEN = 9;       // DWORD, bits
constexpr DWORD CRYPT_ENCRYPT = 0x0001;
constexpr DWORD CRYPT_DECRYPT = 0x0002;
constexpr DWORD CRYPT_EXPORT = 0x0004;
constexpr DWORD CRYPT_READ = 0x0008;

// Result codes of the providers (the thread's last error).
constexpr DWORD NTE_BAD_UID = 0x80090001;
constexpr DWORD NTE_BAD_HASH = 0x80090002;
constexpr DWORD NTE_BAD_KEY = 0x80090003;
constexpr DWORD NTE_BAD_LEN = 0x80090004;
constexpr DWORD NTE_BAD_DATA = 0x80090005;
constexpr DWORD NTE_BAD_SIGNATURE = 0x80090006;
constexpr DWORD NTE_BAD_VER = 0x80090007;
constexpr DWORD NTE_BAD_ALGID = 0x80090008;
constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000B;
constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000C;
constexpr DWORD NTE_NO_KEY = 0x8009000D;
constexpr DWORD NTE_NO_MEMORY = 0x8009000E;
constexpr DWORD NTE_EXISTS = 0x8009000F;
constexpr DWORD NTE_PERM = 0x80090010;
constexpr DWORD NTE_NOT_FOUND = 0x80090011;
constexpr DWORD NTE_BAD_PROVIDER = 0x80090013;
constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014;
constexpr DWORD NTE_BAD_PUBLIC_KEY = 0x80090015;
constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
constexpr DWORD NTE_PROV_TYPE_NOT_DEF = 0x80090017;
constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019;
constexpr DWORD NTE_KEYSET_ENTRY_BAD = 0x8009001A;
constexpr DWORD NTE_PROV_TYPE_NO_MATCH = 0x8009001B;
constexpr DWORD NTE_BAD_KEYSET_PARAM = 0x8009001F;
constexpr DWORD NTE_FAIL = 0x80090020;
constexpr DWORD NTE_SYS_ERR = 0x80090021;
constexpr DWORD NTE_SILENT_CONTEXT = 0x80090022;
constexpr DWORD SCARD_E_NO_SMARTCARD = 0x8010000C;

// Opens (flags 0), creates (CRYPT_NEWKEYSET) or deletes (CRYPT_DELETEKEYSET;
// *phProv is then 0) the container of that name, or opens a context without
// a container (CRYPT_VERIFYCONTEXT, pszContainer null or empty). A null
// container name means the user's default container; a null provider name the
// type's default provider. CRYPT_MACHINE_KEYSET takes the local machine's
// containers. CRYPT_SILENT: the context never asks the user anything; a key
// use that needs the passphrase of a passphrase-protected profile (when
// ZENQ_PASSIN does not give it and this process has not had it yet) fails
// with NTE_SILENT_CONTEXT instead of bringing the passphrase prompt up.
// Failures: NTE_KEYSET_NOT_DEF (no such provider), NTE_PROV_TYPE_NOT_DEF,
// NTE_PROV_TYPE_NO_MATCH, NTE_BAD_FLAGS, NTE_BAD_KEYSET (no such container),
// NTE_EXISTS, NTE_BAD_KEYSET_PARAM (a container name that cannot be stored),
// ERROR_ACCESS_DENIED (the location cannot be written).
BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR pszContainer, LPCWSTR pszProvider, DWORD dwProvType,
                          DWORD dwFlags);
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);

// The container's key of that key spec (AT_KEYEXCHANGE, AT_SIGNATURE);
// NTE_NO_KEY when it has none.
BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
// Makes a key pair in the container, replacing the key of the same key
// spec. Algid: AT_KEYEXCHANGE / AT_SIGNATURE or the provider's key
// algorithm identifiers.
BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
// Imports a private-key blob into the container (replacing the key of the
// same key spec), or a public-key blob as a key handle of its own.
// hPubKey (a wrapping key) is not supported.
BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                    HCRYPTKEY* phKey);
// PUBLICKEYBLOB, or PRIVATEKEYBLOB of an exportable key (NTE_BAD_KEY_STATE
// otherwise). hExpKey must be 0.
BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                    DWORD* pdwDataLen);
BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
BOOL CryptDestroyKey(HCRYPTKEY hKey);
// Decrypts in place: *pdwDataLen is the ciphertext's length on entry and the
// plaintext's on return. Final must be TRUE; hHash must be 0. RSA takes
// PKCS#1 v1.5 (or OAEP with CRYPT_OAEP) blocks least significant byte first.
BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                  DWORD* pdwDataLen);

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
// Fails with NTE_BAD_HASH_STATE once the hash value has been taken.
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
// HP_HASHVAL sets the hash value directly (a value of the algorithm's size).
BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
// Signs the hash value with the container's key of dwKeySpec. sDescription
// must be null. RSA: PKCS#1 v1.5, least significant byte first. SM2: r || s.
BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR sDescription, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen);
// Checks a signature (in the form CryptSignHashW gives) of the hash value
// with a key handle: NTE_BAD_SIGNATURE when it does not verify.
BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCWSTR sDescription, DWORD dwFlags);
BOOL CryptDestroyHash(HCRYPTHASH hHash);
