/*
 * Lets a map of snapshots find a record by exchange and code without building a key string. Both
 * functions read the two fields at fixed offsets from raw record bytes, so an argument must point
 * to at least the bytes up to and including ExchangeID. Records that compare equal also hash
 * equal, because both stop at the same NUL or at the end of the array.
 */
#include "level2api/security_key.h"

#include <cstddef>

#include "level2api/VeloZephLev2MdApiStruct.h"

namespace VELOLEV2API {

namespace {

constexpr std::size_t kCodeOffset = offsetof(CVeloZephLev2MarketDataField, SecurityID);
constexpr std::size_t kCodeSize = sizeof(CVeloZephLev2MarketDataField::SecurityID);
constexpr std::size_t kExchangeOffset = offsetof(CVeloZephLev2MarketDataField, ExchangeID);

// A shift of 0 returns early, since v >> 32 is undefined for a 32-bit value.
std::uint32_t rotate_left(std::uint32_t v, unsigned s) { return s == 0 ? v : (v << s) | (v >> (32 - s)); }

}  // namespace

std::uint32_t hashSecurityKey(const void* record) {
  const auto* r = static_cast<const unsigned char*>(record);
  std::uint32_t h = 0;
  std::uint32_t a = 256;
  auto mix = [&](unsigned char byte) {
    // The character as a signed 8-bit value widened to 32 bits.
    const std::uint32_t c = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(byte)));
    // The position, in steps of 256, sits above the character: '1' (0x31) as exchange gives b =
    // 0x131, s = 13 and h = 305 * 305 = 93025.
    const std::uint32_t b = a | c;
    a += 256;
    const unsigned s = (b ^ (b >> 2)) & 15u;
    h = rotate_left(h, s) ^ (b * b);
  };
  const unsigned char exchange = r[kExchangeOffset];
  // A NUL exchange hashes to 0 whatever the code is; compareSecurityKey still tells such records
  // apart by code.
  if (exchange != 0) {
    mix(exchange);
    for (std::size_t i = 0; i < kCodeSize && r[kCodeOffset + i] != 0; ++i) mix(r[kCodeOffset + i]);
  }
  return h ^ (h >> 16);
}

int compareSecurityKey(const void* stored, const void* key) {
  const auto* a = static_cast<const unsigned char*>(stored);
  const auto* b = static_cast<const unsigned char*>(key);
  const auto ea = static_cast<signed char>(a[kExchangeOffset]);
  const auto eb = static_cast<signed char>(b[kExchangeOffset]);
  if (ea != eb) return ea < eb ? -1 : 1;
  for (std::size_t i = 0; i < kCodeSize; ++i) {
    const unsigned char ca = a[kCodeOffset + i];
    const unsigned char cb = b[kCodeOffset + i];
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

}  // namespace VELOLEV2API
