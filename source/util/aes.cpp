/*
 * Encrypts and decrypts single 16-byte blocks with AES. set_key_size fixes the round count for a
 * key length and expand_key fills the round keys from the stored key; the block methods then load
 * the input into m_state, transform it there round by round and store the result. Decryption walks
 * the same round keys from last to first. Because the working block is a member, one object can
 * process only one block at a time, so threads must not share it without a lock.
 */
#include "util/aes.h"

#include <cstring>

#include "platform/assertion.h"

namespace VeloBase {
namespace {

constexpr std::uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// The inverse S-box, derived once from the S-box.
struct InverseSbox {
  std::uint8_t values[256];
  // Every slot gets filled because the S-box is a permutation of 0 to 255. For example kSbox[0] is
  // 0x63, so values[0x63] becomes 0.
  constexpr InverseSbox() : values() {
    for (int i = 0; i < 256; ++i) values[kSbox[i]] = static_cast<std::uint8_t>(i);
  }
};
constexpr InverseSbox kInvSbox;

// Successive doublings in GF(2^8), which is why 0x80 is followed by 0x1b. Ten are enough: a
// 16-byte key reaches i / Nk = 10, and longer keys need fewer.
constexpr std::uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
std::uint8_t xtime(std::uint8_t x) { return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }
// XORs together a times each power of two whose bit is set in b, so gmul(a, 3) is a ^ xtime(a).
// The loop ends once b has no bits left.
std::uint8_t gmul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t product = 0;
  for (; b; b >>= 1, a = xtime(a))
    if (b & 1) product ^= a;
  return product;
}

}  // namespace

KAES::KAES() = default;

KAES::KAES(int key_length, const char* key) { set_key(key_length, key); }

KAES::~KAES() = default;

void KAES::set_key_size(int key_length) {
  // Cleared first, so an unsupported length leaves Nr at 0, which set_key and the asserts take as
  // having no key.
  Nb = Nk = Nr = 0;
  switch (key_length) {
    case 16: Nk = 4, Nr = 10; break;
    case 24: Nk = 6, Nr = 12; break;
    case 32: Nk = 8, Nr = 14; break;
    default: return;  // no other key length exists
  }
  Nb = 4;
}

int KAES::set_key(int key_length, const char* key) {
  set_key_size(key_length);
  // Leaves before the copy, so an unsupported length neither reads key nor overruns the 32 bytes
  // of m_key.
  if (Nr == 0) return 0;
  std::memcpy(m_key, key, static_cast<size_t>(key_length));
  return expand_key();
}

int KAES::expand_key() {
  VELO_ASSERT(Nr != 0);
  // One four-word round key for each round and one before the first: 4 * 11 = 44 words for a
  // 16-byte key, 4 * 15 = 60 for a 32-byte key, which fills the 240 bytes of m_round_keys exactly.
  const int words = Nb * (Nr + 1);
  std::memcpy(m_round_keys, m_key, static_cast<size_t>(4 * Nk));
  for (int i = Nk; i < words; ++i) {
    std::uint8_t t[4];
    std::memcpy(t, m_round_keys + 4 * (i - 1), 4);
    if (i % Nk == 0) {
      // Saved because t[0] is overwritten before the rotation needs it for t[3].
      const std::uint8_t first = t[0];  // RotWord, SubWord, Rcon
      t[0] = static_cast<std::uint8_t>(kSbox[t[1]] ^ kRcon[i / Nk - 1]);
      t[1] = kSbox[t[2]];
      t[2] = kSbox[t[3]];
      t[3] = kSbox[first];
    } else if (Nk > 6 && i % Nk == 4) {
      // Only 32-byte keys come here: the word halfway through each group of eight, such as i = 12
      // or 20, gets a substitution of its own.
      for (std::uint8_t& b : t) b = kSbox[b];
    }
    for (int j = 0; j < 4; ++j)
      m_round_keys[4 * i + j] = static_cast<std::uint8_t>(m_round_keys[4 * (i - Nk) + j] ^ t[j]);
  }
  return words;
}

void KAES::load(const std::uint8_t* in) { std::memcpy(m_state, in, 16); }
void KAES::store(std::uint8_t* out) const { std::memcpy(out, m_state, 16); }

