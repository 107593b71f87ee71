// Registration of the level-2 field dictionary at load.
#include "level2api/lev2_dictionary.h"

#include <array>
#include <iterator>
#include <string_view>
#include <utility>

#include "level2api/lev2_wire_fields.h"

namespace VELOLEV2API::dictionary {
namespace {

using VeloBase::FieldDescriptor;
using VeloBase::FieldRow;
using VeloBase::MemberAppender;
using VeloBase::meta::FieldInfo;

static_assert(std::size(wire::kWireFields) == kFieldCount);

// The registry rows, in registration order, from the fields' own declarations.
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

MemberAppender member_appender(std::string_view field) {
  for (std::size_t i = 0; i < kFieldCount; ++i)
    if (field == wire::kWireFields[i]->name) return kAppenders[i];
  return nullptr;
}

VELO_DEFINE_FIELD_GROUP(g_fields, kRows)

// The dictionary's one static initialiser.
const bool g_registered = (g_fields.register_fields(&member_appender), true);

}  // namespace

const VeloBase::FieldGroup& fields() { return g_fields; }

}  // namespace VELOLEV2API::dictionary
