// Registration of the level-1 field dictionary at load.
#include "level1api/lev1_dictionary.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "level1api/lev1_wire_meta.h"

namespace VELOLEV1API::dictionary {
namespace {

using VeloBase::FieldDescriptor;
using VeloBase::FieldRow;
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
static_assert(VeloBase::member_room(kRows) == 446, "members of the level-1 dictionary");

struct ListEntry {
  const char* name;
  MemberAppender append;
};

template <const FieldInfo* Field>
void append_members(FieldDescriptor& descriptor) {
  VeloBase::describe_field(descriptor, *Field);
}
template <std::size_t... I>
constexpr std::array<ListEntry, sizeof...(I)> list_entries(std::index_sequence<I...>) {
  return {ListEntry{wire::kWireFieldRegistry[I]->name, &append_members<wire::kWireFieldRegistry[I]>}...};
}
constexpr auto kLists = list_entries(std::make_index_sequence<kFieldCount>());

// Every level-1 field describes itself from its own member list.
MemberAppender member_list(std::string_view field) {
  for (const ListEntry& entry : kLists)
    if (field == entry.name) return entry.append;
  return nullptr;
}

VELO_DEFINE_FIELD_GROUP(g_fields, kRows)

// The dictionary's one static initialiser.
const bool g_registered = (g_fields.register_fields(&member_list), true);

}  // namespace

const VeloBase::FieldGroup& fields() { return g_fields; }

}  // namespace VELOLEV1API::dictionary
