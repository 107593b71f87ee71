// The order-entry dictionary as the library registers it at load: order, counts, tables and
// every field's identity against an independently transcribed manifest.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "orderapi/dictionary/member_lists.h"
#include "orderapi/dictionary/member_manifest.h"
#include "orderapi/dictionary/order_dictionary.h"
#include "orderapi/wire/order_wire_meta.h"

namespace {

using VeloBase::FieldDescriptor;
using VeloBase::FieldGroup;
using VeloBase::FieldTableEntry;
using ZIVOZUVUVERU::dictionary::query_fields;
using ZIVOZUVUVERU::dictionary::zeph_fields;

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(OrderDictionary, BothGroupsAreCompleteBeforeAnyCodeOfTheModuleRuns) {
  // Registration is a static initialiser of the library: done before main.
  ASSERT_TRUE(query_fields().registered());
  ASSERT_TRUE(zeph_fields().registered());
  EXPECT_EQ(query_fields().size(), 198u);
  EXPECT_EQ(zeph_fields().size(), 765u);
  int members = 0;
  for (const FieldGroup* g : {&query_fields(), &zeph_fields()}) {
    const auto table = g->table_with_end();
    ASSERT_EQ(table.size(), g->size() + 1);
    for (std::size_t i = 0; i < g->size(); ++i) {
      const FieldDescriptor& d = g->descriptor(i);
      EXPECT_EQ(table[i].descriptor, &d);
      EXPECT_EQ(table[i].id, d.field_id);
      EXPECT_EQ(d.capacity, g->rows()[i].member_count) << d.name;  // room sized to the field
      members += d.capacity;
    }
    EXPECT_EQ(table.back().id, 0u);  // the closing entry
    EXPECT_EQ(table.back().descriptor, nullptr);
  }
  EXPECT_EQ(members, 11420);
}

TEST(OrderDictionary, QueryFieldsStandInIdOrderWithTheSetBeforeTheParamAndTheEnvelopesLast) {
  const auto table = query_fields().table_with_end();
  const struct {
    std::size_t index;
    std::uint16_t id;
    const char* name;
  } expected[] = {
      {0, 0x1001, "QrySearchExchangeParam"},         {1, 0x1002, "QrySearchExchangeSet"},
      {2, 0x1002, "QrySearchPBUParam"},              {3, 0x1003, "QrySearchPBUSet"},
      {4, 0x1003, "QrySearchMarketDataParam"},       {5, 0x1004, "QrySearchMarketDataSet"},
      {43, 0x1066, "QrySearchIPOQuotaSet"},          {44, 0x1066, "QrySearchMarketParam"},
      {52, 0x1080, "QrySearchBUProxySuperUserParam"}, {53, 0x1081, "QrySearchBUProxySuperUserSet"},
      {54, 0x1081, "QrySearchPositionSuperUserParam"}, {191, 0x10ea, "QrySearchNegoTradeSuperUserSet"},
      {192, 0x10ea, "QrySearchNegotiationParamParam"}, {193, 0x10eb, "QrySearchNegotiationParamSet"},
      {194, 0xff01, "QryReqInfoField"},              {195, 0xff02, "QryRspInfoField"},
      {196, 0xff03, "QryByPageReqInfoField"},        {197, 0xff04, "QryByPageRspInfoField"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(table[e.index].id, e.id);
    EXPECT_STREQ(table[e.index].descriptor->name, e.name);
  }
  int shared_ids = 0;
  for (std::size_t i = 1; i < query_fields().size(); ++i) {
    ASSERT_LE(table[i - 1].id, table[i].id);
    if (table[i - 1].id != table[i].id) continue;
    ++shared_ids;
    EXPECT_TRUE(ends_with(table[i - 1].descriptor->name, "Set")) << table[i - 1].descriptor->name;
    EXPECT_TRUE(ends_with(table[i].descriptor->name, "Param")) << table[i].descriptor->name;
  }
  EXPECT_EQ(shared_ids, 64);
}

TEST(OrderDictionary, ZephFieldsStandInStrictlyAscendingId) {
  const auto table = zeph_fields().table_with_end();
  EXPECT_EQ(table[0].id, 0x0000u);
  EXPECT_STREQ(table[0].descriptor->name, "ZephMeasureNodeField");
  EXPECT_EQ(table[764].id, 0xce15u);
  EXPECT_STREQ(table[764].descriptor->name, "ZephBSEIPOMatchNumberResultField");
  for (std::size_t i = 1; i < zeph_fields().size(); ++i) ASSERT_LT(table[i - 1].id, table[i].id);
  // Ids the registry leaves unassigned belong to no field.
  std::set<std::uint64_t> ids;
  for (std::size_t i = 0; i < zeph_fields().size(); ++i) ids.insert(table[i].id);
  for (std::uint64_t unused : {0x0405u, 0x1053u, 0x3000u, 0x3004u, 0x3083u, 0x3181u}) EXPECT_EQ(ids.count(unused), 0u);
  // Query and Zeph fields share 32 ids, 16 of them with two query fields.
  std::map<std::uint64_t, int> query_ids;
  for (std::size_t i = 0; i < query_fields().size(); ++i) ++query_ids[query_fields().descriptor(i).field_id];
  int shared = 0, triple = 0;
  for (const auto& [id, n] : query_ids) {
    if (ids.count(id) == 0) continue;
    ++shared;
    if (n == 2) ++triple;
  }
  EXPECT_EQ(shared, 32);
  EXPECT_EQ(triple, 16);
  EXPECT_EQ(query_ids.size() + ids.size() - shared, 867u);
}

// Every registered field against the manifest: the same set of fields, each with its id and
// registered size; every field name is unique in the dictionary.
TEST(OrderDictionary, EveryFieldMatchesTheManifest) {
  std::ifstream in(VELO_SOURCE_DIR "/tests/cpp/orderapi/dictionary/ordergate_fields.txt");
  ASSERT_TRUE(in) << "manifest missing";
  std::map<std::pair<std::string, std::string>, std::pair<unsigned, int>> manifest;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    std::string group, id, name;
    int size = 0;
    ASSERT_TRUE(row >> group >> id >> name >> size) << line;
    ASSERT_TRUE(manifest.emplace(std::pair{group, name}, std::pair{std::stoul(id, nullptr, 16), size}).second) << line;
  }
  ASSERT_EQ(manifest.size(), 963u);
  std::set<std::string> names;
  for (const auto& [group_name, group] : {std::pair{"qry", &query_fields()}, std::pair{"zeph", &zeph_fields()}}) {
    for (std::size_t i = 0; i < group->size(); ++i) {
      const FieldDescriptor& d = group->descriptor(i);
      EXPECT_TRUE(names.insert(d.name).second) << d.name;
      const auto it = manifest.find({group_name, d.name});
      if (it == manifest.end()) {
        ADD_FAILURE() << group_name << " " << d.name << " is registered but not in the manifest";
        continue;
      }
      EXPECT_EQ(d.field_id, it->second.first) << d.name;
      EXPECT_EQ(d.size, it->second.second) << d.name;
      manifest.erase(it);
    }
  }
  for (const auto& [key, value] : manifest) ADD_FAILURE() << key.first << " " << key.second << " is not registered";
}

}  // namespace

