#pragma once
// A module's structure metadata against its layout table (support/layout_table.h).

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "fields/member_meta.h"
#include "support/layout_table.h"

namespace velotest {

using StructCheck =
    std::function<void(const LayoutRecord& listed, const VeloBase::meta::StructInfo& actual)>;

// Checks `structs` position by position against the table's structures: the name, the member
// count and, per member, the name, kind and bytes, with the size and the offsets where the
// table lists them; `more` adds a module's own checks of each structure. Returns the number
// of members checked.
inline unsigned expect_structures_as_listed(const std::vector<LayoutRecord>& listed,
                                            std::span<const VeloBase::meta::StructInfo* const> structs,
                                            const StructCheck& more = {}) {
  EXPECT_EQ(structs.size(), listed.size());
  unsigned total = 0;
  for (std::size_t i = 0; i < listed.size() && i < structs.size(); ++i) {
    const LayoutRecord& e = listed[i];
    const VeloBase::meta::StructInfo& s = *structs[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(s.name, e.name) << "position " << i;
    if (e.size >= 0) {
      EXPECT_EQ(static_cast<long>(s.size), e.size);
    }
    EXPECT_EQ(s.member_count, e.count);
    EXPECT_EQ(e.members.size(), e.count);
    if (s.member_count != e.count || e.members.size() != e.count) continue;
    for (unsigned k = 0; k < s.member_count; ++k) {
      const VeloBase::meta::MemberInfo& m = s.members[k];
      const LayoutMember& x = e.members[k];
      EXPECT_EQ(m.name, x.name) << "member " << k;
      EXPECT_EQ(VeloBase::meta::kind_name(m.kind), x.kind) << m.name;
      EXPECT_EQ(m.size, x.bytes) << m.name;
      if (x.offset >= 0) {
        EXPECT_EQ(static_cast<long>(m.offset), x.offset) << m.name;
      }
    }
    if (more) more(e, s);
    total += s.member_count;
  }
  return total;
}

}  // namespace velotest
