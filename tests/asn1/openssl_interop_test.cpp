// The codec against real signatures made by the openssl command line (cms and
// smime, attached and detached, with and without signed attributes, several
// signers and certificates, CRLs, the BER form of streaming), checked field by
// field against what OpenSSL's own parser reads from the same bytes; the
// re-encoding must be accepted and verified by `openssl cms`.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "asn1/decode.h"
#include "der_helpers.h"

using namespace der_test;
namespace fs = std::filesystem;

namespace {

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;

// The bytes of an OpenSSL object's DER encoding.
template <class T, class F>
std::string der_hex(T* obj, F i2d) {
  unsigned char* buf = nullptr;
  const int n = i2d(obj, &buf);
  if (n <= 0) return "(i2d failed)";
  std::string s = hex(buf, static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return s;
}

std::string oid_text(const ASN1_OBJECT* o) {
  char buf[256];
  OBJ_obj2txt(buf, sizeof buf, o, 1);
  return buf;
}

class SignedDataFromOpenssl : public ::testing::Test {
 protected:
  static fs::path dir_;

  static int sh(const std::string& cmd) {
    const std::string full = "cd '" + dir_.string() + "' && " + cmd + " >>log.txt 2>&1";
    const int rc = std::system(full.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  static void must(const std::string& cmd) { ASSERT_EQ(sh(cmd), 0) << cmd << "\n" << log(); }
  static std::string log() {
    const Bytes b = read_file(dir_ / "log.txt");
    return std::string(b.begin(), b.end());
  }

  static void SetUpTestSuite() {
    std::string templ = (fs::temp_directory_path() / "zenq-der-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    // An EC authority, an RSA signer whose serial number needs a sign byte,
    // an EC signer, and a CRL from the authority.
    must("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
         "-subj '/CN=Test CA/O=Zenq' -days 30");
    must("openssl req -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr -subj '/CN=RSA signer'");
    must("openssl x509 -req -in rsa.csr -CA ca.pem -CAkey ca.key -set_serial 0x80ABCDEF0102 -days 30 -out rsa.pem");
    must("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -out ec.csr "
         "-subj '/CN=EC signer'");
    must("openssl x509 -req -in ec.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 30 -out ec.pem");
    {
      std::ofstream cnf(dir_ / "ca.cnf");
      cnf << "[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\ncrlnumber = crlnumber\ndefault_md = sha256\n"
             "default_crl_days = 30\n";
      std::ofstream(dir_ / "index.txt");
      std::ofstream(dir_ / "crlnumber") << "01\n";
    }
    must("openssl ca -gencrl -config ca.cnf -keyfile ca.key -cert ca.pem -out crl.pem");
    Bytes msg;
    for (int i = 0; i < 3000; ++i) msg.push_back(static_cast<std::uint8_t>(i * 7 + (i >> 8)));
    write_file(dir_ / "msg.bin", msg);

    for (const Sample& s : samples()) {
      if (!s.command.empty()) must(s.command + " -out " + s.file);
    }
    // A signed message that also carries a CRL, through OpenSSL's own API.
    add_crl("cms-attached.der", "crl.pem", "cms-with-crl.der");
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static void add_crl(const std::string& signed_file, const std::string& crl_file, const std::string& out_file) {
    const Bytes der = read_file(dir_ / signed_file);
    const unsigned char* p = der.data();
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(p7);
    FILE* f = std::fopen((dir_ / crl_file).c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509_CRL* crl = PEM_read_X509_CRL(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(crl, nullptr);
    ASSERT_EQ(PKCS7_add_crl(p7.get(), crl), 1);
    X509_CRL_free(crl);
    unsigned char* out = nullptr;
    const int n = i2d_PKCS7(p7.get(), &out);
    ASSERT_GT(n, 0);
    write_file(dir_ / out_file, Bytes(out, out + n));
    OPENSSL_free(out);
  }

 public:
  struct Sample {
    std::string file;
    std::string command;  // empty: made in SetUpTestSuite by other means
    bool detached;
    DWORD signers, certs, crls;
    bool signed_attrs;
  };

  static std::vector<Sample> samples() {
    const std::string rsa = " -signer rsa.pem -inkey rsa.key", ec = " -signer ec.pem -inkey ec.key";
    const std::string in = " -binary -in msg.bin -outform DER";
    return {
        {"cms-attached.der", "openssl cms -sign -nodetach" + rsa + in, false, 1, 1, 0, true},
        {"cms-detached.der", "openssl cms -sign" + rsa + in, true, 1, 1, 0, true},
        {"cms-noattr.der", "openssl cms -sign -nodetach -noattr" + ec + in, false, 1, 1, 0, false},
        {"cms-two-signers.der", "openssl cms -sign -nodetach -md sha1" + rsa + ec + in, false, 2, 2, 0, true},
        {"cms-certfile.der", "openssl cms -sign -certfile ca.pem" + ec + rsa + in, true, 2, 3, 0, true},
        {"cms-stream.der", "openssl cms -sign -nodetach -stream -certfile ca.pem" + rsa + in, false, 1, 2, 0, true},
        {"smime-attached.der", "openssl smime -sign -nodetach" + rsa + in, false, 1, 1, 0, true},
        {"smime-detached-noattr.der", "openssl smime -sign -noattr -certfile ca.pem" + ec + in, true, 1, 2, 0, false},
        {"smime-stream.der", "openssl smime -sign -nodetach -stream" + ec + rsa + in, false, 2, 2, 0, true},
        {"crl2pkcs7.der", "openssl crl2pkcs7 -in crl.pem -certfile ca.pem -certfile rsa.pem -outform DER", true, 0, 2, 1,
         false},
        {"cms-with-crl.der", "", false, 1, 1, 1, true},
    };
  }

  // The SignedData inside a ContentInfo (definite or indefinite), located with
  // OpenSSL's header reader; what follows it is left in place.
  static Bytes signed_data_of(const Bytes& content_info) {
    const unsigned char* p = content_info.data();
    const unsigned char* end = p + content_info.size();
    long len;
    int tag, cls;
    auto next = [&](bool enter) {
      const unsigned char* start = p;
      const int r = ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(end - p));
      EXPECT_EQ(r & 0x80, 0) << "bad header at " << (start - content_info.data());
      if (!enter) p += len;
    };
    next(true);   // ContentInfo SEQUENCE
    next(false);  // contentType
    next(true);   // [0]
    return Bytes(p, end);
  }

  // Every field of the description against OpenSSL's parse of the same bytes.
  static void expect_matches_openssl(const SignedInfo& si, const Bytes& content_info) {
    const unsigned char* p = content_info.data();
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(content_info.size())));
    ASSERT_TRUE(p7);
    ASSERT_TRUE(PKCS7_type_is_signed(p7.get()));
    const PKCS7_SIGNED* sd = p7->d.sign;
    EXPECT_EQ(si.version, ASN1_INTEGER_get(sd->version));

    const int certs = sd->cert ? sk_X509_num(sd->cert) : 0;
    ASSERT_EQ(si.cert_count, static_cast<DWORD>(certs));
    for (int i = 0; i < certs; ++i) EXPECT_EQ(hex(si.certs[i]), der_hex(sk_X509_value(sd->cert, i), i2d_X509));
    const int crls = sd->crl ? sk_X509_CRL_num(sd->crl) : 0;
    ASSERT_EQ(si.crl_count, static_cast<DWORD>(crls));
    for (int i = 0; i < crls; ++i) EXPECT_EQ(hex(si.crls[i]), der_hex(sk_X509_CRL_value(sd->crl, i), i2d_X509_CRL));

    EXPECT_EQ(si.content.pszObjId, oid_text(sd->contents->type));
    const ASN1_OCTET_STRING* data = PKCS7_type_is_data(sd->contents) ? sd->contents->d.data : nullptr;
    if (!data) {
      EXPECT_EQ(si.content.Content.cbData, 0u);
    } else {
      const unsigned char* c = si.content.Content.pbData;
      ASN1_OCTET_STRING* ours = d2i_ASN1_OCTET_STRING(nullptr, &c, si.content.Content.cbData);
      ASSERT_NE(ours, nullptr);
      EXPECT_EQ(c, si.content.Content.pbData + si.content.Content.cbData);  // the blob is exactly one element
      EXPECT_EQ(ASN1_STRING_cmp(ours, data), 0);
      ASN1_OCTET_STRING_free(ours);
    }

    STACK_OF(PKCS7_SIGNER_INFO)* signers = sd->signer_info;
    const int n = signers ? sk_PKCS7_SIGNER_INFO_num(signers) : 0;
    ASSERT_EQ(si.signer_count, static_cast<DWORD>(n));
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE("signer " + std::to_string(i));
      const PKCS7_SIGNER_INFO* o = sk_PKCS7_SIGNER_INFO_value(signers, i);
      const CMSG_SIGNER_INFO& s = si.signers[i];
      EXPECT_EQ(static_cast<long>(static_cast<LONG>(s.dwVersion)), ASN1_INTEGER_get(o->version));
      EXPECT_EQ(hex(s.Issuer), der_hex(o->issuer_and_serial->issuer, i2d_X509_NAME));
      // The INTEGER's content, least significant first.
      std::string serial_der = der_hex(o->issuer_and_serial->serial, i2d_ASN1_INTEGER);
      Bytes reversed(s.SerialNumber.pbData, s.SerialNumber.pbData + s.SerialNumber.cbData);
      std::reverse(reversed.begin(), reversed.end());
      EXPECT_EQ("02" + hex(len_octets(reversed.size())) + hex(reversed), serial_der);
      expect_alg(s.HashAlgorithm, o->digest_alg);
      expect_alg(s.HashEncryptionAlgorithm, o->digest_enc_alg);
      EXPECT_EQ(hex(s.EncryptedHash), hex(o->enc_digest->data, static_cast<std::size_t>(o->enc_digest->length)));
      expect_attrs(s.AuthAttrs, o->auth_attr);
      expect_attrs(s.UnauthAttrs, o->unauth_attr);
    }
  }

  static void expect_alg(const CRYPT_ALGORITHM_IDENTIFIER& a, const X509_ALGOR* o) {
    const ASN1_OBJECT* obj;
    int ptype;
    const void* pval;
    X509_ALGOR_get0(&obj, &ptype, &pval, o);
    EXPECT_EQ(a.pszObjId, oid_text(obj));
    if (ptype == V_ASN1_UNDEF) {
      EXPECT_EQ(a.Parameters.cbData, 0u);
    } else {
      EXPECT_EQ(hex(a.Parameters), der_hex(o->parameter, i2d_ASN1_TYPE));
    }
  }

  static void expect_attrs(const CRYPT_ATTRIBUTES& a, const STACK_OF(X509_ATTRIBUTE)* o) {
    const int n = o ? sk_X509_ATTRIBUTE_num(o) : 0;
    ASSERT_EQ(a.cAttr, static_cast<DWORD>(n));
    if (n == 0) {
      EXPECT_EQ(a.rgAttr, nullptr);
    }
    for (int i = 0; i < n; ++i) {
      X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(o, i);
      EXPECT_EQ(a.rgAttr[i].pszObjId, oid_text(X509_ATTRIBUTE_get0_object(attr)));
      const int values = X509_ATTRIBUTE_count(attr);
      ASSERT_EQ(a.rgAttr[i].cValue, static_cast<DWORD>(values));
      for (int k = 0; k < values; ++k)
        EXPECT_EQ(hex(a.rgAttr[i].rgValue[k]), der_hex(X509_ATTRIBUTE_get0_type(attr, k), i2d_ASN1_TYPE));
    }
  }
};

fs::path SignedDataFromOpenssl::dir_;

// Decodes each sample in both modes, compares with OpenSSL, re-encodes, and
// has `openssl cms` parse and verify the re-encoding.
TEST_F(SignedDataFromOpenssl, DecodesLikeOpensslAndReencodesToAVerifiableSignature) {
  const Bytes msg = read_file(dir_ / "msg.bin");
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.file);
    const Bytes content_info = read_file(dir_ / s.file);
    ASSERT_FALSE(content_info.empty());
    const Bytes sd = signed_data_of(content_info);
    Decoded copy = decode(sd);
    ASSERT_TRUE(copy.info()) << std::hex << copy.error;
    Decoded nocopy = decode(sd, CRYPT_DECODE_NOCOPY_FLAG);
    ASSERT_TRUE(nocopy.info());
    EXPECT_EQ(describe(*copy.info()), describe(*nocopy.info()));
    expect_matches_openssl(*copy.info(), content_info);
    const SignedInfo& si = *copy.info();
    EXPECT_EQ(si.signer_count, s.signers);
    EXPECT_EQ(si.cert_count, s.certs);
    EXPECT_EQ(si.crl_count, s.crls);
    EXPECT_EQ(si.content.Content.cbData == 0, s.detached);
    for (DWORD i = 0; i < si.signer_count; ++i) EXPECT_EQ(si.signers[i].AuthAttrs.cAttr != 0, s.signed_attrs);

    // Encode back: the same description (up to DER order and NULL
    // parameters), and a signature openssl still accepts and verifies.
    const Bytes again = encode(*copy.info());
    ASSERT_FALSE(again.empty());
    Decoded back = decode(again);
    ASSERT_TRUE(back.info());
    EXPECT_EQ(describe(*back.info(), true), describe(*copy.info(), true));
    EXPECT_EQ(hex(encode(*back.info())), hex(again));  // a fixed point

    const Bytes wrapped = seq({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}), tlv(0xA0, again)});
    const std::string out = "re-" + s.file;
    write_file(dir_ / out, wrapped);
    EXPECT_EQ(sh("openssl cms -cmsout -inform DER -in " + out + " -outform DER -out " + out + ".cmsout"), 0) << log();
    // openssl writes back what it read, byte for byte, unless the content
    // was BER (streaming), which it rewrites as DER.
    if (s.file.find("stream") == std::string::npos) {
      EXPECT_EQ(read_file(dir_ / (out + ".cmsout")), wrapped) << "openssl rewrote the DER differently";
    }
    if (s.signers) {
      const std::string content = s.detached ? " -content msg.bin" : "";
      EXPECT_EQ(sh("openssl cms -verify -noverify -binary -inform DER -in " + out + content + " -out " + out + ".txt"),
                0)
          << log();
      EXPECT_EQ(read_file(dir_ / (out + ".txt")), msg);
    }
  }
}

