// SM2 encryption, its ciphertext encoding and the providers' layouts, checked
// by OpenSSL's SM2 decryption.
#include <gtest/gtest.h>

#include <cstring>

#include <openssl/err.h>

#include "sm/sm2.h"
#include "sm2_fixture.h"

using namespace smtest;

namespace {

// The four elements of SEQUENCE { INTEGER, INTEGER, OCTET STRING, OCTET STRING }
// as (tag, content), parsed strictly here to check what we produce.
struct Parsed {
  // Stays false unless the whole input parses; the contents may be partly filled when it is false.
  bool ok = false;
  Bytes x, y, c3, c2;
};

// The lambda advances the shared position pos one element at a time. Given a null content pointer
// it steps over the header alone, which is how the parse enters the SEQUENCE; with a pointer it
// copies the content and moves past it.
Parsed parse_ciphertext(const Bytes& der) {
  Parsed out;
  std::size_t pos = 0;
  auto element = [&](std::uint8_t tag, Bytes* content, std::size_t end) {
    if (pos + 2 > end || der[pos] != tag) return false;
    std::size_t len = der[pos + 1];
    std::size_t header = 2;
    // Long form: the low seven bits count the length octets that follow, of which one or two are
    // accepted. 82 01 2C means a length of 300 with a 4-byte header. A count of zero is the
    // indefinite form, which DER forbids.
    if (len & 0x80) {
      const std::size_t n = len & 0x7F;
      if (n == 0 || n > 2 || pos + 2 + n > end) return false;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = len << 8 | der[pos + 2 + i];
      if (len < 0x80) return false;  // not minimal
      header += n;
    }
    // Checked before the copy, so a length that runs past the input ends the parse instead of
    // reading beyond the buffer.
    if (pos + header + len > end) return false;
    if (content) content->assign(der.begin() + long(pos + header), der.begin() + long(pos + header + len));
    pos += header + (content ? len : 0);
    return true;
  };
  if (!element(0x30, nullptr, der.size())) return out;
  const std::size_t end = der.size();
  // The && chain fixes the order x, y, C3, C2, and the last test demands that C2 ends at the last
  // byte of the input.
  out.ok = element(0x02, &out.x, end) && element(0x02, &out.y, end) && element(0x04, &out.c3, end) &&
           element(0x04, &out.c2, end) && pos == end;
  return out;
}

// DER INTEGERs are signed, so a set top bit would mean a negative number, and a leading zero is
// allowed only to prevent that. 00 99 passes, 99 fails as negative and 00 11 fails because its
// zero is not needed.
bool minimal_positive(const Bytes& integer) {
  if (integer.empty() || (integer[0] & 0x80)) return false;
  return integer.size() == 1 || integer[0] != 0 || (integer[1] & 0x80);
}

// Turns an INTEGER's content into a fixed 32-byte coordinate by dropping leading zeros and padding
// on the left again. 33 bytes 00 99 … become 32, and 31 bytes gain one zero. The value must have
// at most 32 significant bytes, or the unsigned subtraction wraps.
Bytes fixed32(const Bytes& integer) {
  Bytes v = integer;
  while (!v.empty() && v[0] == 0) v.erase(v.begin());
  Bytes out(32 - v.size(), 0);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

class Sm2EncryptTest : public ::testing::Test {
 protected:
  // Every test gets its own curve and key. The public point is taken from the OpenSSL key, so what
  // the module encrypts to point_ can be opened with key_.
  void SetUp() override {
    curve_.reset(sm2_curve_new());
    ASSERT_TRUE(curve_);
    key_ = sm2_key();
    point_ = point_of(curve_.get(), key_.get());
    ASSERT_TRUE(point_);
  }

  Bytes encrypt(const Bytes& plain) {
    ByteBuffer out;
    // EXPECT and not ASSERT, because the fatal macros return without a value and cannot be used in
    // a function that returns Bytes.
    EXPECT_TRUE(sm2_encrypt(curve_.get(), point_.get(), plain.data(), plain.size(), &out));
    return Bytes(out.data(), out.data() + out.length());
  }

  // Members are destroyed in reverse order, so the point goes before the curve it was made for.
  Sm2CurvePtr curve_;
  Pkey key_;
  EcPointPtr point_;
};

}  // namespace

TEST_F(Sm2EncryptTest, OpenSslDecryptsOurCiphertexts) {
  Random rnd(81);
  bool saw_sign_byte = false, saw_plain_top = false;
  // Runs at least 40 times and then on until both INTEGER shapes have turned up, one with a sign
  // byte and one of 32 bytes without. The limit of 400 turns a shape that never appears into a
  // failure instead of an endless loop.
  for (int i = 0; i < 40 || !saw_sign_byte || !saw_plain_top; ++i) {
    ASSERT_LT(i, 400);
    // The key stream comes in 32-byte SM3 blocks, so the lengths lie just below, at and above one
    // block and around two. 300 also forces two length octets in the encoding.
    static const std::size_t kLengths[] = {16, 1, 31, 32, 33, 64, 65, 100, 300};
    const Bytes plain = rnd.bytes(kLengths[i % 9]);
    const Bytes ct = encrypt(plain);
    const Parsed p = parse_ciphertext(ct);
    ASSERT_TRUE(p.ok) << to_hex(ct);
    EXPECT_TRUE(minimal_positive(p.x)) << to_hex(p.x);
    EXPECT_TRUE(minimal_positive(p.y)) << to_hex(p.y);
    // In an INTEGER already found minimal, a leading zero byte is the sign byte in front of a set
    // top bit.
    saw_sign_byte = saw_sign_byte || p.x[0] == 0 || p.y[0] == 0;
    saw_plain_top = saw_plain_top || (p.x.size() == 32 && p.x[0] < 0x80);
    EXPECT_EQ(p.c3.size(), 32u);
    // C2 is the plaintext XORed with the key stream, so it has the plaintext's length.
    EXPECT_EQ(p.c2.size(), plain.size());
    Bytes back;
    ASSERT_TRUE(openssl_decrypt(key_.get(), ct.data(), ct.size(), &back)) << "length " << plain.size();
    EXPECT_EQ(back, plain);
  }
}

// A key stream that is all zero over the message leaves C2 equal to the
// plaintext, and decryptors refuse the ciphertext. For one-byte messages that
// is one draw in 256, so over 1200 messages a missing redraw shows almost
// surely.
TEST_F(Sm2EncryptTest, OneByteMessagesAlwaysDecrypt) {
  Random rnd(83);
  for (int i = 0; i < 1200; ++i) {
    const Bytes plain = rnd.bytes(1);
    const Bytes ct = encrypt(plain);
    Bytes back;
    // Without the redraw, all 1200 messages would pass with a chance of (255/256)^1200, about 0.9
    // percent. The fatal check stops at the first bad message and names it.
    ASSERT_TRUE(openssl_decrypt(key_.get(), ct.data(), ct.size(), &back)) << "message " << i;
    ASSERT_EQ(back, plain);
  }
}

TEST_F(Sm2EncryptTest, PlaintextInPiecesGivesTheSameKind) {
  Random rnd(82);
  const Bytes plain = rnd.bytes(100);
  Sm2EncryptorPtr enc(sm2_encryptor_new(curve_.get()));
  // Starting draws the ephemeral key and hands back C1, which the caller owns and needs later for
  // the encoding.
  EcPointPtr c1(sm2_encryptor_start(enc.get(), point_.get()));
  ASSERT_TRUE(c1);
  // Updates work in place, so this buffer starts as the plaintext and ends as C2.
  Bytes c2 = plain;
  std::size_t done = 0;
  // The pieces add up to 100 and cut the stream at 1, 32, 33, 33 and 100: inside a key-stream
  // block, at its end, just after it, and once with nothing to do. A position lost between calls
  // would garble the rest.
  for (int piece : {1, 31, 1, 0, 67}) {
    // The return value is the number of bytes handled, so the empty piece rightly returns 0, the
    // same value a refusal gives.
    EXPECT_EQ(sm2_encryptor_update(enc.get(), c2.data() + done, piece), piece);
    done += std::size_t(piece);
  }
  std::uint8_t c3[32];
  ASSERT_EQ(sm2_encryptor_finish(enc.get(), c3), 32);
  std::size_t size = 0;
  // With a null output the call stores the needed length in size and still returns 0; the second
  // call reads size as the buffer's capacity.
  ASSERT_EQ(sm2_encode_ciphertext(curve_.get(), c1.get(), c2.data(), c2.size(), c3, 32, nullptr,
                                  &size),
            0);
  Bytes der(size);
  ASSERT_EQ(sm2_encode_ciphertext(curve_.get(), c1.get(), c2.data(), c2.size(), c3, 32, der.data(),
                                  &size),
            0);
  Bytes back;
  ASSERT_TRUE(openssl_decrypt(key_.get(), der.data(), der.size(), &back));
  EXPECT_EQ(back, plain);
}

TEST_F(Sm2EncryptTest, EncryptorRefusesMisuse) {
  std::uint8_t buf[4] = {1, 2, 3, 4};
  std::uint8_t c3[32];
  // The encryptor moves from new to started to finished, and calls out of that order must return 0
  // or null.
  Sm2EncryptorPtr enc(sm2_encryptor_new(curve_.get()));
  EXPECT_EQ(sm2_encryptor_update(enc.get(), buf, 4), 0) << "before start";
  EXPECT_EQ(sm2_encryptor_finish(enc.get(), c3), 0) << "before start";
  // A failed start must not use the encryptor up: after the null point and infinity are refused,
  // the same object starts normally below.
  EXPECT_EQ(EcPointPtr(sm2_encryptor_start(enc.get(), nullptr)), nullptr);
  EcPointPtr infinity(EC_POINT_new(curve_->group));
  EC_POINT_set_to_infinity(curve_->group, infinity.get());
  EXPECT_EQ(EcPointPtr(sm2_encryptor_start(enc.get(), infinity.get())), nullptr);

  EcPointPtr c1(sm2_encryptor_start(enc.get(), point_.get()));
  ASSERT_TRUE(c1);
  // The second start is refused but leaves the running encryption intact, since finish still
  // returns 32 further down.
  EXPECT_EQ(EcPointPtr(sm2_encryptor_start(enc.get(), point_.get())), nullptr) << "started twice";
  EXPECT_EQ(sm2_encryptor_update(enc.get(), nullptr, 4), 0);
  EXPECT_EQ(sm2_encryptor_update(enc.get(), buf, -1), 0);
  EXPECT_EQ(sm2_encryptor_update(nullptr, buf, 4), 0);
  // Because updates encrypt in place, a refusal that came too late would show as changed bytes
  // here.
  EXPECT_EQ(Bytes(buf, buf + 4), Bytes({1, 2, 3, 4})) << "a refused update touched the buffer";
  // Finishing works although no update succeeded, so an empty message is not an error at this
  // level.
  EXPECT_EQ(sm2_encryptor_finish(enc.get(), c3), 32);
  EXPECT_EQ(sm2_encryptor_finish(enc.get(), c3), 0) << "finished twice";
  EXPECT_EQ(EcPointPtr(sm2_encryptor_start(nullptr, point_.get())), nullptr);
}

TEST_F(Sm2EncryptTest, EncodingSizeQueryAndShortBuffer) {
  // Using G as C1 gives coordinates known in advance, so the INTEGER lengths are the same on each
  // run.
  EcPointPtr c1(EC_POINT_dup(curve_->G, curve_->group));
  // 200 bytes of C2 need a long-form length, 81 C8. The content is 34 + 35 + 34 + 203 = 306 bytes,
  // so the SEQUENCE header is 30 82 01 32 and the whole encoding takes 310.
  const Bytes c2(200, 0x42), c3(32, 0x33);
  std::size_t size = 0;
  ASSERT_EQ(sm2_encode_ciphertext(curve_.get(), c1.get(), c2.data(), c2.size(), c3.data(), 32,
                                  nullptr, &size),
            0);
  Bytes der(size);
  // One byte too few must fail, and the call then reports the needed size through the same
  // variable, so a caller can allocate and try again.
  std::size_t small = size - 1;
  EXPECT_EQ(sm2_encode_ciphertext(curve_.get(), c1.get(), c2.data(), c2.size(), c3.data(), 32,
                                  der.data(), &small),
            1);
  EXPECT_EQ(small, size);
  ASSERT_EQ(sm2_encode_ciphertext(curve_.get(), c1.get(), c2.data(), c2.size(), c3.data(), 32,
                                  der.data(), &size),
            0);
  const Parsed p = parse_ciphertext(der);  // long-form lengths for C2 and the SEQUENCE
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.c2, c2);
  // G's x begins 32 C4: no sign byte; y begins BC: a sign byte.
  EXPECT_EQ(p.x.size(), 32u);
  // The 33rd byte is the zero that keeps y positive.
  EXPECT_EQ(p.y.size(), 33u);
  // Infinity has no x and y to encode, so even the size query fails.
  EcPointPtr infinity(EC_POINT_new(curve_->group));
  EC_POINT_set_to_infinity(curve_->group, infinity.get());
  EXPECT_EQ(sm2_encode_ciphertext(curve_.get(), infinity.get(), c2.data(), c2.size(), c3.data(), 32,
                                  nullptr, &size),
            1);
}

