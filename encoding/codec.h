// The option flags of the interface's methods, the rules by which their
// encoding bits turn page strings into bytes and bytes back into page strings,
// and the hexadecimal and base64 codecs behind those rules.
#pragma once

#include <cstdint>

#include "encoding/buffer.h"
#include "platform/bstr.h"

// The 32-bit flag set most methods take (declared as OPTION or long).
using OPTION = std::int32_t;

constexpr OPTION FUNCOPT_DEFAULT = 0;
constexpr OPTION INPUT_BASE64 = 0x1;
constexpr OPTION INPUT_HEX = 0x2;
constexpr OPTION OUTPUT_BASE64 = 0x4;
constexpr OPTION OUTPUT_HEX = 0x8;
constexpr OPTION INNER_CONTENT = 0x10;
constexpr OPTION PLAINTEXT_UTF8 = 0x20;
constexpr OPTION MIN_CERTSTORE = 0x40;  // declared; nothing reacts to it
constexpr OPTION HTML_SHOW = 0x80;      // declared; nothing reacts to it
// The message of a verification shares the output bits.
constexpr OPTION MSG_BASE64 = 0x4;
constexpr OPTION MSG_HEX = 0x8;
constexpr OPTION MSG_IMAGE = 0x100;  // declared; nothing reacts to it
constexpr OPTION ONLY_SIGNATURE = 0x200;
constexpr OPTION PARAM_FILENAME = 0x1000;
constexpr OPTION PARAM_STRING = 0x2000;
constexpr OPTION PARAM_P7S = 0x4000;
constexpr OPTION PARAM_P7B = 0x8000;  // declared; nothing reacts to it
// The content cipher of encryption: whole values of the masked field.
constexpr OPTION ZENQ_CALG_MASK = 0xFF0000;
constexpr OPTION ZENQ_CALG_DES = 0x10000;
constexpr OPTION ZENQ_CALG_3DES = 0x20000;
constexpr OPTION ZENQ_CALG_AES = 0x40000;
constexpr OPTION ZENQ_CALG_RC4 = 0x80000;
constexpr OPTION ZENQ_CALG_SM4 = 0x100000;
constexpr OPTION FUNCOPT_NOALERT = static_cast<OPTION>(0x80000000u);

// The input rule: base64 when the base64 bit is set (it wins over hex), else
// hexadecimal when the hex bit is set (both through the ANSI code page first),
// else UTF-8 when the argument honours PLAINTEXT_UTF8 and it is set, else the
// ANSI code page. Ordinary inputs use INPUT_BASE64/INPUT_HEX, the message of a
// verification MSG_BASE64/MSG_HEX.
ByteBuffer decode_input(BSTR page, OPTION flags, OPTION base64_bit = INPUT_BASE64, OPTION hex_bit = INPUT_HEX,
                        bool honours_utf8 = false);

// The output rule: base64 text when OUTPUT_BASE64 is set, else hexadecimal
// text when OUTPUT_HEX is set, else the raw bytes read as characters of the
// thread's ANSI code page (no string for an empty result). The caller owns
// the result. Base64 and hexadecimal texts are written straight into the page
// string wherever the thread's code page reads 7-bit text as it is.
BSTR encode_output(const std::uint8_t* bytes, std::uint32_t n, OPTION flags);
inline BSTR encode_output(const ByteBuffer& bytes, OPTION flags) {
  return encode_output(bytes.data(), bytes.length(), flags);
}

// The same rules for data held in files: with the base64 or hex bit the file's
// bytes are text to decode (up to a zero byte, as their to_string() reads),
// otherwise the data itself; with OUTPUT_BASE64 or OUTPUT_HEX the file
// receives the encoded text without a terminator, otherwise the raw bytes.
// Contents handed over (an rvalue) are the result themselves when they need
// no decoding, without a copy.
ByteBuffer decode_file_input(const ByteBuffer& contents, OPTION flags, OPTION base64_bit = INPUT_BASE64,
                             OPTION hex_bit = INPUT_HEX);
ByteBuffer decode_file_input(ByteBuffer&& contents, OPTION flags, OPTION base64_bit = INPUT_BASE64,
                             OPTION hex_bit = INPUT_HEX);
ByteBuffer encode_file_output(const ByteBuffer& bytes, OPTION flags);

// Lower-case hexadecimal, two characters a byte, nothing else.
NarrowString hex_encode(const void* bytes, std::uint32_t n);
inline NarrowString hex_encode(const ByteBuffer& bytes) { return hex_encode(bytes.data(), bytes.length()); }
// L / 2 bytes from a text of length L, pairs taken from the start; no
// validation: every character yields a value by the same formula.
ByteBuffer hex_decode(const char* text);

// Standard alphabet with '=' padding, on one line.
NarrowString base64_encode(const void* bytes, std::uint32_t n);
inline NarrowString base64_encode(const ByteBuffer& bytes) { return base64_encode(bytes.data(), bytes.length()); }
// Lenient: characters outside the alphabet are skipped wherever they stand,
// the first padded group ends the data, a text shorter than four characters
// gives nothing, and a trailing group of two or three characters gives the
// one or two bytes they determine.
ByteBuffer base64_decode(const char* text);
