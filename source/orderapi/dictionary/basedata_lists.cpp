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
#include "orderapi/dictionary/member_lists.h"

namespace ZIVOZUVUVERU::dictionary::records {

// A scalar of each dictionary type name, TVelo<TypeName>, as the type table gives it (where
// the API has a typedef of that name it is the same type).
template <VeloBase::ValueType Type, int Size>
struct ScalarOf;
template <> struct ScalarOf<VeloBase::VT_CHAR, 1> { using type = char; };
template <> struct ScalarOf<VeloBase::VT_INT16, 2> { using type = short; };
template <> struct ScalarOf<VeloBase::VT_UINT16, 2> { using type = unsigned short; };
template <> struct ScalarOf<VeloBase::VT_INT32, 4> { using type = int; };
template <> struct ScalarOf<VeloBase::VT_INT64, 8> { using type = long long; };
template <> struct ScalarOf<VeloBase::VT_DOUBLE, 8> { using type = double; };
template <int Size> struct ScalarOf<VeloBase::VT_STRING, Size> { using type = char[Size]; };
#define VELO_DICTIONARY_SCALAR(Name, Type, Size) using TVelo##Name = ScalarOf<VeloBase::Type, Size>::type;
VELO_FIELD_TYPES(VELO_DICTIONARY_SCALAR)
#undef VELO_DICTIONARY_SCALAR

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

struct RegistryRow {
  std::uint16_t id;
  std::uint32_t size;
  std::uint32_t members;
  std::string_view name;
};
#define VELO_REGISTRY_ROW(Id, Name, Size, Members) RegistryRow{Id, Size, Members, #Name},
constexpr RegistryRow kRegistry[] = {VELO_ORDER_BASEDATA_REGISTRY(VELO_REGISTRY_ROW)};
#undef VELO_REGISTRY_ROW

// The registry's row of a field; a name it lacks stops the build.
constexpr const RegistryRow& registered(std::string_view name) {
  for (const RegistryRow& row : kRegistry)
    if (row.name == name) return row;
  throw "a base-data field is not in the registry";
}

// A record's members agree with the type table: each type name stands for its value type and size.
template <class Record>
constexpr bool agrees_with_type_table() {
  for (const VeloBase::meta::MemberInfo& m : MemberList<Record>::members) {
    const int i = VeloBase::field_type_index(m.dict_type);
    if (i < 0) return false;
    const VeloBase::FieldType& t = VeloBase::kFieldTypes[i];
    if (t.type != VeloBase::meta::value_type_of(m.kind) || t.size != static_cast<int>(m.size)) return false;
  }
  return true;
}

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
  static_assert(agrees_with_type_table<records::Table>(), #Name ": a type name disagrees with the type table");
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
