// Decoding certificates and CRLs into the platform's views (CERT_INFO,
// CRL_INFO). OpenSSL validates the structure; the views' byte strings are
// taken from the DER itself so that they are exactly what was encoded.
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>

#include "platform/civil_date.h"
#include "platform/crypt/der_reader.h"
#include "platform/crypt/internal.h"

namespace zenq::crypt {
namespace {

// Turns DER bytes into shared certificate and CRL objects whose platform views point into storage
// the objects own. Decoding runs in two passes over the same input: OpenSSL parses it first, then
// the fill functions walk the original octets and take only the dates from OpenSSL's object, so
// that object must be in place before they run. A certificate that OpenSSL rejects gets a second
// try with a shortened serial number, and signature checks then go back to the octets as received.
// The rest converts between FILETIME and Unix time and packs key-provider parameters into a flat
// byte form.
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kOid = 0x06;
constexpr std::uint8_t kBoolean = 0x01;
constexpr std::uint8_t kOctetString = 0x04;

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDelta = 11644473600LL;
// FILETIME counts units of 100 nanoseconds, ten million to the second.
constexpr std::int64_t kTicksPerSecond = 10000000LL;

using zenq::civil::days_from_civil;

// The null test matters because ASN1_TIME_to_tm takes a null time to mean the current time, which
// would give an absent date a plausible value.
bool asn1_time_to_filetime(const ASN1_TIME* t, FILETIME* out) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  // std::tm counts years from 1900 and months from 0, while the calendar function takes the real
  // year and months from 1.
  std::int64_t days = days_from_civil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                                      static_cast<unsigned>(tm.tm_mday));
  // The broken-down time is in UTC, so no zone correction is needed: 1970-01-02 01:00:00 gives 1 *
  // 86400 + 3600 = 90000.
  std::int64_t secs = days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  *out = filetime_from_unix(secs);
  return true;
}

// Fills an algorithm identifier from its DER SEQUENCE.
bool read_algorithm(const DerElement& seq, Arena& arena, CRYPT_ALGORITHM_IDENTIFIER* out) {
  if (seq.tag != kSequence) return false;
  DerReader r(seq.content);
  auto oid = r.next();
  if (!oid || oid->tag != kOid) return false;
  auto text = oid_to_text(oid->content);
  if (!text) return false;
  out->pszObjId = arena.text(*text);
  out->Parameters = {};
  // Parameters are optional and keep their own tag and length: an encoded NULL is stored as the
  // two octets 05 00, while absent parameters leave an empty blob.
  if (auto params = r.next()) {
    out->Parameters.cbData = static_cast<DWORD>(params->whole.size());
    out->Parameters.pbData = arena.bytes(params->whole);
  }
  // next() yields nothing both at the end and on malformed input, so failed() tells them apart;
  // at_end() refuses a third element.
  return !r.failed() && r.at_end();
}

// Reads the content octets without looking at the tag, so that it also serves the implicitly
// tagged unique identifiers. The first octet counts the unused bits of the last one: content 03 A8
// gives one data octet, A8, with 3 unused bits.
bool read_bit_string(const DerElement& e, Arena& arena, CRYPT_BIT_BLOB* out) {
  if (e.content.empty()) return false;
  std::uint8_t unused = e.content[0];
  // An octet has at most 7 unused bits, and without data octets there are none to leave unused.
  if (unused > 7 || (unused && e.content.size() == 1)) return false;
  auto bits = e.content.subspan(1);
  out->cbData = static_cast<DWORD>(bits.size());
  out->pbData = bits.empty() ? nullptr : arena.bytes(bits);
  out->cUnusedBits = unused;
  return true;
}

// INTEGER content octets, least significant first.
void read_integer_le(std::span<const std::uint8_t> content, Arena& arena, CRYPT_INTEGER_BLOB* out) {
  // A sign octet is kept and ends up last: content 00 80 becomes 80 00.
  Bytes le(content.rbegin(), content.rend());
  out->cbData = static_cast<DWORD>(le.size());
  out->pbData = le.empty() ? nullptr : arena.bytes(le);
}

