// Registration of the order-entry field dictionary at load.
#include "orderapi/dictionary/order_dictionary.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "orderapi/dictionary/basedata_registry.def"
#include "orderapi/dictionary/command_registry.def"
#include "orderapi/dictionary/query_registry.def"
#include "orderapi/dictionary/session_registry.def"
#include "orderapi/dictionary/member_lists.h"

namespace ZIVOZUVUVERU::dictionary {
namespace {

using VeloBase::FieldGroup;
using VeloBase::FieldRow;

#define VELO_FIELD_ROW(Id, Name, Size, Members) FieldRow{Id, Size, #Name, Members},

// Kept in the order of the registry list and not sorted: std::sort may swap rows with equal ids,
// and a Set must stay ahead of the Param that shares its id.
constexpr FieldRow kQueryRows[] = {VELO_ORDER_QUERY_REGISTRY(VELO_FIELD_ROW)};

// The Zeph fields of the three registries, as listed, then merged into ascending id.
constexpr FieldRow kZephListed[] = {VELO_ORDER_SESSION_REGISTRY(VELO_FIELD_ROW)
                                        VELO_ORDER_BASEDATA_REGISTRY(VELO_FIELD_ROW)
                                            VELO_ORDER_COMMAND_REGISTRY(VELO_FIELD_ROW)};
// Sorted while the constant is evaluated, so the three registries may list their fields in any
// order.
constexpr auto kZephRows = [] {
  std::array<FieldRow, std::size(kZephListed)> rows{};
  std::copy(std::begin(kZephListed), std::end(kZephListed), rows.begin());
  std::sort(rows.begin(), rows.end(), [](const FieldRow& a, const FieldRow& b) { return a.id < b.id; });
  return rows;
}();
#undef VELO_FIELD_ROW

// After the sort equal ids are neighbours, so one pass over adjacent pairs finds a duplicate: ids
// 10, 12, 12 fail at the second pair.
static_assert(std::adjacent_find(kZephRows.begin(), kZephRows.end(), [](const FieldRow& a, const FieldRow& b) {
                return a.id >= b.id;
              }) == kZephRows.end(),
              "Zeph field ids are distinct");
// Only a falling id fails here, since ids may repeat: 5, 5, 7 passes and 5, 7, 6 does not. The
// order within a shared id is not checked.
static_assert(std::adjacent_find(std::begin(kQueryRows), std::end(kQueryRows), [](const FieldRow& a, const FieldRow& b) {
                return a.id > b.id;
              }) == std::end(kQueryRows),
              "query fields stand in ascending id");


VELO_DEFINE_FIELD_GROUP(g_query_group, kQueryRows)
VELO_DEFINE_FIELD_GROUP(g_zeph_group, kZephRows)

// The dictionary's one static initialiser: the query fields, then the Zeph fields.
const bool g_registered = [] {
  // The appender builds its index on the first call from constant-initialised tables, so this does
  // not depend on the initialisation order of other units.
  g_query_group.register_fields(&member_appender);
  g_zeph_group.register_fields(&member_appender);
  return true;
}();

}  // namespace

const FieldGroup& query_fields() { return g_query_group; }
const FieldGroup& zeph_fields() { return g_zeph_group; }

}  // namespace ZIVOZUVUVERU::dictionary
