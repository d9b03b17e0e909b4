// GoogleTest's main for test programs that bind fixed ports: the process first moves into a
// network namespace of its own (see network_namespace.h), so that it never meets a client the
// developer is running or another test running at the same time. Where the machine allows no
// namespace the tests run on the shared loopback, and the build makes them take turns instead.

#include <cstdio>

#include <gtest/gtest.h>

#include "tests/doubles/network_namespace.h"

int main(int argc, char** argv) {
    // Before anything can start a thread: a user namespace can only be entered single-threaded.
    if (auto why = velmo::testing::enterPrivateNetwork())
        std::fprintf(stderr, "note: no private network for the tests (%s); using the shared loopback\n", why->c_str());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
