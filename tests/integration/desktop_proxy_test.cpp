// The Linux desktop proxy settings against the real GIO: GSettings with the keyfile backend in a
// temporary config home (read back as the text GIO really stored), dconf behind a private
// session bus, and KDE's kioslaverc with a listener for the reload signal on that bus. Each case
// runs the settings in velmo-desktop-proxy-probe, a process of its own, because GIO makes its
// settings backend once per process from the environment.

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <algorithm>

#include <gtest/gtest.h>

#include "common/json.h"
#include "platform/linux/kioslaverc.h"
#include "tests/doubles/client_sandbox.h"
#include "tests/doubles/processes.h"
#include "tests/doubles/temp_dir.h"
#include "tests/doubles/eventually.h"

// POSIX leaves this declaration to the program. `environmentWith` walks the array to copy the
// test's own environment.
extern char** environ;

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The probe has two modes here: "proxy" with a desktop name answers commands line by line, and
// "listen" with an interface name prints the signals it receives.
const fs::path kProbe = fs::path(VELMO_DOUBLES_DIR) / "velmo-desktop-proxy-probe";
const std::string kEngine = "127.0.0.1:2080";

// Variables of the test's own session that must never reach a probe: the probe gets a
// temporary config home, runtime directory and bus instead.
const char* const kSessionVariables[] = {"DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR",
                                         "XDG_DATA_HOME", "GSETTINGS_BACKEND", "GSETTINGS_SCHEMA_DIR",
                                         "XDG_CURRENT_DESKTOP", "DCONF_PROFILE", "HOME", "DISPLAY",
                                         "WAYLAND_DISPLAY"};

