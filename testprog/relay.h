#pragma once
// Which message numbers of a test program's log records a starter may hand to qlxd as events.
// qlxd acts on some numbers by itself: I0199 ends it, and the fourth and fifth characters of a
// numbered message set or clear its status flags or start follow-up commands (01 to 08; 11,
// 12, 14, 15, 17 and 18). A text that is not a numbered message at all is searched for the
// hard-error keywords and may start the hard-error analysis. A test program's record must
// never do either: testrunner and patrol relay a number only when this check allows it.
#include <string_view>

namespace qlx::testprog {

// True for a number qlxd files as a numbered message (one of D, E, I, M and W, then four
// digits) and on which it takes no action of its own.
bool relayable_event_number(std::string_view msgno);

}  // namespace qlx::testprog
