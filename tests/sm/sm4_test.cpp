/*
 * Tests three layers: the SM4 block functions on an expanded Sm4Key, the EVP_CIPHER record that
 * puts them behind OpenSSL's init, update and final, and the mapping between nid 9004 and its
 * ASN.1 object. OpenSSL's own SM4-ECB is the main reference: both sides get the same key and
 * plaintext and must give the same bytes. The block functions take lengths in bytes and add no
 * padding, while messages sent through the record are padded to whole blocks. Most record tests go
 * through run_evp; those that change the key length, copy a context or reuse one call the EVP
 * functions step by step.
 */
#include "sm/sm4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "sm_test_util.h"

using smtest::Bytes;
using smtest::from_hex;
using smtest::to_hex;

namespace {

// Serves as key and as plaintext: the standard's example encrypts the key bytes under themselves.
const Bytes kStandardKey = from_hex("0123456789abcdeffedcba9876543210");

// Runs a whole message through the library's init/update/final with one
// cipher, feeding it in pieces of at most `piece` bytes.
bool run_evp(const EVP_CIPHER* cipher, bool encrypt, const Bytes& key, const Bytes& in, Bytes* out,
             std::size_t piece = SIZE_MAX) {
  smtest::CipherCtx ctx(EVP_CIPHER_CTX_new());
  // One spare block holds the padding when encrypting, and is the room an update may need beyond
  // its input when decrypting.
  out->assign(in.size() + 16, 0);
  int total = 0, n = 0;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
    return false;
  // Input and output advance separately, because the context holds back incomplete blocks: a first
  // piece of 1000 bytes encrypts to 992 and leaves 8 waiting. With empty input the loop is skipped
  // and final alone produces the padding block.
  for (std::size_t done = 0; done < in.size();) {
    const std::size_t len = std::min(piece, in.size() - done);
    if (EVP_CipherUpdate(ctx.get(), out->data() + total, &n, in.data() + done, int(len)) != 1)
      return false;
    total += n;
    done += len;
  }
  // When decrypting, bad padding or an incomplete last block shows up here. On failure out keeps
  // its oversized buffer, so callers must not use its contents.
  if (EVP_CipherFinal_ex(ctx.get(), out->data() + total, &n) != 1) return false;
  out->resize(std::size_t(total + n));
  return true;
}

const EVP_CIPHER* openssl_sm4_ecb() { return EVP_sm4_ecb(); }

}  // namespace

TEST(Sm4, StandardVectorAndItsInverse) {
  Sm4Key ks;
  sm4_set_key(&ks, kStandardKey.data());
  Bytes out(16), back(16);
  sm4_encrypt_blocks(&ks, kStandardKey.data(), 16, out.data());
  EXPECT_EQ(to_hex(out), "681edf34d206965e86b3e94f536e4246");
  sm4_decrypt_blocks(&ks, out.data(), 16, back.data());
  EXPECT_EQ(back, kStandardKey);
}

TEST(Sm4, MillionFoldIteration) {
  Sm4Key ks;
  sm4_set_key(&ks, kStandardKey.data());
  Bytes block = kStandardKey;
  // Each result is the next input, so an error in any round spoils the end value. Source and
  // destination are the same buffer, and the second loop undoes the first.
  for (int i = 0; i < 1000000; ++i) sm4_encrypt_blocks(&ks, block.data(), 16, block.data());
  EXPECT_EQ(to_hex(block), "595298c7c6fd271f0402f804c33d3f66");
  for (int i = 0; i < 1000000; ++i) sm4_decrypt_blocks(&ks, block.data(), 16, block.data());
  EXPECT_EQ(block, kStandardKey);
}

