/*
 * Implements SM2 over OpenSSL: curve objects, public keys from certificates, signature checks,
 * encryption, ciphertext conversion and private-key blobs. Most operations take a Sm2Curve from
 * sm2_curve_new, which carries the group and a scratch BN_CTX, so one curve object must not be
 * used by two threads at once. Encryption is a sequence of start, update and finish on a
 * Sm2Encryptor, and sm2_encrypt drives it for a whole message. The point arithmetic itself comes
 * from sm2_arith.h, and hashing goes through Sm3Context. Pointers returned by the functions that
 * create points, curves or keys belong to the caller.
 */
#include "sm/sm2.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "platform/crypt/certs.h"
#include "sm/sm2_arith.h"

namespace {

// The recommended curve of GB/T 32918.5.
constexpr char kP[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF";
constexpr char kA[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC";
constexpr char kB[] = "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93";
constexpr char kN[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";
constexpr char kXG[] = "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7";
constexpr char kYG[] = "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";
constexpr char kH[] = "1";

// Mixed into the generator as additional input before each draw.
constexpr char kRandomSeed[8] = {'Z', 'e', 'n', 'q', 'R', 'n', 'g', '1'};

// Errors the library queues while it judges input that may well be invalid
// are dropped at the end of the scope; the caller's earlier errors stay.
class ErrorScope {
 public:
  // The mark is removed in the destructor, so each early return of a function holding an
  // ErrorScope also drops the errors queued since this point.
  ErrorScope() { ERR_set_mark(); }
  ~ErrorScope() { ERR_pop_to_mark(); }
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;
};

// --- DER element reading (single-byte tags, definite lengths) -------------

struct Element {
  // content points into the caller's input and is not a copy, so an Element is usable only while
  // that input lives.
  std::uint8_t tag;
  const std::uint8_t* content;
  std::size_t length;
  std::size_t total;  // header and content
};

// Reads the element at p within avail bytes. Length octets: short form or
// 1..4 long-form octets; indefinite lengths are refused.
bool read_element(const std::uint8_t* p, std::size_t avail, Element* out) {
  if (avail < 2) return false;
  const std::uint8_t tag = p[0];
  if ((tag & 0x1F) == 0x1F) return false;  // high tag numbers never occur here
  std::size_t header = 2;
  std::size_t length = p[1];
  if (length & 0x80) {
    const std::size_t octets = length & 0x7F;
    // The length octets themselves must lie within the input before they are read. For 30 82 01
    // 0A, octets is 2, length becomes 0x010A = 266 and header becomes 4.
    if (octets == 0 || octets > 4 || avail < 2 + octets) return false;
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | p[2 + i];
    header += octets;
  }
  // The checks above ensure header <= avail, so the subtraction cannot wrap. Comparing this way
  // also avoids the overflow that header + length could have where size_t is 32 bits.
  if (length > avail - header) return false;
  out->tag = tag;
  out->content = p + header;
  out->length = length;
  out->total = header + length;
  return true;
}

// Counts the length octets write_header will produce, without the tag: 1 for 127, 2 for 128 (81
// 80) and 3 for 266 (82 01 0A). The two functions must agree, since sm2_encode_ciphertext sizes
// its output with this one.
std::size_t der_length_size(std::size_t len) {
  if (len < 0x80) return 1;
  std::size_t n = 0;
  for (std::size_t v = len; v != 0; v >>= 8) ++n;
  return 1 + n;
}

// Writes tag and length and returns the position for the content. There is no bounds check; the
// caller must have 1 + der_length_size(len) bytes free.
std::uint8_t* write_header(std::uint8_t* p, std::uint8_t tag, std::size_t len) {
  *p++ = tag;
  if (len < 0x80) {
    *p++ = std::uint8_t(len);
    return p;
  }
  const std::size_t n = der_length_size(len) - 1;
  *p++ = std::uint8_t(0x80 | n);
  for (std::size_t i = n; i > 0; --i) *p++ = std::uint8_t(len >> (8 * (i - 1)));
  return p;
}

// A 32-byte magnitude as the content of a minimal positive INTEGER.
struct IntegerContent {
  // One byte more than the magnitude, for the zero that keeps a number with its top bit set
  // positive.
  std::uint8_t bytes[33];
  std::size_t length;
};

IntegerContent positive_integer(const std::uint8_t magnitude[32]) {
  IntegerContent c{};
  // Leading zero bytes are dropped, but the skip stops at 31 so that the value zero still yields
  // one 00 byte. A magnitude starting 00 8F gives skip = 1, then a 00 is put back before 8F, and
  // the length is 1 + 32 - 1 = 32.
  std::size_t skip = 0;
  while (skip < 31 && magnitude[skip] == 0) ++skip;
  std::size_t n = 0;
  if (magnitude[skip] & 0x80) c.bytes[n++] = 0;
  std::memcpy(c.bytes + n, magnitude + skip, 32 - skip);
  c.length = n + 32 - skip;
  return c;
}

// Places an unsigned big-endian number of at most 32 significant bytes into
// 32 bytes, left-padded with zeros.
bool fixed_32(const std::uint8_t* content, std::size_t len, std::uint8_t out[32]) {
  // Removes the sign byte of a positive INTEGER and any other leading zeros, so the 33 bytes 00 F1
  // ... fit in 32. An empty or all-zero content gives 32 zero bytes.
  while (len > 0 && content[0] == 0) {
    ++content;
    --len;
  }
  if (len > 32) return false;
  std::memset(out, 0, 32 - len);
  std::memcpy(out + 32 - len, content, len);
  return true;
}

void note_malformed(const char* what) {
  ERR_raise_data(ERR_LIB_SM2, ERR_R_NESTED_ASN1_ERROR, "malformed SM2 ciphertext: %s", what);
}

// True for 1 <= v <= n - 1, the range both halves of a signature must lie in.
bool in_range(const BIGNUM* v, const BIGNUM* n) {
  return !BN_is_zero(v) && !BN_is_negative(v) && BN_cmp(v, n) < 0;
}

// Produces the next 32 key-stream bytes as SM3(x2 || y2 || ct), with ct as four big-endian bytes.
// kdf_base has already absorbed x2 || y2 and is copied, so every block starts from the same state.
// After block 0xFFFFFFFF the increment wraps ct to 0, which is the mark for an exhausted stream;
// block numbers are never reused.
bool next_key_block(Sm2Encryptor* enc) {
  if (enc->ct == 0) return false;  // the counter has run out
  Sm3Context kdf = enc->kdf_base;
  const std::uint8_t counter[4] = {std::uint8_t(enc->ct >> 24), std::uint8_t(enc->ct >> 16),
                                   std::uint8_t(enc->ct >> 8), std::uint8_t(enc->ct)};
  sm3_update(&kdf, counter, 4);
  sm3_final(enc->block, &kdf);  // leaves kdf re-initialised, so nothing of it remains
  ++enc->ct;
  enc->pos = 0;
  return true;
}

}  // namespace

// --- Curve -----------------------------------------------------------------

namespace {

// Builds the curve from its hexadecimal parameters.
Sm2Curve* build_curve() {
  // The braces zero the members, so the guard can release a half-built curve on any failure below.
  // BN_hex2bn also needs the null pointers, as it allocates a new number only for those.
  auto* c = new (std::nothrow) Sm2Curve{};
  if (c == nullptr) return nullptr;
  Sm2CurvePtr guard(c);
  if (BN_hex2bn(&c->p, kP) == 0 || BN_hex2bn(&c->a, kA) == 0 || BN_hex2bn(&c->b, kB) == 0 ||
      BN_hex2bn(&c->n, kN) == 0 || BN_hex2bn(&c->xG, kXG) == 0 || BN_hex2bn(&c->yG, kYG) == 0 ||
      BN_hex2bn(&c->h, kH) == 0)
    return nullptr;
  c->bn_ctx = BN_CTX_new();
  if (c->bn_ctx == nullptr) return nullptr;
  c->group = EC_GROUP_new_curve_GFp(c->p, c->a, c->b, c->bn_ctx);
  if (c->group == nullptr) return nullptr;
  c->G = EC_POINT_new(c->group);
  if (c->G == nullptr ||
      EC_POINT_set_affine_coordinates(c->group, c->G, c->xG, c->yG, c->bn_ctx) != 1 ||
      EC_GROUP_set_generator(c->group, c->G, c->n, c->h) != 1)
    return nullptr;
  return guard.release();
}

// Setting up a group (Montgomery forms of the field and the order) costs more
// than a tenth of a verification; it is done once, and each curve object
// starts as a copy of this constant one. Never modified after it is built.
const Sm2Curve* curve_template() {
  // Initialisation of a local static is thread-safe, so the curve is built once even when threads
  // race here. It is not freed during the run. If building fails, the null is kept for good.
  static const Sm2Curve* const curve = build_curve();
  return curve;
}

}  // namespace

Sm2Curve* sm2_curve_new() {
  const Sm2Curve* t = curve_template();
  // Without a template, each call tries a full build of its own, so an early allocation failure
  // does not disable SM2 for the rest of the process.
  if (t == nullptr) return build_curve();
  auto* c = new (std::nothrow) Sm2Curve{};
  if (c == nullptr) return nullptr;
  Sm2CurvePtr guard(c);
  c->p = BN_dup(t->p);
  c->a = BN_dup(t->a);
  c->b = BN_dup(t->b);
  c->n = BN_dup(t->n);
  c->xG = BN_dup(t->xG);
  c->yG = BN_dup(t->yG);
  c->h = BN_dup(t->h);
  // A fresh context rather than a shared one, because OpenSSL's BN_CTX may be used by only one
  // thread at a time.
  c->bn_ctx = BN_CTX_new();
  c->group = EC_GROUP_dup(t->group);
  if (c->p == nullptr || c->a == nullptr || c->b == nullptr || c->n == nullptr ||
      c->xG == nullptr || c->yG == nullptr || c->h == nullptr || c->bn_ctx == nullptr ||
      c->group == nullptr)
    return nullptr;
  // The point is duplicated within the new group, so this must wait until the group is known to
  // exist.
  c->G = EC_POINT_dup(t->G, c->group);
  if (c->G == nullptr) return nullptr;
  return guard.release();
}

// Also serves curves that were only partly built, since the OpenSSL free functions accept null.
void sm2_curve_free(Sm2Curve* curve) {
  if (curve == nullptr) return;
  BN_free(curve->p);
  BN_free(curve->a);
  BN_free(curve->b);
  BN_free(curve->n);
  BN_free(curve->xG);
  BN_free(curve->yG);
  BN_free(curve->h);
  EC_POINT_free(curve->G);
  EC_GROUP_free(curve->group);
  BN_CTX_free(curve->bn_ctx);
  delete curve;
}

EC_POINT* sm2_point_from_octets(const Sm2Curve* curve, const std::uint8_t* octets,
                                std::size_t len) {
  if (curve == nullptr || octets == nullptr || len == 0) return nullptr;
  EcPointPtr point(EC_POINT_new(curve->group));
  if (!point) return nullptr;
  ErrorScope errors;
  // The library checks that the decoded point lies on the curve.
  if (EC_POINT_oct2point(curve->group, point.get(), octets, len, curve->bn_ctx) != 1)
    return nullptr;
  // The single octet 00 is a valid encoding of the point at infinity and passes the decoding
  // above, but it is no usable public key.
  if (EC_POINT_is_at_infinity(curve->group, point.get()) == 1) return nullptr;
  return point.release();
}

// Writes the uncompressed form, with x at out + 1 and y at out + 33. The 04 is already in out when
// the coordinates fail, so the buffer means nothing after a false result.
bool sm2_point_to_octets(const Sm2Curve* curve, const EC_POINT* point, std::uint8_t out[65]) {
  if (curve == nullptr || point == nullptr || out == nullptr) return false;
  out[0] = 0x04;
  return sm2_affine_bytes(curve, point, out + 1, out + 33);
}

// --- Certificates ------------------------------------------------------------

bool is_sm2_public_key(const char* algorithm_oid, const std::uint8_t* parameters,
                       std::size_t parameters_len) {
  if (algorithm_oid == nullptr) return false;
  if (std::strcmp(algorithm_oid, SM2_OID) == 0 || std::strcmp(algorithm_oid, SM2_OID_MISSPELT) == 0)
    return true;
  // The general EC algorithm identifier covers keys on many curves, so here the parameter must
  // match the encoded SM2 curve identifier byte for byte. The SM2 identifiers tested above need no
  // parameter.
  return std::strcmp(algorithm_oid, EC_PUBLIC_KEY_OID) == 0 && parameters != nullptr &&
         parameters_len == sizeof SM2_CURVE_PARAMETER &&
         std::memcmp(parameters, SM2_CURVE_PARAMETER, sizeof SM2_CURVE_PARAMETER) == 0;
}

// Brings an OpenSSL certificate into the form the other overload takes, a dotted identifier and
// the parameter's DER, so that the decision itself is made in one place.
bool is_sm2_public_key(const X509* cert) {
  if (cert == nullptr) return false;
  X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
  ASN1_OBJECT* algorithm = nullptr;
  X509_ALGOR* algor = nullptr;
  if (key == nullptr || X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, &algor, key) != 1 ||
      algorithm == nullptr)
    return false;
  char oid[128];
  const int oid_len = OBJ_obj2txt(oid, sizeof oid, algorithm, 1);
  // OBJ_obj2txt returns the length the full text needs, even when it had to cut it, so a result of
  // sizeof oid or more means a truncated identifier.
  if (oid_len <= 0 || oid_len >= int(sizeof oid)) return false;
  // Only an OBJECT IDENTIFIER parameter can match the SM2 curve encoding.
  std::uint8_t parameters[sizeof SM2_CURVE_PARAMETER];
  std::size_t parameters_len = 0;
  int type = V_ASN1_UNDEF;
  const void* value = nullptr;
  if (algor != nullptr) X509_ALGOR_get0(nullptr, &type, &value, algor);
  if (type == V_ASN1_OBJECT && value != nullptr) {
    const auto* curve = static_cast<const ASN1_OBJECT*>(value);
    // The first call only measures. The encoding is written when it has exactly the size of the
    // buffer; any other length cannot match the SM2 curve, and parameters_len stays 0. The second
    // call advances the pointer it is given, hence the separate p.
    const int len = i2d_ASN1_OBJECT(curve, nullptr);
    if (len == int(sizeof parameters)) {
      unsigned char* p = parameters;
      if (i2d_ASN1_OBJECT(curve, &p) == len) parameters_len = std::size_t(len);
    }
  }
  return is_sm2_public_key(oid, parameters_len != 0 ? parameters : nullptr, parameters_len);
}

bool is_sm2_public_key_der(const std::uint8_t* cert_der, std::size_t cert_len) {
  // Decided on the platform's reading of the certificate, so that every
  // certificate the platform takes (re-encoded ones too) gets the same answer
  // as its context does.
  if (cert_der == nullptr || cert_len == 0 || cert_len > 0x7FFFFFFF) return false;
  ErrorScope errors;
  PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, cert_der, DWORD(cert_len));
  if (ctx == nullptr) return false;
  // algorithm and parameters refer to memory owned by ctx, so the decision has to be taken before
  // the context is freed.
  const CRYPT_ALGORITHM_IDENTIFIER& algorithm = ctx->pCertInfo->SubjectPublicKeyInfo.Algorithm;
  const CRYPT_OBJID_BLOB& parameters = algorithm.Parameters;
  const bool sm2 = is_sm2_public_key(algorithm.pszObjId, parameters.cbData != 0 ? parameters.pbData : nullptr,
                                     parameters.cbData);
  CertFreeCertificateContext(ctx);
  return sm2;
}

EC_POINT* sm2_public_key_from_cert(const Sm2Curve* curve, const X509* cert) {
  // Other key types are refused first, so a point from another curve's certificate is not tried
  // against this curve.
  if (curve == nullptr || !is_sm2_public_key(cert)) return nullptr;
  const unsigned char* bits = nullptr;
  int bits_len = 0;
  if (X509_PUBKEY_get0_param(nullptr, &bits, &bits_len, nullptr, X509_get_X509_PUBKEY(cert)) != 1 ||
      bits == nullptr || bits_len <= 0)
    return nullptr;
  // bits still belongs to the certificate; the point made from it is independent and belongs to
  // the caller.
  return sm2_point_from_octets(curve, bits, std::size_t(bits_len));
}

EC_POINT* sm2_public_key_from_cert_der(const Sm2Curve* curve, const std::uint8_t* cert_der,
                                       std::size_t cert_len) {
  // Read through the platform's certificate context, like the key decision
  // above, so both agree on every certificate the platform takes.
  if (curve == nullptr || cert_der == nullptr || cert_len == 0 || cert_len > 0x7FFFFFFF) return nullptr;
  ErrorScope errors;
  PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, cert_der, DWORD(cert_len));
  if (ctx == nullptr) return nullptr;
  // info points into ctx, so the key octets must be decoded before the context is released. A key
  // whose bit string has unused bits is not a whole number of octets and yields null, as does an
  // empty one.
  const CERT_PUBLIC_KEY_INFO& info = ctx->pCertInfo->SubjectPublicKeyInfo;
  const CRYPT_OBJID_BLOB& parameters = info.Algorithm.Parameters;
  EC_POINT* point = nullptr;
  if (is_sm2_public_key(info.Algorithm.pszObjId, parameters.cbData != 0 ? parameters.pbData : nullptr,
                        parameters.cbData) &&
      info.PublicKey.cUnusedBits == 0 && info.PublicKey.cbData != 0)
    point = sm2_point_from_octets(curve, info.PublicKey.pbData, info.PublicKey.cbData);
  CertFreeCertificateContext(ctx);
  return point;
}