// --- Providers' layouts ---------------------------------------------------------

TEST_F(Sm2EncryptTest, ConvertsOursAndOpenSslsCiphertextsToBothLayouts) {
  Random rnd(83);
  for (int i = 0; i < 8; ++i) {
    const Bytes plain = rnd.bytes(16 + std::size_t(i) * 20);
    // Odd rounds use the module's ciphertexts and even rounds OpenSSL's, so the converter is not
    // tested on one encoder's output alone.
    const Bytes ct = i % 2 ? encrypt(plain) : openssl_encrypt(key_.get(), plain);
    const Parsed p = parse_ciphertext(ct);
    ASSERT_TRUE(p.ok);
    std::uint32_t size = 0;
    ASSERT_EQ(sm2_convert_ciphertext(ct.data(), std::uint32_t(ct.size()), Sm2CipherLayout::C1C3C2,
                                     nullptr, &size),
              0u);
    // The fixed layouts hold 32 bytes each of x, y and C3 plus C2, with no 04 byte in front: a
    // 16-byte message gives 112.
    ASSERT_EQ(size, plain.size() + 96);
    for (auto layout : {Sm2CipherLayout::C1C3C2, Sm2CipherLayout::C1C2C3}) {
      Bytes out(size);
      std::uint32_t len = size;
      ASSERT_EQ(sm2_convert_ciphertext(ct.data(), std::uint32_t(ct.size()), layout, out.data(), &len),
                0u);
      // The expected coordinates go through fixed32 because the INTEGERs vary in length while the
      // layouts have fixed offsets.
      Bytes expected = fixed32(p.x);
      const Bytes y = fixed32(p.y);
      expected.insert(expected.end(), y.begin(), y.end());
      // The two layouts differ just in which of C3 and C2 follows the point.
      const Bytes& first = layout == Sm2CipherLayout::C1C3C2 ? p.c3 : p.c2;
      const Bytes& second = layout == Sm2CipherLayout::C1C3C2 ? p.c2 : p.c3;
      expected.insert(expected.end(), first.begin(), first.end());
      expected.insert(expected.end(), second.begin(), second.end());
      EXPECT_EQ(out, expected);
    }
  }
}

