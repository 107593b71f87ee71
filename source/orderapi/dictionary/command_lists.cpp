// Member lists of the management-command fields: per table the Ins and Upd forms with the
// members of its record (or of its own list), the Del form drawn from the Ins form, and their request forms, which
// lead with UserRequestID and lay the members out anew behind it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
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
// The request macro R is taken but not expanded, here and in the update-only variant, so that all
// four variants accept the same arguments and the per-table macros below can be written alike.
#define VELO_COMMAND_FORMS_INS_ONLY(X, R, Table, List) X(ZephIns##Table##Field, List)
#define VELO_COMMAND_FORMS_UPD_ONLY(X, R, Table, List) X(ZephUpd##Table##Field, List)

// Every table: ALL(Table, List) with all six forms, NO_UPD(Table, List) without the update
// forms, INS(Table, List) and UPD(Table, List) with that one form.
#define VELO_COMMAND_ALL_TABLES(ALL, NO_UPD, INS, UPD) \
  VELO_COMMAND_TABLES(ALL, NO_UPD) VELO_COMMAND_OWN_TABLES(ALL, INS, UPD)

namespace ZIVOZUVUVERU::dictionary::command {

using namespace scalars;

#define VELO_CMD_DECLARE(F, List) \
  struct F {                      \
    List(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT) \
  };
// UserRequestID comes first, so the compiler lays the listed members out again behind it: a
// leading double at offset 0 in the plain form moves to offset 8 here, after the 4-byte int and
// its padding. Offsets of a plain form therefore cannot be reused for its request form.
#define VELO_CMD_DECLARE_REQ(F, List) \
  struct F {                          \
    int UserRequestID;                \
    List(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT) \
  };
#define VELO_CMD_DECLARE_ALL(Table, List) VELO_COMMAND_FORMS_ALL(VELO_CMD_DECLARE, VELO_CMD_DECLARE_REQ, Table, List)
#define VELO_CMD_DECLARE_NO_UPD(Table, List) \
  VELO_COMMAND_FORMS_NO_UPD(VELO_CMD_DECLARE, VELO_CMD_DECLARE_REQ, Table, List)
#define VELO_CMD_DECLARE_INS(Table, List) VELO_COMMAND_FORMS_INS_ONLY(VELO_CMD_DECLARE, VELO_CMD_DECLARE_REQ, Table, List)
#define VELO_CMD_DECLARE_UPD(Table, List) VELO_COMMAND_FORMS_UPD_ONLY(VELO_CMD_DECLARE, VELO_CMD_DECLARE_REQ, Table, List)
// Only the Ins and Upd forms and their request forms become real structs. The Del forms have no
// struct; their layout is computed further down from the Ins descriptors.
VELO_COMMAND_ALL_TABLES(VELO_CMD_DECLARE_ALL, VELO_CMD_DECLARE_NO_UPD, VELO_CMD_DECLARE_INS, VELO_CMD_DECLARE_UPD)

inline constexpr RegistryRow kRegistry[] = {VELO_ORDER_COMMAND_REGISTRY(VELO_REGISTRY_ROW)};

// Binds the two-argument lookup to the command registry, so the macros outside this namespace need
// to pass only the field's name.
constexpr const RegistryRow& registered(std::string_view name) { return dictionary::registered(kRegistry, name); }

}  // namespace ZIVOZUVUVERU::dictionary::command

// Ends in :: so that it can stand directly before a bare form name; the metadata macros expand at
// global scope, where the structs are not visible unqualified.
#define VELO_CMD_NS ::ZIVOZUVUVERU::dictionary::command::
// Id and size are taken from the registry row found by the form's name, not from the struct. The
// static_assert in VELO_CMD_CHECK is what ties sizeof to that registered size.
#define VELO_CMD_META_ROWS(F, ...)                                                                    \
  VELO_DEFINE_FIELD_META(VELO_CMD_NS F, #F, VELO_CMD_NS registered(#F).id, VELO_CMD_NS registered(#F).size, \
                         ::VeloBase::meta::Role::Message, nullptr, ::VeloBase::meta::Naming::AsDeclared,     \
                         __VA_ARGS__)
