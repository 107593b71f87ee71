/*
 * Converts between bytes and text (hexadecimal, Base64), computes SHA-1 digests and applies AES
 * with 16-byte keys, block by block and without chaining. The module-key functions build a key
 * from a prefix and a process-wide constant and pass it to the ECB helpers, which call the
 * single-block helpers and KAES. That constant is changed without a lock, so it must be set before
 * other threads use it, and data encrypted under one constant needs the same one for decryption.
 * No function takes an output capacity: callers must size the buffers for the longest result.
 */
#include "util/codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "util/aes.h"

namespace VeloBase {
namespace {

// ----- SHA-1

std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Folds one 64-byte block into h. Words are assembled byte by byte, most significant first, so the
// result does not depend on the host's byte order.
void sha1_block(std::uint32_t h[5], const std::uint8_t* block) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
           std::uint32_t{block[4 * i + 2]} << 8 | block[4 * i + 3];
  for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f, k;
    if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
    else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
    else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
    else f = b ^ c ^ d, k = 0xCA62C1D6;
    const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
    e = d, d = c, c = rotl(b, 30), b = a, a = t;
  }
  // Adding to the previous state chains the blocks, so they must be processed in order.
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Any character but 0-9 and lowercase a-f counts as 0 and raises no error; bytes_to_hex writes
// just these digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

int base64_value(char c) {
  // The NUL is excluded first because strchr would find the alphabet's own terminator and yield
  // 64.
  const char* p = c ? std::strchr(kBase64Alphabet, c) : nullptr;
  return p ? static_cast<int>(p - kBase64Alphabet) : -1;
}

// ----- module key setting

static_assert(std::char_traits<char>::length(kDefaultModuleKeyConstant) == 16);
// Copies 16 characters; the 17th stays zero, so module_key_constant can return a terminated
// string.
constexpr std::array<char, 17> default_constant() {
  std::array<char, 17> constant{};
  for (int i = 0; i < 16; ++i) constant[i] = kDefaultModuleKeyConstant[i];
  return constant;
}
std::array<char, 17> g_module_key_constant = default_constant();

// The 16 key bytes: prefix, then the constant, cut to 16 characters.
void module_key(const char* prefix, char key[16]) {
  // A 5-character prefix is followed by the first 11 characters of the constant; a prefix of 16 or
  // more leaves no room for it.
  const size_t from_prefix = prefix ? strnlen(prefix, 16) : 0;
  std::memcpy(key, prefix, from_prefix);
  std::memcpy(key + from_prefix, g_module_key_constant.data(), 16 - from_prefix);
}

}  // namespace

void sha1_digest(const std::uint8_t* data, int length, std::uint8_t* out) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  // A negative length is hashed as empty input.
  const std::uint64_t total = length > 0 ? static_cast<std::uint64_t>(length) : 0;
  std::uint64_t done = 0;
  for (; total - done >= 64; done += 64) sha1_block(h, data + done);
  // The rest, a 1 bit, zeros and the bit count: one block, or two when more
  // than 55 bytes are left.
  std::uint8_t tail[128] = {};
  const size_t rest = static_cast<size_t>(total - done);
  if (rest) std::memcpy(tail, data + done, rest);
  tail[rest] = 0x80;
  // The 0x80 byte and the 8-byte bit count need 9 bytes: 55 + 9 just fills 64, while 56 needs a
  // second block.
  const size_t tail_size = rest > 55 ? 128 : 64;
  const std::uint64_t bits = total * 8;
  // The count goes in big-endian at the very end; for 3 input bytes, 24 lands in tail[63].
  for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  for (size_t off = 0; off < tail_size; off += 64) sha1_block(h, tail + off);
  for (int i = 0; i < 20; ++i) out[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
}

void digest_to_hex(const std::uint8_t* digest, char* out) { bytes_to_hex(20, digest, out); }

bool sha1_hex(const char* text, char* out) {
  std::uint8_t digest[20];
  sha1_digest(reinterpret_cast<const std::uint8_t*>(text), static_cast<int>(std::strlen(text)), digest);
  digest_to_hex(digest, out);
  return true;
}

