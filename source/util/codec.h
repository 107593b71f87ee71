#pragma once
// Digest, encoding and cipher text helpers: SHA-1 with its hexadecimal form,
// lowercase hexadecimal and Base64 (RFC 4648) encodings, PKCS#7 padding, and
// AES-128 in electronic code book mode with hexadecimal or Base64 output.
//
// The cipher helpers are obfuscation only: electronic code book mode with
// zero padding shows repeated blocks, and the module key below is known to
// anyone holding the binary. Never use them for credentials or secrets.
//
// Output buffers are the caller's and must be large enough: 41 bytes for a
// hexadecimal digest, 2n + 1 for n bytes in hexadecimal, 4 * ((n + 2) / 3) + 1
// for n bytes in Base64, 3 * (length / 4) + 1 for a decoded Base64 text.

#include <cstddef>
#include <cstdint>

namespace VeloBase {

void sha1_digest(const std::uint8_t* data, int length, std::uint8_t* out /* 20 bytes */);
void digest_to_hex(const std::uint8_t* digest /* 20 bytes */, char* out /* 41 bytes */);
// SHA-1 of the text's characters (NUL excluded) in hexadecimal; true.
bool sha1_hex(const char* text, char* out);
// Hexadecimal SHA-1 of first followed by second; nothing when out is null.
void sha1_hex_of_pair(const char* first, const char* second, char* out);

// 2 * length lowercase characters and a NUL; true.
bool bytes_to_hex(int length, const std::uint8_t* data, char* out);
// 16 * value(p[0]) + value(p[1]); only '0'-'9' and 'a'-'f' have values, every
// other character (upper-case letters included) counts as 0.
int hex_pair_value(const char* p);
// out[i] = hex_pair_value(text + 2i) for i < count. An odd count returns
// false and writes nothing; count <= 0 converts nothing and returns true.
// Characters past the text's end count as 0.
bool hex_to_bytes(int count, const char* text, std::uint8_t* out);

// Base64 of the bytes and a NUL; returns the number of characters.
int base64_encode(const std::uint8_t* data, int length, char* out);
// The bytes of a Base64 text and a NUL after them; returns their number.
// Decoding stops at the first character outside the alphabet, at misplaced
// padding and at an incomplete last group of four.
int base64_decode(const char* text, std::uint8_t* out);
// Appends n = block - length % block bytes of value n; returns length + n.
std::size_t pkcs7_pad(std::uint8_t* buffer, std::size_t length, std::size_t block);

// AES-128 of one block as 32 hexadecimal characters and a NUL; true.
bool aes_encrypt_block_to_hex(const char* key /* 16 bytes */, const std::uint8_t* block, char* out);
// 32 hexadecimal characters decrypted into 16 bytes and a NUL; true.
bool aes_decrypt_hex_block(const char* key, const char* hex, std::uint8_t* out /* 17 bytes */);
// Each 16 characters of the text (the last block completed with zeros) as 32
// hexadecimal characters; the empty text gives the empty text. True.
bool aes_ecb_encrypt_to_hex(const char* key, const char* text, char* out);
// Each whole 32-character block of hex as 16 plain bytes, then a NUL; a
// shorter rest is ignored. True.
bool aes_ecb_decrypt_hex(const char* key, const char* hex, std::uint8_t* out);
// Pads the text in its own buffer (PKCS#7, room for up to 16 more bytes
// needed), encrypts it into work and writes work's Base64 into out. True.
bool aes_encrypt_base64(char* text, const char* key, std::uint8_t* work, char* out);
// Decodes the Base64 text into work and decrypts its whole blocks into out;
// the padding bytes stay, nothing is appended. True.
bool base64_aes_decrypt(const char* text, const char* key, std::uint8_t* work, std::uint8_t* out);

// The module key: the caller's prefix followed by the module key constant,
// cut to 16 characters.
constexpr char kDefaultModuleKeyConstant[] = "VeloZephModKey16";
// Replaces the module key constant (exactly 16 printable characters; false
// and nothing changed otherwise). A setting for start-up, before other
// threads use the helpers below.
bool set_module_key_constant(const char* constant);
const char* module_key_constant();

// The text's first 128 characters, encrypted as by aes_ecb_encrypt_to_hex.
bool encrypt_with_module_key(const char* prefix, const char* text, char* out);
// The whole text, encrypted as by aes_ecb_encrypt_to_hex.
bool encrypt_text_with_module_key(const char* prefix, const char* text, char* out);
// aes_ecb_decrypt_hex with the module key (the two are the same operation).
bool decrypt_with_module_key(const char* prefix, const char* hex, std::uint8_t* out);
bool decrypt_with_module_key2(const char* prefix, const char* hex, std::uint8_t* out);

}  // namespace VeloBase
