#pragma once
// Whether traffic really goes through the tunnel while the engine runs. The engine opens its
// inbound before any server was tried, so "connected" alone says nothing about the servers.
// After every connect (a reconnect too) one request goes through the inbound to the
// connectivity-check address; its outcome is the status report's `tunnel`: "checking" until the
// first check ends, "ok" once a request went through, "down" when none does.
//
// When a check fails and the group has other members, the engine's Clash API is asked to test
// the group again: the engine moves to a member that answers only at its next periodic test,
// and a failed connection through the chosen member only forgets that member's last delay.
// The forgetting is what the check watches for between checks (every `watch`): the chosen
// member without a delay means a connection through it just failed, and the check runs at once
// instead of at the next `recheck`. While down, checks come every `downRetry`, doubling up to
// `downRetryMax`, so the tunnel recovers by itself when a server returns.
//
// Lock order: `mutex_`, then the connection state's lock.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "tunnel/connection_state.h"
#include "common/controller_key.h"
#include "common/http_client.h"
#include "common/task_group.h"

namespace velmo::tunnel {

namespace tunnel_word {
inline constexpr const char* kChecking = "checking";
inline constexpr const char* kOk = "ok";
inline constexpr const char* kDown = "down";
}  // namespace tunnel_word

struct TunnelCheckTimings {
    std::chrono::milliseconds probeLimit{5000};      // one request through the inbound
    std::chrono::milliseconds groupTestLimit{5000};  // the engine's test of the group
    std::chrono::milliseconds recheck{30000};        // between checks while the tunnel works
    std::chrono::milliseconds watch{2000};           // between looks at the group's delays
    std::chrono::milliseconds downRetry{15000};      // first check after "down"
    std::chrono::milliseconds downRetryMax{60000};
};

struct TunnelCheckTargets {
    std::string inbound = "http://127.0.0.1:2080";     // the engine's mixed inbound, as a proxy
    std::string controller = "http://127.0.0.1:9091";  // the engine's Clash API
    std::string checkUrl;                              // answers 204 through a working tunnel
    std::string group = "proxy";                       // the urltest group's tag
    const ControllerKey* key = nullptr;                // the control API's key, when it has one
};

class TunnelCheck {
public:
    // `http` must be the direct client: the requests name their proxy themselves.
    TunnelCheck(HttpClient& http, ConnectionState& state, TunnelCheckTargets targets, TunnelCheckTimings timings = {});
    ~TunnelCheck();
    TunnelCheck(const TunnelCheck&) = delete;
    TunnelCheck& operator=(const TunnelCheck&) = delete;

    // A new engine is ready: the status says "checking" and the checks begin. `configuration`
    // is the document it runs, from which the group's members are read.
    void start(std::string_view configuration);
    // The engine is gone: the checks end (a request in flight is cut short) and the status
    // carries no `tunnel` any more.
    void stop();

    // The urltest group's member count in a configuration document (0 when it has none).
    static int groupMembers(std::string_view configuration);

private:
    void run(std::uint64_t generation, bool alternatives, std::stop_token stop);
    // One check: a request through the inbound, and when it fails and the group has other
    // members, a test of the group and a second request.
    bool check(bool alternatives, std::stop_token stop);
    bool probe(std::stop_token stop);
    void testGroup(std::stop_token stop);
    // Whether the group's chosen member has lost its delay (a connection through it failed).
    bool chosenMemberForgotten(std::stop_token stop);
    // Publishes `word` if `generation` is still the current run.
    bool publish(std::uint64_t generation, const char* word);
    std::string get(const std::string& url, std::chrono::milliseconds limit, std::stop_token stop,
                    int* status = nullptr);

    HttpClient& http_;
    ConnectionState& state_;
    const TunnelCheckTargets targets_;
    const TunnelCheckTimings timings_;
    TaskGroup tasks_;

    std::mutex mutex_;              // guards the fields below
    std::uint64_t generation_ = 0;  // of the current run; a stopped or replaced run publishes nothing
    std::stop_source running_;      // stops the current run
};

}  // namespace velmo::tunnel