// --- Signatures ----------------------------------------------------------------

int sm2_compute_z(const Sm2Curve* curve, const char* id, std::size_t id_len,
                  const EC_POINT* public_point, std::uint8_t out[32]) {
  if (curve == nullptr || public_point == nullptr || out == nullptr ||
      (id == nullptr && id_len != 0) || id_len > 0xFFFF / 8)
    return 0;
  // ENTL || ID, then a, b, xG, yG, xA, yA as 32 bytes each.
  std::uint8_t fields[6 * 32];
  // BN_bn2binpad pads on the left to exactly 32 bytes and returns -1 if the number does not fit,
  // so every field has its fixed place in the hash input.
  if (BN_bn2binpad(curve->a, fields, 32) != 32 || BN_bn2binpad(curve->b, fields + 32, 32) != 32 ||
      BN_bn2binpad(curve->xG, fields + 64, 32) != 32 ||
      BN_bn2binpad(curve->yG, fields + 96, 32) != 32 ||
      !sm2_affine_bytes(curve, public_point, fields + 128, fields + 160))
    return 0;
  const std::size_t bits = id_len * 8;
  const std::uint8_t entl[2] = {std::uint8_t(bits >> 8), std::uint8_t(bits)};
  Sm3Context ctx;
  sm3_init(&ctx);
  sm3_update(&ctx, entl, 2);
  if (id_len != 0) sm3_update(&ctx, id, std::uint32_t(id_len));
  sm3_update(&ctx, fields, sizeof fields);
  sm3_final(out, &ctx);
  return 1;
}

