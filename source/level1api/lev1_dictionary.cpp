// Registration of the level-1 field dictionary at load.
#include "level1api/lev1_dictionary.h"

#include <array>
#include <cstddef>
#include <utility>

#include "level1api/lev1_wire_meta.h"

namespace VELOLEV1API::dictionary {
namespace {

using VeloBase::FieldDescriptor;
using VeloBase::FieldGroup;
using VeloBase::FieldMember;
using VeloBase::FieldRow;
using VeloBase::FieldTableEntry;
using VeloBase::MemberAppender;
using VeloBase::meta::FieldInfo;

constexpr std::size_t kFieldCount = std::size(wire::kWireFieldRegistry);

// The registry rows: each wire field's id, registered size, name and member count, from its list.
constexpr auto kRows = [] {
  std::array<FieldRow, kFieldCount> rows{};
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    const FieldInfo& f = *wire::kWireFieldRegistry[i];
    rows[i] = FieldRow{f.id, static_cast<std::int32_t>(f.size), f.name, static_cast<std::int32_t>(f.member_count)};
  }
  return rows;
}();

template <const FieldInfo* Field>
void append_members(FieldDescriptor& descriptor) {
  VeloBase::describe_field(descriptor, *Field);
}
template <std::size_t... I>
constexpr std::array<MemberAppender, sizeof...(I)> appenders(std::index_sequence<I...>) {
  return {&append_members<wire::kWireFieldRegistry[I]>...};
}
constexpr auto kAppenders = appenders(std::make_index_sequence<kFieldCount>());

constexpr std::size_t kRoom = VeloBase::member_room(kRows);
static_assert(kRoom == 446, "members of the level-1 dictionary");

FieldDescriptor g_descriptors[kFieldCount];
FieldMember g_room[kRoom];
FieldTableEntry g_table[kFieldCount + 1];

extern FieldGroup g_group;
constexpr auto kDescribe = VeloBase::describe_callbacks<g_group>(std::make_index_sequence<kFieldCount>());
constinit FieldGroup g_group(kRows, g_descriptors, g_room, g_table, kAppenders.data(), kDescribe.data());

// The dictionary's one static initialiser.
const bool g_registered = [] {
  g_group.register_fields();
  return true;
}();

}  // namespace

const FieldGroup& fields() { return g_group; }

}  // namespace VELOLEV1API::dictionary