// The bulk path works on groups of blocks and a tail of single ones; every
// block count up to a few groups, in place and out of place, against
// OpenSSL's SM4-ECB without padding.
TEST(Sm4, BlockFunctionsAgreeWithOpenSslForEveryBlockCount) {
  smtest::Random rnd(41);
  const Bytes key = rnd.bytes(16);
  Sm4Key ks;
  sm4_set_key(&ks, key.data());
  for (std::size_t blocks = 0; blocks <= 19; ++blocks) {
    const Bytes plain = rnd.bytes(16 * blocks);
    smtest::CipherCtx ctx(EVP_CIPHER_CTX_new());
    Bytes expected(plain.size() + 16);
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), openssl_sm4_ecb(), nullptr, key.data(), nullptr), 1);
    // With padding off and only whole blocks given, the update delivers everything, so no final
    // call is needed and n is the full length.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), expected.data(), &n, plain.data(), int(plain.size())), 1);
    expected.resize(std::size_t(n));

    Bytes out(plain.size());
    sm4_encrypt_blocks(&ks, plain.data(), std::int64_t(plain.size()), out.data());
    EXPECT_EQ(out, expected) << blocks << " blocks";
    // The copy is encrypted over itself and then decrypted over itself, so plain stays intact for
    // the last comparison.
    Bytes inplace = plain;
    sm4_encrypt_blocks(&ks, inplace.data(), std::int64_t(inplace.size()), inplace.data());
    EXPECT_EQ(inplace, expected) << blocks << " blocks in place";
    sm4_decrypt_blocks(&ks, inplace.data(), std::int64_t(inplace.size()), inplace.data());
    EXPECT_EQ(inplace, plain) << blocks << " blocks decrypted";
  }
}

TEST(Sm4, OnlyWholeBlocksAreTouched) {
  Sm4Key ks;
  sm4_set_key(&ks, kStandardKey.data());
  Bytes in(40, 0x11), out(40, 0xEE);
  // 40 bytes are two blocks and 8 left over: bytes 0 to 31 are written, and the last 8 must keep
  // the 0xEE fill.
  sm4_encrypt_blocks(&ks, in.data(), 40, out.data());
  EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(8, 0xEE)) << "partial block was written";
  Bytes untouched(16, 0xEE);
  // None of these lengths holds a whole block. -16 is divisible by 16, so a remainder check alone
  // would let it through; the sign matters too.
  for (std::int64_t len : {0, -1, -16, 15}) {
    Bytes o(16, 0xEE);
    sm4_encrypt_blocks(&ks, in.data(), len, o.data());
    sm4_decrypt_blocks(&ks, in.data(), len, o.data());
    EXPECT_EQ(o, untouched) << len;
  }
}

TEST(Sm4Cipher, RecordDescribesEcbWithoutIv) {
  const EVP_CIPHER* c = GetSm4Cipher();
  ASSERT_NE(c, nullptr);
  // Repeated calls return the same record, and the tests never free it.
  EXPECT_EQ(c, GetSm4Cipher());
  EXPECT_EQ(EVP_CIPHER_get_nid(c), 9004);
  EXPECT_EQ(EVP_CIPHER_get_block_size(c), 16);
  EXPECT_EQ(EVP_CIPHER_get_key_length(c), 16);
  EXPECT_EQ(EVP_CIPHER_get_iv_length(c), 0);
  EXPECT_EQ(EVP_CIPHER_get_mode(c), 0);
  // Without this flag EVP_CIPHER_CTX_set_key_length would refuse any length but 16, and
  // KeyOfAnotherLengthIsRefused could not get as far as the key check.
  EXPECT_NE(EVP_CIPHER_get_flags(c) & EVP_CIPH_VARIABLE_LENGTH, 0u);
}

// Through the library, ours and OpenSSL's SM4-ECB give the same bytes for
// every message length, and each decrypts the other's output.
TEST(Sm4Cipher, AgreesWithOpenSslOnEveryShortLength) {
  smtest::Random rnd(42);
  for (std::size_t len = 0; len <= 300; ++len) {
    const Bytes key = rnd.bytes(16);
    const Bytes plain = rnd.bytes(len);
    Bytes ours, theirs, back;
    ASSERT_TRUE(run_evp(GetSm4Cipher(), true, key, plain, &ours));
    ASSERT_TRUE(run_evp(openssl_sm4_ecb(), true, key, plain, &theirs));
    ASSERT_EQ(ours, theirs) << "length " << len;
    // Padding adds 1 to 16 bytes: length 0 gives 16, 15 gives 16, 16 gives 32 and 300 gives 304.
    EXPECT_EQ(ours.size(), (len / 16 + 1) * 16);
    ASSERT_TRUE(run_evp(GetSm4Cipher(), false, key, theirs, &back)) << len;
    EXPECT_EQ(back, plain) << "length " << len;
  }
}

