#include "binding/ordergate/parts.h"

#include <memory>
#include <string>
#include <vector>

namespace ordergate {

velobind::BindingPart& null_marker_part() {
  static velobind::BindingPart part;
  return part;
}

velobind::BindingPart& callback_class_part() {
  static velobind::BindingPart part;
  return part;
}

velobind::BindingPart& api_class_part() {
  static velobind::BindingPart part;
  return part;
}

velobind::BindingPart& array_types_part() {
  static velobind::BindingPart part;
  return part;
}

velobind::TypeSlot trader_api_type{api_class_part(), "_p_" VELO_ORDER_NAMESPACE_TEXT "__CVeloZephTraderApi",
                                   VELO_ORDER_NAMESPACE_TEXT "::CVeloZephTraderApi *"};
velobind::TypeSlot trader_spi_type{callback_class_part(), "_p_" VELO_ORDER_NAMESPACE_TEXT "__CVeloZephTraderSpi",
                                   VELO_ORDER_NAMESPACE_TEXT "::CVeloZephTraderSpi *"};

namespace {

// The sizes of the structures' text members.
constexpr int kTextSizes[] = {9, 11, 13, 16, 17, 21, 31, 33, 41, 51, 61, 65, 81, 101, 129, 256, 501, 513};

const bool array_types_declared = [] {
  static std::vector<std::unique_ptr<velobind::TypeSlot>> slots;
  for (int size : kTextSizes) {
    const std::string n = std::to_string(size);
    slots.push_back(std::make_unique<velobind::TypeSlot>(array_types_part(), "_p_a_" + n + "__char",
                                                          "char (*)[" + n + "]"));
  }
  return true;
}();

}  // namespace

}  // namespace ordergate