// Expects e to be the finished digest SM3(Z || M), which sm2_verify_message prepares. Every
// refusal and every failed calculation gives 0, so a caller cannot tell a wrong signature from an
// internal error.
int sm2_verify(const Sm2Curve* curve, const EC_POINT* public_point, const std::uint8_t e[32],
               const BIGNUM* r, const BIGNUM* s) {
  if (curve == nullptr || public_point == nullptr || e == nullptr || r == nullptr || s == nullptr)
    return 0;
  // Range checks first: they need no curve arithmetic.
  if (!in_range(r, curve->n) || !in_range(s, curve->n)) return 0;
  ErrorScope errors;
  if (EC_POINT_is_at_infinity(curve->group, public_point) == 1) return 0;
  return sm2_verify_equation(curve, public_point, e, r, s) ? 1 : 0;
}

int sm2_decode_signature(const std::uint8_t* bytes, std::size_t len, BIGNUM* r, BIGNUM* s) {
  if (r == nullptr || s == nullptr || bytes == nullptr) return -1;
  // Only a short-form length is accepted, which allows up to 127 content bytes. Two INTEGERs of at
  // most 33 bytes need no more than 2 * (2 + 33) = 70.
  if (len < 2 || bytes[0] != 0x30 || (bytes[1] & 0x80) != 0) return -1;
  const std::size_t content = bytes[1];
  if (content > len - 2) return -1;
  const std::uint8_t* p = bytes + 2;
  std::size_t left = content;
  Element first{}, second{};
  if (!read_element(p, left, &first) || first.tag != 0x02) return -1;
  p += first.total;
  left -= first.total;
  if (!read_element(p, left, &second) || second.tag != 0x02) return -1;
  // The contents are read as unsigned, so an INTEGER whose first byte is 0x80 or more still gives
  // a positive number. sm2_encode_signature relies on that, as it writes r and s without a sign
  // byte. The range of the values is left to sm2_verify.
  if (BN_bin2bn(first.content, int(first.length), r) == nullptr ||
      BN_bin2bn(second.content, int(second.length), s) == nullptr)
    return -1;
  return 0;
}

