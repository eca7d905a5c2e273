// libFuzzer target: a page's enveloped data given to the decryption parser.
// The bytes are decoded as a ContentInfo; every recipient record is read as
// the decryptors read it; the content is decrypted with session keys of every
// length the ciphers take and some they refuse (the last bytes of the input
// serve as key material, so the cipher steps see varied keys); and the
// certificate entry point runs without a certificate. Results are checked
// for consistency, never for success.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <openssl/x509.h>

#include "encoding/buffer.h"
#include "fuzz/fuzz_common.h"
#include "pkcs7/enveloped_data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  Pkcs7Ptr envelope;
  const EnvelopeDecode decoded = decode_envelope(data, size, envelope);
  zenq_fuzz::check((decoded == EnvelopeDecode::ok) == static_cast<bool>(envelope));
  if (envelope) {
    volatile unsigned sink = 0;
    X509_NAME* none = X509_NAME_new();
    for (const PKCS7_RECIP_INFO* ri : envelope_recipients(envelope.get())) {
      zenq_fuzz::check(ri != nullptr);
      if (ri->issuer_and_serial && ri->issuer_and_serial->issuer)
        sink = sink + (X509_NAME_cmp(ri->issuer_and_serial->issuer, none) != 0);
      if (ri->enc_key)
        for (int i = 0; i < ri->enc_key->length; ++i) sink = sink + ri->enc_key->data[i];
    }
    X509_NAME_free(none);
    std::uint8_t key[40] = {};
    for (std::size_t i = 0; i < sizeof key && i < size; ++i) key[i] = data[size - 1 - i];
    for (std::size_t len : {0, 4, 5, 8, 16, 17, 24, 32, 33, 40}) {
      ByteBuffer plain;
      plain.append_text("kept");
      if (!decrypt_content(envelope.get(), key, len, plain)) zenq_fuzz::check(plain.length() == 4);
      for (std::uint32_t i = 0; i < plain.length(); ++i) sink = sink + plain.data()[i];
    }
  }
  ByteBuffer bytes, plain;
  bytes.assign(data, static_cast<std::uint32_t>(size));
  const EnvelopeOpen opened = open_with_certificate(nullptr, bytes, plain);
  zenq_fuzz::check(opened != EnvelopeOpen::ok && plain.empty());
  zenq_fuzz::check((opened == EnvelopeOpen::failed) == (decoded == EnvelopeDecode::ok));
  return 0;
}
