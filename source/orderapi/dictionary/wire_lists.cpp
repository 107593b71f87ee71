// The wire fields the order-entry core declares describe themselves from their member lists.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "fields/field_types.h"
#include "fields/fielddescriptor.h"
#include "orderapi/dictionary/basedata_registry.def"
#include "orderapi/dictionary/command_registry.def"
#include "orderapi/dictionary/list_checks.h"
#include "orderapi/dictionary/member_lists.h"
#include "orderapi/dictionary/query_registry.def"
#include "orderapi/dictionary/session_registry.def"
#include "orderapi/wire/order_wire_meta.h"

namespace ZIVOZUVUVERU::dictionary {
namespace {

// A run of result columns typed with their query's search types.
struct SearchTypedColumns {
  std::string_view set;
  std::string_view entity;
  std::uint32_t first;  // column, counted from 1
  unsigned k;           // search type number of the first
  std::uint32_t count;
};
#define VELO_SEARCH_TYPED(E, First, K, Count) SearchTypedColumns{"QrySearch" #E "Set", #E, First, K, Count},
constexpr SearchTypedColumns kSearchTypedColumns[] = {VELO_QRY_SEARCH_TYPED_COLUMNS(VELO_SEARCH_TYPED)};
#undef VELO_SEARCH_TYPED

const char* search_typed_column(const VeloBase::meta::FieldInfo& field, std::uint32_t index, char* buffer,
                                std::size_t capacity) {
  if (field.role != VeloBase::meta::Role::QuerySet) return nullptr;
  const std::uint32_t column = index + 1;
  for (const SearchTypedColumns& run : kSearchTypedColumns) {
    if (field.name != run.set || column < run.first || column >= run.first + run.count) continue;
    std::snprintf(buffer, capacity, "ZephSearch%.*sParam%uType", static_cast<int>(run.entity.size()),
                  run.entity.data(), run.k + (column - run.first));
    return buffer;
  }
  return nullptr;
}

template <const VeloBase::meta::FieldInfo* Field>
void append_members(VeloBase::FieldDescriptor& descriptor) {
  VeloBase::describe_field(descriptor, *Field, &search_typed_column);
}

template <std::size_t... I>
constexpr auto wire_list_entries(std::index_sequence<I...>) {
  return std::array<ListEntry, sizeof...(I)>{
      ListEntry{wire::kWireFieldRegistry[I]->name, &append_members<wire::kWireFieldRegistry[I]>}...};
}

constexpr auto kWireLists = wire_list_entries(std::make_index_sequence<std::size(wire::kWireFieldRegistry)>());

// A wire field the core declares has the id and size the dictionary registers it with.
constexpr RegistryRow kRegistry[] = {VELO_ORDER_QUERY_REGISTRY(VELO_REGISTRY_ROW) VELO_ORDER_SESSION_REGISTRY(
    VELO_REGISTRY_ROW) VELO_ORDER_BASEDATA_REGISTRY(VELO_REGISTRY_ROW) VELO_ORDER_COMMAND_REGISTRY(VELO_REGISTRY_ROW)};
constexpr bool registered_as_declared(const VeloBase::meta::FieldInfo& field) {
  if (!holds(kRegistry, field.name)) return false;
  const RegistryRow& row = registered(kRegistry, field.name);
  return row.id == field.id && row.size == field.size;
}

template <std::size_t I>
struct WireFieldCheck {
  static_assert(registered_as_declared(*wire::kWireFieldRegistry[I]),
                "a wire field is registered in the dictionary with its id and size");
  static_assert(agrees_with_type_table(wire::kWireFieldRegistry[I]->member_list(), true), "a member's type name disagrees with the type table");
  static constexpr bool ok = true;
};
template <std::size_t... I>
constexpr bool wire_fields_agree(std::index_sequence<I...>) {
  return (WireFieldCheck<I>::ok && ...);
}
static_assert(wire_fields_agree(std::make_index_sequence<std::size(wire::kWireFieldRegistry)>()));

}  // namespace

VeloBase::MemberAppender member_appender(std::string_view field) {
  // Asked once for every field at load: the lists are indexed by name on the
  // first ask. A name's first list counts: the core's wire fields, then the
  // groups in this order.
  static const std::unordered_map<std::string_view, VeloBase::MemberAppender> index = [] {
    std::unordered_map<std::string_view, VeloBase::MemberAppender> lists;
    for (const ListEntry& entry : kWireLists) lists.emplace(entry.name, entry.append);
    for (std::span<const ListEntry> group : {query_lists(), session_lists(), basedata_lists(), command_lists()})
      for (const ListEntry& entry : group) lists.emplace(entry.name, entry.append);
    return lists;
  }();
  const auto found = index.find(field);
  return found == index.end() ? nullptr : found->second;
}

}  // namespace ZIVOZUVUVERU::dictionary