// The header bytes are constant because r and s always take 32 bytes: 0x44 is 68 = 2 * (2 + 32),
// and the two outer bytes make 70 in all. The needed size is stored in *out_len even when the
// buffer is refused as too small.
std::uint32_t sm2_encode_signature(const std::uint8_t* raw, std::uint32_t raw_len,
                                   std::uint8_t* out, std::uint32_t* out_len) {
  if (raw == nullptr || out_len == nullptr || raw_len != SM2_SIGNATURE_RAW_SIZE) return 1;
  const std::uint32_t room = *out_len;
  *out_len = SM2_SIGNATURE_SIZE;
  if (out == nullptr) return 0;
  if (room < SM2_SIGNATURE_SIZE) return 1;
  std::uint8_t* p = out;
  *p++ = 0x30;
  *p++ = 0x44;
  *p++ = 0x02;
  *p++ = 0x20;
  std::memcpy(p, raw, 32);
  p += 32;
  *p++ = 0x02;
  *p++ = 0x20;
  std::memcpy(p, raw + 32, 32);
  return 0;
}

int sm2_verify_message(const Sm2Curve* curve, const EC_POINT* public_point,
                       const std::uint8_t* message, std::size_t message_len,
                       const std::uint8_t* signature, std::size_t signature_len) {
  if (curve == nullptr || public_point == nullptr || (message == nullptr && message_len != 0) ||
      signature == nullptr)
    return 0;
  std::uint8_t z[32];
  if (sm2_compute_z(curve, SM2_DEFAULT_ID, SM2_DEFAULT_ID_LEN, public_point, z) != 1) return 0;
  Sm3Context ctx;
  sm3_init(&ctx);
  sm3_update(&ctx, z, sizeof z);
  // sm3_update takes a 32-bit length, so long messages are fed in pieces of at most 2^30 bytes. An
  // empty message skips the loop, and e is then the hash of Z alone.
  for (std::size_t done = 0; done < message_len;) {
    const std::uint32_t piece = std::uint32_t(std::min<std::size_t>(message_len - done, 1u << 30));
    sm3_update(&ctx, message + done, piece);
    done += piece;
  }
  std::uint8_t e[32];
  sm3_final(e, &ctx);
  BnFrame frame(curve->bn_ctx);
  BIGNUM* r = frame.get();
  BIGNUM* s = frame.get();
  if (s == nullptr) return 0;
  if (sm2_decode_signature(signature, signature_len, r, s) != 0) return 0;
  return sm2_verify(curve, public_point, e, r, s);
}