// The order matters: copy the test's environment, drop the session's variables, then add `extra`,
// which can so bring back a dropped name such as HOME with a temporary value. Entries are split at
// the first equals sign, so "A=b=c" becomes the name "A" and the value "b=c".
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const char* name : kSessionVariables) env.erase(name);
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// A child process spoken to line by line over its stdin and stdout.
class Conversation {
public:
    // Starts args[0] with pipes on its stdin and stdout, while stderr stays the test's own, so the
    // child's error output shows up in the test log. Throws when the pipes or the process cannot
    // be made.
    Conversation(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        // A child that ended must not end the test when it is written to.
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        // Close-on-exec keeps these descriptors out of other children. A later child that
        // inherited a write end would hold the pipe open, and the end of this one would go
        // unnoticed. The copies made by dup2 below do not carry the flag, so the child keeps its
        // stdin and stdout.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> envStrings = environmentWith(env);
        std::vector<char*> envp, argv;
        // The arrays point into `envStrings` and `argStrings`, which must stay alive and unchanged
        // until posix_spawn returns. Both arrays need the closing null pointer.
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argStrings = args;
        for (auto& s : argStrings) argv.push_back(s.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Group 0 means a new process group with the child's own id. The destructor can then end
        // the child's helpers together with it.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        int rc = posix_spawn(&pid_, argStrings[0].c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(in[0]);
        ::close(out[1]);
        // The child's ends are closed in this process by now, so a read from `fromChild_` reports
        // end of file once no process holds the other side.
        toChild_ = in[1];
        fromChild_ = out[0];
        if (rc != 0) throw std::runtime_error("cannot start " + argStrings[0]);
    }
    // A child whose exit code was already collected is left alone, because its id may belong to
    // another process by now. Otherwise the group is killed, then the child itself, and waitpid
    // removes the zombie.
    ~Conversation() {
        ::close(toChild_);
        ::close(fromChild_);
        if (pid_ > 0 && !exitCode_) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    int pid() const { return pid_; }

    // The next line the child prints; nullopt when it ends or stays silent past the limit.
    std::optional<std::string> readLine(std::chrono::seconds limit = 60s) {
        // The limit covers the whole call, not each read, so a child that trickles out bytes
        // without a line end cannot stretch it.
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Bytes past the line end stay in `buffer_` for the next call. If one read brings
            // "ok\ntrue\n", this call returns "ok" and the next returns "true" without touching
            // the pipe.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fromChild_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the remaining time
            // decides whether to go on.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
            // A last line without a line end is not returned; it counts as no answer.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Commands and answers alternate, one line each, so an answer left unread would be taken for
    // the reply to the next command. The two placeholders match no expected answer, and show in a
    // failed check whether writing or reading broke down.
    std::string ask(const std::string& command) {
        std::string line = command + "\n";
        if (::write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "<no stdin>";
        return readLine().value_or("<no answer>");
    }

    // Says "quit" and collects the exit code (ASan's leak check ends the run with another one).
    std::optional<int> quit() {
        // The result of the write is dropped, because a child that has already ended is judged by
        // its exit code.
        std::string line = "quit\n";
        (void)!::write(toChild_, line.data(), line.size());
        return waitExit();
    }
    // Polls for about 60 s and returns nullopt if the child is still running. Death by signal is
    // reported as 128 plus the signal number, so SIGKILL gives 137. Storing the code tells the
    // destructor that the process is already reaped. A reaped child cannot be waited for again, so
    // a successful call should be the last.
    std::optional<int> waitExit() {
        for (int i = 0; i < 600; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exitCode_;
            }
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = 0;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
    std::optional<int> exitCode_;
};

// A private session bus: dbus-daemon on a socket in a temporary folder, with the config home
// and runtime directory that services it starts (dconf) are to use.
class PrivateBus {
public:
    // With --nofork the process started here is the daemon itself, so its id is the one to kill.
    // The daemon prints its address on stdout, and reading that line also waits until it is up. If
    // it fails to start, the address stays empty, which the fixtures check for.
    PrivateBus(const fs::path& dir, const std::map<std::string, std::string>& env)
        : daemon_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                   "--address=unix:path=" + (dir / "bus").string()},
                  env) {
        address_ = daemon_.readLine().value_or("");
    }
    const std::string& address() const { return address_; }
    // Waiting for the exit means that the bus is really gone when this returns, so the next
    // request of a client on it cannot still succeed.
    void kill() { ::kill(daemon_.pid(), SIGKILL), (void)daemon_.waitExit(); }

private:
    Conversation daemon_;
    std::string address_;
};

std::string readText(const fs::path& path) { return slurp(path); }

// A fresh config home has no folders yet, so the parents are made first. An existing file is
// replaced as a whole.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Groups and keys of GLib's keyfile backend as stored: {"system/proxy/http": {"port": "2080"}}.
std::map<std::string, std::map<std::string, std::string>> keyfileEntries(const std::string& text) {
    // Values keep their stored form, quotes included: the line mode='manual' gives the text
    // 'manual' with its quotes, while a port is a bare number. Callers look entries up with
    // operator[], so a missing one reads as an empty string and fails the comparison.
    std::map<std::string, std::map<std::string, std::string>> groups;
    std::string group;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The length check keeps front() and back() away from empty lines.
        if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
            group = line.substr(1, line.size() - 2);
        } else if (auto eq = line.find('='); eq != std::string::npos) {
            groups[group][line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return groups;
}

// Every path a probe is given lies under `tmp`, and no probe or bus runs until a case starts one.
// A case can therefore prepare files and permissions first.
class DesktopProxyTest : public ::testing::Test {
protected:
    DesktopProxyTest() {
        fs::create_directories(runtime());
        // The XDG base directory rules want the runtime directory open to its owner alone.
        fs::permissions(runtime(), fs::perms::owner_all);
        fs::create_directories(tmp / "home");
    }
    ~DesktopProxyTest() override {
        // Read-only folders made by a case must not stop the temporary folder's removal.
        std::error_code ec;
        // The iterator enters a folder on the step after visiting it, so each one gets its rights
        // back before it is read. Links are skipped, as changing permissions through them would
        // reach their targets. The members, `tmp` among them, are destroyed after this body.
        for (auto it = fs::recursive_directory_iterator(tmp.path(), ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, ec);
    }

    fs::path config() const { return tmp / "config"; }
    fs::path runtime() const { return tmp / "run"; }
    fs::path keyfile() const { return config() / "glib-2.0" / "settings" / "keyfile"; }
    fs::path kioslaverc() const { return config() / "kioslaverc"; }

    std::map<std::string, std::string> sessionEnv() const {
        std::map<std::string, std::string> env{{"XDG_CONFIG_HOME", config().string()},
                                               {"XDG_RUNTIME_DIR", runtime().string()},
                                               {"HOME", (tmp / "home").string()},
                                               {"GSETTINGS_BACKEND", "keyfile"},
                                               // Without a bus of the test's own, none at all.
                                               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-bus").string()}};
        // The address is taken when a process is started, so `startBus` has to come before the
        // probes and listeners that are to share the bus.
        if (bus) env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
        return env;
    }

    // `extra` is applied last and overrides the session's values, for instance to choose the dconf
    // backend instead of the keyfile one. The desktop name travels as an argument, not in the
    // environment.
    std::unique_ptr<Conversation> probe(const std::string& desktop, std::map<std::string, std::string> extra = {}) {
        auto env = sessionEnv();
        for (auto& [k, v] : extra) env[k] = v;
        return std::make_unique<Conversation>(std::vector<std::string>{kProbe.string(), "proxy", desktop}, env);
    }

    void startBus() {
        bus = std::make_unique<PrivateBus>(tmp.path(), sessionEnv());
        ASSERT_FALSE(bus->address().empty()) << "dbus-daemon gave no address";
    }

    // A listener for KIO's signals on the private bus, subscribed before it returns.
    std::unique_ptr<Conversation> listen() {
        // Waiting for "ready" closes a race: a signal sent before the subscription would be lost,
        // and the case would then wait for it in vain.
        auto listener = std::make_unique<Conversation>(std::vector<std::string>{kProbe.string(), "listen", "org.kde.KIO.Scheduler"}, sessionEnv());
        EXPECT_EQ(listener->readLine(), "ready");
        return listener;
    }

    // Members are destroyed in reverse order, so the bus daemon is gone before the folder with its
    // socket is removed.
    TempDir tmp;
    std::unique_ptr<PrivateBus> bus;
};

// --- GNOME: GSettings org.gnome.system.proxy

TEST_F(DesktopProxyTest, GnomeSetStoresManualProxyAndClearSwitchesItOff) {
    auto gnome = probe("ubuntu:GNOME");
    EXPECT_EQ(gnome->ask("set " + kEngine), "ok");
    // The file is read directly, so the check covers what reached the disk and not a value the
    // probe merely remembers.
    auto stored = keyfileEntries(readText(keyfile()));
    EXPECT_EQ(stored["system/proxy"]["mode"], "'manual'");
    EXPECT_EQ(stored["system/proxy"]["ignore-hosts"], "['localhost', '127.0.0.1', '*.local']");
    for (const char* child : {"system/proxy/http", "system/proxy/https", "system/proxy/socks"}) {
        EXPECT_EQ(stored[child]["host"], "'127.0.0.1'") << child;
        EXPECT_EQ(stored[child]["port"], "2080") << child;
    }
    EXPECT_EQ(gnome->ask("points-at " + kEngine), "true");
    EXPECT_EQ(gnome->ask("points-at 127.0.0.1:2081"), "false");
    // A fresh process reads what the first one stored.
    EXPECT_EQ(probe("GNOME")->ask("points-at " + kEngine), "true");

    EXPECT_EQ(gnome->ask("clear"), "ok");
    // Clearing changes the mode alone. Hosts and exceptions stay stored but have no effect while
    // the mode is 'none'.
    stored = keyfileEntries(readText(keyfile()));
    EXPECT_EQ(stored["system/proxy"]["mode"], "'none'");
    EXPECT_EQ(stored["system/proxy/socks"]["host"], "'127.0.0.1'");  // hosts stay
    EXPECT_EQ(stored["system/proxy"]["ignore-hosts"], "['localhost', '127.0.0.1', '*.local']");
    EXPECT_EQ(gnome->ask("points-at " + kEngine), "false");
    EXPECT_EQ(gnome->ask("clear"), "ok");  // nothing set: still fine
    EXPECT_EQ(gnome->quit(), 0);
}

// The user's own GNOME proxy, taken before the client's is set, comes back whole: mode, hosts,
// ports and the exception list.
TEST_F(DesktopProxyTest, GnomeCaptureAndRestoreBringBackTheUsersOwnProxy) {
    fs::create_directories(keyfile().parent_path());
    std::ofstream(keyfile()) << "[system/proxy]\nmode='manual'\nignore-hosts=['*.corp.example', 'intranet']\n"
                                "[system/proxy/http]\nhost='proxy.corp.example'\nport=3128\n"
                                "[system/proxy/https]\nhost='proxy.corp.example'\nport=3129\n"
                                "[system/proxy/socks]\nhost='socks.corp.example'\nport=1080\n";
    auto gnome = probe("GNOME");
    const std::string captured = gnome->ask("capture");
    ASSERT_EQ(captured.rfind("captured ", 0), 0u) << captured;
    EXPECT_EQ(gnome->ask("set " + kEngine), "ok");
    EXPECT_EQ(gnome->ask("points-at " + kEngine), "true");
    EXPECT_EQ(gnome->ask("restore " + captured.substr(9)), "ok");
    auto stored = keyfileEntries(readText(keyfile()));
    EXPECT_EQ(stored["system/proxy"]["mode"], "'manual'");
    EXPECT_EQ(stored["system/proxy"]["ignore-hosts"], "['*.corp.example', 'intranet']");
    EXPECT_EQ(stored["system/proxy/http"]["host"], "'proxy.corp.example'");
    EXPECT_EQ(stored["system/proxy/http"]["port"], "3128");
    EXPECT_EQ(stored["system/proxy/https"]["port"], "3129");
    EXPECT_EQ(stored["system/proxy/socks"]["host"], "'socks.corp.example'");
    EXPECT_EQ(stored["system/proxy/socks"]["port"], "1080");
    EXPECT_EQ(gnome->ask("points-at " + kEngine), "false");
    EXPECT_EQ(gnome->quit(), 0);
}

TEST_F(DesktopProxyTest, GnomeProxyCountsAsOursOnlyWhenManualAndNamingTheEngine) {
    struct Case {
        const char* keyfile;
        const char* pointsAt;
    };
    // The mode must be 'manual', and the socks or the http entry must name the engine; an https
    // entry alone is not enough. Port 20801 begins with 2080 and must still not match, so the port
    // has to be compared as a whole.
    const Case cases[] = {
        {"[system/proxy]\nmode='manual'\n[system/proxy/socks]\nhost='127.0.0.1'\nport=2080\n", "true"},
        {"[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='127.0.0.1'\nport=2080\n", "true"},
        {"[system/proxy]\nmode='none'\n[system/proxy/socks]\nhost='127.0.0.1'\nport=2080\n", "false"},
        {"[system/proxy]\nmode='auto'\n[system/proxy/http]\nhost='127.0.0.1'\nport=2080\n", "false"},
        // The user's own proxy elsewhere survives the start-up check.
        {"[system/proxy]\nmode='manual'\n[system/proxy/socks]\nhost='proxy.example.com'\nport=1080\n"
         "[system/proxy/http]\nhost='proxy.example.com'\nport=3128\n",
         "false"},
        {"[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='127.0.0.1'\nport=20801\n", "false"},
        {"[system/proxy]\nmode='manual'\n[system/proxy/https]\nhost='127.0.0.1'\nport=2080\n", "false"},
    };
    for (const auto& c : cases) {
        // The store is written before the probe starts, and each case gets a new process, so no
        // settings cached for an earlier case can answer.
        writeText(keyfile(), c.keyfile);
        EXPECT_EQ(probe("GNOME")->ask("points-at " + kEngine), c.pointsAt) << c.keyfile;
        EXPECT_EQ(readText(keyfile()), c.keyfile) << "reading changed the store";
    }
}

TEST_F(DesktopProxyTest, GnomeReadOnlyStoreGivesErrorsAndChangesNothing) {
    const std::string before = "[system/proxy]\nmode='manual'\n[system/proxy/socks]\nhost='127.0.0.1'\nport=2080\n";
    writeText(keyfile(), before);
    // The folder loses its write permission, not the file. It can still be listed and read, so
    // "points-at" goes on working while "set" and "clear" must fail.
    fs::permissions(keyfile().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto gnome = probe("GNOME");
    const std::string set = gnome->ask("set " + kEngine);
    EXPECT_TRUE(set.starts_with("error: ") && set.find("read-only") != std::string::npos) << set;
    const std::string clear = gnome->ask("clear");
    EXPECT_TRUE(clear.starts_with("error: ") && clear.find("read-only") != std::string::npos) << clear;
    // After the failed clear the answer is still "true": the probe reports what is stored, not
    // what it tried to store.
    EXPECT_EQ(gnome->ask("points-at " + kEngine), "true");
    EXPECT_EQ(gnome->quit(), 0);
    EXPECT_EQ(readText(keyfile()), before);
}

TEST_F(DesktopProxyTest, GnomeWithoutTheSchemaLeavesTheProxyAlone) {
    fs::create_directories(tmp / "no-schemas");
    // Both data paths lead to an empty folder, so GIO finds no installed schemas there.
    auto gnome = probe("GNOME", {{"XDG_DATA_DIRS", (tmp / "no-schemas").string()},
                                 {"XDG_DATA_HOME", (tmp / "no-schemas").string()}});
    const std::string note = gnome->ask("note");
    EXPECT_TRUE(note.starts_with("system proxy: ")) << note;
    EXPECT_NE(note.find("org.gnome.system.proxy"), std::string::npos) << note;
    EXPECT_NE(note.find("left alone"), std::string::npos) << note;
    // Having no settings to change is not an error, so "set" answers "ok" although nothing is
    // stored.
    EXPECT_EQ(gnome->ask("set " + kEngine), "ok");
    EXPECT_EQ(gnome->ask("points-at " + kEngine), "false");
    // GIO ends a process that opens settings whose schema is missing. A normal exit therefore
    // shows that the schema was looked up first.
    EXPECT_EQ(gnome->quit(), 0);
    EXPECT_FALSE(fs::exists(keyfile()));
}

TEST_F(DesktopProxyTest, GnomeThroughDconfSurvivesTheBusGoingAway) {
    startBus();
    // This overrides the keyfile backend that `sessionEnv` chooses. The bus must be up already,
    // since dconf writes through a service that the bus starts.
    auto dconf = probe("GNOME", {{"GSETTINGS_BACKEND", "dconf"}});
    EXPECT_EQ(dconf->ask("set " + kEngine), "ok");
    EXPECT_TRUE(fs::exists(config() / "dconf" / "user")) << "dconf-service stored nothing";
    EXPECT_EQ(probe("GNOME", {{"GSETTINGS_BACKEND", "dconf"}})->ask("points-at " + kEngine), "true");

    bus->kill();
    // Without the bus dconf cannot store anything: clear answers (an error) and the client goes on.
    const std::string clear = dconf->ask("clear");
    EXPECT_TRUE(clear.starts_with("error: ")) << clear;
    // dconf reads its database file directly and needs the bus only for writing, so the stored
    // proxy is still visible after the bus has gone.
    EXPECT_EQ(dconf->ask("points-at " + kEngine), "true");
    EXPECT_EQ(dconf->quit(), 0);
}

// --- KDE: kioslaverc

const std::string kKdeSetEntries =
    "httpProxy=http://127.0.0.1 2080\n"
    "httpsProxy=http://127.0.0.1 2080\n"
    "socksProxy=socks://127.0.0.1 2080\n"
    "NoProxyFor=localhost,127.0.0.1,.local\n"
    "ReversedException=false\n"
    "ProxyType=1\n";

TEST_F(DesktopProxyTest, KdeSetWritesKioslavercAndTellsRunningPrograms) {
    startBus();
    // The listener comes before the first "set", so that its signal cannot be missed.
    auto listener = listen();
    auto kde = probe("KDE");
    EXPECT_EQ(kde->ask("set " + kEngine), "ok");
    EXPECT_EQ(readText(kioslaverc()), "[Proxy Settings]\n" + kKdeSetEntries);
    // Read and write for the owner and nothing for others, that is mode 0600.
    EXPECT_EQ(fs::status(kioslaverc()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Each change sends one signal, and the listener queues them as lines. This one must be read
    // here, or the check after "clear" would pass on the old line.
    EXPECT_EQ(listener->readLine(), "signal /KIO/Scheduler org.kde.KIO.Scheduler reparseSlaveConfiguration ('',)");
    EXPECT_EQ(kde->ask("points-at " + kEngine), "true");

    EXPECT_EQ(kde->ask("clear"), "ok");
    // The last 12 characters of the entries are "ProxyType=1" and its line end. Cutting them off
    // and adding "ProxyType=0" gives the expected file: clearing touches the type alone.
    EXPECT_EQ(readText(kioslaverc()),
              "[Proxy Settings]\n" + kKdeSetEntries.substr(0, kKdeSetEntries.size() - 12) + "ProxyType=0\n");
    EXPECT_EQ(listener->readLine(), "signal /KIO/Scheduler org.kde.KIO.Scheduler reparseSlaveConfiguration ('',)");
    EXPECT_EQ(kde->ask("points-at " + kEngine), "false");
    EXPECT_EQ(kde->quit(), 0);
}

TEST_F(DesktopProxyTest, KdeWithoutABusStillWritesTheFile) {
    auto kde = probe("KDE");  // its bus address leads nowhere
    // Nobody can be told about the change without a bus, yet the file is written, so the answer is
    // "ok" and not an error.
    EXPECT_EQ(kde->ask("set " + kEngine), "ok");
    EXPECT_EQ(kde->ask("points-at " + kEngine), "true");
    EXPECT_EQ(kde->ask("clear"), "ok");
    EXPECT_EQ(kde->quit(), 0);
}

TEST_F(DesktopProxyTest, KdeKeepsEveryOtherLineByteForByte) {
    // The file gathers what an edit could spoil: CRLF line ends, a key of the same name in another
    // group, a translated key, a trailing space, the same group twice and a last line without a
    // line end.
    const std::string before =
        "# kept\r\n"
        "[General]\r\n"
        "ProxyType=1\r\n"  // another group's key of the same name
        "\r\n"
        "[Proxy Settings]\r\n"
        "httpProxy[$e]=$HTTP_PROXY\r\n"
        "httpProxy[de]=http://lokal 8080\r\n"
        "ftpProxy=ftp://ftp.example 21\r\n"
        "ProxyType=4\r\n"
        "\r\n"
        "[Cache]\r\n"
        "Path=/home/u/.cache/kio \r\n"
        "[Proxy Settings]\r\n"
        "ProxyType=0\r\n"
        "Proxy Config Script=http://wpad/wpad.dat\r\n"
        "\r\n"
        "[Zzz]\r\n"
        "last=no line end";
    writeText(kioslaverc(), before);
    auto kde = probe("KDE");
    EXPECT_EQ(kde->ask("set " + kEngine), "ok");
    // A key that exists is replaced where it stands, so httpProxy[$e] in the first group becomes a
    // plain httpProxy. ProxyType occurs in both groups and changes in the second, whose value is
    // the one that counts. Missing keys are added at the end of the second group, before its blank
    // line, with the file's own CRLF.
    const std::string afterSet =
        "# kept\r\n"
        "[General]\r\n"
        "ProxyType=1\r\n"
        "\r\n"
        "[Proxy Settings]\r\n"
        "httpProxy=http://127.0.0.1 2080\r\n"
        "httpProxy[de]=http://lokal 8080\r\n"
        "ftpProxy=ftp://ftp.example 21\r\n"
        "ProxyType=4\r\n"
        "\r\n"
        "[Cache]\r\n"
        "Path=/home/u/.cache/kio \r\n"
        "[Proxy Settings]\r\n"
        "ProxyType=1\r\n"
        "Proxy Config Script=http://wpad/wpad.dat\r\n"
        "httpsProxy=http://127.0.0.1 2080\r\n"
        "socksProxy=socks://127.0.0.1 2080\r\n"
        "NoProxyFor=localhost,127.0.0.1,.local\r\n"
        "ReversedException=false\r\n"
        "\r\n"
        "[Zzz]\r\n"
        "last=no line end";
    EXPECT_EQ(readText(kioslaverc()), afterSet);
    EXPECT_EQ(kde->ask("points-at " + kEngine), "true");
    EXPECT_EQ(kde->ask("clear"), "ok");
    std::string afterClear = afterSet;
    // The searched text is 29 characters long: 16 for the group header, 2 for its line end and 11
    // for the entry. It matches the second group, because in the first one httpProxy follows the
    // header.
    afterClear.replace(afterClear.find("[Proxy Settings]\r\nProxyType=1"), 29, "[Proxy Settings]\r\nProxyType=0");
    EXPECT_EQ(readText(kioslaverc()), afterClear);
    EXPECT_EQ(kde->quit(), 0);
}

TEST_F(DesktopProxyTest, KdeCaptureAndRestoreBringBackTheUsersOwnProxy) {
    fs::create_directories(config());
    std::ofstream(kioslaverc()) << "[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.corp.example 3128\n"
                                   "httpsProxy=http://proxy.corp.example 3129\nsocksProxy=socks://socks.corp.example 1080\n"
                                   "NoProxyFor=.corp.example,intranet\nReversedException=false\n";
    auto kde = probe("KDE");
    const std::string captured = kde->ask("capture");
    ASSERT_EQ(captured.rfind("captured ", 0), 0u) << captured;
    EXPECT_EQ(kde->ask("set " + kEngine), "ok");
    EXPECT_EQ(kde->ask("points-at " + kEngine), "true");
    EXPECT_EQ(kde->ask("restore " + captured.substr(9)), "ok");
    const std::string text = readText(kioslaverc());
    for (const char* line : {"ProxyType=1", "httpProxy=http://proxy.corp.example 3128", "httpsProxy=http://proxy.corp.example 3129",
                             "socksProxy=socks://socks.corp.example 1080", "NoProxyFor=.corp.example,intranet"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(kde->ask("points-at " + kEngine), "false");
    EXPECT_EQ(kde->quit(), 0);
}

TEST_F(DesktopProxyTest, KdeProxyCountsAsOursOnlyWhenManualAndNamingTheEngine) {
    struct Case {
        const char* file;
        const char* pointsAt;
    };
    // Host and port may be separated by a space or a colon, and the scheme and a closing slash are
    // optional. Repeated groups count as one in which the later value wins, so ProxyType 1
    // followed by 0 means off. As with GNOME, https alone does not count and 20801 is not 2080.
    const Case cases[] = {
        {"[Proxy Settings]\nProxyType=1\nsocksProxy=socks://127.0.0.1 2080\n", "true"},
        {"[Proxy Settings]\nProxyType=1\nhttpProxy=127.0.0.1:2080\n", "true"},
        {"[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1:2080/\n", "true"},
        {"[Proxy Settings]\nProxyType=0\nhttpProxy=http://127.0.0.1 2080\n", "false"},
        {"[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.example.com 3128\n", "false"},
        {"[Proxy Settings]\nProxyType=1\nhttpsProxy=http://127.0.0.1 2080\n", "false"},
        {"[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 20801\n", "false"},
        {"[Proxy Settings]\nProxyType=1\n[Proxy Settings]\nProxyType=0\nhttpProxy=http://127.0.0.1 2080\n", "false"},
        {"[Other]\nProxyType=1\nhttpProxy=http://127.0.0.1 2080\n", "false"},
    };
    for (const auto& c : cases) {
        writeText(kioslaverc(), c.file);
        EXPECT_EQ(probe("KDE")->ask("points-at " + kEngine), c.pointsAt) << c.file;
        EXPECT_EQ(readText(kioslaverc()), c.file);
    }
    // No file at all means no proxy of ours, and not an error.
    fs::remove(kioslaverc());
    EXPECT_EQ(probe("KDE")->ask("points-at " + kEngine), "false");
}

TEST_F(DesktopProxyTest, KdeRefusesFilesItMustNotWrite) {
    struct Case {
        const char* name;
        // Puts the config home into the state under test. The loop has emptied it by then, so each
        // one starts from nothing.
        std::function<void()> prepare;
        const char* error;  // part of the error text
    };
    const std::string userFile = "[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.example.com 3128\n";
    // Each case must be refused with its own reason and leave the disk as it was. The huge file is
    // 2 << 20, or 2097152, bytes long. [$i] is KConfig's mark for settings that must not be
    // changed, and it is tried on the group, the whole file and a single key.
    const Case cases[] = {
        {"read-only folder",
         [&] {
             writeText(kioslaverc(), userFile);
             fs::permissions(config(), fs::perms::owner_read | fs::perms::owner_exec);
         },
         "Permission denied"},
        {"binary",
         [&] { writeText(kioslaverc(), std::string("[Proxy Settings]\nProxyType=1\n") + std::string(3, '\0')); },
         "binary"},
        {"huge", [&] { writeText(kioslaverc(), std::string(2 << 20, '#')); }, "too large"},
        {"a folder", [&] { fs::create_directories(kioslaverc()); }, "not a regular file"},
        {"locked group", [&] { writeText(kioslaverc(), "[Proxy Settings][$i]\nProxyType=0\n"); }, "locked"},
        {"locked file", [&] { writeText(kioslaverc(), "[$i]\n[Proxy Settings]\nProxyType=0\n"); }, "locked"},
        {"locked key", [&] { writeText(kioslaverc(), "[Proxy Settings]\nhttpProxy[$i]=\n"); }, "locked"},
        {"dangling link", [&] { fs::create_directories(config()), fs::create_symlink(tmp / "nowhere", kioslaverc()); },
         "leads nowhere"},
        {"link to another user's file",
         [&] {
             writeText(tmp / "theirs" / "kioslaverc", userFile);
             // Giving a file to another user id needs root rights, so this case fails here without
             // them.
             ASSERT_EQ(::chown((tmp / "theirs" / "kioslaverc").c_str(), 65534, 65534), 0);
             fs::create_directories(config());
             fs::create_symlink(tmp / "theirs" / "kioslaverc", kioslaverc());
         },
         "another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The read-only case leaves a folder that nothing can be removed from, so the rights come
        // back first. Errors are ignored because the folder does not exist before the first case.
        fs::permissions(config(), fs::perms::owner_all, ec);
        fs::remove_all(config(), ec);
        fs::remove_all(tmp / "theirs", ec);
        c.prepare();
        // This follows links, so for the foreign file it holds the target's text. A folder or a
        // dangling link gives an empty string, and the comparison below is skipped.
        const auto before = fs::is_regular_file(kioslaverc()) ? readText(kioslaverc()) : std::string();
        auto kde = probe("KDE");
        const std::string set = kde->ask("set " + kEngine);
        EXPECT_TRUE(set.starts_with("error: ") && set.find(c.error) != std::string::npos) << set;
        EXPECT_EQ(kde->quit(), 0);
        if (fs::is_regular_file(kioslaverc())) {
            EXPECT_EQ(readText(kioslaverc()), before);
        }
        // Writing through the dangling link would have created its target.
        EXPECT_FALSE(fs::exists(tmp / "nowhere"));
        if (fs::exists(tmp / "theirs" / "kioslaverc")) {
            EXPECT_EQ(readText(tmp / "theirs" / "kioslaverc"), userFile);
        }
    }
}

TEST_F(DesktopProxyTest, KdeWritesThroughALinkToTheUsersOwnFile) {
    const fs::path real = tmp / "dotfiles" / "kioslaverc";
    writeText(real, "[General]\nkept=1\n");
    fs::create_directories(config());
    fs::create_symlink(real, kioslaverc());
    auto kde = probe("KDE");
    EXPECT_EQ(kde->ask("set " + kEngine), "ok");
    // The link must survive, so the new text has to reach the file it points to. Renaming a new
    // file over the link would leave the user's real file unchanged.
    EXPECT_TRUE(fs::is_symlink(kioslaverc()));
    EXPECT_EQ(fs::read_symlink(kioslaverc()), real);
    // The group did not exist, so it is added at the end, set off by a blank line.
    EXPECT_EQ(readText(real), "[General]\nkept=1\n\n[Proxy Settings]\n" + kKdeSetEntries);
    EXPECT_EQ(kde->ask("points-at " + kEngine), "true");
    EXPECT_EQ(kde->quit(), 0);
}

// --- the choice of settings

TEST_F(DesktopProxyTest, DesktopNamesChooseTheSettings) {
    struct Case {
        const char* desktop;
        const char* noteHolds;
    };
    // The table below keeps a pointer into this string, so it must outlive the cases.
    const std::string kio = config().string() + "/kioslaverc";
    // A desktop name may be a list separated by colons, and one known entry is enough, at any
    // position: "Budgie:GNOME" matches by its second. An empty name is reported as "unset".
    const Case cases[] = {
        {"GNOME", "GSettings org.gnome.system.proxy"},
        {"ubuntu:GNOME", "GSettings org.gnome.system.proxy"},
        {"Budgie:GNOME", "GSettings org.gnome.system.proxy"},
        {"Unity:Unity7:ubuntu", "GSettings org.gnome.system.proxy"},
        {"Pantheon", "GSettings org.gnome.system.proxy"},
        {"X-Cinnamon", "GSettings org.gnome.system.proxy"},
        {"MATE", "GSettings org.gnome.system.proxy"},
        {"KDE", kio.c_str()},
        {"XFCE", "not supported"},
        {"LXQt", "not supported"},
        {"", "desktop \"unset\" not supported"},
    };
    for (const auto& c : cases) {
        const std::string note = probe(c.desktop)->ask("note");
        EXPECT_TRUE(note.starts_with("system proxy: ")) << note;
        EXPECT_NE(note.find(c.noteHolds), std::string::npos) << c.desktop << ": " << note;
    }
}

// --- the real client on a GNOME and a KDE desktop

constexpr int kProxyServicePort = 18183;
const fs::path kEngineDouble = fs::path(VELMO_DOUBLES_DIR) / "velmo-engine-double";

class DesktopProxyClient : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        service = startStandInService(sb, kProxyServicePort);
        ASSERT_GT(service, 0);
        for (const char* ip : {"VELMO_IP_SERVICE1", "VELMO_IP_SERVICE2", "VELMO_IP_SERVICE3"})
            sb.env()[ip] = "http://127.0.0.1:1";
        sb.env()["VELMO_ENGINE"] = kEngineDouble.string();
        sb.env()["VELMO_ENGINE_STARTS_FILE"] = (sb.root() / "starts.txt").string();
        sb.useLinuxDesktop(GetParam());
        for (const char* name : kSessionVariables)
            if (std::string(name) != "XDG_CONFIG_HOME" && std::string(name) != "XDG_CURRENT_DESKTOP") sb.env().erase(name);
        fs::create_directories(sb.root() / "run");
        fs::permissions(sb.root() / "run", fs::perms::owner_all);
        fs::create_directories(sb.root() / "home");
        sb.env()["XDG_RUNTIME_DIR"] = (sb.root() / "run").string();
        sb.env()["HOME"] = (sb.root() / "home").string();
        sb.env()["GSETTINGS_BACKEND"] = "keyfile";
        bus = std::make_unique<PrivateBus>(sb.root(), std::map<std::string, std::string>{
                                                          {"XDG_CONFIG_HOME", sb.configHome().string()},
                                                          {"XDG_RUNTIME_DIR", (sb.root() / "run").string()}});
        ASSERT_FALSE(bus->address().empty());
        sb.env()["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
        if (kde()) {
            listener = std::make_unique<Conversation>(
                std::vector<std::string>{kProbe.string(), "listen", "org.kde.KIO.Scheduler"},
                std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
            ASSERT_EQ(listener->readLine(), "ready");
        }
    }
    void TearDown() override {
        if (client > 0 && sb.running(client)) {
            http.Post("/api/shutdown", "", "text/plain");
            sb.waitExit(client, 20s);
        }
        std::ifstream in(sb.root() / "starts.txt");
        for (int pid; in >> pid;) {
            EXPECT_FALSE(processAlive(pid)) << "engine " << pid << " left running";
            ::kill(pid, SIGKILL);
        }
    }

    bool kde() const { return GetParam() == "KDE"; }
    fs::path kioslaverc() const { return sb.configHome() / "kioslaverc"; }
    fs::path keyfile() const { return sb.configHome() / "glib-2.0" / "settings" / "keyfile"; }

    void startClient() {
        client = sb.startClient();
        ASSERT_TRUE(sb.waitForServing());
        useRunToken(http, sb);
    }
    int post(const std::string& path) {
        auto r = http.Post(path, "", "text/plain");
        return r ? r->status : -1;
    }
    void waitStatus(const std::string& word) {
        std::string last;
        for (int i = 0; i < 600; ++i) {
            if (auto r = http.Get("/api/status"); r && r->status == 200) {
                last = r->body;
                if (auto j = readJson(r->body); j && j->value("status", "") == word) return;
            }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "status never became " << word << "; last: " << last;
    }

    // The proxy as the desktop stores it: "manual <host> <port>" for the socks proxy when it is
    // switched on, "off" when it is not.
    std::string proxy() {
        if (kde()) {
            const std::string text = slurp(kioslaverc());
            if (kconfig::readEntry(text, "Proxy Settings", "ProxyType") != "1") return "off";
            return "manual " + kconfig::readEntry(text, "Proxy Settings", "socksProxy").value_or("");
        }
        auto stored = keyfileEntries(slurp(keyfile()));
        if (stored["system/proxy"]["mode"] != "'manual'") return "off";
        return "manual " + stored["system/proxy/socks"]["host"] + " " + stored["system/proxy/socks"]["port"];
    }
    std::string engineProxy() const { return kde() ? "manual socks://127.0.0.1 2080" : "manual '127.0.0.1' 2080"; }
    // Waits until the stored proxy reads `want`; the last reading.
    std::string waitProxy(const std::string& want) {
        std::string now;
        (void)testing::eventually([&] { return (now = proxy()) == want; });
        return now;
    }
    void expectReloadSignal() {
        if (kde()) {
            EXPECT_EQ(listener->readLine(), "signal /KIO/Scheduler org.kde.KIO.Scheduler reparseSlaveConfiguration ('',)");
        }
    }

    // The sandbox comes first because `http` is made from it, and because the bus and the
    // listener, destroyed earlier, use files inside it.
    ClientSandbox sb;
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<Conversation> listener;
    httplib::Client http = apiClient(sb);
    int service = 0;
    int client = 0;
};

TEST_P(DesktopProxyClient, ConnectSetsTheDesktopProxyDisconnectAndQuitClearIt) {
    startClient();
    const std::string note = kde() ? "system proxy: KDE " + kioslaverc().string() + " (desktop \"KDE\")"
                                   : "system proxy: GSettings org.gnome.system.proxy (desktop \"GNOME\")";
    // The note must appear exactly once, so a client that repeated it on each change would be
    // caught if it did so during start-up.
    auto log = sb.logMessages();
    EXPECT_EQ(std::count(log.begin(), log.end(), note), 1) << ::testing::PrintToString(log);

    EXPECT_EQ(post("/api/connect"), 202);
    waitStatus("connected");
    // There is no wait here: the proxy must already be stored when the status says "connected".
    EXPECT_EQ(proxy(), engineProxy());
    expectReloadSignal();

    EXPECT_EQ(post("/api/disconnect"), 202);
    waitStatus("disconnected");
    // After a disconnect the store may follow the status a little later, so this reading waits.
    EXPECT_EQ(waitProxy("off"), "off");
    expectReloadSignal();

    EXPECT_EQ(post("/api/connect"), 202);
    waitStatus("connected");
    EXPECT_EQ(proxy(), engineProxy());
    ASSERT_EQ(post("/api/quit"), 200);
    EXPECT_EQ(sb.waitExit(client, 30s), 0);
    // The process has ended, so nothing can clear the proxy any more; quitting must have done it
    // before the exit.
    EXPECT_EQ(proxy(), "off");
}

TEST_P(DesktopProxyClient, KilledClientsProxyIsClearedAtTheNextStart) {
    startClient();
    EXPECT_EQ(post("/api/connect"), 202);
    waitStatus("connected");
    ::kill(client, SIGKILL);
    sb.waitExit(client, 10s);
    EXPECT_EQ(proxy(), engineProxy());  // left behind

    startClient();
    EXPECT_EQ(proxy(), "off");
}

TEST_P(DesktopProxyClient, TheUsersOwnProxySurvivesStartUp) {
    // The proxy is switched on but names another host. The start-up check must tell it from a
    // leftover of the engine by the address, as the mode is the same.
    if (kde()) {
        writeText(kioslaverc(), "[Proxy Settings]\nProxyType=1\nsocksProxy=socks://proxy.example.com 1080\n");
    } else {
        writeText(keyfile(), "[system/proxy]\nmode='manual'\n[system/proxy/socks]\nhost='proxy.example.com'\nport=1080\n");
    }
    startClient();
    EXPECT_EQ(proxy(), kde() ? "manual socks://proxy.example.com 1080" : "manual 'proxy.example.com' 1080");
}

// The values reach the tests through GetParam and are also the desktop names handed to the
// sandbox, so `kde()` must match the spelling used here.
INSTANTIATE_TEST_SUITE_P(Desktops, DesktopProxyClient, ::testing::Values("GNOME", "KDE"));

}  // namespace
}  // namespace velmo::testing