// Copies the octets in encoded order, unlike read_integer_le; names and extension values go
// through here. Empty input gives a null pointer with size 0.
void set_blob(std::span<const std::uint8_t> bytes, Arena& arena, CRYPT_INTEGER_BLOB* out) {
  out->cbData = static_cast<DWORD>(bytes.size());
  out->pbData = bytes.empty() ? nullptr : arena.bytes(bytes);
}

// Extensions ::= SEQUENCE OF SEQUENCE { extnID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
bool read_extensions(std::span<const std::uint8_t> seq_content, Arena& arena, std::vector<CERT_EXTENSION>* out) {
  DerReader r(seq_content);
  while (auto ext = r.next()) {
    if (ext->tag != kSequence) return false;
    DerReader f(ext->content);
    auto oid = f.next();
    if (!oid || oid->tag != kOid) return false;
    auto text = oid_to_text(oid->content);
    if (!text) return false;
    CERT_EXTENSION x{};
    x.pszObjId = arena.text(*text);
    auto v = f.next();
    // The critical flag may be left out, in which case x keeps its zero value, FALSE, and v
    // already holds the extension's value.
    if (v && v->tag == kBoolean) {
      if (v->content.size() != 1) return false;
      x.fCritical = v->content[0] ? TRUE : FALSE;
      v = f.next();
    }
    if (!v || v->tag != kOctetString || !f.at_end() || f.failed()) return false;
    // Stores what is inside the OCTET STRING, without that string's own tag and length.
    set_blob(v->content, arena, &x.Value);
    out->push_back(x);
  }
  return !r.failed();
}

// Needs d.encoded and d.x509 set beforehand. The fields must come in the order the standard gives
// them, so each step relies on the one before having consumed exactly one element. A false return
// leaves d partly filled, and decode_certificate then drops it.
bool fill_cert_info(CertData& d) {
  DerReader top(d.encoded);
  auto cert = top.next();
  if (!cert || cert->tag != kSequence) return false;
  DerReader parts(cert->content);
  auto tbs = parts.next();
  if (!tbs || tbs->tag != kSequence) return false;
  DerReader f(tbs->content);
  CERT_INFO& info = d.info;
  auto e = f.next();
  if (!e) return false;
  info.dwVersion = CERT_V1;
  // The version sits in an explicit [0] wrapper and is left out for version 1. The encoded number
  // is one less than the version's name, so a v3 certificate gives 2.
  if (e->tag == 0xA0) {
    DerReader v(e->content);
    auto vi = v.next();
    if (!vi || vi->tag != kInteger || vi->content.size() != 1) return false;
    info.dwVersion = vi->content[0];
    e = f.next();
    if (!e) return false;
  }
  if (e->tag != kInteger || e->content.empty()) return false;
  read_integer_le(e->content, d.arena, &info.SerialNumber);
  e = f.next();
  if (!e || !read_algorithm(*e, d.arena, &info.SignatureAlgorithm)) return false;
  e = f.next();
  if (!e || e->tag != kSequence) return false;
  // Names are stored as whole elements, header included, so that they can be compared by their
  // encoding.
  set_blob(e->whole, d.arena, &info.Issuer);
  e = f.next();  // validity: the times come from OpenSSL's parse below
  if (!e || e->tag != kSequence) return false;
  e = f.next();
  if (!e || e->tag != kSequence) return false;
  set_blob(e->whole, d.arena, &info.Subject);
  e = f.next();
  if (!e || e->tag != kSequence) return false;
  {
    DerReader k(e->content);
    auto alg = k.next();
    auto key = k.next();
    // Exactly two elements are accepted: the algorithm and the key's bit string.
    if (!alg || !key || key->tag != kBitString || !k.at_end()) return false;
    if (!read_algorithm(*alg, d.arena, &info.SubjectPublicKeyInfo.Algorithm)) return false;
    if (!read_bit_string(*key, d.arena, &info.SubjectPublicKeyInfo.PublicKey)) return false;
  }
  while (auto opt = f.next()) {
    // The unique identifiers are tagged implicitly, so 0x81 and 0x82 stand in place of the BIT
    // STRING tag and the content starts directly with the unused-bits octet. The extensions under
    // 0xA3 are wrapped explicitly and still hold a full SEQUENCE inside.
    if (opt->tag == 0x81) {
      if (!read_bit_string(*opt, d.arena, &info.IssuerUniqueId)) return false;
    } else if (opt->tag == 0x82) {
      if (!read_bit_string(*opt, d.arena, &info.SubjectUniqueId)) return false;
    } else if (opt->tag == 0xA3) {
      DerReader x(opt->content);
      auto seq = x.next();
      if (!seq || seq->tag != kSequence || !x.at_end()) return false;
      if (!read_extensions(seq->content, d.arena, &d.extensions)) return false;
    } else {
      return false;
    }
  }
  if (f.failed()) return false;
  if (!asn1_time_to_filetime(X509_get0_notBefore(d.x509.get()), &info.NotBefore)) return false;
  if (!asn1_time_to_filetime(X509_get0_notAfter(d.x509.get()), &info.NotAfter)) return false;
  // The pointer is taken once the vector is complete, since growing it could move the elements.
  // Anything added to d.extensions later would leave info stale.
  info.cExtension = static_cast<DWORD>(d.extensions.size());
  info.rgExtension = d.extensions.empty() ? nullptr : d.extensions.data();
  return true;
}