// --- Encryption ------------------------------------------------------------------

Sm2Encryptor* sm2_encryptor_new(const Sm2Curve* curve) {
  // The encryptor only borrows the curve, which must outlive it. A null curve is accepted here and
  // refused by sm2_encryptor_start.
  auto* enc = new (std::nothrow) Sm2Encryptor{};
  if (enc != nullptr) enc->curve = curve;
  return enc;
}

// Draws the one-time secret k, derives C1 = k·G and the shared point (x2, y2) = k·P, and prepares
// both hashes and the first key block. Returns C1, owned by the caller, or null. A started
// encryptor is refused until sm2_encryptor_finish has reset it, so one key stream never serves two
// messages.
EC_POINT* sm2_encryptor_start(Sm2Encryptor* enc, const EC_POINT* recipient_point) {
  if (enc == nullptr || enc->curve == nullptr || enc->started || recipient_point == nullptr)
    return nullptr;
  const Sm2Curve* curve = enc->curve;
  ErrorScope errors;
  // The shared secret is meaningful only for a finite point of this curve; infinity would make it
  // independent of any recipient key.
  if (EC_POINT_is_at_infinity(curve->group, recipient_point) == 1 ||
      EC_POINT_is_on_curve(curve->group, recipient_point, curve->bn_ctx) != 1)
    return nullptr;
  BignumPtr k(BN_secure_new());
  EcPointPtr c1(EC_POINT_new(curve->group));
  if (!k || !c1) return nullptr;
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  // k uniformly in [1, n-1], as the library's key generation draws it.
  do {
    // BN_priv_rand_range draws from 0 to n - 1, so only zero has to be drawn again.
    if (BN_priv_rand_range(k.get(), curve->n) != 1) return nullptr;
  } while (BN_is_zero(k.get()));
  bool ok = sm2_mul_base_secret(curve, c1.get(), k.get()) &&
            sm2_shared_secret_bytes(curve, recipient_point, k.get(), enc->x2, enc->y2);
  // k is cleared on success and failure alike: together with the recipient's public point it is
  // enough to recompute x2 and y2, and so the whole key stream.
  BN_clear(k.get());
  if (!ok) {
    OPENSSL_cleanse(enc->x2, sizeof enc->x2);
    OPENSSL_cleanse(enc->y2, sizeof enc->y2);
    return nullptr;
  }
  sm3_init(&enc->kdf_base);
  sm3_update(&enc->kdf_base, enc->x2, 32);
  sm3_update(&enc->kdf_base, enc->y2, 32);
  // This second hash becomes C3 = SM3(x2 || M || y2). It takes x2 now, the plaintext in each
  // update and y2 in the finish.
  sm3_init(&enc->check);
  sm3_update(&enc->check, enc->x2, 32);
  // The block counter of the key derivation starts at 1. It must be set before the call below,
  // which refuses 0 and leaves the counter at 2.
  enc->ct = 1;
  next_key_block(enc);
  enc->started = true;
  return c1.release();
}