// The texts are joined with no separator: "ab" and "c" are hashed as "abc".
void sha1_hex_of_pair(const char* first, const char* second, char* out) {
  if (!out) return;
  const std::string joined = std::string(first) + second;
  sha1_hex(joined.c_str(), out);
}

bool bytes_to_hex(int length, const std::uint8_t* data, char* out) {
  for (int i = 0; i < length; ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0x0F];
  }
  // A length of zero or below gives an empty string.
  out[length > 0 ? 2 * length : 0] = '\0';
  return true;
}

int hex_pair_value(const char* p) { return 16 * hex_value(p[0]) + hex_value(p[1]); }

bool hex_to_bytes(int count, const char* text, std::uint8_t* out) {
  // count is the number of output bytes, not of digits; an odd count is refused before anything is
  // written.
  if (count % 2 != 0) return false;
  // Characters past the text's end count as 0; nothing is read beyond its NUL.
  const size_t available = count > 0 ? strnlen(text, 2 * static_cast<size_t>(count)) : 0;
  for (int i = 0; i < count; ++i) {
    const size_t at = 2 * static_cast<size_t>(i);
    // With count 2, the text "a" is read as "a0" and "00".
    const char pair[2] = {at < available ? text[at] : '0', at + 1 < available ? text[at + 1] : '0'};
    out[i] = static_cast<std::uint8_t>(hex_pair_value(pair));
  }
  return true;
}

// Every started group of 3 bytes gives 4 characters, so 4 bytes give 8 characters ending in "==",
// and out needs 9 with the NUL.
int base64_encode(const std::uint8_t* data, int length, char* out) {
  int n = 0;
  for (int i = 0; i < length; i += 3) {
    const int left = length - i;
    const std::uint32_t group = std::uint32_t{data[i]} << 16 | (left > 1 ? std::uint32_t{data[i + 1]} << 8 : 0) |
                                (left > 2 ? data[i + 2] : 0);
    out[n++] = kBase64Alphabet[group >> 18 & 63];
    out[n++] = kBase64Alphabet[group >> 12 & 63];
    out[n++] = left > 1 ? kBase64Alphabet[group >> 6 & 63] : '=';
    out[n++] = left > 2 ? kBase64Alphabet[group & 63] : '=';
  }
  out[n] = '\0';
  return n;
}

// Decoding stops at the first character outside the alphabet and returns the bytes gained so far;
// a last group of fewer than 4 characters is ignored. The NUL needs one byte beyond the data.
int base64_decode(const char* text, std::uint8_t* out) {
  const size_t length = std::strlen(text);
  int n = 0;
  for (size_t i = 0; i + 4 <= length; i += 4) {
    const int v0 = base64_value(text[i]), v1 = base64_value(text[i + 1]);
    if (v0 < 0 || v1 < 0) break;
    // Six bits of v0 and the top two of v1: "TW" gives 19 and 22, hence 76 | 1 = 77, the letter M.
    out[n++] = static_cast<std::uint8_t>(v0 << 2 | v1 >> 4);
    if (text[i + 2] == '=') break;  // one byte, and the text ends
    const int v2 = base64_value(text[i + 2]);
    if (v2 < 0) break;
    out[n++] = static_cast<std::uint8_t>((v1 & 15) << 4 | v2 >> 2);
    if (text[i + 3] == '=') break;  // two bytes, and the text ends
    const int v3 = base64_value(text[i + 3]);
    if (v3 < 0) break;
    out[n++] = static_cast<std::uint8_t>((v2 & 3) << 6 | v3);
  }
  out[n] = '\0';
  return n;
}

std::size_t pkcs7_pad(std::uint8_t* buffer, std::size_t length, std::size_t block) {
  // Between 1 and block bytes are added, each holding that number: length 20 gets 12, while length
  // 16 gets a full 16. The buffer must have that room.
  const std::size_t n = block - length % block;
  std::memset(buffer + length, static_cast<int>(n), n);
  return length + n;
}

bool aes_encrypt_block_to_hex(const char* key, const std::uint8_t* block, char* out) {
  std::uint8_t cipher[16];
  KAES(16, key).encrypt_block(block, cipher);
  return bytes_to_hex(16, cipher, out);
}

