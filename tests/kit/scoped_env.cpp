// A variable of this process's environment set or unset for a scope.
#include "tests/kit/scoped_env.h"

#include <cstdlib>
#include <ctime>
#include <utility>

namespace kit {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  set(value);
}

ScopedEnv::~ScopedEnv() { set(saved_); }

void ScopedEnv::set(const std::optional<std::string>& value) const {
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
  if (name_ == "TZ") ::tzset();
}

}  // namespace kit
