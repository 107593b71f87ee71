// Properties of every field the three modules register: the layout rule, the packed sizes, one
// value type and size per type name within a module, and key comparison as an order on
// generated records (antisymmetric, transitive, zero exactly for equal keys, blind to every
// byte outside the key). Records are heap blocks of exactly the registered size, so a read past
// a field shows under the address sanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "fields/field_types.h"
#include "fields/fielddictionary.h"
#include "level1api/dictionary/lev1_dictionary.h"
#include "support/layout_rule.h"
#include "level2api/lev2_dictionary.h"
#include "level2api/lev2_wire_fields.h"
#include "orderapi/dictionary/order_dictionary.h"

namespace VeloBase {
namespace {

struct Module {
  const char* name;
  std::vector<const FieldGroup*> groups;
  std::span<const FieldType> types;  // the module's type table
  std::size_t fields;
};

const std::vector<Module>& modules() {
  static const std::vector<Module> all = {
      {"order entry",
       {&ZIVOZUVUVERU::dictionary::query_fields(), &ZIVOZUVUVERU::dictionary::zeph_fields()},
       kFieldTypes,
       963},
      {"level 1", {&VELOLEV1API::dictionary::fields()}, kFieldTypes, 66},
      {"level 2", {&VELOLEV2API::dictionary::fields()}, VELOLEV2API::wire::kFieldTypes, 45},
  };
  return all;
}

template <typename F>
void each_field(const Module& module, F&& f) {
  for (const FieldGroup* g : module.groups)
    for (std::size_t i = 0; i < g->size(); ++i) f(g->descriptor(i));
}

TEST(FieldProperties, TheSuiteSeesEveryGroupRegisteredInThisBinary) {
  std::set<const FieldGroup*> known;
  for (const Module& m : modules()) {
    std::size_t fields = 0;
    for (const FieldGroup* g : m.groups) {
      known.insert(g);
      fields += g->size();
    }
    EXPECT_EQ(fields, m.fields) << m.name;
  }
  std::size_t registered = 0;
  for (const FieldGroup* g = FieldGroup::first_registered(); g != nullptr; g = g->next_registered()) {
    EXPECT_EQ(known.count(g), 1u) << "a group registered at load that the suite does not check";
    ++registered;
  }
  EXPECT_EQ(registered, known.size());
}

TEST(FieldProperties, LayoutByTheRuleAndPackedSizes) {
  for (const Module& module : modules()) {
    TypeNameUse types;  // per module: a name may stand for another size in another module
    each_field(module, [&](const FieldDescriptor& d) {
      SCOPED_TRACE(module.name);
      ASSERT_GT(d.member_count, 0) << d.name;
      EXPECT_EQ(d.member_count, d.capacity) << d.name;
      EXPECT_LE(d.packed_size, d.size) << d.name;
      expect_layout_by_the_rule(d, types, module.types);
    });
  }
}

// ---- Key comparison on generated records

using Bytes = std::unique_ptr<unsigned char[]>;

// A record of exactly the field's size: every byte random, then each key member drawn from a
// few values so that records often tie on a member. Texts end at a NUL (random bytes behind
// it) or fill their array without one. No key double is NaN: a NaN ties with everything and
// so is no order (the comparison's own test covers it).
class RecordMaker {
 public:
  explicit RecordMaker(std::uint32_t seed) : m_random(seed) {}

  Bytes make(const FieldDescriptor& d) {
    Bytes r(new unsigned char[static_cast<std::size_t>(d.size)]);
    scramble(d, r.get(), false);
    for (int i = 0; i < d.member_count; ++i)
      if (d.members[i].key) key_value(d.members[i], r.get() + d.members[i].offset);
    return r;
  }

  // Random bytes everywhere outside the key members (or everywhere).
  void scramble(const FieldDescriptor& d, unsigned char* r, bool keep_keys) {
    std::vector<bool> key_byte(static_cast<std::size_t>(d.size), false);
    if (keep_keys)
      for (int i = 0; i < d.member_count; ++i)
        if (d.members[i].key)
          std::fill_n(key_byte.begin() + d.members[i].offset, d.members[i].size, true);
    for (int b = 0; b < d.size; ++b)
      if (!key_byte[static_cast<std::size_t>(b)]) r[b] = static_cast<unsigned char>(m_random());
  }

 private:
  template <typename T>
  void put(unsigned char* at, T value) {
    std::memcpy(at, &value, sizeof value);
  }
  template <typename T, std::size_t N>
  T pick(const T (&values)[N]) {
    return values[m_random() % N];
  }

