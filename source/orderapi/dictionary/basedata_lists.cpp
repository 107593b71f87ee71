// Member lists of the base-data and system-table fields of the dictionary: one record per
// table, declared from its list, and its fields: one per exchange of a per-exchange table, all
// three with the record's members, or one per system table.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "fields/field_types.h"
#include "fields/member_meta.h"
#include "orderapi/VeloZephTraderApiStruct.h"
#include "orderapi/dictionary/basedata_exchange.def"
#include "orderapi/dictionary/basedata_registry.def"
#include "orderapi/dictionary/basedata_system.def"
#include "orderapi/dictionary/list_checks.h"
#include "orderapi/dictionary/member_lists.h"

namespace ZIVOZUVUVERU::dictionary::records {

using namespace scalars;

#define VELO_RECORD(Table) \
  struct Table {           \
    VELO_RECORD_MEMBERS_##Table(Table, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT) \
  };
#define VELO_EXCHANGE_RECORD(Exchange, Table) VELO_RECORD(Table)
VELO_EXCHANGE_TABLES(VELO_EXCHANGE_RECORD, SSE)
VELO_SYSTEM_TABLES(VELO_RECORD)
#undef VELO_EXCHANGE_RECORD

}  // namespace ZIVOZUVUVERU::dictionary::records

// The members of each record, in list order.
#define VELO_RECORD_MEMBER_LIST(Table)                                                          \
  template <>                                                                                   \
  struct VeloBase::meta::MemberList<::ZIVOZUVUVERU::dictionary::records::Table> {               \
    static constexpr MemberInfo members[] = {VELO_RECORD_MEMBERS_##Table(                        \
        ::ZIVOZUVUVERU::dictionary::records::Table, VELO_DESCRIBE_AS_DECLARED, VELO_DESCRIBE_TEXT)}; \
  };
#define VELO_EXCHANGE_MEMBER_LIST(Exchange, Table) VELO_RECORD_MEMBER_LIST(Table)
VELO_EXCHANGE_TABLES(VELO_EXCHANGE_MEMBER_LIST, SSE)
VELO_SYSTEM_TABLES(VELO_RECORD_MEMBER_LIST)
#undef VELO_EXCHANGE_MEMBER_LIST

namespace ZIVOZUVUVERU::dictionary {
namespace {

using VeloBase::meta::FieldInfo;
using VeloBase::meta::MemberList;

constexpr RegistryRow kRegistry[] = {VELO_ORDER_BASEDATA_REGISTRY(VELO_REGISTRY_ROW)};

constexpr const RegistryRow& registered(std::string_view name) { return dictionary::registered(kRegistry, name); }

// The field `Name` with the members of `Record`, registered with the registry's id and size. The
// fields of one per-exchange table share their record's member array; each still has its own
// FieldInfo, and so its own appender and descriptor.
template <class Record>
constexpr FieldInfo field_info(const char* name) {
  using Names = VeloBase::meta::WireNames<MemberList<Record>, VeloBase::meta::Naming::AsDeclared>;
  const RegistryRow& row = registered(name);
  return FieldInfo{name, row.id, row.size, VeloBase::meta::Role::Message, nullptr, MemberList<Record>::members,
                   Names::names.data(), static_cast<std::uint32_t>(std::size(MemberList<Record>::members))};
}

#define VELO_BASEDATA_FIELD(Name, Table)                                                              \
  constexpr FieldInfo k##Name = field_info<records::Table>(#Name);                                    \
  static_assert(sizeof(records::Table) == k##Name.size, #Name ": the record's size is the registered size"); \
  static_assert(registered(#Name).members == k##Name.member_count, #Name ": the registered member count");    \
  static_assert(agrees_with_type_table(MemberList<records::Table>::members), #Name ": a type name disagrees with the type table");
#define VELO_EXCHANGE_FIELD(Exchange, Table) VELO_BASEDATA_FIELD(Zeph##Exchange##Table##Field, Table)
#define VELO_SYSTEM_FIELD(Table) VELO_BASEDATA_FIELD(Zeph##Table##Field, Table)
#define VELO_SHARING_FIELD(Table, Record) VELO_BASEDATA_FIELD(Zeph##Table##Field, Record)
VELO_EXCHANGE_TABLES(VELO_EXCHANGE_FIELD, SSE)
VELO_EXCHANGE_TABLES(VELO_EXCHANGE_FIELD, SZSE)
VELO_EXCHANGE_TABLES(VELO_EXCHANGE_FIELD, BSE)
VELO_SYSTEM_TABLES(VELO_SYSTEM_FIELD)
VELO_SYSTEM_TABLES_SHARING(VELO_SHARING_FIELD)

#define VELO_EXCHANGE_ENTRY(Exchange, Table) list_entry<&kZeph##Exchange##Table##Field>(),
#define VELO_SYSTEM_ENTRY(Table) list_entry<&kZeph##Table##Field>(),
#define VELO_SHARING_ENTRY(Table, Record) VELO_SYSTEM_ENTRY(Table)
constexpr ListEntry kRows[] = {
    VELO_EXCHANGE_TABLES(VELO_EXCHANGE_ENTRY, SSE) VELO_EXCHANGE_TABLES(VELO_EXCHANGE_ENTRY, SZSE)
        VELO_EXCHANGE_TABLES(VELO_EXCHANGE_ENTRY, BSE) VELO_SYSTEM_TABLES(VELO_SYSTEM_ENTRY)
            VELO_SYSTEM_TABLES_SHARING(VELO_SHARING_ENTRY)};

// Every field of the registry but the three the core declares for the wire.
static_assert(std::size(kRows) + 3 == std::size(kRegistry));

}  // namespace

std::span<const ListEntry> basedata_lists() { return kRows; }

}  // namespace ZIVOZUVUVERU::dictionary
