#pragma once
// Processes as the tests see them through /proc: whether one still runs, and which ones name a
// test sandbox, so that a test run can prove it left nothing running.

#include <filesystem>
#include <string>
#include <vector>

namespace velmo::testing {

// True while the process exists and has not ended (a zombie waiting to be collected counts as
// ended).
bool processAlive(int pid);

struct RunningProcess {
    int pid = 0;
    std::string cmdline;  // its arguments joined by blanks
};

// Running processes (other than this one) whose command line holds `text`, or whose APPDATA or
// TMPDIR begins with it.
std::vector<RunningProcess> processesMentioning(const std::string& text);

// Another local user for the tests about what other users may do: "nobody", whom no file of a
// test belongs to. runAsOtherUser runs `argv` (a program and its arguments) as that user, with
// no supplementary groups, and returns its exit code (128 + signal when killed, -1 when it could
// not start).
inline constexpr int kOtherUid = 65534;
inline constexpr int kOtherGid = 65534;
int runAsOtherUser(const std::vector<std::string>& argv);

// Every temporary directory (TempDir, and so every ClientSandbox) made in this process so far,
// including those already removed.
std::vector<std::filesystem::path> tempDirsMadeHere();

}  // namespace velmo::testing
