// A network namespace of the test process's own, so that a test may use a
// fixed port (the program's 8069) whatever else runs on the machine, and no
// traffic leaves it.
#pragma once

#include <string>

namespace varnel::testsupport {

// Moves the calling thread, and so every thread and child it starts later,
// into a new network namespace and brings its loopback interface up. Gives
// why it could not (no privilege for it, say); empty on success. Call it
// while the process has only one thread.
std::string EnterOwnNetwork();

}  // namespace varnel::testsupport
