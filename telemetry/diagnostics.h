#pragma once
// The connection diagnostics suite: six checks run one after another on a background thread
// (Internet access, name resolution, where traffic leaves, the chosen VPN server's ping, download
// speed, a DNS-leak hint). A POST to "/api/diagnostics" starts a run; the page polls the same
// route for the rows. One run at a time; the rows of the last run stay until the next starts.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tunnel/connection_state.h"
#include "common/clock.h"
#include "common/endpoints.h"
#include "common/http_client.h"
#include "common/result.h"
#include "common/task_group.h"

namespace velmo {

// Row statuses.
namespace diag {
inline constexpr const char* kPending = "pending";
inline constexpr const char* kRunning = "running";
inline constexpr const char* kOk = "ok";
inline constexpr const char* kWarn = "warn";
inline constexpr const char* kFail = "fail";
}  // namespace diag

struct DiagResult {
    std::string title;
    std::string sub;
    std::string status;  // one of diag::k*
    std::string detail;  // empty until the row is finished
};

// What the checks reach.
struct DiagnosticsTargets {
    std::string connectivityUrl;             // row 0: HEAD
    std::string dnsCheckHost;                // row 1: resolved
    std::string ipInfoUrl;                   // rows 2 and 5: geolocation of the address seen
    std::string siteUrl;                     // row 3 without a chosen server: HEAD; its host is shown
    std::vector<std::string> speedTestUrls;  // row 4: downloaded, in order, until one counts
    // While connected, rows 2 and 5 go through the engine's mixed inbound, so they see where
    // tunnelled traffic leaves. Empty: always direct.
    std::string tunnelProxy = "http://127.0.0.1:2080";

    // The addresses of `endpoints`; rows 2 and 5 ask the IP lookup's geolocation service.
    static DiagnosticsTargets from(const Endpoints& endpoints);
};

struct DiagnosticsLimits {
    std::chrono::milliseconds quick{8000};   // rows 0, 2, 3, 5
    std::chrono::milliseconds speed{30000};  // row 4, per address
    std::chrono::milliseconds lookup{8000};  // row 1's name lookup
};

// One HTTP client as the checks use it: the transport, its overall time limit, and an
// optional proxy.
struct DiagClient {
    HttpClient& http;
    std::chrono::milliseconds limit;
    std::string proxy;
};

struct IpInfo {
    std::string countryCode;
    std::string isp;
};

// Row 3's VPN server: the host of the server the user chose, read when a run starts, and its
// ping (the TCP connect time of its TLS port in ms, -1 when it does not answer). Without a host
// the row times a HEAD of the site instead.
struct ServerPing {
    std::function<std::string()> chosenHost;
    std::function<std::int64_t(const std::string& host)> ping;
};

// The row template: six pending rows with empty details; row 3 names `serverHost`.
std::vector<DiagResult> diagRowTemplate(const std::string& serverHost);

class Diagnostics {
public:
    // Resolves a host name with the system resolver; blocks until it answers.
    using Resolver = std::function<Status(const std::string& host)>;

    // `http` must be a direct-transport client; it, `state` and `clock` must outlive this object.
    Diagnostics(DiagnosticsTargets targets, HttpClient& http, const ConnectionState& state, Resolver resolve,
                const Clock& clock, DiagnosticsLimits limits = {}, ServerPing serverPing = {});
    // Stops a run after its current check and joins it.
    ~Diagnostics();
    Diagnostics(const Diagnostics&) = delete;
    Diagnostics& operator=(const Diagnostics&) = delete;

    // Starts a run from the row template; false (and nothing changes) while one is running.
    bool startDiagnostics();

    struct Results {
        std::vector<DiagResult> checks;
        bool running = false;
    };
    // Rows and running flag, copied together.
    Results getDiagResults() const;

    // Row updates; an index outside the rows is ignored.
    void diagSetRunning(std::size_t index);
    void diagSet(std::size_t index, const std::string& status, const std::string& detail);

    // Country code and provider that the geolocation service sees for `client`'s path.
    Result<IpInfo> fetchIPInfo(const DiagClient& client) const;
    // Download speed in Mbit/s from the first speed-test address that serves more than
    // 100000 bytes; "no endpoint succeeded" when none does.
    Result<double> measureSpeed(const DiagClient& client) const;

    // Waits until no run is going on (a run's thread has finished its work); false on time-out.
    bool waitIdle(std::chrono::milliseconds limit);

private:
    using Outcome = std::pair<std::string, std::string>;  // status and detail

    void run(std::stop_token stop, const std::string& serverHost);
    Outcome checkInternet(const DiagClient& client) const;
    Outcome checkNameLookup(std::vector<std::jthread>& lookups) const;
    Outcome checkTunnel(bool connected, const DiagClient& client) const;
    Outcome checkSite(const DiagClient& client) const;
    Outcome checkServer(const std::string& host) const;
    Outcome checkSpeed(const DiagClient& client) const;
    Outcome checkLeak(bool connected, const DiagClient& client) const;

    const DiagnosticsTargets targets_;
    HttpClient& http_;
    const ConnectionState& state_;
    const Resolver resolve_;
    const Clock& clock_;
    const DiagnosticsLimits limits_;
    const ServerPing serverPing_;
    const std::string siteHost_;

    mutable std::shared_mutex mutex_;   // guards rows_ and running_
    std::condition_variable_any idle_;  // signalled when running_ turns false
    std::vector<DiagResult> rows_;
    bool running_ = false;

    TaskGroup runs_;  // the run's thread; last, so it is joined before the rows go
};

}  // namespace velmo

namespace velmo::telemetry {}  // namespace velmo::telemetry
