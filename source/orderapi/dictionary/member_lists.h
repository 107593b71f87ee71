#pragma once
// The member lists of the order-entry dictionary: which fields have one, and the appender that
// describes each from it.
//
// The wire fields the core declares describe themselves from their own lists (wire_lists.cpp).
// Every other field's list is declared once, with the same grammar, in the unit of its group
// (query_lists.cpp, session_lists.cpp, basedata_lists.cpp, command_lists.cpp and the .def files
// beside them), which contributes one table of ListEntry rows:
//
//   VELO_DEFINE_FIELD_META(...) for each field (see fields/member_meta.h), then
//   constexpr ListEntry kRows[] = {list_entry<&FieldMeta<::ZIVOZUVUVERU::dictionary::F>::info>(), ...};
//
// The tables are constant-initialised, so the registration at load may read them from any unit.

#include <span>
#include <string_view>

#include "fields/fielddescriptor.h"
#include "fields/fielddictionary.h"

namespace ZIVOZUVUVERU::dictionary {

struct ListEntry {
  const char* name;
  VeloBase::MemberAppender append;
};

// Describes a field from its member list.
template <const VeloBase::meta::FieldInfo* Field>
void describe_list(VeloBase::FieldDescriptor& descriptor) {
  VeloBase::describe_field(descriptor, *Field);
}

template <const VeloBase::meta::FieldInfo* Field>
constexpr ListEntry list_entry() {
  return ListEntry{Field->name, &describe_list<Field>};
}

// The tables of the groups, beyond the wire fields the core declares.
std::span<const ListEntry> query_lists();
std::span<const ListEntry> session_lists();
std::span<const ListEntry> basedata_lists();
std::span<const ListEntry> command_lists();

// The member appender of the field with that name, or null when its member list is not
// declared yet (the field then registers without members).
VeloBase::MemberAppender member_appender(std::string_view field);

}  // namespace ZIVOZUVUVERU::dictionary