// Needs d.encoded and d.crl set beforehand. It walks the entries in the DER for serial numbers and
// extensions, then makes a second pass over OpenSSL's list for the revocation dates.
bool fill_crl_info(CrlData& d) {
  DerReader top(d.encoded);
  auto crl = top.next();
  if (!crl || crl->tag != kSequence) return false;
  DerReader parts(crl->content);
  auto tbs = parts.next();
  if (!tbs || tbs->tag != kSequence) return false;
  DerReader f(tbs->content);
  CRL_INFO& info = d.info;
  auto e = f.next();
  if (!e) return false;
  info.dwVersion = 0;
  // Unlike in a certificate, the version is a bare INTEGER with no wrapper. When it is absent, e
  // is already the signature algorithm and the version stays 0; a v2 list encodes 1.
  if (e->tag == kInteger) {
    if (e->content.size() != 1) return false;
    info.dwVersion = e->content[0];
    e = f.next();
    if (!e) return false;
  }
  if (!read_algorithm(*e, d.arena, &info.SignatureAlgorithm)) return false;
  e = f.next();
  if (!e || e->tag != kSequence) return false;
  set_blob(e->whole, d.arena, &info.Issuer);
  if (!asn1_time_to_filetime(X509_CRL_get0_lastUpdate(d.crl.get()), &info.ThisUpdate)) return false;
  // A list without a next update is accepted and leaves info.NextUpdate as it was.
  if (const ASN1_TIME* next = X509_CRL_get0_nextUpdate(d.crl.get())) {
    if (!asn1_time_to_filetime(next, &info.NextUpdate)) return false;
  }
  // thisUpdate, optional nextUpdate (both times), then optional revoked list and [0] extensions.
  e = f.next();  // thisUpdate
  if (!e) return false;
  std::optional<DerElement> rest = f.next();
  // 0x17 is UTCTime and 0x18 GeneralizedTime, the two forms a next update can take. Its value was
  // read above, so the element is just stepped over.
  if (rest && (rest->tag == 0x17 || rest->tag == 0x18)) rest = f.next();
  if (rest && rest->tag == kSequence) {
    DerReader list(rest->content);
    while (auto entry = list.next()) {
      if (entry->tag != kSequence) return false;
      DerReader ef(entry->content);
      auto serial = ef.next();
      // The date is only required to be present here; its value is filled in by the last loop.
      auto when = ef.next();
      if (!serial || serial->tag != kInteger || serial->content.empty() || !when) return false;
      CRL_ENTRY ce{};
      read_integer_le(serial->content, d.arena, &ce.SerialNumber);
      auto exts = ef.next();
      // Added for entries without extensions too, so that entry_extensions and entries keep the
      // same index.
      d.entry_extensions.emplace_back();
      if (exts) {
        if (exts->tag != kSequence || !read_extensions(exts->content, d.arena, &d.entry_extensions.back()))
          return false;
      }
      if (ef.failed() || !ef.at_end()) return false;
      auto& list_ext = d.entry_extensions.back();
      // The entry's own extension list is complete at this point, so its address can be stored.
      ce.cExtension = static_cast<DWORD>(list_ext.size());
      ce.rgExtension = list_ext.empty() ? nullptr : list_ext.data();
      d.entries.push_back(ce);
    }
    if (list.failed()) return false;
    rest = f.next();
  }
  if (rest) {
    if (rest->tag != 0xA0) return false;
    DerReader x(rest->content);
    auto seq = x.next();
    if (!seq || seq->tag != kSequence || !read_extensions(seq->content, d.arena, &d.extensions)) return false;
    // The extensions are the last field of the signed part; an element after them makes the list
    // invalid.
    if (f.next()) return false;
  }
  if (f.failed()) return false;
  // Revocation dates from OpenSSL's parse, in the same order.
  const STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(d.crl.get());
  int n = revoked ? sk_X509_REVOKED_num(revoked) : 0;
  // The dates are matched to the entries by position alone, so both parses must have found the
  // same number; otherwise a date could land on the wrong serial number or the index run past the
  // end.
  if (static_cast<std::size_t>(n) != d.entries.size()) return false;
  for (int i = 0; i < n; ++i) {
    const X509_REVOKED* r = sk_X509_REVOKED_value(revoked, i);
    if (!asn1_time_to_filetime(X509_REVOKED_get0_revocationDate(r), &d.entries[static_cast<std::size_t>(i)].RevocationDate))
      return false;
  }
  info.cCRLEntry = static_cast<DWORD>(d.entries.size());
  info.rgCRLEntry = d.entries.empty() ? nullptr : d.entries.data();
  info.cExtension = static_cast<DWORD>(d.extensions.size());
  info.rgExtension = d.extensions.empty() ? nullptr : d.extensions.data();
  return true;
}

