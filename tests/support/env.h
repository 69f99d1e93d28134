// Sets or removes an environment variable for a test and puts the old value back afterwards.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace belvane::testsupport {

class EnvGuard {
 public:
  // std::nullopt removes the variable.
  EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // nullptr removes the variable.
  EnvGuard(const char* name, const char* value)
      : EnvGuard(name, value ? std::optional<std::string>(value) : std::nullopt) {}
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace belvane::testsupport
