#pragma once
// Reachability probes: HEAD latency to every mask's server name
// ("/api/latency"), reachability of a fixed list of popular services ("/api/services-check"),
// and the TCP connect time of a VPN server's TLS port ("/api/server-ping").
//
// Probes keep nothing between requests. A request starts its tasks (or joins the same probe
// already running), waits for all of them and returns; every task ends within its own time
// limit, so nothing outlives the request.
// All of them leave the machine on the direct path (the HTTP client given here is expected to
// be a direct-transport one; the TCP connector never uses a proxy).

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/endpoints.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/result.h"

namespace velmo::telemetry {

// Opens and closes a TCP connection to host:port within the limit; how long it took, or why not.
using TcpConnector = std::function<Result<std::chrono::milliseconds>(const std::string& host, int port,
                                                                     std::chrono::milliseconds limit)>;

// One HEAD target of the latency probe: the key it is reported under and its address.
struct LatencyTarget {
    std::string id;
    std::string url;
};

// One entry of the services check: display name and front-page address.
struct ServiceProbe {
    std::string name;
    std::string url;
};

struct ServiceCheckRow {
    std::string name;
    bool ok = false;
    std::int64_t ms = 0;
    bool viaTunnel = false;  // checked through the engine's inbound (the run's path, alike in every row)
};

// The services "/api/services-check" reports, named as shown to the user, with `urls` (eight,
// in the same order) as their addresses.
std::vector<ServiceProbe> serviceProbeList(const std::vector<std::string>& urls);

// One target per built-in mask with a server name: `urlTemplate` with "{host}" replaced by it.
std::vector<LatencyTarget> maskLatencyTargets(std::string_view urlTemplate);

// True when `host` can be handed to a TCP connect: at most 253 bytes, each a letter, digit,
// '-', '.', '_' or ':' (host names, IPv4 and IPv6 literals). Anything else never reaches the
// network.
bool isPingableHost(std::string_view host);

struct ProbeLimits {
    std::chrono::milliseconds latency{5000};
    std::chrono::milliseconds service{6000};
    std::chrono::milliseconds connect{2000};
    int redirects = 10;
    int pingAttempts = 3;
    int pingPort = 443;
};

class Probes {
public:
    // `http` must be a direct-transport client and outlive this object.
    // `clock` times the HTTP probes and must outlive this object too.
    Probes(HttpClient& http, const Endpoints& endpoints, TcpConnector connect, const Clock& clock,
           ProbeLimits limits = {});
    // The same with explicit target lists (tests).
    Probes(HttpClient& http, std::vector<LatencyTarget> latencyTargets, std::vector<ServiceProbe> services,
           TcpConnector connect, const Clock& clock, ProbeLimits limits = {});

    // Mask id -> whole milliseconds of a HEAD over TLS, or -1 when it failed. Keys in byte order.
    JsonMap latency() const;
    // One row per service, in list order, however the probes finish.
    std::vector<ServiceCheckRow> servicesCheck() const;
    // The proxy a services check goes through, asked as each run starts ("http://127.0.0.1:2080"
    // while the tunnel is up, so a connected user learns what the tunnel reaches); empty:
    // direct. Set once while wiring, before any request.
    void setServicesRoute(std::function<std::string()> route) { servicesRoute_ = std::move(route); }
    // Best of the connect attempts to host:443 in whole milliseconds, or -1. A host that
    // isPingableHost refuses answers -1 without any network access.
    std::int64_t serverPing(const std::string& host) const;

    // Threads one probe request uses at most: one per built-in mask with a server name, so the
    // latency probes still run all at once. A request for a probe that is already running
    // waits for its answer instead of starting its own, so bursts of requests add no threads.
    static constexpr std::size_t kMaxProbeThreads = 17;

private:
    JsonMap measureLatency() const;
    std::vector<ServiceCheckRow> checkServices() const;
    std::int64_t pingOnce(const std::string& host) const;

    HttpClient& http_;
    const std::vector<LatencyTarget> latencyTargets_;
    const std::vector<ServiceProbe> services_;
    const TcpConnector connect_;
    const Clock& clock_;
    const ProbeLimits limits_;
    std::function<std::string()> servicesRoute_;

    // The runs in progress, each guarded by the mutex above it.
    mutable std::mutex latencyMutex_;
    mutable std::optional<std::shared_future<JsonMap>> latencyRun_;
    mutable std::mutex servicesMutex_;
    mutable std::optional<std::shared_future<std::vector<ServiceCheckRow>>> servicesRun_;
    mutable std::mutex pingMutex_;
    mutable std::map<std::string, std::shared_future<std::int64_t>> pingRuns_;  // by host
};

}  // namespace velmo::telemetry