// The certificate with its serial number's redundant sign octets dropped,
// and its original to-be-signed element; nothing when the serial is minimal
// or the structure is not a certificate's.
std::optional<std::pair<Bytes, Bytes>> with_minimal_serial(std::span<const std::uint8_t> der) {
  DerReader top(der);
  auto cert = top.next();
  if (!cert || cert->tag != kSequence) return std::nullopt;
  DerReader parts(cert->content);
  auto tbs = parts.next();
  if (!tbs || tbs->tag != kSequence) return std::nullopt;
  // The signature algorithm and value, which are carried over unchanged behind the rebuilt signed
  // part.
  auto after_tbs = cert->content.subspan(tbs->whole.size());
  DerReader f(tbs->content);
  auto e = f.next();
  std::span<const std::uint8_t> version;
  if (e && e->tag == 0xA0) {
    version = e->whole;
    e = f.next();
  }
  // A serial number of one octet has nothing to drop.
  if (!e || e->tag != kInteger || e->content.size() < 2) return std::nullopt;
  auto c = e->content;
  std::size_t skip = 0;
  // A leading octet is redundant when the next one already carries the same sign. 00 00 05 loses
  // two octets and becomes 05, but 00 00 80 loses one and becomes 00 80, since a bare 80 would be
  // negative. The size test always leaves one octet.
  while (c.size() - skip > 1 && ((c[skip] == 0x00 && !(c[skip + 1] & 0x80)) || (c[skip] == 0xFF && (c[skip + 1] & 0x80))))
    ++skip;
  if (skip == 0) return std::nullopt;
  // Both sizes include headers, so this starts at the field after the serial number. Without a
  // version element its size is 0.
  auto after_serial = tbs->content.subspan(version.size() + e->whole.size());
  Bytes tbs_content(version.begin(), version.end());
  Bytes serial = tlv(kInteger, c.subspan(skip));
  tbs_content.insert(tbs_content.end(), serial.begin(), serial.end());
  tbs_content.insert(tbs_content.end(), after_serial.begin(), after_serial.end());
  // Dropping octets shortens the enclosing elements as well, so both outer headers are built anew
  // instead of copied.
  Bytes cert_content = tlv(kSequence, tbs_content);
  cert_content.insert(cert_content.end(), after_tbs.begin(), after_tbs.end());
  return std::make_pair(tlv(kSequence, cert_content), Bytes(tbs->whole.begin(), tbs->whole.end()));
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// The identity SM2 signers use when none is agreed (GM/T 0009).
constexpr char kSm2DefaultId[] = "1234567812345678";

// The bytes the issuer signed: the to-be-signed element exactly as encoded.
std::span<const std::uint8_t> signed_bytes(const CertData& d) {
  // The result points into d and must not outlive it. It is empty when the encoding cannot be
  // read, which signature_verifies treats as a failed check.
  if (d.reencoded) return d.signed_part;
  DerReader outer(d.encoded);
  auto cert = outer.next();
  if (!cert) return {};
  DerReader inner(cert->content);
  auto tbs = inner.next();
  return tbs ? tbs->whole : std::span<const std::uint8_t>();
}

// One SM2 verification of sig over data with SM3, Z taken over the identity
// (none: the empty identity).
bool sm2_verifies(EVP_PKEY* key, const char* id, std::span<const std::uint8_t> sig,
                  std::span<const std::uint8_t> data) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pctx || !ctx) return false;
  // The identity has to be set before any data is hashed, because Z goes into the digest ahead of
  // the message.
  if (id && EVP_PKEY_CTX_set1_id(pctx.get(), id, std::strlen(id)) != 1) return false;
  // Attached before the initialisation so that it uses this context, with its identity, instead of
  // creating one of its own.
  EVP_MD_CTX_set_pkey_ctx(ctx.get(), pctx.get());
  // EVP_DigestVerify returns 0 for a mismatch and may return a negative number for other errors,
  // so only 1 counts as success.
  const bool ok = EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SM3", nullptr, nullptr, key, nullptr) == 1 &&
                  EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_set_pkey_ctx(ctx.get(), nullptr);  // the context stays ours to free
  return ok;
}

}  // namespace

