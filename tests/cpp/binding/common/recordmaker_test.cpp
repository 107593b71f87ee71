// Records made natively: a director whose callback object's class names record
// makers hands the callback the records they make in place of dictionaries or
// lent structures: members in order, codes of the set as the set's members and
// others as raw codes in the module's form, texts as the module decodes them;
// the record is the program's own once made.
#include <string>

#include "binding/common/director.h"
#include "binding/common/recordmaker.h"
#include "binding/common/structures.h"
#include "fields/member_meta.h"
#include "pyfixture.h"

namespace SAMPLEREC {
typedef char TSampleRecCodeType;
typedef int TSampleRecCountType;
typedef long long TSampleRecVolumeType;
typedef double TSampleRecPriceType;
}  // namespace SAMPLEREC

#define SAMPLE_REC_STRUCTS(X) X(CSampleRecTradeField)
// The order matters to the tests: the Trade named tuple lists the same seven names in the same
// order, and the makers' code sets are keyed by position from zero, so 5 means TradeBSFlag. Moving
// a member means changing both.
#define VELO_MEMBERS_CSampleRecTradeField(S, V, T) \
  V(S, ExchangeID, TSampleRecCodeType)             \
  T(S, SecurityID, 9)                              \
  V(S, TradeVolume, TSampleRecVolumeType)          \
  V(S, TradePrice, TSampleRecPriceType)            \
  V(S, MainSeq, TSampleRecCountType)               \
  V(S, TradeBSFlag, TSampleRecCodeType)            \
  T(S, Note, 11)

namespace SAMPLEREC {
VELO_DEFINE_STRUCTS(SAMPLE_REC_STRUCTS)

class CSampleRecSpi {
 public:
  virtual void OnRtnTrade(CSampleRecTradeField*) {}
};
}  // namespace SAMPLEREC

#define SAMPLE_REC_DESCRIBE(S, M, Type) VELO_DESCRIBE_QUALIFIED("SAMPLEREC", S, M, Type)
#define SAMPLE_REC_META(S) VELO_DEFINE_STRUCT_META(SAMPLEREC, S, SAMPLE_REC_DESCRIBE)
SAMPLE_REC_STRUCTS(SAMPLE_REC_META)

namespace bindtest {
namespace {

velobind::BindingPart& record_part() {
  static velobind::BindingPart part;
  // The comma expression makes the registration the initializer of a local static, so it happens
  // once per process although SetUp calls this function for every test.
  static const bool added = (velobind::add_structure<SAMPLEREC::CSampleRecTradeField>(part, "SAMPLEREC"), true);
  (void)added;
  return part;
}

struct RecordDictTraits {
  using Spi = SAMPLEREC::CSampleRecSpi;
  using Structures = velobind::DictStructures<velobind::CharAsBytes>;
  static constexpr const char* kSpiClass = "CSampleRecSpi";
};
struct RecordLendTraits {
  using Spi = SAMPLEREC::CSampleRecSpi;
  using Structures = velobind::LendStructures;
  static constexpr const char* kSpiClass = "CSampleRecSpi";
};

template <class Traits>
class RecordDirector final : public velobind::SpiDirector<Traits> {
 public:
  using velobind::SpiDirector<Traits>::SpiDirector;
  // The string is the name of the Python method that receives the call, so it must match the one
  // defined on the Spi class in SetUp.
  void OnRtnTrade(SAMPLEREC::CSampleRecTradeField* trade) override { this->forward("OnRtnTrade", trade); }
};

class RecordMakerTest : public PythonTest {
 protected:
  // The base SetUp comes first because run and bind need its dictionary. sides holds each member
  // under two keys, the text 'S' and the bytes b'S' both giving Side.Sell, so one table serves
  // either form of a code. bind takes over the reference each factory call returns.
  void SetUp() override {
    PythonTest::SetUp();
    record_part();
    // The record class, a code set of the two sides, and the callback class with its makers
    // (made by the factory of each form).
    run("import collections, enum\n"
        "Trade = collections.namedtuple('Trade', ['ExchangeID', 'SecurityID', 'TradeVolume', 'TradePrice',\n"
        "                                         'MainSeq', 'TradeBSFlag', 'Note'])\n"
        "class Side(str, enum.Enum):\n"
        "    Buy = 'B'\n"
        "    Sell = 'S'\n"
        "sides = {}\n"
        "for member in Side:\n"
        "    sides[member.value] = sides[member.value.encode()] = member\n"
        "class Spi:\n"
        "    def __init__(self):\n"
        "        self.got = []\n"
        "    def OnRtnTrade(self, trade):\n"
        "        self.got.append(trade)\n");
    bind("dict_factory", velobind::record_maker_factory(velobind::RecordForm::dict));
    bind("lend_factory", velobind::record_maker_factory(velobind::RecordForm::structure));
  }

  // Values chosen to expose a wrong conversion: the volume, 1099511627781, would shrink to 5 in 32
  // bits, MainSeq needs its sign, and 10.25 is exact in binary, so the tests can compare it with
  // ==. The braces zero the structure first; std::string::copy writes no terminator, so the texts
  // end at those zeros.
  SAMPLEREC::CSampleRecTradeField trade() {
    SAMPLEREC::CSampleRecTradeField t{};
    t.ExchangeID = '\xB5';  // no code of a set: raw
    std::string("600000").copy(t.SecurityID, 6);
    t.TradeVolume = (1LL << 40) + 5;
    t.TradePrice = 10.25;
    t.MainSeq = -3;
    t.TradeBSFlag = 'S';
    std::string("\xD6\xD0\xCE\xC4").copy(t.Note, 4);  // GB2312 text
    return t;
  }