TEST(Sm4Cipher, LargeMessagesInUnevenPieces) {
  smtest::Random rnd(43);
  const Bytes key = rnd.bytes(16);
  for (std::size_t len : {16384u, 1000001u}) {
    const Bytes plain = rnd.bytes(len);
    Bytes theirs, ours_whole, ours_pieces, back;
    ASSERT_TRUE(run_evp(openssl_sm4_ecb(), true, key, plain, &theirs));
    ASSERT_TRUE(run_evp(GetSm4Cipher(), true, key, plain, &ours_whole));
    // Neither 1000 nor 777 is a multiple of 16, so partial blocks (8 and 9 bytes after the first
    // piece) must carry over from one update to the next.
    ASSERT_TRUE(run_evp(GetSm4Cipher(), true, key, plain, &ours_pieces, 1000));
    EXPECT_TRUE(ours_whole == theirs) << len;
    EXPECT_TRUE(ours_pieces == theirs) << len;
    ASSERT_TRUE(run_evp(GetSm4Cipher(), false, key, theirs, &back, 777));
    EXPECT_TRUE(back == plain) << len;
  }
}

TEST(Sm4Cipher, SixteenBytesGainAPaddingBlockAndEqualBlocksStayEqual) {
  const Bytes plain(32, 0x5A);
  Bytes out;
  ASSERT_TRUE(run_evp(GetSm4Cipher(), true, kStandardKey, Bytes(16, 0x5A), &out));
  EXPECT_EQ(out.size(), 32u);
  ASSERT_TRUE(run_evp(GetSm4Cipher(), true, kStandardKey, plain, &out));
  ASSERT_EQ(out.size(), 48u);
  // ECB does not chain, so two equal plaintext blocks encrypt alike. The third block is padding
  // and is left out of the comparison.
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 16, out.begin() + 16));
}

TEST(Sm4Cipher, AnIvIsIgnored) {
  const Bytes plain(20, 0x33);
  const Bytes iv(16, 0x77);
  Bytes without;
  ASSERT_TRUE(run_evp(GetSm4Cipher(), true, kStandardKey, plain, &without));
  smtest::CipherCtx ctx(EVP_CIPHER_CTX_new());
  // 20 bytes of plaintext pad to 32, so 48 leaves a block to spare.
  Bytes with(48);
  int n = 0, m = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), GetSm4Cipher(), nullptr, kStandardKey.data(), iv.data()), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), with.data(), &n, plain.data(), int(plain.size())), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx.get(), with.data() + n, &m), 1);
  with.resize(std::size_t(n + m));
  EXPECT_EQ(with, without);
}

TEST(Sm4Cipher, WrongKeyOrCutCiphertextFailsAtFinal) {
  smtest::Random rnd(44);
  const Bytes plain = rnd.bytes(100);
  Bytes cipher, out;
  ASSERT_TRUE(run_evp(GetSm4Cipher(), true, kStandardKey, plain, &cipher));
  Bytes other_key = kStandardKey;
  // Flipping a bit in byte 0 keeps all eight keys different from the real one, whatever the loop
  // puts in byte 1.
  other_key[0] ^= 1;
  // A wrong key gives random padding bytes: almost always refused.
  int refused = 0;
  for (int i = 0; i < 8; ++i) {
    other_key[1] = std::uint8_t(i);
    refused += run_evp(GetSm4Cipher(), false, other_key, cipher, &out) ? 0 : 1;
  }
  // About one wrong key in 256 yields a last byte of 1, which is valid padding, so the test
  // tolerates up to two accepted keys out of eight.
  EXPECT_GE(refused, 6);
  // 100 bytes were padded to 112; 111 is no longer a whole number of blocks.
  cipher.resize(cipher.size() - 1);
  EXPECT_FALSE(run_evp(GetSm4Cipher(), false, kStandardKey, cipher, &out));
}

