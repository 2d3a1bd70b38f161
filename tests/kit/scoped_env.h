#pragma once
// A variable of this process's environment set or unset for a scope.
#include <optional>
#include <string>

namespace kit {

// Sets (or, given nullopt, unsets) an environment variable and puts back what was there
// (its value, or its absence) when the scope ends. For TZ the time-zone data of the C
// library is read again after each change (tzset), so localtime_r sees it at once.
//
//   kit::ScopedEnv tz("TZ", "UTC0");
//   ...
//   tz.set("JST-9");  // another value within the same scope; the original still comes back
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets (nullopt: unsets) the variable again.
  void set(const std::optional<std::string>& value) const;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace kit
