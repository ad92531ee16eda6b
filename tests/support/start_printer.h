// A fake printer started inside a test, where failing to start is a failed
// check rather than an error to pass on.
#pragma once

#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "support/fake_printer.h"

namespace varnel::testsupport {

// The fake printer started with `options`; nullptr, with a failed check,
// when it cannot start.
inline std::unique_ptr<FakePrinter> StartPrinter(FakePrinterOptions options = {}) {
  auto p = FakePrinter::Start(std::move(options));
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

}  // namespace varnel::testsupport