// Takes one of three routes: SM2 checks the encoded octets under an identity, a certificate
// OpenSSL parsed as received goes to X509_verify, and a re-encoded one is checked against its
// saved signed part. An unknown algorithm or a null key gives false.
bool signature_verifies(const CertData& subject, EVP_PKEY* issuer_key) {
  if (!issuer_key) return false;
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(&sig, &alg, subject.x509.get());
  int md_nid = NID_undef, pkey_nid = NID_undef;
  // Splits the combined identifier into digest and key type: sha256WithRSAEncryption gives SHA-256
  // and RSA.
  if (!sig || !alg || !OBJ_find_sigid_algs(OBJ_obj2nid(alg->algorithm), &md_nid, &pkey_nid)) return false;
  if (pkey_nid == NID_sm2) {
    // SM2 issuers sign with the default identity; some older tools signed
    // with none, and their certificates stay valid.
    if (!EVP_PKEY_is_a(issuer_key, "SM2")) return false;
    const std::span<const std::uint8_t> data = signed_bytes(subject);
    const std::span<const std::uint8_t> value(sig->data, static_cast<std::size_t>(sig->length));
    if (data.empty()) return false;
    return sm2_verifies(issuer_key, kSm2DefaultId, value, data) || sm2_verifies(issuer_key, nullptr, value, data);
  }
  // X509_verify hashes the signed part held by the parsed object. In a re-encoded certificate that
  // has the shortened serial number, so the issuer's signature would not match it.
  if (!subject.reencoded) return X509_verify(subject.x509.get(), issuer_key) == 1;
  // The outer signature algorithm and value are the original ones.
  if (md_nid == NID_undef) return false;  // parameterised schemes (RSA-PSS) are not rechecked
  const EVP_MD* md = EVP_get_digestbynid(md_nid);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!md || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, issuer_key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig->data, static_cast<std::size_t>(sig->length), subject.signed_part.data(),
                          subject.signed_part.size()) == 1;
}

