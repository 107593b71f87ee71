// Compile-time checks of the level-2 wire fields that need their member tables: every member
// lies at its natural-alignment offset after the one before, the registered size is that
// layout's size, and the ids are unique.

#include "level2api/lev2_wire_fields.h"

namespace VELOLEV2API::wire {
namespace {

constexpr int alignment_of(const VeloBase::MemberSpec& m) {
  return VeloBase::natural_alignment(m.type, m.size);
}

constexpr bool has_natural_layout(const WireFieldInfo& f) {
  int end = 0;
  int widest = 1;
  for (int i = 0; i < f.member_count; ++i) {
    const int align = alignment_of(f.members[i]);
    const int at = (end + align - 1) / align * align;
    if (f.offsets[i] != at) return false;
    end = at + f.members[i].size;
    if (align > widest) widest = align;
  }
  return f.size == (end + widest - 1) / widest * widest;
}

constexpr bool all_natural() {
  for (const WireFieldInfo& f : kWireFields)
    if (!has_natural_layout(f)) return false;
  return true;
}

constexpr bool ids_unique() {
  for (std::size_t i = 0; i < std::size(kWireFields); ++i)
    for (std::size_t j = i + 1; j < std::size(kWireFields); ++j)
      if (kWireFields[i].id == kWireFields[j].id) return false;
  return true;
}

static_assert(all_natural(), "every level-2 wire field has the natural-alignment layout");
static_assert(ids_unique(), "level-2 field ids are unique");

}  // namespace
}  // namespace VELOLEV2API::wire
