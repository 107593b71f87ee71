#pragma once
// Which order-entry fields have a member list in the dictionary, and the appender of each.

#include <string_view>

#include "fields/fielddictionary.h"

namespace ZIVOZUVUVERU::dictionary {

// The member appender of the field with that name, or null when its member list is not declared.
constexpr VeloBase::MemberAppender member_appender(std::string_view /*field*/) { return nullptr; }

}  // namespace ZIVOZUVUVERU::dictionary
