/*
 * Makes random identifiers and their text form. UuidCreate fills the structure from 16 random
 * bytes, and UuidToStringA prints one into a malloc block that the caller hands back to
 * RpcStringFreeA. The functions share no state.
 */
#include "platform/rpc/uuid.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

RPC_STATUS UuidCreate(UUID* Uuid) {
  if (!Uuid) return RPC_S_INVALID_ARG;
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return RPC_S_OUT_OF_MEMORY;
  // Byte 6 becomes the high byte of Data3, so the text's third group starts with 4: 0xAB turns
  // into 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant 10xx
  // Fields in the text's order: the first three read most significant first.
  Uuid->Data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
                static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
  Uuid->Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  Uuid->Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(Uuid->Data4, bytes + 8, 8);
  return RPC_S_OK;
}

RPC_STATUS UuidToStringA(const UUID* Uuid, RPC_CSTR* StringUuid) {
  if (!Uuid || !StringUuid) return RPC_S_INVALID_ARG;
  // 32 digits, 4 hyphens and the terminator.
  constexpr std::size_t kSize = 37;
  auto* text = static_cast<char*>(std::malloc(kSize));
  if (!text) return RPC_S_OUT_OF_MEMORY;
  const std::uint8_t* d = Uuid->Data4;
  std::snprintf(text, kSize, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Uuid->Data1, Uuid->Data2,
                Uuid->Data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
  *StringUuid = reinterpret_cast<RPC_CSTR>(text);
  return RPC_S_OK;
}

RPC_STATUS RpcStringFreeA(RPC_CSTR* String) {
  if (!String) return RPC_S_INVALID_ARG;
  // free ignores null, so a second call on the same, now nulled, pointer still returns RPC_S_OK.
  std::free(*String);
  *String = nullptr;
  return RPC_S_OK;
}