// XOR undoes itself, so encryption and decryption share this step.
void KAES::add_round_key(int round) {
  for (int i = 0; i < 16; ++i) m_state[i] ^= m_round_keys[16 * round + i];
}

void KAES::sub_bytes() {
  for (std::uint8_t& b : m_state) b = kSbox[b];
}

void KAES::inv_sub_bytes() {
  for (std::uint8_t& b : m_state) b = kInvSbox.values[b];
}

// Row r (bytes r, r + 4, r + 8, r + 12) rotates left by r columns.
void KAES::shift_rows() {
  // A separate array is needed because cells are still to be read after their places are filled.
  // Byte 1 (row 1, column 0), for example, takes byte 5.
  std::uint8_t t[16];
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) t[4 * c + r] = m_state[4 * ((c + r) % 4) + r];
  std::memcpy(m_state, t, 16);
}

// The same index formula with source and target exchanged, so byte 1 goes back to byte 5.
void KAES::inv_shift_rows() {
  std::uint8_t t[16];
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) t[4 * ((c + r) % 4) + r] = m_state[4 * c + r];
  std::memcpy(m_state, t, 16);
}

void KAES::mix_columns() {
  for (int c = 0; c < 4; ++c) {
    std::uint8_t* s = m_state + 4 * c;
    // Copies of the old column, since each of the four results depends on all four old bytes.
    const std::uint8_t a0 = s[0], a1 = s[1], a2 = s[2], a3 = s[3];
    s[0] = static_cast<std::uint8_t>(gmul(a0, 2) ^ gmul(a1, 3) ^ a2 ^ a3);
    s[1] = static_cast<std::uint8_t>(a0 ^ gmul(a1, 2) ^ gmul(a2, 3) ^ a3);
    s[2] = static_cast<std::uint8_t>(a0 ^ a1 ^ gmul(a2, 2) ^ gmul(a3, 3));
    s[3] = static_cast<std::uint8_t>(gmul(a0, 3) ^ a1 ^ a2 ^ gmul(a3, 2));
  }
}

void KAES::inv_mix_columns() {
  for (int c = 0; c < 4; ++c) {
    std::uint8_t* s = m_state + 4 * c;
    const std::uint8_t a0 = s[0], a1 = s[1], a2 = s[2], a3 = s[3];
    // The factors 14, 11, 13 and 9 form the inverse of the matrix in mix_columns, so this restores
    // the column.
    s[0] = static_cast<std::uint8_t>(gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9));
    s[1] = static_cast<std::uint8_t>(gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13));
    s[2] = static_cast<std::uint8_t>(gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11));
    s[3] = static_cast<std::uint8_t>(gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14));
  }
}

// The input is copied into m_state before out is written, so in and out may be the same buffer.
int KAES::encrypt_block(const std::uint8_t* in, std::uint8_t* out) {
  VELO_ASSERT(Nr != 0);  // keyed with set_key first
  load(in);
  add_round_key(0);
  for (int round = 1; round < Nr; ++round) {
    sub_bytes();
    shift_rows();
    mix_columns();
    add_round_key(round);
  }
  // The last round has no mix_columns; decrypt_block relies on this by starting without
  // inv_mix_columns.
  sub_bytes();
  shift_rows();
  add_round_key(Nr);
  store(out);
  return 16;
}

int KAES::decrypt_block(const std::uint8_t* in, std::uint8_t* out) {
  VELO_ASSERT(Nr != 0);  // keyed with set_key first
  load(in);
  add_round_key(Nr);
  for (int round = Nr - 1; round >= 1; --round) {
    inv_shift_rows();
    inv_sub_bytes();
    // The key comes off before the columns are unmixed, because encryption mixed them before
    // adding the key.
    add_round_key(round);
    inv_mix_columns();
  }
  inv_shift_rows();
  inv_sub_bytes();
  add_round_key(0);
  store(out);
  return 16;
}

int KAES::encrypt_to_text(const std::uint8_t* in, char* out) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::uint8_t cipher[16];
  encrypt_block(in, cipher);
  // This cannot be reversed: 256 byte values share 62 characters, so 0 and 62 both give '0'.
  for (int i = 0; i < 16; ++i) out[i] = kDigits[cipher[i] % 62];
  out[16] = '\0';
  return 4;
}

}  // namespace VeloBase