namespace {

// Writes one element with a short length below 128 and a single length octet after 81 from there
// on, so content must stay below 256 bytes. Five bytes give tag 05, and 200 bytes give tag 81 C8.
Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out = {tag};
  if (content.size() < 0x80) {
    out.push_back(std::uint8_t(content.size()));
  } else {
    out.push_back(0x81);
    out.push_back(std::uint8_t(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Joins the elements unchanged and in the given order, which lets the tests build sequences with
// wrong tags, missing items or stray bytes.
Bytes seq(std::initializer_list<Bytes> items) {
  Bytes content;
  for (const auto& i : items) content.insert(content.end(), i.begin(), i.end());
  return tlv(0x30, content);
}

}  // namespace

TEST(Sm2ConvertCipher, CoordinatesOfEveryWidthLandAtFixedOffsets) {
  Bytes x31(31, 0x11), y(32, 0x22);
  Bytes x_neg(32, 0x99);  // top bit set, no sign byte: the encoding's old form
  // The same number as x_neg in strict DER form, with its sign byte; both must come out as the
  // same 32 bytes.
  Bytes x_pos = {0x00};
  x_pos.insert(x_pos.end(), x_neg.begin(), x_neg.end());
  const Bytes c3(32, 0x33), c2(5, 0x44);
  // x is the INTEGER content as encoded, x_fixed the 32 bytes expected at the start of the output.
  struct Case {
    const char* what;
    Bytes x;
    Bytes x_fixed;
  } cases[] = {
      {"31 significant bytes", x31, [] { Bytes b(1, 0); b.insert(b.end(), 31, 0x11); return b; }()},
      {"negative form", x_neg, x_neg},
      {"with sign byte", x_pos, x_neg},
      {"zero", Bytes{0x00}, Bytes(32, 0)},
  };
  for (const auto& c : cases) {
    const Bytes der = seq({tlv(0x02, c.x), tlv(0x02, y), tlv(0x04, c3), tlv(0x04, c2)});
    // 96 fixed bytes plus the 5 of C2. If a short or long x moved the offsets, the y, C3 and C2
    // comparisons below would fail too.
    Bytes out(101);
    std::uint32_t len = 101;
    ASSERT_EQ(sm2_convert_ciphertext(der.data(), std::uint32_t(der.size()), Sm2CipherLayout::C1C3C2,
                                     out.data(), &len),
              0u)
        << c.what;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), c.x_fixed) << c.what;
    EXPECT_EQ(Bytes(out.begin() + 32, out.begin() + 64), y) << c.what;
    EXPECT_EQ(Bytes(out.begin() + 64, out.begin() + 96), c3) << c.what;
    EXPECT_EQ(Bytes(out.begin() + 96, out.end()), c2) << c.what;
  }
}

TEST(Sm2ConvertCipher, RefusesMalformedInput) {
  const Bytes x(32, 0x11), y(32, 0x22), c3(32, 0x33), c2(5, 0x44);
  const Bytes good = seq({tlv(0x02, x), tlv(0x02, y), tlv(0x04, c3), tlv(0x04, c2)});
  // The SEQUENCE length counts the extra zero byte, 110 instead of 109, so the outer element is
  // well formed and the fault lies within it.
  Bytes trailing_inside = seq({tlv(0x02, x), tlv(0x02, y), tlv(0x04, c3), tlv(0x04, c2), Bytes{0x00}});
  // The length byte still promises 109 bytes while 108 remain.
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes indefinite = good;
  // The content of 109 bytes has a one-byte length, so index 1 is the whole length field.
  indefinite[1] = 0x80;
  // Starts with 01 and not 00, so the first byte cannot be dropped as a sign byte and the number
  // does not fit a coordinate.
  Bytes x33 = {0x01};
  x33.insert(x33.end(), 32, 0x11);
  struct Case {
    const char* what;
    Bytes der;
  } cases[] = {
      {"trailing bytes inside the SEQUENCE", trailing_inside},
      {"truncated", truncated},
      {"indefinite length", indefinite},
      {"SET instead of SEQUENCE", [&] { Bytes b = good; b[0] = 0x31; return b; }()},
      {"x not an INTEGER", seq({tlv(0x04, x), tlv(0x02, y), tlv(0x04, c3), tlv(0x04, c2)})},
      {"y not an INTEGER", seq({tlv(0x02, x), tlv(0x04, y), tlv(0x04, c3), tlv(0x04, c2)})},
      {"C3 not an OCTET STRING", seq({tlv(0x02, x), tlv(0x02, y), tlv(0x02, c3), tlv(0x04, c2)})},
      {"C2 missing", seq({tlv(0x02, x), tlv(0x02, y), tlv(0x04, c3)})},
      {"C3 of 31 bytes", seq({tlv(0x02, x), tlv(0x02, y), tlv(0x04, Bytes(31, 3)), tlv(0x04, c2)})},
      {"C3 of 33 bytes", seq({tlv(0x02, x), tlv(0x02, y), tlv(0x04, Bytes(33, 3)), tlv(0x04, c2)})},
      {"x of 33 significant bytes", seq({tlv(0x02, x33), tlv(0x02, y), tlv(0x04, c3), tlv(0x04, c2)})},
      {"five length octets", from_hex("3085000000000a")},
      {"empty", Bytes{}},
  };
  for (const auto& c : cases) {
    // Empties OpenSSL's error queue, so the error examined below was raised by this very call.
    ERR_clear_error();
    // With 200 bytes the buffer is large enough, which rules out size as the reason for a refusal,
    // and the fill pattern shows any early write.
    Bytes out(200, 0xAB);
    std::uint32_t len = 200;
    EXPECT_EQ(sm2_convert_ciphertext(c.der.data(), std::uint32_t(c.der.size()),
                                     Sm2CipherLayout::C1C3C2, out.data(), &len),
              1u)
        << c.what;
    EXPECT_EQ(out, Bytes(200, 0xAB)) << c.what;
    EXPECT_EQ(ERR_GET_LIB(ERR_peek_last_error()), ERR_LIB_SM2) << c.what;
  }
  ERR_clear_error();
  // Bytes after the SEQUENCE are not looked at.
  Bytes after = good;
  after.push_back(0x00);
  // For a size query the incoming length does not matter, so zero is fine here.
  std::uint32_t len = 0;
  EXPECT_EQ(sm2_convert_ciphertext(after.data(), std::uint32_t(after.size()),
                                   Sm2CipherLayout::C1C2C3, nullptr, &len),
            0u);
  EXPECT_EQ(len, 101u);
  // One byte short of the 101 needed: the call fails, reports 101 and writes nothing.
  Bytes small(100, 0xAB);
  len = 100;
  EXPECT_EQ(sm2_convert_ciphertext(good.data(), std::uint32_t(good.size()), Sm2CipherLayout::C1C2C3,
                                   small.data(), &len),
            1u);
  EXPECT_EQ(len, 101u);
  EXPECT_EQ(small, Bytes(100, 0xAB));
}