// Encrypts buf in place and returns len, or 0 on refusal. A zero length also returns 0, so callers
// with nothing to encrypt must skip the call rather than read that as failure.
int sm2_encryptor_update(Sm2Encryptor* enc, std::uint8_t* buf, int len) {
  if (enc == nullptr || !enc->started || buf == nullptr || len < 0) return 0;
  if (len == 0) return 0;
  // Refuse, untouched, what the 32-bit block counter cannot cover.
  if (enc->ct == 0) return 0;
  // The rest of the current block plus 32 bytes for each counter value still to come. Right after
  // the start, pos is 0 and ct is 2, giving 32 + 0xFFFFFFFE * 32 bytes. The 64-bit arithmetic
  // keeps the product from overflowing.
  const std::uint64_t stream_left =
      std::uint64_t(32 - enc->pos) + (std::uint64_t(0xFFFFFFFFu) - (enc->ct - 1)) * 32;
  if (std::uint64_t(len) > stream_left) return 0;
  // C3 covers the plaintext, so the hash must read buf before the loop overwrites it, and only
  // after the length check, so that a refused call leaves the hash unchanged.
  sm3_update(&enc->check, buf, std::uint32_t(len));
  for (int i = 0; i < len; ++i) {
    // A block is made only when the previous one is used up, and pos persists between calls.
    // Updates of 20 and 20 bytes therefore give the same ciphertext as one of 40: the second takes
    // bytes 20 to 31 of the first block and 8 of the next.
    if (enc->pos == 32 && !next_key_block(enc)) return 0;
    buf[i] ^= enc->block[enc->pos++];
  }
  return len;
}

int sm2_encryptor_finish(Sm2Encryptor* enc, std::uint8_t c3[32]) {
  if (enc == nullptr || !enc->started || c3 == nullptr) return 0;
  sm3_update(&enc->check, enc->y2, 32);
  sm3_final(c3, &enc->check);
  enc->started = false;
  // The wipe zeroes the whole object, the curve pointer included, so that pointer is saved and put
  // back. With everything else zero, the encryptor can be started again for another message.
  const Sm2Curve* curve = enc->curve;
  OPENSSL_cleanse(enc, sizeof *enc);
  enc->curve = curve;
  return 32;
}

void sm2_encryptor_free(Sm2Encryptor* enc) {
  if (enc == nullptr) return;
  // An encryption given up halfway still holds x2, y2 and key stream, so they are wiped before the
  // memory is returned. The curve is not freed.
  OPENSSL_cleanse(enc, sizeof *enc);
  delete enc;
}

// Writes SEQUENCE { x, y, C3, C2 }, with the check value before the encrypted data. Returns 0 on
// success and 1 on refusal; a null out only asks for the size, and *out_len receives it even when
// the buffer is too small.
int sm2_encode_ciphertext(const Sm2Curve* curve, const EC_POINT* c1, const std::uint8_t* c2,
                          std::size_t c2_len, const std::uint8_t* c3, std::size_t c3_len,
                          std::uint8_t* out, std::size_t* out_len) {
  if (curve == nullptr || c1 == nullptr || out_len == nullptr || (c2 == nullptr && c2_len != 0) ||
      (c3 == nullptr && c3_len != 0) || c2_len > 0x7FFFFF00 || c3_len > 0x7FFFFF00)
    return 1;
  std::uint8_t x[32], y[32];
  if (!sm2_affine_bytes(curve, c1, x, y)) return 1;
  const IntegerContent ix = positive_integer(x);
  const IntegerContent iy = positive_integer(y);
  // Each element counts as tag, length octets and content. With x of 32 bytes, y of 33 (sign byte
  // added), a 32-byte C3 and a 16-byte C2, this is 34 + 35 + 34 + 18 = 121, and the total is 123.
  // The size depends on C1, so it cannot be predicted from the message length alone.
  const std::size_t content = 1 + der_length_size(ix.length) + ix.length + 1 +
                              der_length_size(iy.length) + iy.length + 1 +
                              der_length_size(c3_len) + c3_len + 1 + der_length_size(c2_len) +
                              c2_len;
  const std::size_t total = 1 + der_length_size(content) + content;
  const std::size_t room = *out_len;
  *out_len = total;
  if (out == nullptr) return 0;
  if (room < total) return 1;
  std::uint8_t* p = write_header(out, 0x30, content);
  p = write_header(p, 0x02, ix.length);
  std::memcpy(p, ix.bytes, ix.length);
  p += ix.length;
  p = write_header(p, 0x02, iy.length);
  std::memcpy(p, iy.bytes, iy.length);
  p += iy.length;
  p = write_header(p, 0x04, c3_len);
  if (c3_len != 0) std::memcpy(p, c3, c3_len);
  p += c3_len;
  p = write_header(p, 0x04, c2_len);
  if (c2_len != 0) std::memcpy(p, c2, c2_len);
  return 0;
}

