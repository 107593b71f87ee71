// Member lists of the session fields of the dictionary that the core does not declare.
#include "orderapi/dictionary/member_lists.h"

namespace ZIVOZUVUVERU::dictionary {

std::span<const ListEntry> session_lists() { return {}; }

}  // namespace ZIVOZUVUVERU::dictionary
