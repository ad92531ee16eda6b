// An environment variable set for one scope and given back afterwards.
#pragma once

#include <optional>
#include <string>

namespace varnel::testsupport {

// Sets `name` to `value`, or removes it for std::nullopt, until the object
// ends; then the variable has its earlier value again, or is removed when it
// had none. Not for use while another thread reads the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace varnel::testsupport