bool sm2_encrypt(const Sm2Curve* curve, const EC_POINT* recipient_point,
                 const std::uint8_t* plaintext, std::size_t len, ByteBuffer* out) {
  if (curve == nullptr || recipient_point == nullptr || out == nullptr ||
      (plaintext == nullptr && len != 0) || len > 0x7FFFFF00)
    return false;
  // A key stream t that is all zero over the whole message must not be used:
  // C2 would be the plaintext itself, and decryptors refuse such ciphertexts.
  // With the whole message at hand that shows as C2 == M; draw a new k then.
  // (For a one-byte message it happens once in 256 draws; for a 16-byte key,
  // practically never.)
  std::vector<std::uint8_t> c2;
  std::uint8_t c3[32];
  EcPointPtr c1;
  bool ok = false;
  // The limit keeps a broken random source from looping forever; if all attempts fail, ok stays
  // false and nothing is returned.
  for (int attempt = 0; attempt < 64 && !ok; ++attempt) {
    // Each attempt needs its own encryptor, since a started one refuses a second start. Going out
    // of scope also wipes the state of a rejected attempt.
    Sm2EncryptorPtr enc(sm2_encryptor_new(curve));
    if (!enc) return false;
    c1.reset(sm2_encryptor_start(enc.get(), recipient_point));
    if (!c1) return false;
    // The update works in place, so it gets a copy; the plaintext must stay intact for the
    // comparison below and for another attempt.
    c2.assign(plaintext, plaintext + len);
    if (len != 0 && sm2_encryptor_update(enc.get(), c2.data(), int(len)) != int(len)) break;
    if (len != 0 && CRYPTO_memcmp(c2.data(), plaintext, len) == 0) continue;
    ok = sm2_encryptor_finish(enc.get(), c3) == 32;
    if (!ok) break;
  }
  std::size_t size = 0;
  ok = ok && sm2_encode_ciphertext(curve, c1.get(), c2.data(), len, c3, 32, nullptr, &size) == 0;
  if (ok) {
    // The result is built in a local buffer and moved at the end, so *out keeps its former content
    // on every failure.
    ByteBuffer encoded;
    encoded.allocate(std::uint32_t(size));
    ok = sm2_encode_ciphertext(curve, c1.get(), c2.data(), len, c3, 32, encoded.data(), &size) == 0;
    if (ok) *out = std::move(encoded);
  }
  // After a failed update c2 may still hold the plaintext, so it is wiped on the way out.
  OPENSSL_cleanse(c2.data(), c2.size());
  return ok;
}

// Unpacks the DER form and joins the parts without headers and without a leading 04. The structure
// is checked in full before the size is reported, so a size query also fails for malformed input.
// Structural errors are put on OpenSSL's error queue through note_malformed, while a short buffer
// is reported only by the return value and *out_len.
std::uint32_t sm2_convert_ciphertext(const std::uint8_t* der, std::uint32_t der_len,
                                     Sm2CipherLayout layout, std::uint8_t* out,
                                     std::uint32_t* out_len) {
  if (out_len == nullptr) return 1;
  Element seq{};
  if (der == nullptr || !read_element(der, der_len, &seq) || seq.tag != 0x30) {
    note_malformed("no SEQUENCE");
    return 1;
  }
  Element items[4];
  const std::uint8_t expected[4] = {0x02, 0x02, 0x04, 0x04};
  const std::uint8_t* p = seq.content;
  std::size_t left = seq.length;
  for (int i = 0; i < 4; ++i) {
    if (!read_element(p, left, &items[i]) || items[i].tag != expected[i]) {
      note_malformed("missing or mistagged element");
      return 1;
    }
    p += items[i].total;
    left -= items[i].total;
  }
  if (left != 0) {
    note_malformed("trailing bytes in SEQUENCE");
    return 1;
  }
  std::uint8_t x[32], y[32];
  // A coordinate may carry a sign byte or be shorter than 32 bytes, and fixed_32 evens that out.
  // C3 is a hash value, so its length must be exactly 32.
  if (!fixed_32(items[0].content, items[0].length, x) ||
      !fixed_32(items[1].content, items[1].length, y) || items[2].length != 32) {
    note_malformed("coordinate or check value of the wrong size");
    return 1;
  }
  const Element& c3 = items[2];
  const Element& c2 = items[3];
  // 96 is x, y and C3 at 32 bytes each; the test keeps the 32-bit sum below from wrapping.
  if (c2.length > 0xFFFFFFFFu - 96) return 1;
  const std::uint32_t size = std::uint32_t(c2.length + 96);
  const std::uint32_t room = *out_len;
  *out_len = size;
  if (out == nullptr) return 0;
  if (room < size) return 1;
  std::memcpy(out, x, 32);
  std::memcpy(out + 32, y, 32);
  // For a 16-byte C2 the output has 112 bytes. C1C3C2 puts C3 at 64 and C2 at 96; the other layout
  // puts C2 at 64 and C3 at 80.
  if (layout == Sm2CipherLayout::C1C3C2) {
    std::memcpy(out + 64, c3.content, 32);
    if (c2.length != 0) std::memcpy(out + 96, c2.content, c2.length);
  } else {
    if (c2.length != 0) std::memcpy(out + 64, c2.content, c2.length);
    std::memcpy(out + 64 + c2.length, c3.content, 32);
  }
  return 0;
}

// --- Private-key blob --------------------------------------------------------------