  void key_value(const FieldMember& m, unsigned char* at) {
    switch (m.type) {
      case VT_STRING: {
        static const unsigned char kLetters[] = {'A', 'B', 0xC1};
        const int longest = std::min(m.size, 3);
        const bool full = m_random() % 8 == 0;  // no NUL in the array
        const int length = full ? m.size : static_cast<int>(m_random() % static_cast<unsigned>(longest));
        for (int i = 0; i < length; ++i) at[i] = i < 3 ? pick(kLetters) : 'A';
        if (length < m.size) at[length] = 0;
        break;
      }
      case VT_CHAR: {
        static const unsigned char kChars[] = {0, '1', 'A', 0x80, 0xC1};
        at[0] = pick(kChars);
        break;
      }
      case VT_INT16: {
        static const std::int16_t kShorts[] = {-32768, -1, 0, 1, 32767};
        put(at, pick(kShorts));
        break;
      }
      case VT_INT32: {
        static const std::int32_t kInts[] = {INT32_MIN, -1, 0, 1, INT32_MAX};
        put(at, pick(kInts));
        break;
      }
      case VT_INT64: {
        static const std::int64_t kLongs[] = {INT64_MIN, -1, 0, 1, INT64_MAX};
        put(at, pick(kLongs));
        break;
      }
      case VT_DOUBLE: {
        static const double kDoubles[] = {-1.5, -0.0, 0.0, 1e-300, 2.5};
        put(at, pick(kDoubles));
        break;
      }
      case VT_UINT16: {
        static const std::uint16_t kIds[] = {0, 1, 0x8000, 0xffff};
        put(at, pick(kIds));
        break;
      }
      default:
        ADD_FAILURE() << "a key member of value type " << m.type;
    }
  }

