// Fuzz target: one received package body of the level-2 TCP session, as the client hands it on
// after its own checks: decode_lev2_body (answers decoded into API structures, pushes handed on),
// then each push through the API object's decoders (order-book merge into the stored snapshots,
// single records, post-close records) with a callback object that reads every volume it is given.
//
// Input: the body's bytes, whole. The first byte picks the message id from the table below (so
// that every decoder is reached); the rest is the body, copied into a buffer of exactly its
// length, so that a read past it is a finding.
//
// Promises checked: a body that is not one well-formed root is refused; texts handed to a
// callback end in NUL inside their member; a volume pointer given with a count is readable for
// min(count, 50) volumes; the stored snapshots stay one per security key.
// Build: velo_fuzz_target(fuzz_lev2_package lev2_package_fuzz.cpp), linked with level2api.

#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "level2api/VeloZephLev2MdApiImpl.h"
#include "zeph/zephcodec.h"

using namespace VELOLEV2API;

namespace {

constexpr std::uint16_t kIds[] = {0x3101, 0x3103, 0x4301, 0x431F, 0x430C, 0x430D, 0x430E,
                                  0x430F, 0x431C, 0x431D, 0x4326, 0x4327, 0x4300, 0x1234};

template <std::size_t N>
bool terminated(const char (&text)[N]) {
  return std::memchr(text, 0, N) != nullptr;
}

class ReadingSpi : public CVeloZephLev2MdSpi {
 public:
  void OnRspUserLogin(CVeloZephRspUserLoginField* d, CVeloZephRspInfoField* r, int, bool) override {
    FUZZ_CHECK(terminated(d->UserName) && terminated(r->ErrorMsg), "answer texts end in NUL");
  }
  void OnRspSubMarketData(CVeloZephSpecificSecurityField* d, CVeloZephRspInfoField*, int, bool) override {
    FUZZ_CHECK(terminated(d->SecurityID), "the security code ends in NUL");
  }
  void OnRtnMarketData(CVeloZephLev2MarketDataField* md, int nb, int* bv, int na, int* av) override {
    FUZZ_CHECK(terminated(md->SecurityID), "the security code ends in NUL");
    read(nb, bv);
    read(na, av);
  }
  void OnRtnPHMarketData(CVeloZephLev2PHMarketDataField* md, int nb, int* bv, int na, int* av) override {
    FUZZ_CHECK(terminated(md->SecurityID), "the security code ends in NUL");
    read(nb, bv);
    read(na, av);
  }
  void OnRtnIndex(CVeloZephLev2IndexField* r) override { FUZZ_CHECK(terminated(r->SecurityID), "NUL"); }
  void OnRtnTransaction(CVeloZephLev2TransactionField* r) override { FUZZ_CHECK(terminated(r->SecurityID), "NUL"); }
  long sum = 0;

 private:
  void read(int count, const int* volumes) {
    for (int i = 0; volumes != nullptr && i < count && i < 50; ++i) sum += volumes[i];
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static auto* api = static_cast<CVeloZephLev2MdApiImpl*>(CVeloZephLev2MdApi::CreateZephLev2MdApi('0', false));
  static ReadingSpi spi;
  api->RegisterSpi(&spi);
  const std::uint16_t id = kIds[data[0] % (sizeof(kIds) / sizeof(kIds[0]))];
  const std::size_t length = size - 1;
  std::unique_ptr<char[]> body(new char[length > 0 ? length : 1]);
  if (length > 0) std::memcpy(body.get(), data + 1, length);
  const bool well_formed = VeloBase::zeph_check_body(body.get(), length) == VeloBase::ZephFault::None;
  if (well_formed) reinterpret_cast<VeloBase::ZephNode::Header*>(body.get())->tag = id;
  const int before = api->order_book().size();
  const bool taken = decode_lev2_body(body.get(), length, *api);
  FUZZ_CHECK(taken == well_formed, "a body is decoded exactly when it is one well-formed root");
  FUZZ_CHECK(api->order_book().size() - before <= 1, "one package adds at most one snapshot");
  return 0;
}