EVP_PKEY* sm2_key_from_blob(const Sm2PrivateKeyBlob* blob) {
  if (blob == nullptr) return nullptr;
  Sm2CurvePtr curve(sm2_curve_new());
  if (!curve) return nullptr;
  std::uint8_t pub[65];
  pub[0] = 0x04;
  std::memcpy(pub + 1, blob->x, 32);
  std::memcpy(pub + 33, blob->y, 32);
  EcPointPtr point(sm2_point_from_octets(curve.get(), pub, sizeof pub));
  if (!point) return nullptr;
  BignumPtr d(BN_secure_new());
  EcPointPtr check(EC_POINT_new(curve->group));
  // Comparing d < n - 1 is the same as d <= n - 2, so the bound is prepared as its own number.
  BignumPtr n_minus_1(BN_dup(curve->n));
  if (!d || !check || !n_minus_1 || BN_bin2bn(blob->d, 32, d.get()) == nullptr ||
      BN_sub_word(n_minus_1.get(), 1) != 1)
    return nullptr;
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  // d in [1, n-2] (an SM2 signing key needs 1 + d invertible) and d·G the point.
  const bool valid = !BN_is_zero(d.get()) && BN_cmp(d.get(), n_minus_1.get()) < 0 &&
                     sm2_mul_base_secret(curve.get(), check.get(), d.get()) &&
                     EC_POINT_cmp(curve->group, check.get(), point.get(), curve->bn_ctx) == 0;
  if (!valid) return nullptr;

  // The private key travels to the library as a native-order integer in a
  // local buffer that is wiped afterwards.
  std::uint8_t priv[32];
  // OSSL_PARAM carries integers in the host's byte order, unlike the big-endian d of the blob.
  if (BN_bn2nativepad(d.get(), priv, sizeof priv) != int(sizeof priv)) return nullptr;
  char group_name[] = "SM2";
  // The entries refer to group_name, pub and priv without copying them, so these must stay alive
  // and unchanged until EVP_PKEY_fromdata returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub),
      OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, priv, sizeof priv),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) != 1) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_cleanse(priv, sizeof priv);
  return key;
}

// Fills in x, y, d, both key algorithm identifiers and private_bits; the remaining blob fields
// keep what the caller put there. It fails for a key on another curve and for one without a
// private part.
bool sm2_blob_from_key(const EVP_PKEY* key, int key_spec, Sm2PrivateKeyBlob* blob) {
  if (key == nullptr || blob == nullptr) return false;
  ErrorScope errors;
  char group[32] = {};
  std::size_t group_len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &group_len) != 1 ||
      std::strcmp(group, "SM2") != 0)
    return false;
  BIGNUM* raw_d = nullptr;
  BIGNUM* raw_x = nullptr;
  BIGNUM* raw_y = nullptr;
  const int got_d = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw_d);
  // Ownership is taken before the result is tested, so the number is freed on every return path.
  BignumPtr d(raw_d);
  if (got_d != 1 || !d) return false;
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  const int got_x = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &raw_x);
  BignumPtr x(raw_x);
  const int got_y = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &raw_y);
  BignumPtr y(raw_y);
  if (got_x != 1 || got_y != 1 || !x || !y) {
    BN_clear(d.get());
    return false;
  }
  // A private key whose top byte is zero is written left-padded to the
  // blob's fixed 32 bytes.
  const std::uint32_t alg = key_spec == 2 ? SM2_ALG_SIGNATURE : SM2_ALG_EXCHANGE;
  // These conversions write straight into the caller's blob before the pair is checked, which is
  // why a failure further down has to wipe blob->d.
  bool ok = BN_is_zero(d.get()) == 0 && BN_num_bytes(d.get()) <= 32 &&
            BN_num_bytes(x.get()) <= 32 && BN_num_bytes(y.get()) <= 32 &&
            BN_bn2binpad(x.get(), blob->x, 32) == 32 &&
            BN_bn2binpad(y.get(), blob->y, 32) == 32 &&
            BN_bn2binpad(d.get(), blob->d, 32) == 32;
  // The blob is only worth making when its halves belong together.
  if (ok) {
    Sm2CurvePtr curve(sm2_curve_new());
    std::uint8_t pub[65];
    pub[0] = 0x04;
    std::memcpy(pub + 1, blob->x, 32);
    std::memcpy(pub + 33, blob->y, 32);
    EcPointPtr point(curve ? sm2_point_from_octets(curve.get(), pub, sizeof pub) : nullptr);
    EcPointPtr check(curve ? EC_POINT_new(curve->group) : nullptr);
    // Recomputes d·G and compares it with the stored point, the same test sm2_key_from_blob makes
    // on the way back. A failed curve or point allocation leaves a null pointer and ends as false.
    ok = point && check && sm2_mul_base_secret(curve.get(), check.get(), d.get()) &&
         EC_POINT_cmp(curve->group, check.get(), point.get(), curve->bn_ctx) == 0;
  }
  BN_clear(d.get());
  if (!ok) {
    OPENSSL_cleanse(blob->d, sizeof blob->d);
    return false;
  }
  blob->public_alg_id = alg;
  blob->private_alg_id = alg;
  blob->private_bits = 256;
  return true;
}

void sm2_blob_wipe(Sm2PrivateKeyBlob* blob) {
  // OPENSSL_cleanse is used because a plain memset on memory that is not read again may be removed
  // by the compiler.
  if (blob != nullptr) OPENSSL_cleanse(blob, sizeof *blob);
}

// --- Helpers ---------------------------------------------------------------------

bool random_bytes(std::uint8_t* buf, std::size_t len) {
  // Nothing to fill counts as success, even with a null buffer. The upper limit below exists
  // because RAND_bytes takes an int.
  if (len == 0) return true;
  if (buf == nullptr || len > 0x7FFFFFFF) return false;
  // The seed string is additional input of a reseed, which draws fresh
  // entropy from the system before this draw.
  RAND_seed(kRandomSeed, sizeof kRandomSeed);
  return RAND_bytes(buf, int(len)) == 1;
}

// Reverses the byte order in place, for example 01 02 03 to 03 02 01; null or fewer than two bytes
// is left alone.
void reverse_bytes(std::uint8_t* buf, std::size_t len) {
  if (buf == nullptr || len < 2) return;
  std::reverse(buf, buf + len);
}
