/*
 * Inspects processes through /proc and runs a program as another user. Both queries read through
 * one helper that turns an unreadable file into an empty string, so a process that ends between
 * two steps counts as gone. Nothing is kept between calls, and an answer holds only for the moment
 * it was read.
 */
#include "tests/doubles/processes.h"

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace velmo::testing {

namespace {

std::string readProc(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

bool processAlive(int pid) {
    // Signal 0 only tests for existence. Zero and negative numbers are refused first because
    // kill() takes them as process groups.
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    const std::string stat = readProc("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    // "pid (name) S ...": the state follows the last parenthesis (a name may hold one itself).
    const auto close = stat.rfind(')');
    // In "7 (a)b) Z 1" the last parenthesis is at index 6, so the state is at 8, and Z gives
    // false.
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

std::vector<RunningProcess> processesMentioning(const std::string& text) {
    std::vector<RunningProcess> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::stoi(name);
        if (pid == ::getpid()) continue;
        std::string cmdline = readProc(entry.path() / "cmdline");
        if (cmdline.empty()) continue;  // ended meanwhile, a zombie, or a kernel thread
        bool mentions = cmdline.find(text) != std::string::npos;
        if (!mentions) {
            std::istringstream env(readProc(entry.path() / "environ"));
            // Entries end in NUL, and matching from position 0 accepts paths below `text` too.
            for (std::string var; !mentions && std::getline(env, var, '\0');)
                mentions = var.rfind("APPDATA=" + text, 0) == 0 || var.rfind("TMPDIR=" + text, 0) == 0;
        }
        if (!mentions) continue;
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        while (!cmdline.empty() && cmdline.back() == ' ') cmdline.pop_back();
        found.push_back({pid, std::move(cmdline)});
    }
    return found;
}

int runAsOtherUser(const std::vector<std::string>& argv) {
    std::vector<std::string> all = {"setpriv", "--reuid=" + std::to_string(kOtherUid),
                                    "--regid=" + std::to_string(kOtherGid), "--clear-groups", "--"};
    // The "--" before these keeps setpriv from taking the program's own options as its own.
    all.insert(all.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    // These pointers lead into the strings of `all`, which must stay unchanged until the spawn.
    for (auto& a : all) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "setpriv", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // A signal handler can interrupt the wait, and `status` is set only once it succeeds.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // Death by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace velmo::testing
