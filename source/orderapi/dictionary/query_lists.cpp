// Member lists of the query fields of the dictionary that the core does not declare: the
// search fields no query operation uses (query_unused_lists.def) and the super-user search
// fields, which take the lists of their plain fields (query_super_user.def).
#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>

#include "fields/field_types.h"
#include "fields/fielddescriptor.h"
#include "orderapi/dictionary/list_checks.h"
#include "orderapi/dictionary/member_lists.h"
#include "orderapi/dictionary/query_registry.def"
#include "orderapi/dictionary/query_super_user.def"
#include "orderapi/dictionary/query_unused_lists.def"
#include "orderapi/wire/order_wire_meta.h"

namespace ZIVOZUVUVERU::dictionary::query {

inline constexpr RegistryRow kRegistry[] = {VELO_ORDER_QUERY_REGISTRY(VELO_REGISTRY_ROW)};

constexpr const RegistryRow& registered(std::string_view name) { return dictionary::registered(kRegistry, name); }

// The records of the fields declared here.
#define VELO_QRY_DECLARE(F) \
  struct F {                \
    VELO_QRY_LIST_##F(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT) \
  };
#define VELO_QRY_DECLARE_PAIR(E) VELO_QRY_DECLARE(QrySearch##E##Param) VELO_QRY_DECLARE(QrySearch##E##Set)
VELO_QRY_UNUSED_PAIRS(VELO_QRY_DECLARE_PAIR)
VELO_QRY_DECLARE(QrySearchIPONumberResultSuperUserParam)
#undef VELO_QRY_DECLARE_PAIR
#undef VELO_QRY_DECLARE

}  // namespace ZIVOZUVUVERU::dictionary::query

