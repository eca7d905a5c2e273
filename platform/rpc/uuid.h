// Universally unique identifiers for names the system makes up (key
// containers among them): random identifiers of RFC 4122 version 4 and their
// standard text form.
#pragma once

#include "platform/com/guid.h"

using UUID = GUID;
using RPC_STATUS = long;
using RPC_CSTR = unsigned char*;

constexpr RPC_STATUS RPC_S_OK = 0;
constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;

// A new random identifier: 122 bits from the cryptographic library's
// generator, the version nibble 4 and the RFC 4122 variant bits. RPC_S_OK, or
// RPC_S_INVALID_ARG for a null pointer (the identifier is then untouched).
RPC_STATUS UuidCreate(UUID* Uuid);

// The identifier as "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx": 36 lower-case
// hexadecimal digits and hyphens, zero-terminated, in a block the caller
// frees with RpcStringFreeA.
RPC_STATUS UuidToStringA(const UUID* Uuid, RPC_CSTR* StringUuid);
// Frees a string of UuidToStringA and nulls the pointer.
RPC_STATUS RpcStringFreeA(RPC_CSTR* String);