// The record allows the context's key length to be changed, as the library's
// own PKCS#7 decryption does to fit the session key it decrypted; a key of
// any length but 16 bytes must be refused, not read past its end.
TEST(Sm4Cipher, KeyOfAnotherLengthIsRefused) {
  for (int length : {1, 8, 15, 17, 32}) {
    // Exactly `length` bytes, so that reading further is caught under ASan.
    std::unique_ptr<unsigned char[]> key(new unsigned char[std::size_t(length)]);
    std::memset(key.get(), 0x42, std::size_t(length));
    smtest::CipherCtx ctx(EVP_CIPHER_CTX_new());
    // The cipher is set first without a key, since the length can only be changed on a context
    // that has a cipher and must be in place before the key is read. The later init passes a null
    // cipher to keep this one.
    ASSERT_EQ(EVP_DecryptInit_ex(ctx.get(), GetSm4Cipher(), nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(ctx.get(), length), 1) << length;
    EXPECT_NE(EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.get(), nullptr), 1) << length;
  }
  // Set back to 16, the context works again and agrees with OpenSSL.
  const Bytes plain(40, 0x17);
  Bytes expected;
  ASSERT_TRUE(run_evp(openssl_sm4_ecb(), true, kStandardKey, plain, &expected));
  smtest::CipherCtx ctx(EVP_CIPHER_CTX_new());
  ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), GetSm4Cipher(), nullptr, nullptr, nullptr), 1);
  // Passing through a length of 8 with no key set must leave nothing behind once 16 is restored.
  ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(ctx.get(), 8), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(ctx.get(), 16), 1);
  ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, kStandardKey.data(), nullptr), 1);
  Bytes out(64);
  int n = 0, m = 0;
  ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), int(plain.size())), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m), 1);
  out.resize(std::size_t(n + m));
  EXPECT_EQ(out, expected);
}

TEST(Sm4Cipher, ContextCopyCarriesItsOwnKeySchedule) {
  smtest::Random rnd(45);
  const Bytes plain = rnd.bytes(64);
  Bytes expected;
  ASSERT_TRUE(run_evp(openssl_sm4_ecb(), true, kStandardKey, plain, &expected));

  smtest::CipherCtx a(EVP_CIPHER_CTX_new());
  ASSERT_EQ(EVP_EncryptInit_ex(a.get(), GetSm4Cipher(), nullptr, kStandardKey.data(), nullptr), 1);
  Bytes out_a(96), out_b(96);
  int n = 0;
  // 20 bytes give one block of output and leave 4 inside the context, so the copy below is taken
  // in mid-message and must carry those 4 bytes as well as the key schedule.
  ASSERT_EQ(EVP_EncryptUpdate(a.get(), out_a.data(), &n, plain.data(), 20), 1);
  ASSERT_EQ(n, 16);
  std::memcpy(out_b.data(), out_a.data(), 16);
  smtest::CipherCtx b(EVP_CIPHER_CTX_new());
  ASSERT_EQ(EVP_CIPHER_CTX_copy(b.get(), a.get()), 1);
  a.reset();  // the copy must not depend on the original
  int m = 0, f = 0;
  // The 4 held bytes and these 44 make three blocks, and final adds the padding block: 16 + 48 +
  // 16 = 80 bytes in all.
  ASSERT_EQ(EVP_EncryptUpdate(b.get(), out_b.data() + 16, &m, plain.data() + 20, 44), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(b.get(), out_b.data() + 16 + m, &f), 1);
  out_b.resize(std::size_t(16 + m + f));
  EXPECT_EQ(out_b, expected);
}

