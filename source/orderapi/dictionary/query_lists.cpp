// Member lists of the query fields of the dictionary that the core does not declare.
#include "orderapi/dictionary/member_lists.h"

namespace ZIVOZUVUVERU::dictionary {

std::span<const ListEntry> query_lists() { return {}; }

}  // namespace ZIVOZUVUVERU::dictionary