// The platform's callers learn the size first, then decode into exactly that;
// the filling call uses what the query gave, for every real sample.
TEST_F(SignedDataFromOpenssl, SizeQueryMatchesTheFillingCall) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.file);
    const Bytes sd = signed_data_of(read_file(dir_ / s.file));
    for (DWORD flags : {DWORD{0}, CRYPT_DECODE_NOCOPY_FLAG}) {
      DWORD size = 0;
      ASSERT_TRUE(DecodeSignedInfo(sd.data(), static_cast<DWORD>(sd.size()), flags, nullptr, nullptr, &size));
      // One block of exactly that size, poisoned past its end by the allocator's redzone under ASan.
      std::unique_ptr<std::uint64_t[]> block(new std::uint64_t[size / 8]);
      ASSERT_EQ(size % 8, 0u);
      DWORD len = size;
      ASSERT_TRUE(DecodeSignedInfo(sd.data(), static_cast<DWORD>(sd.size()), flags, nullptr, block.get(), &len));
      EXPECT_EQ(len, size);
      const auto* si = reinterpret_cast<const SignedInfo*>(block.get());
      DWORD enc = 0;
      ASSERT_TRUE(EncodeSignedInfo(si, nullptr, &enc));
      Bytes out(enc);
      DWORD written = enc;
      ASSERT_TRUE(EncodeSignedInfo(si, out.data(), &written));
      EXPECT_EQ(written, enc);
    }
  }
}

