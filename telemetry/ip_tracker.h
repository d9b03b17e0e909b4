#pragma once
// Public IP lookup: asks three public services at once and keeps the first good answer, together
// with the address it replaced when the address changed. While the tunnel is up the services are
// asked through the engine's inbound, so the address shown is the one tunnelled traffic leaves
// from; otherwise over the direct transport.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/endpoints.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/result.h"
#include "common/task_group.h"

namespace velmo {

class ConnectionState;

// One lookup result; a field the service did not supply is empty.
struct IpSnapshot {
    std::string ip;
    std::string country;
    std::string countryCode;
    std::string city;
    std::string isp;

    bool operator==(const IpSnapshot&) const = default;
};

// ip, country, countryCode, city, isp in that order.
JsonRecord ipSnapshotToJson(const IpSnapshot& s);

struct IpState {
    std::optional<IpSnapshot> current;
    std::optional<IpSnapshot> previous;
    bool loading = false;
};

struct IpTrackerOptions {
    std::chrono::milliseconds serviceTimeout{4000};  // overall limit of one service request
    std::size_t maxBodyBytes = 64 * 1024;            // a longer reply makes that service fail
};

// Paths and queries of the three services, appended to their origins from Endpoints.
inline constexpr const char* kIpService1Path = "/json/?fields=status,message,country,countryCode,city,isp,query";
inline constexpr const char* kIpService2Path = "/";
inline constexpr const char* kIpService3Path = "/?format=json";

class IpTracker {
public:
    // The proxy a lookup goes through, asked once as each lookup starts ("http://127.0.0.1:2080"
    // while the tunnel is up); empty: direct.
    using Route = std::function<std::string()>;

    // `direct` must be the direct transport (never a proxy of its own choosing). Service origins
    // come from `endpoints` (ipService1..3). Without a `route` every lookup goes direct.
    IpTracker(HttpClient& direct, const Endpoints& endpoints, IpTrackerOptions options = {}, Route route = {});
    // Waits for lookups still running (each ends within its time limit).
    ~IpTracker();
    IpTracker(const IpTracker&) = delete;
    IpTracker& operator=(const IpTracker&) = delete;

    // Sets loading and starts one lookup on its own thread; returns at once. While a lookup
    // runs, a new request joins it and asks for one more after it (what the running one finds
    // may predate the change the caller knows of), so however many arrive, at most one lookup
    // runs and one waits.
    void refreshIPAsync();
    // The race of the three services: the first good answer, or the error of the last to fail.
    // Losing requests go on in the background and their results are dropped.
    // All three services are asked through `proxy` (empty: direct); fetchIPFromWeb asks the
    // route for it.
    Result<IpSnapshot> fetchIPFromWeb();
    Result<IpSnapshot> fetchIPFromService1(const std::string& proxy = {});
    Result<IpSnapshot> fetchIPFromService2(const std::string& proxy = {});
    Result<IpSnapshot> fetchIPFromService3(const std::string& proxy = {});

    IpState state() const;
    // The "/api/ip" reply (mode, current, previous, loading). Holds the IP lock in read mode
    // while it reads `connection`: the IP lock comes before the connection-state lock.
    JsonRecord stateResponse(const ConnectionState& connection) const;

    // Blocks until every lookup and service request started so far has ended (tests).
    void waitIdle();

private:
    void runLookup();
    Result<std::string> getBody(const std::string& url, const std::string& proxy);

    HttpClient& http_;
    const std::string service1_;
    const std::string service2_;
    const std::string service3_;
    const IpTrackerOptions options_;
    const Route route_;

    mutable std::shared_mutex mutex_;  // the IP lock: guards state_, running_ and again_
    IpState state_;
    bool running_ = false;  // a lookup is under way
    bool again_ = false;    // one more is to follow it

    TaskGroup tasks_;  // lookups and service requests; declared last so it is joined first
};

}  // namespace velmo
