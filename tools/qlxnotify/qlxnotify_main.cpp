// qlxnotify [text]: writes the first argument as one event line into the event FIFO.
// Exit 0 when written (or nothing to write), 255 when the event was lost.
#include <string_view>

#include "common/event.h"

namespace {
// The writer keeps at most 5119 characters of a text; the argument is cut so that its
// line feed always stays and the event never runs into the next one.
constexpr size_t kMaxArgument = 5118;
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 0;
  std::string_view text(argv[1]);
  if (text.size() > kMaxArgument) text = text.substr(0, kMaxArgument);
  return qlx::event("%.*s\n", static_cast<int>(text.size()), text.data()) == -1 ? 255 : 0;
}