#define VELO_QRY_NS ::ZIVOZUVUVERU::dictionary::query::
#define VELO_QRY_META(F, RoleV, NamingV)                                                                  \
  static_assert(sizeof(VELO_QRY_NS F) == VELO_QRY_NS registered(#F).size, #F " has its registered size"); \
  VELO_DEFINE_FIELD_META(VELO_QRY_NS F, #F, VELO_QRY_NS registered(#F).id, sizeof(VELO_QRY_NS F), RoleV,   \
                         nullptr, NamingV,                                                                \
                         VELO_QRY_LIST_##F(VELO_QRY_NS F, VELO_DESCRIBE_AS_DECLARED, VELO_DESCRIBE_TEXT))
#define VELO_QRY_META_PAIR(E)                                                                      \
  VELO_QRY_META(QrySearch##E##Param, ::VeloBase::meta::Role::QueryParam, ::VeloBase::meta::Naming::Param) \
  VELO_QRY_META(QrySearch##E##Set, ::VeloBase::meta::Role::QuerySet, ::VeloBase::meta::Naming::UpperCase)
VELO_QRY_UNUSED_PAIRS(VELO_QRY_META_PAIR)
VELO_QRY_META(QrySearchIPONumberResultSuperUserParam, ::VeloBase::meta::Role::QueryParam,
              ::VeloBase::meta::Naming::Param)
#undef VELO_QRY_META_PAIR
#undef VELO_QRY_META

namespace ZIVOZUVUVERU::dictionary {
namespace {

using VeloBase::meta::FieldInfo;
using VeloBase::meta::FieldMeta;
using VeloBase::meta::Role;

#define VELO_QRY_INFO_PAIR(E) &FieldMeta<VELO_QRY_NS QrySearch##E##Param>::info, &FieldMeta<VELO_QRY_NS QrySearch##E##Set>::info,
constexpr const FieldInfo* kUnusedFields[] = {VELO_QRY_UNUSED_PAIRS(VELO_QRY_INFO_PAIR)};
#undef VELO_QRY_INFO_PAIR

// Every declared member of these fields has the value type and size its type name stands for;
// PARAM<k> types are the search field's own.
constexpr bool agrees_with_type_table(const FieldInfo& field) {
  return field.role == Role::QueryParam || dictionary::agrees_with_type_table(field.member_list());
}
constexpr bool declared_fields_agree() {
  for (const FieldInfo* f : kUnusedFields)
    if (!agrees_with_type_table(*f) || f->member_count != query::registered(f->name).members) return false;
  return true;
}
static_assert(declared_fields_agree(), "the declared query fields agree with the type table and the registry");

// The plain field of that name: a search field of an API query, or one declared here.
constexpr const FieldInfo* plain_field(std::string_view name) {
  // By name alone: a null test on a field's address is no constant under the sanitizers.
  for (const FieldInfo* f : wire::all_wire_fields())
    if (name == f->name) return f;
  for (const FieldInfo* f : kUnusedFields)
    if (name == f->name) return f;
  throw "a super-user field without its plain field";
}

// A super-user field: the plain field's members under the super-user field's name and id.
constexpr FieldInfo super_user(const FieldInfo* plain, const char* name) {
  const RegistryRow row = query::registered(name);
  if (plain->size != row.size || plain->member_count != row.members)
    throw "a super-user field differs in size or members from its plain field";
  return FieldInfo{name, row.id, row.size, plain->role, plain->api, plain->members, plain->wire_names,
                   plain->member_count};
}
constexpr FieldInfo own_super_user(const FieldInfo& own) {
  const RegistryRow row = query::registered(own.name);
  if (own.member_count != row.members) throw "a super-user field with another member count";
  return own;
}

#define VELO_SU_SET(E) super_user(plain_field("QrySearch" #E "Set"), "QrySearch" #E "SuperUserSet"),
#define VELO_SU(E) super_user(plain_field("QrySearch" #E "Param"), "QrySearch" #E "SuperUserParam"), VELO_SU_SET(E)
#define VELO_SU_OWN_PARAM(E) own_super_user(FieldMeta<VELO_QRY_NS QrySearch##E##SuperUserParam>::info), VELO_SU_SET(E)
constexpr FieldInfo kSuperUser[] = {VELO_QRY_SUPER_USER(VELO_SU, VELO_SU_OWN_PARAM)};
#undef VELO_SU
#undef VELO_SU_SET
#undef VELO_SU_OWN_PARAM

// Result columns the plain Set types with its query's search type ZephSearch<E>Param<k>Type.
struct SearchTypedColumns {
  std::string_view entity;
  std::uint32_t first;  // column, counted from 1
  unsigned k;           // search type number of the first
  std::uint32_t count;
};
#define VELO_SEARCH_TYPED(E, First, K, Count) SearchTypedColumns{#E, First, K, Count},
constexpr SearchTypedColumns kSearchTypedColumns[] = {VELO_QRY_SEARCH_TYPED_COLUMNS(VELO_SEARCH_TYPED)};
#undef VELO_SEARCH_TYPED

// In a super-user Set such a column has the super-user search type numbered one lower.
const char* super_user_search_type(const FieldInfo& field, std::uint32_t index, char* buffer, std::size_t capacity) {
  if (field.role != Role::QuerySet) return nullptr;
  std::string_view entity = field.name;
  entity.remove_prefix(std::string_view("QrySearch").size());
  entity.remove_suffix(std::string_view("SuperUserSet").size());
  const std::uint32_t column = index + 1;
  for (const SearchTypedColumns& run : kSearchTypedColumns) {
    if (entity != run.entity || column < run.first || column >= run.first + run.count) continue;
    std::snprintf(buffer, capacity, "ZephSearch%.*sSuperUserParam%uType", static_cast<int>(entity.size()),
                  entity.data(), run.k + (column - run.first) - 1);
    return buffer;
  }
  return nullptr;
}

template <std::size_t I>
void describe_super_user(VeloBase::FieldDescriptor& descriptor) {
  VeloBase::describe_field(descriptor, kSuperUser[I], &super_user_search_type);
}

#define VELO_QRY_ENTRY_PAIR(E)                                              \
  list_entry<&FieldMeta<VELO_QRY_NS QrySearch##E##Param>::info>(),          \
      list_entry<&FieldMeta<VELO_QRY_NS QrySearch##E##Set>::info>(),
constexpr ListEntry kUnusedLists[] = {VELO_QRY_UNUSED_PAIRS(VELO_QRY_ENTRY_PAIR)};
#undef VELO_QRY_ENTRY_PAIR

template <std::size_t... I>
constexpr auto query_list_entries(std::index_sequence<I...>) {
  std::array<ListEntry, std::size(kUnusedLists) + sizeof...(I)> entries{};
  std::size_t n = 0;
  for (const ListEntry& entry : kUnusedLists) entries[n++] = entry;
  ((entries[n++] = ListEntry{kSuperUser[I].name, &describe_super_user<I>}), ...);
  return entries;
}
constexpr auto kQueryLists = query_list_entries(std::make_index_sequence<std::size(kSuperUser)>());

}  // namespace

std::span<const ListEntry> query_lists() { return kQueryLists; }

}  // namespace ZIVOZUVUVERU::dictionary
