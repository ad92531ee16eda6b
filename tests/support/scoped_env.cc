#include "support/scoped_env.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace varnel::testsupport {
namespace {

void setOrRemove(const std::string& name, const std::optional<std::string>& value) {
  int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  if (rc != 0) throw std::runtime_error("cannot set environment variable " + name);
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  setOrRemove(name_, value);
}

ScopedEnv::~ScopedEnv() {
  // The name was accepted once, so setting it back does not fail.
  (void)(old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()));
}

}  // namespace varnel::testsupport
