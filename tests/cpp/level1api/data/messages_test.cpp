// The level-1 message table: ids, kinds and carried fields.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "level1api/lev1_messages.h"

namespace {

using VELOLEV1API::find_message;
using VELOLEV1API::MessageKind;

// Counts the messages of each kind over the whole table, then checks chosen entries in detail. A
// kind that never occurs reads as 0, because the map creates missing counts at zero.
TEST(Lev1Messages, KindsAndFieldsOfEveryMessage) {
  std::map<MessageKind, int> kinds;
  for (const auto& m : VELOLEV1API::all_messages()) {
    ++kinds[m.kind];
    ASSERT_NE(m.field, nullptr) << m.name;
    // Comparing addresses also shows that no id occurs twice: the lookup returns one entry per id,
    // so the other entry of a duplicate would fail.
    EXPECT_EQ(find_message(m.id), &m);
  }
  // 29 requests to fronts and 4 to derive servers; 33 answers (4 always local); 13 pushes.
  EXPECT_EQ(kinds[MessageKind::Request] + kinds[MessageKind::CodeList] + kinds[MessageKind::Market], 33);
  EXPECT_EQ(kinds[MessageKind::Answer] + kinds[MessageKind::Mirror] + kinds[MessageKind::LocalAnswer], 33);
  EXPECT_EQ(kinds[MessageKind::LocalAnswer], 4);
  EXPECT_EQ(kinds[MessageKind::Push] + kinds[MessageKind::MergedPush], 13);
  // An id outside the table gives null, not a neighbouring entry.
  EXPECT_EQ(find_message(0x7777), nullptr);
  EXPECT_EQ(find_message(0xA013), nullptr);

  // A message id and the id of the field it carries are separate numbers, even where they look
  // alike. 0xA000 as a message carries field 0x100A, whereas field 0xA000 is carried by message
  // 0xA004. Several messages may share a field, as 0x3004, 0x8004 and 0x8015 do with 0x1006.
  const struct {
    std::uint16_t id;
    const char* name;
    MessageKind kind;
    std::uint16_t field;
  } cases[] = {
      {0x1002, "ReqUserLogin", MessageKind::Request, 0x1002},
      {0x1005, "RspUserLogout", MessageKind::Answer, 0x1004},
      {0x3004, "RtnMarketData", MessageKind::MergedPush, 0x1006},
      {0x3013, "ReqInquirySpecialMarketDataMirror", MessageKind::Request, 0x1016},  // not 0x101B
      {0x3014, "RspInquirySpecialMarketDataMirror", MessageKind::Mirror, 0x1017},
      {0x600A, "SubscribeMarketStatus", MessageKind::Market, 0x100B},
      {0x6013, "RtnImcParams", MessageKind::Push, 0x101A},
      {0x8004, "RtnSPMarketData", MessageKind::MergedPush, 0x1006},
      {0x8015, "RspInquirySPMarketDataMirror", MessageKind::Mirror, 0x1006},
      {0xA000, "SubscribeRapidMarketData", MessageKind::CodeList, 0x100A},
      {0xA001, "RspSubRapidMarketData", MessageKind::LocalAnswer, 0x100A},
      {0xA004, "RtnRapidMarketData", MessageKind::MergedPush, 0xA000},
      {0xA009, "RtnFundsFlowMarketData", MessageKind::MergedPush, 0xA01F},
  };
  for (const auto& c : cases) {
    const VELOLEV1API::MessageInfo* m = find_message(c.id);
    // Stops the test on a missing id, since the entry is dereferenced next.
    ASSERT_NE(m, nullptr) << c.id;
    EXPECT_EQ(std::string(m->name), c.name);
    EXPECT_EQ(m->kind, c.kind) << c.name;
    EXPECT_EQ(m->field->id, c.field) << c.name;
  }
  // The cases above use literal ids, so this is the one check here of an enumerator's value.
  EXPECT_EQ(static_cast<std::uint16_t>(VELOLEV1API::Lev1Tid::RtnSPMarketStatus), 0x8013);
}

}  // namespace
