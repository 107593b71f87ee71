#pragma once
// AES block cipher (FIPS-197) on single 16-byte blocks, for 128-, 192- and
// 256-bit keys. Chaining modes are left to the callers.

#include <cstdint>

namespace VeloBase {

class KAES {
 public:
  // Without a key: set_key must be called before a block is processed.
  KAES();
  KAES(int key_length, const char* key);
  virtual ~KAES();

  // Keys of 16, 24 or 32 bytes. Returns the number of round-key words
  // (44, 52 or 60), or 0 for any other length (the object stays without a key).
  int set_key(int key_length, const char* key);
  // Sets the block, key and round sizes for a key length (16, 24, 32) only.
  void set_key_size(int key_length);
  // Expands the stored key into the round keys; returns Nb * (Nr + 1).
  int expand_key();

  // One block each; return 16.
  int encrypt_block(const std::uint8_t* in, std::uint8_t* out);
  int decrypt_block(const std::uint8_t* in, std::uint8_t* out);
  // Encrypts the block and writes each cipher byte b as the character of
  // b mod 62 from 0-9, a-z, A-Z; 16 characters and a NUL. Returns 4.
  int encrypt_to_text(const std::uint8_t* in, char* out);

 private:
  void add_round_key(int round);
  void sub_bytes();
  void inv_sub_bytes();
  void shift_rows();
  void inv_shift_rows();
  void mix_columns();
  void inv_mix_columns();
  void load(const std::uint8_t* in);
  void store(std::uint8_t* out) const;

  int Nb = 0;
  int Nk = 0;
  int Nr = 0;
  std::uint8_t m_state[16] = {};       // column by column: byte i at row i % 4, column i / 4
  std::uint8_t m_key[32] = {};
  std::uint8_t m_round_keys[240] = {};
};

}  // namespace VeloBase
