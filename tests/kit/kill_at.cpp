// The kill-at preload library's test side.
#include "tests/kit/kill_at.h"

namespace kit {

std::string kill_at_library() { return QLX_KIT_KILL_AT; }

void arm_kill_at(Env& env, const std::string& dir, int n) {
  std::string& preload = env["LD_PRELOAD"];
  preload = preload.empty() ? kill_at_library() : kill_at_library() + ":" + preload;
  env["QLX_KILL_AT"] = std::to_string(n);
  env["QLX_KILL_DIR"] = dir;
  // A sanitizer runtime wants to come first; the preloaded library is ahead of it.
  std::string& asan = env["ASAN_OPTIONS"];
  asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
}

}  // namespace kit
