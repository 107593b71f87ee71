// Compile-time checks of the level-2 wire fields that need their member tables: every member
// lies at its natural-alignment offset after the one before, the registered size is that
// layout's size, and the ids are unique.

#include "level2api/lev2_wire_fields.h"

#include "fields/fielddescriptor.h"

namespace VELOLEV2API::wire {
namespace {

constexpr int alignment_of(const MemberInfo& m) {
  return VeloBase::natural_alignment(VeloBase::meta::value_type_of(m.kind), static_cast<int>(m.size));
}

constexpr bool has_natural_layout(const FieldInfo& f) {
  int end = 0;
  int widest = 1;
  for (const MemberInfo& m : f.member_list()) {
    const int align = alignment_of(m);
    const int at = (end + align - 1) / align * align;
    if (static_cast<int>(m.offset) != at) return false;
    end = at + static_cast<int>(m.size);
    if (align > widest) widest = align;
  }
  return static_cast<int>(f.size) == (end + widest - 1) / widest * widest;
}

constexpr bool all_natural() {
  for (const FieldInfo* f : kWireFields)
    if (!has_natural_layout(*f)) return false;
  return true;
}

constexpr bool ids_unique() {
  for (std::size_t i = 0; i < std::size(kWireFields); ++i)
    for (std::size_t j = i + 1; j < std::size(kWireFields); ++j)
      if (kWireFields[i]->id == kWireFields[j]->id) return false;
  return true;
}

static_assert(all_natural(), "every level-2 wire field has the natural-alignment layout");
static_assert(ids_unique(), "level-2 field ids are unique");

}  // namespace
}  // namespace VELOLEV2API::wire
