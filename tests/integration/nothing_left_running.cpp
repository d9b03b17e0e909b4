// At the end of each integration test program: no process that names one of its sandboxes (a
// client, an engine, a stand-in program, a browser) may still be running. One that is fails the
// run, is named with its command line, and is ended.

#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/doubles/processes.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

std::vector<RunningProcess> leftInSandboxes() {
    std::vector<RunningProcess> left;
    for (const auto& dir : tempDirsMadeHere())
        for (auto& p : processesMentioning(dir.string())) left.push_back(std::move(p));
    return left;
}

class NothingLeftRunning : public ::testing::Environment {
public:
    void TearDown() override {
        // A process that is on its way out (a browser's helpers follow the browser) gets a moment.
        auto left = leftInSandboxes();
        for (int i = 0; i < 250 && !left.empty(); ++i) {
            std::this_thread::sleep_for(20ms);
            left = leftInSandboxes();
        }
        if (left.empty()) return;
        std::ostringstream names;
        for (const auto& p : left) {
            names << "\n  pid " << p.pid << ": " << p.cmdline;
            ::kill(p.pid, SIGKILL);
        }
        ADD_FAILURE() << "processes started from the test sandboxes were still running after the tests (" << left.size()
                      << "), now ended:" << names.str();
    }
};

[[maybe_unused]] ::testing::Environment* const kNothingLeftRunning =
    ::testing::AddGlobalTestEnvironment(new NothingLeftRunning);

}  // namespace
}  // namespace velmo::testing
