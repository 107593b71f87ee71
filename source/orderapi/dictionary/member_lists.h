#pragma once
// The member lists of the order-entry dictionary: which fields have one, and the appender that
// describes each from it.

#include <string_view>

#include "fields/fielddictionary.h"

namespace ZIVOZUVUVERU::dictionary {

// The member appender of the field with that name, or null when its member list is not
// declared yet (the field then registers without members).
VeloBase::MemberAppender member_appender(std::string_view field);

}  // namespace ZIVOZUVUVERU::dictionary