bool aes_decrypt_hex_block(const char* key, const char* hex, std::uint8_t* out) {
  std::uint8_t cipher[16];
  hex_to_bytes(16, hex, cipher);
  KAES(16, key).decrypt_block(cipher, out);
  // Takes a 17th byte of out. In aes_ecb_decrypt_hex the next block overwrites it, so only the
  // last one remains.
  out[16] = '\0';
  return true;
}

bool aes_ecb_encrypt_to_hex(const char* key, const char* text, char* out) {
  out[0] = '\0';
  const size_t length = std::strlen(text);
  for (size_t i = 0; 16 * i < length; ++i) {
    // A short last block is filled with zeros, not with pkcs7_pad: 20 characters make two blocks
    // and 64 hex digits.
    std::uint8_t block[16] = {};
    std::memcpy(block, text + 16 * i, std::min<size_t>(16, length - 16 * i));
    aes_encrypt_block_to_hex(key, block, out + 32 * i);
  }
  return true;
}

bool aes_ecb_decrypt_hex(const char* key, const char* hex, std::uint8_t* out) {
  out[0] = '\0';
  // Digits beyond the last full 32 are ignored, so 70 digits give two blocks.
  const size_t blocks = std::strlen(hex) / 32;
  for (size_t i = 0; i < blocks; ++i) aes_decrypt_hex_block(key, hex + 32 * i, out + 16 * i);
  return true;
}

// Pads text in place, overwriting its NUL, so its buffer needs up to 16 spare bytes. A
// 16-character text becomes 32 bytes in work and 44 characters in out.
bool aes_encrypt_base64(char* text, const char* key, std::uint8_t* work, char* out) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(text);
  const size_t padded = pkcs7_pad(bytes, std::strlen(text), 16);
  KAES aes(16, key);
  for (size_t off = 0; off < padded; off += 16) aes.encrypt_block(bytes + off, work + off);
  base64_encode(work, static_cast<int>(padded), out);
  return true;
}

// Decrypts whole blocks only. The padding stays in out and no NUL is added, so the caller has to
// find the end of the text.
bool base64_aes_decrypt(const char* text, const char* key, std::uint8_t* work, std::uint8_t* out) {
  const int n = base64_decode(text, work);
  KAES aes(16, key);
  for (int off = 0; off + 16 <= n; off += 16) aes.decrypt_block(work + off, out + off);
  return true;
}

bool set_module_key_constant(const char* constant) {
  // Looking at up to 17 characters tells a constant of exactly 16 from a longer one.
  if (!constant || strnlen(constant, 17) != 16) return false;
  // Only printable ASCII passes, and the check finishes before the copy, so a refused constant
  // leaves the current one untouched.
  for (int i = 0; i < 16; ++i)
    if (constant[i] < 0x20 || constant[i] > 0x7E) return false;
  std::memcpy(g_module_key_constant.data(), constant, 16);
  return true;
}

// Points at the live buffer, so a later set_module_key_constant changes what the caller sees.
const char* module_key_constant() { return g_module_key_constant.data(); }

bool encrypt_with_module_key(const char* prefix, const char* text, char* out) {
  char key[16];
  module_key(prefix, key);
  // Text is cut to 128 characters, with the extra byte as its NUL, so out never needs more than
  // 257 bytes.
  char first[129] = {};
  std::memcpy(first, text, strnlen(text, 128));
  return aes_ecb_encrypt_to_hex(key, first, out);
}

// Has no length limit, unlike encrypt_with_module_key: out needs 32 digits for each started block
// and a NUL.
bool encrypt_text_with_module_key(const char* prefix, const char* text, char* out) {
  char key[16];
  module_key(prefix, key);
  return aes_ecb_encrypt_to_hex(key, text, out);
}

// The zero fill of the last block comes back as zero bytes, so the result read as a string ends
// where the original text did.
bool decrypt_with_module_key(const char* prefix, const char* hex, std::uint8_t* out) {
  char key[16];
  module_key(prefix, key);
  return aes_ecb_decrypt_hex(key, hex, out);
}

bool decrypt_with_module_key2(const char* prefix, const char* hex, std::uint8_t* out) {
  return decrypt_with_module_key(prefix, hex, out);
}

}  // namespace VeloBase