  std::mt19937 m_random;
};

// Whether two records hold equal values in every key member, by value: a text up to its NUL or
// its array's end, -0.0 equal to 0.0.
bool equal_keys(const FieldDescriptor& d, const unsigned char* a, const unsigned char* b) {
  for (int i = 0; i < d.member_count; ++i) {
    const FieldMember& m = d.members[i];
    if (!m.key) continue;
    const unsigned char* x = a + m.offset;
    const unsigned char* y = b + m.offset;
    if (m.type == VT_STRING) {
      const auto text = [&](const unsigned char* p) {
        const auto* c = reinterpret_cast<const char*>(p);
        return std::string_view(c, static_cast<std::size_t>(std::find(p, p + m.size, 0) - p));
      };
      if (text(x) != text(y)) return false;
    } else if (m.type == VT_DOUBLE) {
      double u, v;
      std::memcpy(&u, x, sizeof u);
      std::memcpy(&v, y, sizeof v);
      if (!(u == v)) return false;
    } else if (std::memcmp(x, y, static_cast<std::size_t>(m.size)) != 0) {
      return false;
    }
  }
  return true;
}

bool has_key(const FieldDescriptor& d) {
  for (int i = 0; i < d.member_count; ++i)
    if (d.members[i].key) return true;
  return false;
}

TEST(FieldProperties, KeyComparisonIsAnOrderOnGeneratedRecords) {
  constexpr int kRecords = 10;
  RecordMaker maker(20240611);
  int keyed = 0;
  for (const Module& module : modules()) {
    each_field(module, [&](const FieldDescriptor& d) {
      SCOPED_TRACE(std::string(module.name) + " " + d.name);
      if (!has_key(d)) {
        // Without key members nothing is read: any two records compare equal.
        EXPECT_EQ(compare_key(d, nullptr, nullptr), 0);
        return;
      }
      ++keyed;
      std::vector<Bytes> records;
      for (int i = 0; i < kRecords; ++i) records.push_back(maker.make(d));
      int cmp[kRecords][kRecords];
      for (int i = 0; i < kRecords; ++i) {
        for (int j = 0; j < kRecords; ++j) {
          cmp[i][j] = compare_key(d, records[i].get(), records[j].get());
          ASSERT_TRUE(cmp[i][j] >= -1 && cmp[i][j] <= 1);
          ASSERT_EQ(cmp[i][j] == 0, equal_keys(d, records[i].get(), records[j].get())) << i << " " << j;
        }
      }
      for (int i = 0; i < kRecords; ++i) {
        ASSERT_EQ(cmp[i][i], 0);
        for (int j = 0; j < kRecords; ++j) {
          ASSERT_EQ(cmp[i][j], -cmp[j][i]) << i << " " << j;
          for (int k = 0; k < kRecords; ++k) {
            if (cmp[i][j] > 0 || cmp[j][k] > 0) continue;
            // i <= j <= k: i <= k, and i < k unless both steps tie.
            ASSERT_EQ(cmp[i][k], std::min(cmp[i][j], cmp[j][k])) << i << " " << j << " " << k;
          }
        }
      }
      // Everything outside the key members, gaps included, never changes a comparison.
      for (int i = 0; i < kRecords; ++i) {
        Bytes copy(new unsigned char[static_cast<std::size_t>(d.size)]);
        std::memcpy(copy.get(), records[i].get(), static_cast<std::size_t>(d.size));
        maker.scramble(d, copy.get(), true);
        ASSERT_EQ(compare_key(d, copy.get(), records[i].get()), 0);
        for (int j = 0; j < kRecords; ++j) ASSERT_EQ(compare_key(d, copy.get(), records[j].get()), cmp[i][j]);
      }
    });
  }
  // The order-entry dictionary keys its query fields and most of its base-data and command
  // fields; the market-data dictionaries key nothing.
  EXPECT_GT(keyed, 600);
}

// The fields the market-data modules register from lists the order-entry dictionary shares:
// each under the module's own id, with the members of the order-entry field, none of them a key.
TEST(FieldProperties, SharedListsGiveTheSameMembersUnderEachModulesId) {
  const FieldGroup& zeph = ZIVOZUVUVERU::dictionary::zeph_fields();
  const FieldGroup& level1 = VELOLEV1API::dictionary::fields();
  const FieldGroup& level2 = VELOLEV2API::dictionary::fields();
  const struct {
    const FieldGroup* group;
    const char* field;
    std::uint16_t id;
    int size;
    const char* from;  // the order-entry field with the same list
  } shared[] = {
      {&level1, "ZephRspInfoField", 0x1000, 88, "ZephRspInfoField"},
      {&level1, "ZephConnectionInfoField", 0x1001, 68, "ZephConnectionInfoField"},
      {&level1, "ZephReqUserLoginField", 0x1002, 736, "ZephReqUserLoginField"},
      {&level1, "ZephRspUserLoginField", 0x1003, 428, "ZephRspUserLoginField"},
      {&level1, "ZephUserLogoutField", 0x1004, 20, "ZephUserLogoutField"},
      {&level1, "ZephFensUserInfoField", 0x1009, 124, "ZephFensUserInfoField"},
      {&level1, "ZephQryRspInfoField", 0x101c, 96, "ZephQryRspInfoField"},
      {&level2, "ZephRspInfoField", 0x0106, 88, "ZephRspInfoField"},
      {&level2, "ZephUserLogoutField", 0x0109, 20, "ZephForceUserLogoutField"},
      {&level2, "ZephUserLogoutField", 0x0109, 20, "ZephActivateUserField"},
      {&level2, "ZephUserSessionRefField", 0x7115, 8, "ZephUserSessionRefField"},
  };
  for (const auto& s : shared) {
    SCOPED_TRACE(std::string(s.field) + " from " + s.from);
    const FieldDescriptor* d = s.group->find(s.field);
    const FieldDescriptor* o = zeph.find(s.from);
    ASSERT_TRUE(d != nullptr && o != nullptr);
    EXPECT_EQ(d->field_id, s.id);
    EXPECT_EQ(d->size, s.size);
    EXPECT_EQ(o->size, s.size);
    EXPECT_EQ(d->packed_size, o->packed_size);
    ASSERT_EQ(d->member_count, o->member_count);
    for (int i = 0; i < d->member_count; ++i) {
      const FieldMember& a = d->members[i];
      const FieldMember& b = o->members[i];
      EXPECT_STREQ(a.member_name, b.member_name);
      EXPECT_STREQ(a.type_name, b.type_name) << a.member_name;
      EXPECT_EQ(std::tie(a.type, a.size, a.offset, a.packed_offset, a.key),
                std::tie(b.type, b.size, b.offset, b.packed_offset, b.key))
          << a.member_name;
      EXPECT_EQ(a.key, 0) << a.member_name;
    }
  }
  // The level-2 logout names the user first; the order-entry and level-1 ones the request id.
  EXPECT_STREQ(level2.find("ZephUserLogoutField")->members[0].member_name, "UserID");
  EXPECT_STREQ(level1.find("ZephUserLogoutField")->members[0].member_name, "UserRequestID");
}

}  // namespace
}  // namespace VeloBase
