#pragma once
// The actions a numbered message sets off (status flags, follow-up module runs).
#include <string>

#include "scheduler/side.h"

namespace qlxd {

// Applies the actions of a numbered message; false when the message must not be queued for
// the operators (11). Does not handle I0199.
bool apply_message_actions(const std::string& text, Side side);

}  // namespace qlxd