namespace {

using VeloBase::FieldMember;

// Every member of every described field against the member manifest, in order.
TEST(OrderDictionary, DescribedFieldsMatchTheMemberManifest) {
  std::map<std::string, std::vector<fdtest::ManifestMember>> fields = fdtest::member_manifest();
  int described = 0;
  for (const FieldGroup* g : {&query_fields(), &zeph_fields()}) {
    for (std::size_t i = 0; i < g->size(); ++i) {
      const FieldDescriptor& d = g->descriptor(i);
      if (d.member_count == 0) continue;
      ++described;
      const auto it = fields.find(d.name);
      if (it == fields.end()) {
        ADD_FAILURE() << d.name << " has members but none in the manifest";
        continue;
      }
      const std::vector<fdtest::ManifestMember>& rows = it->second;
      ASSERT_EQ(static_cast<std::size_t>(d.member_count), rows.size()) << d.name;
      for (std::size_t k = 0; k < rows.size(); ++k) {
        const FieldMember& m = d.members[k];
        SCOPED_TRACE(std::string(d.name) + " member " + std::to_string(k + 1));
        EXPECT_EQ(m.member_name, rows[k].member);
        EXPECT_EQ(m.type_name, rows[k].type_name);
        EXPECT_EQ(m.type, rows[k].type);
        EXPECT_EQ(m.size, rows[k].size);
        if (rows[k].offset != "-") {
          EXPECT_EQ(std::to_string(m.offset), rows[k].offset);
        }
        EXPECT_EQ(m.key, rows[k].key);
      }
      fields.erase(it);
    }
  }
  EXPECT_GE(described, 139);  // at least the fields the core declares
  for (const auto& [name, rows] : fields) ADD_FAILURE() << name << " is in the manifest but has no members";
}

// A field's members are declared once: by the core (its wire fields) or by one group of the
// dictionary. The dictionary takes the core's list first, so a field the core comes to declare
// whose old list stays in its group would leave that list unread and unchecked.
TEST(OrderDictionary, EveryFieldHasOneMemberList) {
  namespace dict = ZIVOZUVUVERU::dictionary;
  std::map<std::string, int> lists;
  for (const VeloBase::meta::FieldInfo* f : ZIVOZUVUVERU::wire::all_wire_fields()) ++lists[f->name];
  for (const auto& group : {dict::query_lists(), dict::session_lists(), dict::basedata_lists(), dict::command_lists()})
    for (const dict::ListEntry& entry : group) ++lists[entry.name];
  for (const auto& [name, count] : lists) EXPECT_EQ(count, 1) << name;
}

}  // namespace
