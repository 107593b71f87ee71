#pragma once
// The level-1 messages (data/messages.def): their ids as Lev1Tid, and per message its kind and
// the wire field it carries, as compile-time constants.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "level1api/data/messages.def"
#include "level1api/lev1_wire_meta.h"

namespace VELOLEV1API {

enum class Lev1Tid : std::uint16_t {
#define VELO_LEV1_TID(Name, Id, Kind, Field) Name = Id,
  VELO_LEV1_MESSAGES(VELO_LEV1_TID)
#undef VELO_LEV1_TID
};

// How a message carries its field (see data/messages.def).
enum class MessageKind : std::uint8_t { Request, CodeList, Market, Answer, LocalAnswer, Mirror, Push, MergedPush };

struct MessageInfo {
  const char* name;
  std::uint16_t id;
  MessageKind kind;
  const VeloBase::meta::FieldInfo* field;
};

inline constexpr MessageInfo kMessages[] = {
#define VELO_LEV1_MESSAGE(Name, Id, Kind, Field) \
  {#Name, Id, MessageKind::Kind, &VeloBase::meta::FieldMeta<wire::Field>::info},
    VELO_LEV1_MESSAGES(VELO_LEV1_MESSAGE)
#undef VELO_LEV1_MESSAGE
};

inline constexpr std::span<const MessageInfo> all_messages() { return kMessages; }

// Position of the message of that id in kMessages, or -1.
constexpr int message_index(std::uint16_t id) {
  for (std::size_t i = 0; i < std::size(kMessages); ++i)
    if (kMessages[i].id == id) return static_cast<int>(i);
  return -1;
}

// The message of that id, or null.
constexpr const MessageInfo* find_message(std::uint16_t id) {
  const int index = message_index(id);
  return index < 0 ? nullptr : &kMessages[index];
}

constexpr bool is_request(MessageKind kind) {
  return kind == MessageKind::Request || kind == MessageKind::CodeList || kind == MessageKind::Market;
}

// Ids ascend; every answer follows its request (id + 1); every push is enabled by the
// subscription of id - 4.
constexpr bool messages_are_consistent() {
  std::uint32_t previous = 0;
  for (const MessageInfo& m : kMessages) {
    if (m.id <= previous) return false;
    previous = m.id;
    const bool answer = m.kind == MessageKind::Answer || m.kind == MessageKind::LocalAnswer ||
                        m.kind == MessageKind::Mirror;
    const bool push = m.kind == MessageKind::Push || m.kind == MessageKind::MergedPush;
    if (!answer && !push) continue;
    const int before = message_index(static_cast<std::uint16_t>(m.id - (answer ? 1 : 4)));
    if (before < 0 || !is_request(kMessages[before].kind)) return false;
    if (push && kMessages[before].kind == MessageKind::Request) return false;
  }
  return true;
}
static_assert(messages_are_consistent(), "answers follow requests, pushes their subscriptions");

}  // namespace VELOLEV1API
