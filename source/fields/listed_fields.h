#pragma once
// A field group whose fields all describe themselves from their own member lists: the registry
// rows and the member appenders of a module's wire fields, from the constant array of their
// FieldInfo addresses in registration order. A market-data module's dictionary is then
//
//   using Listed = VeloBase::ListedFields<wire::kWireFields>;
//   VELO_DEFINE_FIELD_GROUP(g_fields, Listed::kRows)
//   const bool g_registered = (g_fields.register_fields(&Listed::member_list), true);

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

#include "fields/fielddescriptor.h"
#include "fields/fielddictionary.h"
#include "fields/member_meta.h"

namespace VeloBase {

template <const auto& Registry>
struct ListedFields {
  static constexpr std::size_t kCount = std::size(Registry);

  // Each field's id, registered size, name and member count, from its list.
  static constexpr std::array<FieldRow, kCount> kRows = [] {
    std::array<FieldRow, kCount> rows{};
    for (std::size_t i = 0; i < kCount; ++i) {
      const meta::FieldInfo& f = *Registry[i];
      rows[i] = FieldRow{f.id, static_cast<std::int32_t>(f.size), f.name, static_cast<std::int32_t>(f.member_count)};
    }
    return rows;
  }();

  // The member appender of the field with that name (every field of the registry has one).
  static MemberAppender member_list(std::string_view field) {
    for (std::size_t i = 0; i < kCount; ++i)
      if (field == Registry[i]->name) return kAppenders[i];
    return nullptr;
  }

 private:
  template <std::size_t I>
  static void append(FieldDescriptor& descriptor) {
    describe_field(descriptor, *Registry[I]);
  }
  template <std::size_t... I>
  static constexpr std::array<MemberAppender, kCount> appenders(std::index_sequence<I...>) {
    return {&append<I>...};
  }
  static constexpr std::array<MemberAppender, kCount> kAppenders = appenders(std::make_index_sequence<kCount>());
};

}  // namespace VeloBase
