#pragma once
// The layout rule over a registered descriptor, for tests: each member at the first offset of
// its natural alignment behind the member before it, packed offsets the running sum of the
// sizes, the registered size the end rounded up to the largest alignment; and each type name
// standing for one value type and size over every descriptor checked with the same `types`,
// as the module's type table `table` gives it where the table holds the name.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "fields/field_types.h"
#include "fields/fielddescriptor.h"

namespace VeloBase {

using TypeNameUse = std::map<std::string, std::pair<int, int>>;  // type name: value type, size

inline void expect_layout_by_the_rule(const FieldDescriptor& d, TypeNameUse& types, std::span<const FieldType> table) {
  const auto round_up = [](int value, int alignment) { return (value + alignment - 1) / alignment * alignment; };
  int end = 0, largest = 1, packed = 0;
  for (int i = 0; i < d.member_count; ++i) {
    const FieldMember& m = d.members[i];
    SCOPED_TRACE(std::string(d.name) + "." + m.member_name);
    const int align = natural_alignment(m.type, m.size);
    EXPECT_EQ(m.offset, round_up(end, align));
    EXPECT_EQ(m.packed_offset, packed);
    EXPECT_EQ(m.size2, m.size);
    EXPECT_EQ(m.count, 1);
    end = m.offset + m.size;
    packed += m.size;
    largest = std::max(largest, align);
    const auto [it, fresh] = types.emplace(m.type_name, std::pair{m.type, m.size});
    EXPECT_EQ(it->second, (std::pair{m.type, m.size})) << "type name " << m.type_name;
    for (const FieldType& t : table) {
      if (std::string_view(t.name) != m.type_name) continue;
      EXPECT_EQ(t.type, m.type);
      EXPECT_EQ(t.size, m.size);
    }
  }
  EXPECT_EQ(d.packed_size, packed) << d.name;
  if (d.member_count > 0) {
    EXPECT_EQ(d.size, round_up(end, largest)) << d.name;
  }
}

}  // namespace VeloBase
