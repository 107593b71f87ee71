/*
 * Runs the block cipher, digest, text encoding and module key routines against published or
 * precomputed answers, then feeds most outputs back through the matching decoder. The local
 * helpers convert between hex text and bytes, so that expected values can be written as readable
 * strings. Many output buffers are left uninitialised or filled with a marker, so a string
 * comparison on them passes just when the tested call wrote its own terminator. The tests are
 * independent except for the module key constant, which is process-wide state: the last test
 * changes it and has to put the default back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "util/aes.h"
#include "util/codec.h"

using namespace VeloBase;

namespace {

// Parses with std::stoi instead of the tested hex functions, so a fault in those cannot spoil the
// input vectors. A last unpaired digit is dropped, and a pair that does not start with a hex digit
// makes std::stoi throw.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string to_hex(const std::uint8_t* data, int length) {
  // Two digits per byte plus the terminator: 16 bytes need 33 characters. The terminator is popped
  // afterwards, leaving a string of 32 that compares equal to a plain literal.
  std::string out(2 * static_cast<size_t>(length) + 1, '\0');
  bytes_to_hex(length, data, out.data());
  out.pop_back();
  return out;
}

std::string sha1_of(const std::string& text) {
  // A SHA-1 digest has 20 bytes, hence 40 hex digits and a terminator. The text goes in as a C
  // string, so a NUL inside it would end it early.
  char out[41];
  sha1_hex(text.c_str(), out);
  return out;
}

}  // namespace

TEST(KAES, Fips197Vectors) {
  const struct {
    const char* key;
    const char* plain;
    const char* cipher;
    // Expected result of set_key: the 32-bit words in the expanded key, 4 * (rounds + 1). Keys of
    // 16, 24 and 32 bytes use 10, 12 and 14 rounds, giving 44, 52 and 60.
    int words;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32", 44},
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a", 44},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
       "dda97ca4864cdfe06eaf70a0ec0d7191", 52},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
       "8ea2b7ca516745bfeafc49904b496089", 60},
  };
  for (const auto& c : cases) {
    const auto key = from_hex(c.key);
    const auto plain = from_hex(c.plain);
    KAES aes;
    EXPECT_EQ(aes.set_key(static_cast<int>(key.size()), reinterpret_cast<const char*>(key.data())), c.words);
    std::uint8_t out[16], back[16];
    EXPECT_EQ(aes.encrypt_block(plain.data(), out), 16);
    EXPECT_EQ(to_hex(out, 16), c.cipher) << c.key;
    // The same object decrypts what it has just encrypted, so one set_key call must serve both
    // directions.
    EXPECT_EQ(aes.decrypt_block(out, back), 16);
    EXPECT_EQ(to_hex(back, 16), c.plain) << c.key;
  }
}

TEST(KAES, EncryptToTextAndUnsupportedKeys) {
  const auto key = from_hex("000102030405060708090a0b0c0d0e0f");
  const auto plain = from_hex("00112233445566778899aabbccddeeff");
  KAES aes(16, reinterpret_cast<const char*>(key.data()));
  char text[17];
  // The filler makes a missing terminator visible: without one, the comparison below would meet an
  // 'x' after the 16 expected characters.
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(aes.encrypt_to_text(plain.data(), text), 4);
  // The first cipher byte is 0x69 = 105, and 105 mod 62 = 43. With digits, then lower case, then
  // upper case as the alphabet, index 43 is 'H'. The mapping loses information, so this text
  // cannot be decrypted.
  EXPECT_STREQ(text, "HaCuIZ4MujX4OUbs");  // each cipher byte mod 62

  // Only 16-, 24- and 32-byte keys exist; another length leaves no key.
  KAES odd;
  EXPECT_EQ(odd.set_key(20, "0123456789abcdefghij"), 0);
  // The death test runs the call in a child process, so the abort does not end this run. The
  // pattern must appear in what the child writes to standard error.
  EXPECT_DEATH(odd.encrypt_block(plain.data(), reinterpret_cast<std::uint8_t*>(text)), "Nr != 0");
}

TEST(Sha1, StandardVectorsAndPaddingBoundaries) {
  // Padding adds one marker byte and eight length bytes. So 55 bytes just fill a 64-byte block (55
  // + 1 + 8), 56 spill into a second one, and 64 need an extra block holding nothing but padding.
  // The million-byte text is 15625 full blocks.
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha1_of(c.text), c.digest) << c.text.size() << " bytes";

  char out[41];
  // The digest expected is that of "abc" in the table above: the two parts are hashed as one
  // joined text, with no separator between them.
  sha1_hex_of_pair("ab", "c", out);
  EXPECT_STREQ(out, "a9993e364706816aba3e25717850c26c9cd0d89d");
  const std::string half(500000, 'a');  // no length limit on the pair
  sha1_hex_of_pair(half.c_str(), half.c_str(), out);
  EXPECT_STREQ(out, "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  sha1_hex_of_pair("a", "b", nullptr);  // nothing to write to
}

TEST(Base64, Rfc4648VectorsRoundTrip) {
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    char out[16];
    // Encoded length is 4 characters for each started group of 3 bytes, so "foob" gives 8. The
    // longest row needs 9 characters with the terminator, well inside out.
    const int length = static_cast<int>(std::strlen(c.plain));
    EXPECT_EQ(base64_encode(reinterpret_cast<const std::uint8_t*>(c.plain), length, out),
              static_cast<int>(std::strlen(c.encoded)));
    EXPECT_STREQ(out, c.encoded);
    std::uint8_t back[16];
    EXPECT_EQ(base64_decode(c.encoded, back), length) << c.encoded;
    // back starts uninitialised, so the decoder has to write a terminator after the data. Its
    // buffer therefore needs one byte more than the decoded length.
    EXPECT_STREQ(reinterpret_cast<char*>(back), c.plain);
  }
  // Every byte value survives the round trip.
  std::uint8_t all[256], back[256 + 1];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // 256 bytes make 86 started groups of 3, so 344 characters, plus the terminator.
  char encoded[345];
  EXPECT_EQ(base64_encode(all, 256, encoded), 344);
  EXPECT_EQ(base64_decode(encoded, back), 256);
  EXPECT_EQ(std::memcmp(all, back, 256), 0);
}

TEST(Base64, MalformedInputStopsWithoutOverrun) {
  const struct {
    const char* text;
    int bytes;
  } cases[] = {
      {"Zm9vYmFy!!!!", 6},  // characters outside the alphabet end the decoding
      {"Zm9vYmE", 3},       // incomplete last group ignored
      {"Zg==Zm9v", 1},      // nothing after padding
      {"Z===", 0},
      {"====", 0},
  };
  for (const auto& c : cases) {
    // Sized to the least the decoder may need: 3 bytes per whole group of 4 characters, plus the
    // terminator. "Zm9vYmE" has one whole group, so it gets 4 bytes, and a write beyond them would
    // leave the allocation.
    std::vector<std::uint8_t> out(3 * (std::strlen(c.text) / 4) + 1);
    EXPECT_EQ(base64_decode(c.text, out.data()), c.bytes) << c.text;
  }
}

TEST(Hex, LowercaseAndQuirks) {
  const std::uint8_t bytes[] = {0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes, 4), "007fabff");
  // Filled with a non-zero value because the first expected byte is 0x00, which a zeroed buffer
  // would show even if nothing had been written.
  std::uint8_t out[4] = {9, 9, 9, 9};
  EXPECT_TRUE(hex_to_bytes(4, "007fabff", out));
  EXPECT_EQ(std::memcmp(out, bytes, 4), 0);
  // Upper-case letters count as 0: a kept quirk that stored texts rely on.
  EXPECT_TRUE(hex_to_bytes(2, "FFab", out));
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0xab);
  EXPECT_EQ(hex_pair_value("zz"), 0);
  // An odd count writes nothing.
  std::uint8_t untouched[4] = {1, 2, 3, 4};
  // The count is in bytes, not digits: 3 is refused although the text holds all six digits needed.
  EXPECT_FALSE(hex_to_bytes(3, "aabbcc", untouched));
  EXPECT_EQ(untouched[0], 1);
  EXPECT_EQ(untouched[3], 4);
  EXPECT_TRUE(hex_to_bytes(0, "", untouched));
  // A text shorter than asked for is not read past its end.
  EXPECT_TRUE(hex_to_bytes(4, "ab", out));
  // out[1] still held 0xab from the "FFab" call, so reading 0 proves that missing digits are
  // stored as zeros and not skipped.
  EXPECT_EQ(out[0], 0xab);
  EXPECT_EQ(out[1], 0);
}

TEST(Pkcs7, PadsToWholeBlocks) {
  std::uint8_t buffer[64] = {};
  // Input that already fills a block gains a whole further block of 16s, so the last byte tells
  // how much to strip in every case. Padding is written in place, so the buffer needs that room.
  EXPECT_EQ(pkcs7_pad(buffer, 16, 16), 32u);
  for (int i = 16; i < 32; ++i) EXPECT_EQ(buffer[i], 16);
  EXPECT_EQ(pkcs7_pad(buffer, 5, 16), 16u);
  for (int i = 5; i < 16; ++i) EXPECT_EQ(buffer[i], 11);
}

TEST(AesText, EcbHexAndBase64) {
  const char* key = "0123456789abcdef";
  std::vector<char> out(200);
  aes_ecb_encrypt_to_hex(key, "hello", out.data());
  EXPECT_STREQ(out.data(), "4969fa025471bfc739a6cdc6aeeb680b");
  std::uint8_t plain[64];
  aes_ecb_decrypt_hex(key, out.data(), plain);
  EXPECT_STREQ(reinterpret_cast<char*>(plain), "hello");  // zero padding ends the text

  // Empty text produces no block at all, whereas 17 characters below take two blocks, or 64 hex
  // digits.
  aes_ecb_encrypt_to_hex(key, "", out.data());
  EXPECT_STREQ(out.data(), "");
  aes_ecb_encrypt_to_hex(key, "0123456789abcdefg", out.data());
  EXPECT_EQ(std::strlen(out.data()), 64u);
  aes_ecb_decrypt_hex(key, out.data(), plain);
  EXPECT_STREQ(reinterpret_cast<char*>(plain), "0123456789abcdefg");

  // A hex text that is not whole blocks: only the whole blocks are read.
  const std::string cut = std::string(out.data()).substr(0, 40);
  // The 40 digits kept are 20 bytes: one whole block and 4 bytes over. With the buffer full of
  // 0x55, the text can end after 16 characters only if the call terminates it there.
  std::memset(plain, 0x55, sizeof plain);
  aes_ecb_decrypt_hex(key, cut.c_str(), plain);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain)), "0123456789abcdef");

  // The unnamed bytes are zero, which is the same block that zero padding makes of "hello", so the
  // digits match those above.
  std::uint8_t block[16] = {'h', 'e', 'l', 'l', 'o'};
  char hex[33];
  aes_encrypt_block_to_hex(key, block, hex);
  EXPECT_STREQ(hex, "4969fa025471bfc739a6cdc6aeeb680b");
  std::uint8_t back[17];
  aes_decrypt_hex_block(key, hex, back);
  EXPECT_STREQ(reinterpret_cast<char*>(back), "hello");

  char text[33] = "ABCDEFGHIJKLMNOP";  // room for the padding
  std::uint8_t work[64], decrypted[64];
  char encoded[64];
  // This path uses PKCS#7 instead of zero padding, and pads text in place: 16 characters become 32
  // bytes, which encode to 44 characters.
  aes_encrypt_base64(text, key, work, encoded);
  EXPECT_STREQ(encoded, "9YOlOe7p15EfPF1d3n9VSjdyIuBhqSTFkc2cJ+oWPtQ=");
  base64_aes_decrypt(encoded, key, work, decrypted);
  EXPECT_EQ(std::memcmp(decrypted, "ABCDEFGHIJKLMNOP", 16), 0);
  // Decryption leaves the padding in the output, so a caller has to remove it.
  for (int i = 16; i < 32; ++i) EXPECT_EQ(decrypted[i], 16);
}

TEST(ModuleKey, SettingWithDefaultAndRoundTrips) {
  // The default stays what cipher texts written so far were made with.
  EXPECT_STREQ(module_key_constant(), "VeloZephModKey16");
  std::vector<char> hex(600);
  std::vector<std::uint8_t> plain(300);

  // The key is prefix + constant cut to 16: a short prefix uses the constant.
  encrypt_text_with_module_key("ab", "secret text", hex.data());
  std::vector<char> direct(64);
  // Two prefix characters followed by the first 14 of the constant make up the 16 the cipher
  // takes.
  const std::string key = "abVeloZephModKey";
  aes_ecb_encrypt_to_hex(key.c_str(), "secret text", direct.data());
  EXPECT_STREQ(hex.data(), direct.data());
  decrypt_with_module_key("ab", hex.data(), plain.data());
  EXPECT_STREQ(reinterpret_cast<char*>(plain.data()), "secret text");
  decrypt_with_module_key2("ab", hex.data(), plain.data());
  EXPECT_STREQ(reinterpret_cast<char*>(plain.data()), "secret text");

  // Prefixes of any length (16 and more characters are the key themselves).
  const std::string long_prefix(500, 'p');
  encrypt_with_module_key(long_prefix.c_str(), "x", hex.data());
  aes_ecb_encrypt_to_hex(std::string(16, 'p').c_str(), "x", direct.data());
  EXPECT_STREQ(hex.data(), direct.data());

  // encrypt_with_module_key takes the first 128 characters of the text.
  const std::string long_text(200, 'z');
  encrypt_with_module_key("", long_text.c_str(), hex.data());
  // 128 characters are 8 blocks, or 256 digits. All 200 would have given 13 blocks and 416 digits.
  EXPECT_EQ(std::strlen(hex.data()), 256u);
  decrypt_with_module_key("", hex.data(), plain.data());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.data())), long_text.substr(0, 128));

  // Another constant changes the key; bad constants are refused.
  encrypt_text_with_module_key("", "same", direct.data());
  EXPECT_FALSE(set_module_key_constant("too short"));
  EXPECT_FALSE(set_module_key_constant("seventeen chars!!"));
  // This one has the right length of 16, so the tab alone gets it refused. The two before it have
  // 9 and 17 characters.
  EXPECT_FALSE(set_module_key_constant("tab\there 16 char"));
  EXPECT_STREQ(module_key_constant(), kDefaultModuleKeyConstant);
  ASSERT_TRUE(set_module_key_constant("Another16CharKey"));
  encrypt_text_with_module_key("", "same", hex.data());
  EXPECT_STRNE(hex.data(), direct.data());
  decrypt_with_module_key("", hex.data(), plain.data());
  EXPECT_STREQ(reinterpret_cast<char*>(plain.data()), "same");
  // The setting outlives this test, so leaving the other constant in place would change the keys
  // of whatever runs later in the process.
  ASSERT_TRUE(set_module_key_constant(kDefaultModuleKeyConstant));
}
