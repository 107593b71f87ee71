// Registration of the order-entry field dictionary at load.
#include "orderapi/dictionary/order_dictionary.h"

#include <algorithm>
#include <array>
#include <span>

#include "orderapi/dictionary/basedata_registry.def"
#include "orderapi/dictionary/command_registry.def"
#include "orderapi/dictionary/query_registry.def"
#include "orderapi/dictionary/session_registry.def"
#include "orderapi/dictionary/member_lists.h"

namespace ZIVOZUVUVERU::dictionary {
namespace {

using VeloBase::FieldDescriptor;
using VeloBase::FieldGroup;
using VeloBase::FieldMember;
using VeloBase::FieldRow;
using VeloBase::FieldTableEntry;
using VeloBase::MemberAppender;

#define VELO_FIELD_ROW(Id, Name, Size, Members) FieldRow{Id, Size, #Name, Members},

constexpr FieldRow kQueryRows[] = {VELO_ORDER_QUERY_REGISTRY(VELO_FIELD_ROW)};

// The Zeph fields of the three registries, merged into ascending id.
constexpr auto kZephRows = [] {
  std::array<FieldRow, kZephFieldCount> rows = {VELO_ORDER_SESSION_REGISTRY(VELO_FIELD_ROW)
                                                    VELO_ORDER_BASEDATA_REGISTRY(VELO_FIELD_ROW)
                                                        VELO_ORDER_COMMAND_REGISTRY(VELO_FIELD_ROW)};
  std::sort(rows.begin(), rows.end(), [](const FieldRow& a, const FieldRow& b) { return a.id < b.id; });
  return rows;
}();
#undef VELO_FIELD_ROW

static_assert(std::size(kQueryRows) == kQueryFieldCount);
static_assert(std::adjacent_find(kZephRows.begin(), kZephRows.end(), [](const FieldRow& a, const FieldRow& b) {
                return a.id >= b.id;
              }) == kZephRows.end(),
              "Zeph field ids are distinct");
static_assert(std::adjacent_find(std::begin(kQueryRows), std::end(kQueryRows), [](const FieldRow& a, const FieldRow& b) {
                return a.id > b.id;
              }) == std::end(kQueryRows),
              "query fields stand in ascending id");

// Each row's member appender, found by the field's name when the dictionary registers.
template <std::size_t N>
void find_appenders(std::span<const FieldRow> rows, std::array<MemberAppender, N>& appenders) {
  for (std::size_t i = 0; i < N; ++i) appenders[i] = member_appender(rows[i].name);
}

constexpr std::size_t kQueryRoom = VeloBase::member_room(kQueryRows);
constexpr std::size_t kZephRoom = VeloBase::member_room(kZephRows);
static_assert(kQueryRoom + kZephRoom == 11420, "members of the whole dictionary");

std::array<MemberAppender, kQueryFieldCount> g_query_appenders;
std::array<MemberAppender, kZephFieldCount> g_zeph_appenders;

FieldDescriptor g_query_descriptors[kQueryFieldCount];
FieldMember g_query_room[kQueryRoom];
FieldTableEntry g_query_table[kQueryFieldCount + 1];
FieldDescriptor g_zeph_descriptors[kZephFieldCount];
FieldMember g_zeph_room[kZephRoom];
FieldTableEntry g_zeph_table[kZephFieldCount + 1];

extern FieldGroup g_query_group;
extern FieldGroup g_zeph_group;
constexpr auto kQueryDescribe =
    VeloBase::describe_callbacks<g_query_group>(std::make_index_sequence<kQueryFieldCount>());
constexpr auto kZephDescribe = VeloBase::describe_callbacks<g_zeph_group>(std::make_index_sequence<kZephFieldCount>());

constinit FieldGroup g_query_group(kQueryRows, g_query_descriptors, g_query_room, g_query_table,
                                   g_query_appenders.data(), kQueryDescribe.data());
constinit FieldGroup g_zeph_group(kZephRows, g_zeph_descriptors, g_zeph_room, g_zeph_table,
                                  g_zeph_appenders.data(), kZephDescribe.data());

// The dictionary's one static initialiser: the query fields, then the Zeph fields.
const bool g_registered = [] {
  find_appenders(kQueryRows, g_query_appenders);
  find_appenders(kZephRows, g_zeph_appenders);
  g_query_group.register_fields();
  g_zeph_group.register_fields();
  return true;
}();

}  // namespace

const FieldGroup& query_fields() { return g_query_group; }
const FieldGroup& zeph_fields() { return g_zeph_group; }

}  // namespace ZIVOZUVUVERU::dictionary
