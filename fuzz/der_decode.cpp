// libFuzzer target: DecodeSignedInfo on arbitrary bytes, in copy, no-copy and
// allocate modes. Every description that comes out is read in full.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_util.h"
#include "platform/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  volatile unsigned sink = 0;
  for (DWORD flags : {DWORD{0}, CRYPT_DECODE_NOCOPY_FLAG}) {
    zenq_fuzz::Block b;
    if (zenq_fuzz::decode(data, size, flags, b)) sink = sink + zenq_fuzz::touch(*b.info());
  }
  SignedInfo* info = nullptr;
  DWORD len = 0;
  if (DecodeSignedInfo(data, static_cast<DWORD>(size), CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &len)) {
    sink = sink + zenq_fuzz::touch(*info);
    LocalFree(info);
  } else if (info) {
    std::abort();  // a failed call hands out no block
  }
  return 0;
}