TEST(Sm4Cipher, ContextReinitialisedWithAnotherKey) {
  smtest::Random rnd(46);
  const Bytes k1 = rnd.bytes(16), k2 = rnd.bytes(16), plain = rnd.bytes(33);
  Bytes e1, e2;
  ASSERT_TRUE(run_evp(openssl_sm4_ecb(), true, k1, plain, &e1));
  ASSERT_TRUE(run_evp(openssl_sm4_ecb(), true, k2, plain, &e2));
  smtest::CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The context is not reset between rounds, so the second init has to replace the first key's
  // schedule completely. The loop compares addresses to pick the matching expected bytes.
  for (const auto* pair : {&k1, &k2}) {
    Bytes out(64);
    int n = 0, m = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), GetSm4Cipher(), nullptr, pair->data(), nullptr), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), int(plain.size())), 1);
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m), 1);
    out.resize(std::size_t(n + m));
    EXPECT_EQ(out, pair == &k1 ? e1 : e2);
  }
}

TEST(Sm4Object, ObjectForNidEncodesTheSms4Identifier) {
  ASN1_OBJECT* o = ObjectForNid(9004);
  ASSERT_NE(o, nullptr);
  // A null pointer makes i2d_ASN1_OBJECT allocate the buffer, which the test then has to free.
  unsigned char* der = nullptr;
  const int len = i2d_ASN1_OBJECT(o, &der);
  // Tag and length bytes plus the 5 content bytes that OBJ_length reports further down.
  ASSERT_EQ(len, 7);
  EXPECT_EQ(to_hex(der, std::size_t(len)), "0605534d533400");
  OPENSSL_free(der);
  EXPECT_EQ(NidForObject(o), 9004);
  // Handed to a structure that frees it: the next call still works.
  X509_ALGOR* alg = X509_ALGOR_new();
  // On success the structure owns o and frees it with itself, so o must not be used after this. An
  // object shared between calls would be gone by the time of the next ObjectForNid.
  ASSERT_EQ(X509_ALGOR_set0(alg, o, V_ASN1_NULL, nullptr), 1);
  X509_ALGOR_free(alg);
  ASN1_OBJECT* again = ObjectForNid(9004);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(OBJ_length(again), 5u);
  ASN1_OBJECT_free(again);
}

TEST(Sm4Object, OtherIdentifiersAreTheLibrarysObjects) {
  for (int nid : {NID_aes_128_cbc, NID_des_ede3_cbc, NID_rc4, NID_des_cbc}) {
    ASN1_OBJECT* o = ObjectForNid(nid);
    ASSERT_NE(o, nullptr) << nid;
    // Pointer equality shows that the library's own table entry is returned, not a copy.
    EXPECT_EQ(o, OBJ_nid2obj(nid));
    EXPECT_EQ(NidForObject(o), nid);
    ASN1_OBJECT_free(o);  // a no-op for the library's table objects
  }
}

TEST(Sm4Object, NidForObjectRecognisesExactlyTheFiveBytes) {
  struct Case {
    const char* der;
    int nid;
  } cases[] = {
      {"0605534d533400", 9004},
      {"0604534d5334", NID_undef},
      {"0606534d53340000", NID_undef},
      {"0605534d533401", NID_undef},
      {"0609 6086480165030401 02", NID_aes_128_cbc},
  };
  // The near misses are one byte short, one byte longer and different in the last byte; their DER
  // length bytes are adjusted so that they still parse. The AES entry shows that other objects get
  // the library's nid.
  for (const auto& c : cases) {
    const Bytes der = from_hex(c.der);
    // d2i_ASN1_OBJECT moves the pointer it is given past the parsed bytes, so it needs a variable
    // of its own.
    const unsigned char* p = der.data();
    ASN1_OBJECT* o = d2i_ASN1_OBJECT(nullptr, &p, long(der.size()));
    ASSERT_NE(o, nullptr) << c.der;
    EXPECT_EQ(NidForObject(o), c.nid) << c.der;
    ASN1_OBJECT_free(o);
  }
  EXPECT_EQ(NidForObject(nullptr), NID_undef);
}