// Every prefix of real signatures (DER and the BER of streaming) fails with
// a decoding error, never a crash or a read past the prefix.
TEST_F(SignedDataFromOpenssl, EveryTruncationFailsCleanly) {
  for (const char* file : {"cms-two-signers.der", "cms-stream.der", "smime-stream.der"}) {
    SCOPED_TRACE(file);
    const Bytes sd = signed_data_of(read_file(dir_ / file));
    std::size_t end = sd.size();
    // Up to the end of the SignedData itself: the ContentInfo's own
    // end-of-contents markers may follow it.
    while (end > 0 && decode(Bytes(sd.begin(), sd.begin() + static_cast<std::ptrdiff_t>(end - 1))).ok) --end;
    for (std::size_t n = 0; n < end; ++n) {
      std::unique_ptr<std::uint8_t[]> cut(new std::uint8_t[n ? n : 1]);
      std::copy(sd.begin(), sd.begin() + static_cast<std::ptrdiff_t>(n), cut.get());
      DWORD size = 0;
      SetLastError(0);
      ASSERT_FALSE(DecodeSignedInfo(cut.get(), static_cast<DWORD>(n), 0, nullptr, nullptr, &size)) << n;
      const DWORD e = GetLastError();
      EXPECT_TRUE(e == CRYPT_E_ASN1_EOD || e == CRYPT_E_ASN1_CORRUPT) << n << ": " << std::hex << e;
    }
  }
}

}  // namespace
