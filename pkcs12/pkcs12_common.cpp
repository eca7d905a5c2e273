/*
 * Decodes the certificate's SM2 point and compares its coordinates with the blob's; a failed
 * decoding counts as a mismatch.
 */
#include "pkcs12/pkcs12_common.h"

#include <cstring>

bool key_matches_certificate(const Sm2PrivateKeyBlob& blob, const BYTE* cert_der, std::size_t cert_len) {
  Sm2CurvePtr curve(sm2_curve_new());
  if (!curve) return false;
  EcPointPtr point(sm2_public_key_from_cert_der(curve.get(), cert_der, cert_len));
  std::uint8_t octets[65];
  if (!point || !sm2_point_to_octets(curve.get(), point.get(), octets)) return false;
  // Octet 0 is the point-format prefix, so x is octets 1 to 32 and y is 33 to 64.
  return std::memcmp(octets + 1, blob.x, 32) == 0 && std::memcmp(octets + 33, blob.y, 32) == 0;
}
