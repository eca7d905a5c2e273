// An SM2 key pair from a container's records without the library's general
// key decoders: the private number read from the PrivateKeyInfo, the point
// from the SubjectPublicKeyInfo stored beside it, both handed to the library
// as they are. The general decoders cost more than the signature they serve.
#pragma once

#include <cstdint>
#include <span>

#include "platform/csp/internal.h"

namespace zenq::csp {

// The key pair of an SM2 PrivateKeyInfo (an ECPrivateKey on the SM2 curve,
// algorithm id-ecPublicKey or SM2) and its SubjectPublicKeyInfo; null when
// either is not of that form, when the private number is zero or longer
// than 32 bytes, or when the PrivateKeyInfo carries a point other than the
// SubjectPublicKeyInfo's. The caller takes the general decoder then.
PkeyPtr sm2_key_pair_from_der(std::span<const std::uint8_t> private_der,
                              std::span<const std::uint8_t> public_der);

}  // namespace zenq::csp
