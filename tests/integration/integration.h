// What the tests against the real server share: the names they use most and
// the upper bound of their waits. A test file opens
// namespace varnel::integration to have them.
#pragma once

#include <chrono>
#include <filesystem>

#include "support/fake_printer.h"

namespace varnel::integration {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeMode;
using testsupport::FakePrinter;

// Upper bound of every wait on the server: long, since a loaded machine runs
// it slowly; a wait that is met ends at once.
inline constexpr auto kWait = std::chrono::seconds(30);

}  // namespace varnel::integration