  // Builds a Python class whose _native_records table holds one maker, from the factory named by
  // the argument, which must be a name bound in SetUp. The director then watches the object, loads
  // the table and delivers twice: the filled structure becomes got[0] and the null pointer becomes
  // None in got[1]. The object stays bound as spi for the caller's own checks.
  template <class Director>
  void deliver(const char* factory) {
    run(std::string("class RecordSpi(Spi):\n"
                    "    _native_records = {'CSampleRecTradeField': ") + factory +
        "('CSampleRecTradeField', Trade, {5: sides})}\n"
        "spi = RecordSpi()\n");
    Ref spi(eval("spi"));
    Director director(spi.get());
    ASSERT_TRUE(director.watch_self("CSampleRecSpi")) << take_error();
    ASSERT_TRUE(director.load_records()) << take_error();
    SAMPLEREC::CSampleRecTradeField t = trade();
    velobind::CallbackFromPython scope;
    director.OnRtnTrade(&t);
    director.OnRtnTrade(nullptr);
    t.MainSeq = 99;  // the record is the program's own: later changes do not reach it
    EXPECT_FALSE(scope.failed()) << take_error();
  }
};

// Equality alone would prove too little here. A plain tuple equals a named tuple with the same
// items, hence the check of the type, and Side.Sell equals the string 'S' because Side derives
// from str, hence the check with "is". MainSeq must still be -3, not the 99 written after
// delivery.
TEST_F(RecordMakerTest, ADirectorOfDictionariesHandsTheRecordsMade) {
  deliver<RecordDirector<RecordDictTraits>>("dict_factory");
  run("r = spi.got[0]\n"
      "assert type(r) is Trade, type(r)\n"
      "assert r == Trade('\\xb5', '600000', 2**40 + 5, 10.25, -3, Side.Sell, '\\u4e2d\\u6587'), r\n"
      "assert r.TradeBSFlag is Side.Sell\n"
      "assert spi.got[1] is None\n"
      "assert hash(r) == hash(tuple(r))\n");
}

TEST_F(RecordMakerTest, ADirectorOfLentStructuresHandsTheRecordsMade) {
  deliver<RecordDirector<RecordLendTraits>>("lend_factory");
  // A raw code reads as a structure's member reads it: the byte's surrogate escape.
  run("r = spi.got[0]\n"
      "assert type(r) is Trade and r == Trade('\\udcb5', '600000', 2**40 + 5, 10.25, -3, Side.Sell,\n"
      "                                       '\\u4e2d\\u6587'), r\n"
      "assert spi.got[1] is None\n");
}

// A callback class with no _native_records still loads successfully, and its callback gets a
// dictionary with codes as bytes, such as b'S'. In the second half the table holds len, which is
// callable but no maker, so loading returns false and leaves an exception that names the table.
// take_error also clears that exception, which TearDown would otherwise report.
TEST_F(RecordMakerTest, AClassWithoutMakersKeepsItsDictionariesAndABadTableIsRefused) {
  run("spi = Spi()\n");
  Ref spi(eval("spi"));
  RecordDirector<RecordDictTraits> director(spi.get());
  ASSERT_TRUE(director.watch_self("CSampleRecSpi")) << take_error();
  ASSERT_TRUE(director.load_records()) << take_error();
  SAMPLEREC::CSampleRecTradeField t = trade();
  {
    // The block closes the callback scope before the test goes on to run more Python and build the
    // second director.
    velobind::CallbackFromPython scope;
    director.OnRtnTrade(&t);
    EXPECT_FALSE(scope.failed()) << take_error();
  }
  run("assert spi.got[0]['TradeBSFlag'] == b'S' and spi.got[0]['ExchangeID'] == b'\\xb5', spi.got\n");

  run("class Wrong(Spi):\n"
      "    _native_records = {'CSampleRecTradeField': len}\n"
      "wrong = Wrong()\n");
  Ref wrong(eval("wrong"));
  RecordDirector<RecordDictTraits> refused(wrong.get());
  ASSERT_TRUE(refused.watch_self("CSampleRecSpi")) << take_error();
  EXPECT_FALSE(refused.load_records());
  EXPECT_NE(take_error(PyExc_TypeError).find("_native_records"), std::string::npos);
}

// Each row pairs a factory call with the exception it must raise: an unknown structure name, a
// class that is no named tuple, a named tuple with fields a and b instead of the structure's
// seven, and a code set given as a string instead of a dictionary.
TEST_F(RecordMakerTest, TheFactoryRefusesWhatCannotBeTheStructuresRecord) {
  const char* cases[][2] = {
      {"dict_factory('CNoSuchField', Trade, {})", "KeyError"},
      {"dict_factory('CSampleRecTradeField', dict, {})", "TypeError"},
      {"dict_factory('CSampleRecTradeField', collections.namedtuple('T', 'a b'), {})", "ValueError"},
      {"dict_factory('CSampleRecTradeField', Trade, {5: 'BS'})", "TypeError"},
  };
  for (const auto& [call, error] : cases) {
    // The expected exception is swallowed by the generated except clause. If the call succeeds,
    // the else branch raises AssertionError with the expected name; any other exception passes
    // through. Either way run reports the failure together with the code of that case.
    run(std::string("try:\n    ") + call + "\nexcept " + error + ":\n    pass\nelse:\n    raise AssertionError('" +
        error + "')\n");
  }
}

}  // namespace
}  // namespace bindtest
