// Member lists of the session fields of the dictionary that the core does not declare.
#include <cstddef>
#include <iterator>
#include <string_view>

#include "fields/field_types.h"
#include "orderapi/VeloZephTraderApiStructMeta.h"
#include "orderapi/dictionary/basedata_exchange.def"
#include "orderapi/dictionary/basedata_system.def"
#include "orderapi/dictionary/list_checks.h"
#include "orderapi/dictionary/member_lists.h"
#include "orderapi/dictionary/session_login.def"
#include "orderapi/dictionary/session_orders.def"
#include "orderapi/dictionary/session_periphery.def"
#include "orderapi/dictionary/session_registry.def"
#include "orderapi/dictionary/session_reports.def"
#include "orderapi/dictionary/session_status.def"

// Each row calls one of four callbacks, by the source of its members: the field's own list,
// another session field's, an API struct's or a base-data record's. Records, metadata, table and
// checks all expand this one macro, so they cover the same fields in the same order.
#define VELO_SESSION_GROUPS(S_OWN, S_AS, S_API, S_REC)  \
  VELO_SESSION_LOGIN_FIELDS(S_OWN, S_AS, S_API, S_REC)  \
  VELO_SESSION_ORDERS_FIELDS(S_OWN, S_AS, S_API, S_REC) \
  VELO_SESSION_STATUS_FIELDS(S_OWN, S_AS, S_API, S_REC) \
  VELO_SESSION_REPORTS_FIELDS(S_OWN, S_AS, S_API, S_REC) \
  VELO_SESSION_PERIPHERY_FIELDS(S_OWN, S_AS, S_API, S_REC)

// The records: natural alignment, the registered size checked below.
namespace ZIVOZUVUVERU::dictionary::session {

using namespace scalars;

// The field's name is pasted into the name of its list, so a row of this kind needs a matching
// VELO_SESSION_MEMBERS_ macro. Id and Size play no part in the record.
#define VELO_SESSION_DECLARE_OWN(F, Id, Size) \
  struct F {                                  \
    VELO_SESSION_MEMBERS_##F(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT) \
  };
// Expands the list of Other with F as the owner. F is thus a type of its own with the same
// members, and can carry its own id and name in FieldMeta.
#define VELO_SESSION_DECLARE_AS(F, Id, Size, Other) \
  struct F {                                        \
    VELO_SESSION_MEMBERS_##Other(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT) \
  };
#define VELO_SESSION_DECLARE_API(F, Id, Size, Api) \
  struct F {                                       \
    VELO_MEMBERS_##Api(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT) \
  };
// These lists come from the base-data .def files and rely on the scalars namespace opened above
// for their type names.
#define VELO_SESSION_DECLARE_REC(F, Id, Size, Record) \
  struct F {                                          \
    VELO_RECORD_MEMBERS_##Record(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT) \
  };
VELO_SESSION_GROUPS(VELO_SESSION_DECLARE_OWN, VELO_SESSION_DECLARE_AS, VELO_SESSION_DECLARE_API,
                    VELO_SESSION_DECLARE_REC)

}  // namespace ZIVOZUVUVERU::dictionary::session

#define VELO_SESSION_NS ::ZIVOZUVUVERU::dictionary::session::
// Size is the listed number, not sizeof of the record, so that the check below can compare the two
// independently.
#define VELO_SESSION_META(F, Id, Size, Api, ...)                                                    \
  VELO_DEFINE_FIELD_META(VELO_SESSION_NS F, #F, Id, Size, ::VeloBase::meta::Role::Message, Api,   \
                         ::VeloBase::meta::Naming::AsDeclared, __VA_ARGS__)
#define VELO_SESSION_META_OWN(F, Id, Size) \
  VELO_SESSION_META(F, Id, Size, nullptr,  \
                    VELO_SESSION_MEMBERS_##F(VELO_SESSION_NS F, VELO_DESCRIBE_AS_DECLARED, VELO_DESCRIBE_TEXT))
#define VELO_SESSION_META_AS(F, Id, Size, Other) \
  VELO_SESSION_META(F, Id, Size, nullptr,        \
                    VELO_SESSION_MEMBERS_##Other(VELO_SESSION_NS F, VELO_DESCRIBE_AS_DECLARED, VELO_DESCRIBE_TEXT))
// The one kind that links its field to an API struct: the struct needs a StructMeta, whose info is
// stored beside the members. The other kinds pass null.
#define VELO_SESSION_META_API(F, Id, Size, Api)                                   \
  VELO_SESSION_META(F, Id, Size, &::VeloBase::meta::StructMeta<::ZIVOZUVUVERU::Api>::info, \
                    VELO_MEMBERS_##Api(VELO_SESSION_NS F, VELO_DESCRIBE_AS_DECLARED, VELO_DESCRIBE_TEXT))
#define VELO_SESSION_META_REC(F, Id, Size, Record) \
  VELO_SESSION_META(F, Id, Size, nullptr,          \
                    VELO_RECORD_MEMBERS_##Record(VELO_SESSION_NS F, VELO_DESCRIBE_AS_DECLARED, VELO_DESCRIBE_TEXT))
VELO_SESSION_GROUPS(VELO_SESSION_META_OWN, VELO_SESSION_META_AS, VELO_SESSION_META_API, VELO_SESSION_META_REC)

namespace ZIVOZUVUVERU::dictionary {
namespace {

// Rows have three or four arguments by kind; the ellipsis swallows all but the name, so one macro
// serves as all four callbacks.
#define VELO_SESSION_ENTRY(F, ...) list_entry<&::VeloBase::meta::FieldMeta<VELO_SESSION_NS F>::info>(),
// If a core wire field has the same name as a row here, member_appender keeps the core's list,
// because it indexes that first.
constexpr ListEntry kRows[] = {VELO_SESSION_GROUPS(VELO_SESSION_ENTRY, VELO_SESSION_ENTRY, VELO_SESSION_ENTRY, VELO_SESSION_ENTRY)};
#undef VELO_SESSION_ENTRY

// Every list against the registry: the id, the size of its record, the number of members, and
// each member's dictionary type name standing for its value type and size.
constexpr RegistryRow kRegistry[] = {VELO_ORDER_SESSION_REGISTRY(VELO_REGISTRY_ROW)};

// The name is looked up with holds first because registered throws on a missing name, which would
// stop the build inside that function instead of at the assertion that names the field.
constexpr bool agrees(const VeloBase::meta::FieldInfo& field, std::size_t record_size) {
  if (!holds(kRegistry, field.name)) return false;
  const RegistryRow& row = registered(kRegistry, field.name);
  // Comparing sizeof as well catches padding: a char[9] followed by an int takes 16 bytes under
  // natural alignment, so a registered size of 13 would fail. A type name absent from the type
  // table fails too, as unknown_agrees is left false.
  return row.id == field.id && row.size == field.size && row.size == record_size &&
         row.members == field.member_count && agrees_with_type_table(field.member_list());
}
#define VELO_SESSION_CHECK(F, ...)                                                                \
  static_assert(agrees(::VeloBase::meta::FieldMeta<VELO_SESSION_NS F>::info, sizeof(VELO_SESSION_NS F)), \
                #F " disagrees with the registry or the type table");
// The check runs from lists to registry only. A registry row without a list still builds, and its
// field registers without members.
VELO_SESSION_GROUPS(VELO_SESSION_CHECK, VELO_SESSION_CHECK, VELO_SESSION_CHECK, VELO_SESSION_CHECK)
#undef VELO_SESSION_CHECK

}  // namespace

std::span<const ListEntry> session_lists() { return kRows; }

}  // namespace ZIVOZUVUVERU::dictionary
