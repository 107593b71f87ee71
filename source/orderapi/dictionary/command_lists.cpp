// Member lists of the management-command fields: per table the Ins and Upd forms with the
// members of its record, and their request forms, which lead with UserRequestID and lay the
// record's members out anew behind it.
#include <cstddef>
#include <iterator>
#include <string_view>

#include "fields/field_types.h"
#include "fields/member_meta.h"
#include "orderapi/VeloZephTraderApiStructMeta.h"
#include "orderapi/dictionary/basedata_exchange.def"
#include "orderapi/dictionary/basedata_system.def"
#include "orderapi/dictionary/command_registry.def"
#include "orderapi/dictionary/command_tables.def"
#include "orderapi/dictionary/list_checks.h"
#include "orderapi/dictionary/member_lists.h"
#include "orderapi/dictionary/session_login.def"
#include "orderapi/dictionary/session_orders.def"
#include "orderapi/dictionary/session_periphery.def"
#include "orderapi/dictionary/session_reports.def"
#include "orderapi/dictionary/session_status.def"

// The forms of a table: X(Field, List) for the plain forms, R(Field, List) for the request forms.
#define VELO_COMMAND_FORMS_ALL(X, R, Table, List) \
  X(ZephIns##Table##Field, List) X(ZephUpd##Table##Field, List) \
  R(ZephReqIns##Table##Field, List) R(ZephReqUpd##Table##Field, List)
#define VELO_COMMAND_FORMS_NO_UPD(X, R, Table, List) X(ZephIns##Table##Field, List) R(ZephReqIns##Table##Field, List)

namespace ZIVOZUVUVERU::dictionary::command {

using namespace scalars;

#define VELO_CMD_DECLARE(F, List) \
  struct F {                      \
    List(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT) \
  };
#define VELO_CMD_DECLARE_REQ(F, List) \
  struct F {                          \
    int UserRequestID;                \
    List(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT) \
  };
#define VELO_CMD_DECLARE_ALL(Table, List) VELO_COMMAND_FORMS_ALL(VELO_CMD_DECLARE, VELO_CMD_DECLARE_REQ, Table, List)
#define VELO_CMD_DECLARE_NO_UPD(Table, List) \
  VELO_COMMAND_FORMS_NO_UPD(VELO_CMD_DECLARE, VELO_CMD_DECLARE_REQ, Table, List)
VELO_COMMAND_TABLES(VELO_CMD_DECLARE_ALL, VELO_CMD_DECLARE_NO_UPD)

inline constexpr RegistryRow kRegistry[] = {VELO_ORDER_COMMAND_REGISTRY(VELO_REGISTRY_ROW)};

constexpr const RegistryRow& registered(std::string_view name) { return dictionary::registered(kRegistry, name); }

}  // namespace ZIVOZUVUVERU::dictionary::command

#define VELO_CMD_NS ::ZIVOZUVUVERU::dictionary::command::
#define VELO_CMD_META_ROWS(F, ...)                                                                    \
  VELO_DEFINE_FIELD_META(VELO_CMD_NS F, #F, VELO_CMD_NS registered(#F).id, VELO_CMD_NS registered(#F).size, \
                         ::VeloBase::meta::Role::Message, nullptr, ::VeloBase::meta::Naming::AsDeclared,     \
                         __VA_ARGS__)
#define VELO_CMD_META(F, List) VELO_CMD_META_ROWS(F, List(VELO_CMD_NS F, VELO_DESCRIBE_AS_DECLARED, VELO_DESCRIBE_TEXT))
#define VELO_CMD_META_REQ(F, List)                                                           \
  VELO_CMD_META_ROWS(F, VELO_DESCRIBE_AS_DECLARED(VELO_CMD_NS F, UserRequestID, int, DTYPE(ZephRequestIDType)) \
                            List(VELO_CMD_NS F, VELO_DESCRIBE_AS_DECLARED, VELO_DESCRIBE_TEXT))
#define VELO_CMD_META_ALL(Table, List) VELO_COMMAND_FORMS_ALL(VELO_CMD_META, VELO_CMD_META_REQ, Table, List)
#define VELO_CMD_META_NO_UPD(Table, List) VELO_COMMAND_FORMS_NO_UPD(VELO_CMD_META, VELO_CMD_META_REQ, Table, List)
VELO_COMMAND_TABLES(VELO_CMD_META_ALL, VELO_CMD_META_NO_UPD)

namespace ZIVOZUVUVERU::dictionary {
namespace {

using VeloBase::meta::FieldMeta;

#define VELO_CMD_ENTRY(F, List) list_entry<&FieldMeta<VELO_CMD_NS F>::info>(),
#define VELO_CMD_ENTRY_ALL(Table, List) VELO_COMMAND_FORMS_ALL(VELO_CMD_ENTRY, VELO_CMD_ENTRY, Table, List)
#define VELO_CMD_ENTRY_NO_UPD(Table, List) VELO_COMMAND_FORMS_NO_UPD(VELO_CMD_ENTRY, VELO_CMD_ENTRY, Table, List)
constexpr ListEntry kRows[] = {VELO_COMMAND_TABLES(VELO_CMD_ENTRY_ALL, VELO_CMD_ENTRY_NO_UPD)};

// Each form against the command index: its record's size is the registered size, its member
// count the registered count, and its type names agree with the type table.
constexpr bool agrees(const VeloBase::meta::FieldInfo& field, std::size_t record_size) {
  const RegistryRow& row = command::registered(field.name);
  return row.size == record_size && row.members == field.member_count &&
         agrees_with_type_table(field.member_list());
}
#define VELO_CMD_CHECK(F, List)                                                          \
  static_assert(agrees(FieldMeta<VELO_CMD_NS F>::info, sizeof(VELO_CMD_NS F)), \
                #F " disagrees with the command index or the type table");
#define VELO_CMD_CHECK_ALL(Table, List) VELO_COMMAND_FORMS_ALL(VELO_CMD_CHECK, VELO_CMD_CHECK, Table, List)
#define VELO_CMD_CHECK_NO_UPD(Table, List) VELO_COMMAND_FORMS_NO_UPD(VELO_CMD_CHECK, VELO_CMD_CHECK, Table, List)
VELO_COMMAND_TABLES(VELO_CMD_CHECK_ALL, VELO_CMD_CHECK_NO_UPD)

}  // namespace

std::span<const ListEntry> command_lists() { return kRows; }

}  // namespace ZIVOZUVUVERU::dictionary
