// Registration of the level-2 field dictionary at load.
#include "level2api/lev2_dictionary.h"

#include <array>
#include <iterator>
#include <utility>

#include "level2api/lev2_wire_fields.h"

namespace VELOLEV2API::dictionary {
namespace {

using VeloBase::FieldDescriptor;
using VeloBase::FieldGroup;
using VeloBase::FieldMember;
using VeloBase::FieldRow;
using VeloBase::FieldTableEntry;
using VeloBase::MemberAppender;
using VeloBase::meta::FieldInfo;

static_assert(std::size(wire::kWireFields) == kFieldCount);

template <std::size_t... I>
constexpr std::array<FieldRow, sizeof...(I)> rows_of(std::index_sequence<I...>) {
  return {FieldRow{wire::kWireFields[I]->id, static_cast<std::int32_t>(wire::kWireFields[I]->size),
                   wire::kWireFields[I]->name, static_cast<std::int32_t>(wire::kWireFields[I]->member_count)}...};
}
constexpr auto kRows = rows_of(std::make_index_sequence<kFieldCount>());

template <const FieldInfo* Field>
void append_members(FieldDescriptor& descriptor) {
  VeloBase::describe_field(descriptor, *Field);
}
template <std::size_t... I>
constexpr std::array<MemberAppender, sizeof...(I)> appenders_of(std::index_sequence<I...>) {
  return {&append_members<wire::kWireFields[I]>...};
}
constexpr auto kAppenders = appenders_of(std::make_index_sequence<kFieldCount>());

constexpr std::size_t kRoom = VeloBase::member_room(kRows);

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

}  // namespace VELOLEV2API::dictionary