// The views keep the returned pointer, so texts_ must not move its strings when it grows: a short
// string may hold its characters inside the object itself.
char* Arena::text(const std::string& s) {
  texts_.push_back(s);
  return texts_.back().data();
}

// The copy lives as long as the arena. Callers whose input may be empty store a null pointer
// themselves and do not come here.
BYTE* Arena::bytes(std::span<const std::uint8_t> b) {
  bytes_.emplace_back(b.begin(), b.end());
  return bytes_.back().data();
}

Sha1 sha1_of(std::span<const std::uint8_t> data) {
  Sha1 out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha1(), nullptr);
  return out;
}

FILETIME filetime_from_unix(std::int64_t seconds) {
  std::int64_t since_1601 = seconds + kEpochDelta;
  // Times before 1601 cannot be expressed and become 0. Unix time 0 gives 116444736000000000
  // ticks, split into high 0x019DB1DE and low 0xD53E8000.
  std::uint64_t ticks = since_1601 <= 0 ? 0 : static_cast<std::uint64_t>(since_1601) * kTicksPerSecond;
  return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

// Joins the halves into one number of ticks, so that times can be compared and subtracted: high 1
// with low 0 is 4294967296.
std::int64_t filetime_value(const FILETIME& ft) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

std::int64_t filetime_to_unix(const FILETIME& ft) {
  std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // The division drops fractions of a second: 19999999 ticks count as one second after 1601. A
  // zero FILETIME gives -11644473600.
  return static_cast<std::int64_t>(ticks / kTicksPerSecond) - kEpochDelta;
}

FILETIME filetime_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Works in ticks rather than going through filetime_from_unix, which would lose the part below a
  // second.
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100 + kEpochDelta * kTicksPerSecond;
  auto u = static_cast<std::uint64_t>(ticks);
  return FILETIME{static_cast<DWORD>(u & 0xFFFFFFFFu), static_cast<DWORD>(u >> 32)};
}

// Writes *error only on failure, and the caller must pass a valid pointer for it.
std::shared_ptr<const CertData> decode_certificate(std::span<const std::uint8_t> der, DWORD* error) {
  // d2i_X509 takes its length as a long, so a larger size could not be passed on intact.
  if (der.empty() || der.size() > LONG_MAX) {
    *error = CRYPT_E_ASN1_EOD;
    return nullptr;
  }
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  auto d = std::make_shared<CertData>();
  if (x) {
    // On success d2i_X509 has moved p just past the element, so trailing bytes are left out of the
    // stored encoding and of its hash.
    d->encoded.assign(der.data(), p);  // the certificate's own element
  } else if (auto minimal = with_minimal_serial(der)) {
    const unsigned char* q = minimal->first.data();
    x.reset(d2i_X509(nullptr, &q, static_cast<long>(minimal->first.size())));
    DerReader r(der);
    auto whole = r.next();
    if (!x || !whole) {
      *error = CRYPT_E_ASN1_CORRUPT;
      return nullptr;
    }
    // The encoding stays the one received, so info shows the serial number with its redundant
    // octets while the OpenSSL object holds the shortened one.
    d->encoded.assign(whole->whole.begin(), whole->whole.end());
    d->reencoded = true;
    d->signed_part = std::move(minimal->second);
  } else {
    *error = der[0] == kSequence ? CRYPT_E_ASN1_CORRUPT : CRYPT_E_ASN1_BADTAG;
    return nullptr;
  }
  // Must come before fill_cert_info, which reads the validity dates from this object.
  d->x509 = std::move(x);
  if (!fill_cert_info(*d)) {
    *error = CRYPT_E_ASN1_CORRUPT;
    return nullptr;
  }
  // Taken over the octets as received, also for a re-encoded certificate, so the hash matches the
  // one computed from the original.
  d->sha1 = sha1_of(d->encoded);
  return d;
}

