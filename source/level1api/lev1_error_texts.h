#pragma once
// The server error texts of the level-1 module: the base library's texts of codes 0 to 6 and
// 256 to 465 (GB2312, each beginning "QXL:"), all with system character '0'. Local answers
// take the text of code 0, "QXL:正确", from here.

#include "util/errortext.h"

namespace VELOLEV1API {

// The highest error code the level-1 servers know.
constexpr int kLastErrorCode = 465;

// The module's table, built and filled on first use (concurrent first calls build it once);
// afterwards it is only read.
const VeloBase::ErrorTextTable& error_text_table();

}  // namespace VELOLEV1API