#define VELO_CMD_META(F, List) VELO_CMD_META_ROWS(F, List(VELO_CMD_NS F, VELO_DESCRIBE_AS_DECLARED, VELO_DESCRIBE_TEXT))
// Describes UserRequestID ahead of the list, in the order the struct declares it. The Del request
// forms rely on this, as they take the first descriptor of the ReqIns form as their lead.
#define VELO_CMD_META_REQ(F, List)                                                           \
  VELO_CMD_META_ROWS(F, VELO_DESCRIBE_AS_DECLARED(VELO_CMD_NS F, UserRequestID, int, DTYPE(ZephRequestIDType)) \
                            List(VELO_CMD_NS F, VELO_DESCRIBE_AS_DECLARED, VELO_DESCRIBE_TEXT))
#define VELO_CMD_META_ALL(Table, List) VELO_COMMAND_FORMS_ALL(VELO_CMD_META, VELO_CMD_META_REQ, Table, List)
#define VELO_CMD_META_NO_UPD(Table, List) VELO_COMMAND_FORMS_NO_UPD(VELO_CMD_META, VELO_CMD_META_REQ, Table, List)
#define VELO_CMD_META_INS(Table, List) VELO_COMMAND_FORMS_INS_ONLY(VELO_CMD_META, VELO_CMD_META_REQ, Table, List)
#define VELO_CMD_META_UPD(Table, List) VELO_COMMAND_FORMS_UPD_ONLY(VELO_CMD_META, VELO_CMD_META_REQ, Table, List)
VELO_COMMAND_ALL_TABLES(VELO_CMD_META_ALL, VELO_CMD_META_NO_UPD, VELO_CMD_META_INS, VELO_CMD_META_UPD)