// Follows decode_certificate but has no second try: a list that OpenSSL rejects is an error at
// once.
std::shared_ptr<const CrlData> decode_crl(std::span<const std::uint8_t> der, DWORD* error) {
  if (der.empty() || der.size() > LONG_MAX) {
    *error = CRYPT_E_ASN1_EOD;
    return nullptr;
  }
  const unsigned char* p = der.data();
  X509CrlPtr c(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  if (!c) {
    *error = der[0] == kSequence ? CRYPT_E_ASN1_CORRUPT : CRYPT_E_ASN1_BADTAG;
    return nullptr;
  }
  auto d = std::make_shared<CrlData>();
  d->encoded.assign(der.data(), p);
  // fill_crl_info takes the update times and revocation dates from this object, so it has to be
  // stored first.
  d->crl = std::move(c);
  if (!fill_crl_info(*d)) {
    *error = CRYPT_E_ASN1_CORRUPT;
    return nullptr;
  }
  d->sha1 = sha1_of(d->encoded);
  return d;
}

// ---------------------------------------------------------------------------
// Provider parameters: count, then per parameter its id, flags, length and bytes
// (32-bit little-endian numbers).

namespace {
void put32(Bytes& b, std::uint32_t v) {
  // Lowest octet first: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
bool get32(std::span<const std::uint8_t> d, std::size_t& pos, std::uint32_t* v) {
  // Comparing the remaining size instead of pos + 4 avoids overflow. On failure neither pos nor *v
  // changes.
  if (pos > d.size() || d.size() - pos < 4) return false;
  *v = static_cast<std::uint32_t>(d[pos]) | static_cast<std::uint32_t>(d[pos + 1]) << 8 |
       static_cast<std::uint32_t>(d[pos + 2]) << 16 | static_cast<std::uint32_t>(d[pos + 3]) << 24;
  pos += 4;
  return true;
}
}  // namespace

// Each parameter takes 12 bytes plus its data, after 4 for the count: one parameter with 3 data
// bytes gives 19. An empty list still gives four zero bytes.
Bytes encode_prov_params(const std::vector<KeyProvParam>& params) {
  Bytes b;
  put32(b, static_cast<std::uint32_t>(params.size()));
  for (const auto& p : params) {
    put32(b, p.param);
    put32(b, p.flags);
    put32(b, static_cast<std::uint32_t>(p.data.size()));
    b.insert(b.end(), p.data.begin(), p.data.end());
  }
  return b;
}

// Reverses encode_prov_params. After a false return *out may hold the parameters read up to that
// point, so callers must look at the result first.
bool decode_prov_params(std::span<const std::uint8_t> data, std::vector<KeyProvParam>* out) {
  out->clear();
  // No data at all counts as an empty list, just like an encoded count of 0.
  if (data.empty()) return true;
  std::size_t pos = 0;
  std::uint32_t count = 0;
  // A parameter needs at least 12 bytes, so a count above the number of bytes cannot be met and is
  // refused before the loop.
  if (!get32(data, pos, &count) || count > data.size()) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    KeyProvParam p;
    std::uint32_t len = 0;
    if (!get32(data, pos, &p.param) || !get32(data, pos, &p.flags) || !get32(data, pos, &len)) return false;
    // get32 leaves pos within the data, so the subtraction cannot wrap, and a length beyond the
    // end is caught before the copy.
    if (data.size() - pos < len) return false;
    p.data.assign(data.begin() + static_cast<std::ptrdiff_t>(pos), data.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
    out->push_back(std::move(p));
  }
  // Bytes left over after the last parameter make the whole input invalid.
  return pos == data.size();
}

}  // namespace zenq::crypt
