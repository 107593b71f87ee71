// The wire fields the order-entry core declares describe themselves from their member lists.
#include <array>
#include <utility>

#include "fields/fielddescriptor.h"
#include "orderapi/dictionary/member_lists.h"
#include "orderapi/wire/order_wire_meta.h"

namespace ZIVOZUVUVERU::dictionary {
namespace {

struct ListEntry {
  const char* name;
  VeloBase::MemberAppender append;
};

template <const VeloBase::meta::FieldInfo* Field>
void append_members(VeloBase::FieldDescriptor& descriptor) {
  VeloBase::describe_field(descriptor, *Field);
}

template <std::size_t... I>
constexpr auto wire_list_entries(std::index_sequence<I...>) {
  return std::array<ListEntry, sizeof...(I)>{
      ListEntry{wire::kWireFieldRegistry[I]->name, &append_members<wire::kWireFieldRegistry[I]>}...};
}

constexpr auto kWireLists = wire_list_entries(std::make_index_sequence<std::size(wire::kWireFieldRegistry)>());

}  // namespace

VeloBase::MemberAppender member_appender(std::string_view field) {
  for (const ListEntry& entry : kWireLists)
    if (field == entry.name) return entry.append;
  return nullptr;
}

}  // namespace ZIVOZUVUVERU::dictionary
