// libFuzzer target: CertNameToStrW on arbitrary name blobs, in every form and
// with the separator, quoting and order flags, through the size protocol.
// Certificates reach the name renderer only after OpenSSL has parsed them;
// this target feeds it directly, so that its own DER reading, string types
// and quoting see every shape of input.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 16)) return 0;
  CERT_NAME_BLOB name{static_cast<DWORD>(size), const_cast<BYTE*>(data)};
  zenq_fuzz::render_name(name);
  return 0;
}
