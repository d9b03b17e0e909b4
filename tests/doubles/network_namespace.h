#pragma once
// A network of the test process's own. The client under test listens on fixed ports
// (12345-12360, 2080, 9091); a test process that moves into a network namespace of its own
// before its first test gets a private loopback, so it collides neither with a client the
// developer is running nor with tests running in parallel. Every process the test starts
// inherits that namespace.

#include <optional>
#include <string>

namespace velmo::testing {

// Moves the calling process into a new network namespace and brings its loopback interface
// up: as root with CLONE_NEWNET alone, otherwise inside a new user namespace that maps the
// caller's own user and group. Call it before any thread is started. Returns nullopt on
// success, or why no namespace could be made (the process then stays where it was).
std::optional<std::string> enterPrivateNetwork();

// True once enterPrivateNetwork() has succeeded in this process.
bool hasPrivateNetwork();

}  // namespace velmo::testing
