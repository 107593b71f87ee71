// A director whose structures reach Python as new dictionaries: keys in member
// order, one-byte members as bytes, texts converted from GB2312, 64-bit values
// whole, None for a null structure; the dictionaries outlive the callback.
#include <string>

#include "binding/common/director.h"
#include "fields/member_meta.h"
#include "pyfixture.h"

namespace SAMPLEDICT {
// These types pick the Python form of a member: the char type is expected as bytes, the long long
// one as an integer beyond 32 bits.
typedef char TSampleCodeType;
typedef int TSampleCountType;
typedef long long TSampleVolumeType;
typedef double TSamplePriceType;
}  // namespace SAMPLEDICT

#define SAMPLE_DICT_STRUCTS(X) X(CSampleTradeField)
// V names a scalar member with its type, T a text member with a size instead. The order here is
// the key order the first test expects.
#define VELO_MEMBERS_CSampleTradeField(S, V, T) \
  V(S, ExchangeID, TSampleCodeType)             \
  T(S, SecurityID, 9)                           \
  V(S, TradeVolume, TSampleVolumeType)          \
  V(S, TradePrice, TSamplePriceType)            \
  V(S, MainSeq, TSampleCountType)               \
  V(S, TradeBSFlag, TSampleCodeType)            \
  T(S, Note, 11)

namespace SAMPLEDICT {
VELO_DEFINE_STRUCTS(SAMPLE_DICT_STRUCTS)

class CSampleSpi {
 public:
  virtual void OnRtnTrade(CSampleTradeField*) {}
  virtual void OnRspError(CSampleTradeField*, int, bool) {}
};
}  // namespace SAMPLEDICT

#define SAMPLE_DICT_DESCRIBE(S, M, Type) VELO_DESCRIBE_QUALIFIED("SAMPLEDICT", S, M, Type)
#define SAMPLE_DICT_META(S) VELO_DEFINE_STRUCT_META(SAMPLEDICT, S, SAMPLE_DICT_DESCRIBE)
// Expands the same list that defined the structures, so a structure added there gets its metadata
// too.
SAMPLE_DICT_STRUCTS(SAMPLE_DICT_META)

namespace bindtest {
namespace {

// Choosing DictStructures with CharAsBytes is what gives Python dictionaries of its own, with
// one-byte members as bytes.
struct DictTraits {
  using Spi = SAMPLEDICT::CSampleSpi;
  using Structures = velobind::DictStructures<velobind::CharAsBytes>;
  static constexpr const char* kSpiClass = "CSampleSpi";
};

class SampleDirector final : public velobind::SpiDirector<DictTraits> {
 public:
  using SpiDirector::SpiDirector;
  // The name passed to forward must match the Python method, as the classes in the tests define
  // it.
  void OnRtnTrade(SAMPLEDICT::CSampleTradeField* trade) override { forward("OnRtnTrade", trade); }
  void OnRspError(SAMPLEDICT::CSampleTradeField* trade, int request, bool last) override {
    forward("OnRspError", trade, request, last);
  }
};

using DictDirectorTest = PythonTest;

TEST_F(DictDirectorTest, StructuresArriveAsDictionariesInMemberOrder) {
  // The object keeps its arguments so that they can be examined after the callbacks have returned.
  run("class Spi:\n"
      "    def __init__(self):\n"
      "        self.got = []\n"
      "    def OnRtnTrade(self, trade):\n"
      "        self.got.append(trade)\n"
      "    def OnRspError(self, trade, request, last):\n"
      "        self.got.append((trade, request, last))\n"
      "spi = Spi()\n");
  Ref spi(eval("spi"));
  SampleDirector director(spi.get());
  ASSERT_TRUE(director.watch_self("CSampleSpi")) << take_error();
  // Zeroed because std::string::copy writes no terminator, and because the untouched TradeBSFlag
  // is expected as b'\x00'.
  SAMPLEDICT::CSampleTradeField trade{};
  trade.ExchangeID = '1';
  std::string("600000").copy(trade.SecurityID, 6);
  // Cut to 32 bits, this value would arrive as 5.
  trade.TradeVolume = (1LL << 40) + 5;
  trade.TradePrice = 10.25;
  trade.MainSeq = -3;
  std::string("\xD6\xD0\xCE\xC4").copy(trade.Note, 4);  // GB2312 text
  {
    // Spans both callbacks, and is asked for a failure while still open.
    velobind::CallbackFromPython scope;
    director.OnRtnTrade(&trade);
    // The null structure must arrive as None without disturbing the integer and the flag after it.
    director.OnRspError(nullptr, 7, true);
    EXPECT_FALSE(scope.failed()) << take_error();
  }
  trade.MainSeq = 99;  // the dictionary is Python's own: later changes do not reach it
  // The key list is compared on its own because dictionary equality ignores order.
  run("d = spi.got[0]\n"
      "assert list(d) == ['ExchangeID', 'SecurityID', 'TradeVolume', 'TradePrice', 'MainSeq',\n"
      "                   'TradeBSFlag', 'Note'], list(d)\n"
      "assert d == {'ExchangeID': b'1', 'SecurityID': '600000', 'TradeVolume': 2**40 + 5,\n"
      "             'TradePrice': 10.25, 'MainSeq': -3, 'TradeBSFlag': b'\\x00',\n"
      "             'Note': '\\u4e2d\\u6587'}, d\n"
      "assert spi.got[1] == (None, 7, True), spi.got[1]\n");
}

// The exception raised in Python marks the scope as failed and stays pending for the caller. Its
// text comes from the dictionary, which shows that the method ran with the converted structure.
TEST_F(DictDirectorTest, AFailingMethodIsReportedToThePythonCaller) {
  run("class Spi:\n"
      "    def OnRtnTrade(self, trade):\n"
      "        raise ValueError(trade['SecurityID'])\n"
      "spi = Spi()\n");
  Ref spi(eval("spi"));
  SampleDirector director(spi.get());
  ASSERT_TRUE(director.watch_self("CSampleSpi")) << take_error();
  SAMPLEDICT::CSampleTradeField trade{};
  std::string("000001").copy(trade.SecurityID, 6);
  velobind::CallbackFromPython scope;
  director.OnRtnTrade(&trade);
  EXPECT_TRUE(scope.failed());
  EXPECT_EQ(take_error(PyExc_ValueError), "000001");
}

}  // namespace
}  // namespace bindtest