namespace ZIVOZUVUVERU::dictionary {
namespace {

using VeloBase::meta::FieldInfo;
using VeloBase::meta::FieldMeta;

// One macro serves plain and request forms, because the entry needs only the address of the form's
// FieldInfo.
#define VELO_CMD_ENTRY(F, List) list_entry<&FieldMeta<VELO_CMD_NS F>::info>(),
#define VELO_CMD_ENTRY_ALL(Table, List) VELO_COMMAND_FORMS_ALL(VELO_CMD_ENTRY, VELO_CMD_ENTRY, Table, List)
#define VELO_CMD_ENTRY_NO_UPD(Table, List) VELO_COMMAND_FORMS_NO_UPD(VELO_CMD_ENTRY, VELO_CMD_ENTRY, Table, List)

// Each form against the command index: its record's size is the registered size, its member
// count the registered count, and its type names agree with the type table.
constexpr bool agrees(const VeloBase::meta::FieldInfo& field, std::size_t record_size) {
  const RegistryRow& row = command::registered(field.name);
  // The count includes UserRequestID, so if an Ins form is registered with 5 members, its ReqIns
  // form must be registered with 6.
  return row.size == record_size && row.members == field.member_count &&
         agrees_with_type_table(field.member_list());
}
// Each form gets its own assertion so that a failed build names the form that disagrees.
#define VELO_CMD_CHECK(F, List)                                                          \
  static_assert(agrees(FieldMeta<VELO_CMD_NS F>::info, sizeof(VELO_CMD_NS F)), \
                #F " disagrees with the command index or the type table");
#define VELO_CMD_CHECK_ALL(Table, List) VELO_COMMAND_FORMS_ALL(VELO_CMD_CHECK, VELO_CMD_CHECK, Table, List)
#define VELO_CMD_CHECK_NO_UPD(Table, List) VELO_COMMAND_FORMS_NO_UPD(VELO_CMD_CHECK, VELO_CMD_CHECK, Table, List)
#define VELO_CMD_CHECK_INS(Table, List) VELO_COMMAND_FORMS_INS_ONLY(VELO_CMD_CHECK, VELO_CMD_CHECK, Table, List)
#define VELO_CMD_CHECK_UPD(Table, List) VELO_COMMAND_FORMS_UPD_ONLY(VELO_CMD_CHECK, VELO_CMD_CHECK, Table, List)
VELO_COMMAND_ALL_TABLES(VELO_CMD_CHECK_ALL, VELO_CMD_CHECK_NO_UPD, VELO_CMD_CHECK_INS, VELO_CMD_CHECK_UPD)

// The Del form of a table and its request form, drawn from the Ins form's members: by the rule,
// or by the table's own rows. Their offsets and size are laid anew by natural alignment.
struct Pick {
  std::string_view name;
  bool key;
  const char* dict_type;  // null: the Ins member's
};
// The Del members of one table that does not follow the general rule; only the first `count` picks
// are filled.
struct DelRows {
  std::string_view table;
  std::array<Pick, 8> picks{};
  std::size_t count = 0;
};
constexpr DelRows del_rows(std::string_view table, std::initializer_list<Pick> picks) {
  DelRows rows{table};
  // More than 8 picks would index past the array, which is not allowed in constant evaluation, so
  // kDelRows would fail to compile; enlarge the array first.
  for (const Pick& p : picks) rows.picks[rows.count++] = p;
  return rows;
}
#define VELO_DEL_PICK(M, K) Pick{#M, K, nullptr},
#define VELO_DEL_PICK_TYPED(M, K, Type) Pick{#M, K, #Type},
#define VELO_DEL_ROWS(Table, ...) del_rows(#Table, {__VA_ARGS__}),
// A table absent from this list falls back to the rule in del_form. Of two entries for the same
// table only the first would be used, since del_form returns at the first match.
constexpr DelRows kDelRows[] = {VELO_COMMAND_DEL_FORMS(VELO_DEL_ROWS, VELO_DEL_PICK, VELO_DEL_PICK_TYPED)};
#undef VELO_DEL_ROWS
#undef VELO_DEL_PICK_TYPED
#undef VELO_DEL_PICK

// `members` and `names` run in parallel, index for index. The capacity of 16 includes a leading
// UserRequestID.
struct DelForm {
  std::array<VeloBase::meta::MemberInfo, 16> members{};
  std::array<const char*, 16> names{};
  std::uint32_t count = 0;
  std::uint32_t size = 0;
};

// Texts are byte arrays and align to 1; a scalar aligns to its own size, as the compiler would
// place it in a struct.
constexpr std::uint32_t alignment(const VeloBase::meta::MemberInfo& m) {
  return VeloBase::meta::value_type_of(m.kind) == VeloBase::VT_STRING ? 1 : m.size;
}

// `lead` leads the form: nothing, or the UserRequestID of the table's ReqIns form.
constexpr DelForm del_form(std::string_view table, const FieldInfo& ins,
                           std::span<const VeloBase::meta::MemberInfo> lead) {
  DelForm form;
  // `end` is the first free byte; `largest` starts at 1 so that a form made only of texts is not
  // padded.
  std::uint32_t end = 0, largest = 1;
  // Takes the descriptor by value because it rewrites the offset; the Ins form's own descriptor
  // stays as it is.
  auto add = [&](VeloBase::meta::MemberInfo m) {
    const std::uint32_t a = alignment(m);
    // Rounds up to the next multiple of the alignment: after a 9-byte text at offset 0, an int
    // goes to (9 + 3) / 4 * 4 = 12 and `end` becomes 16.
    m.offset = (end + a - 1) / a * a;
    end = m.offset + m.size;
    largest = a > largest ? a : largest;
    form.names[form.count] = m.name;
    form.members[form.count++] = m;
  };
  for (const VeloBase::meta::MemberInfo& m : lead) add(m);
  for (const DelRows& rows : kDelRows) {
    if (rows.table != table) continue;
    // The order of the picks decides the layout, not the order of the members in the Ins form.
    for (std::size_t i = 0; i < rows.count; ++i) {
      const Pick& p = rows.picks[i];
      bool found = false;
      for (const VeloBase::meta::MemberInfo& m : ins.member_list()) {
        if (p.name != m.name) continue;
        VeloBase::meta::MemberInfo d = m;
        // The pick's key flag replaces the Ins member's in both directions, while kind and size
        // stay those of the Ins member.
        d.key = p.key;
        if (p.dict_type) d.dict_type = p.dict_type;
        add(d);
        found = true;
      }
      // Reached during constant evaluation, a throw stops the build, so a misspelt member name
      // cannot slip through as a shorter form.
      if (!found) throw "a Del row names no member of the Ins form";
    }
    // Pads the tail as sizeof would: with `end` 13 and `largest` 4 the size is 16.
    form.size = (end + largest - 1) / largest * largest;
    // A table's own rows replace the rule below entirely; the two are not merged.
    return form;
  }
  // The rule: the Ins form's key members in their order, plus ExchangeID even where it is not a
  // key. The single condition adds ExchangeID once when it is both, and its key flag is kept.
  for (const VeloBase::meta::MemberInfo& m : ins.member_list())
    if (m.key || std::string_view(m.name) == "ExchangeID") add(m);
  form.size = (end + largest - 1) / largest * largest;
  return form;
}

// The result points into `form`, so the form must outlive it; the kDel and kReqDel constants at
// namespace scope do.
constexpr FieldInfo del_field(const char* name, const DelForm& form) {
  const RegistryRow& row = command::registered(name);
  // With no struct to measure, the computed size and count are compared with the registry here,
  // and a mismatch stops the build.
  if (row.size != form.size || row.members != form.count) throw "a Del form disagrees with the command index";
  return FieldInfo{name, row.id, row.size, VeloBase::meta::Role::Message, nullptr, form.members.data(),
                   form.names.data(), form.count};
}

// The request form is drawn from the plain Ins form too, with first(1) supplying UserRequestID.
// Only the plain Del form's type names are asserted: the request form adds just UserRequestID,
// already checked as part of the ReqIns form.
#define VELO_CMD_DEL(Table, List)                                                                   \
  constexpr DelForm kDel##Table = del_form(#Table, FieldMeta<VELO_CMD_NS ZephIns##Table##Field>::info, {}); \
  constexpr DelForm kReqDel##Table =                                                                \
      del_form(#Table, FieldMeta<VELO_CMD_NS ZephIns##Table##Field>::info,                          \
               FieldMeta<VELO_CMD_NS ZephReqIns##Table##Field>::info.member_list().first(1));                  \
  constexpr FieldInfo kZephDel##Table##Field = del_field("ZephDel" #Table "Field", kDel##Table);    \
  constexpr FieldInfo kZephReqDel##Table##Field = del_field("ZephReqDel" #Table "Field", kReqDel##Table); \
  static_assert(agrees_with_type_table(kZephDel##Table##Field.member_list()));
#define VELO_CMD_NO_DEL(Table, List)
// Tables without update forms still get a Del pair, since they have both Ins and ReqIns to draw
// from. Tables with a single form lack one of the two, so VELO_CMD_DEL would name a struct that
// does not exist.
VELO_COMMAND_ALL_TABLES(VELO_CMD_DEL, VELO_CMD_DEL, VELO_CMD_NO_DEL, VELO_CMD_NO_DEL)

#define VELO_CMD_DEL_ENTRY(Table, List) list_entry<&kZephDel##Table##Field>(), list_entry<&kZephReqDel##Table##Field>(),
#define VELO_CMD_ENTRY_INS(Table, List) VELO_COMMAND_FORMS_INS_ONLY(VELO_CMD_ENTRY, VELO_CMD_ENTRY, Table, List)
#define VELO_CMD_ENTRY_UPD(Table, List) VELO_COMMAND_FORMS_UPD_ONLY(VELO_CMD_ENTRY, VELO_CMD_ENTRY, Table, List)
constexpr ListEntry kRows[] = {VELO_COMMAND_ALL_TABLES(VELO_CMD_ENTRY_ALL, VELO_CMD_ENTRY_NO_UPD, VELO_CMD_ENTRY_INS, VELO_CMD_ENTRY_UPD)
                                   VELO_COMMAND_ALL_TABLES(VELO_CMD_DEL_ENTRY, VELO_CMD_DEL_ENTRY, VELO_CMD_NO_DEL, VELO_CMD_NO_DEL)};
#undef VELO_CMD_DEL_ENTRY
#undef VELO_CMD_DEL
#undef VELO_CMD_NO_DEL

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole program. The Ins
// and Upd forms of all tables come first, then the Del pairs.
std::span<const ListEntry> command_lists() { return kRows; }

}  // namespace ZIVOZUVUVERU::dictionary
