/*
 * Looks up the machine's public address by asking three web services at once and keeping the first
 * good answer. A refresh starts a background task that runs one race after another until no
 * further refresh has been asked for, then stores the winner as the current address and moves a
 * differing old one to previous. The lookup task and the three requests run in one task group, and
 * the requests hand their results back through a queue shared for that race. Readers copy or
 * serialise the state under a shared lock, which is not held during network traffic.
 */
#include "telemetry/ip_tracker.h"

#include <utility>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "tunnel/connection_state.h"

namespace velmo {

JsonRecord ipSnapshotToJson(const IpSnapshot& s) {
    JsonRecord j;
    j["ip"] = s.ip;
    j["country"] = s.country;
    j["countryCode"] = s.countryCode;
    j["city"] = s.city;
    j["isp"] = s.isp;
    return j;
}

namespace {

// Results of one race. Room for every result, so no request ever waits to hand its in, and
// shared with the requests so that losers can still hand theirs in after the race is over.
struct RaceResults {
    std::mutex mutex;  // guards results
    std::condition_variable arrived;
    std::deque<Result<IpSnapshot>> results;

    void put(Result<IpSnapshot> r) {
        {
            std::lock_guard lock(mutex);
            results.push_back(std::move(r));
        }
        arrived.notify_one();
    }
    // Blocks without a time limit until a result arrives, so it may be called at most once for
    // each request started: a fourth call in a race of three would wait forever.
    Result<IpSnapshot> take() {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return !results.empty(); });
        auto r = std::move(results.front());
        results.pop_front();
        return r;
    }
};

// An address not yet known becomes JSON null, so the key is still present in the reply.
JsonRecord optionalSnapshot(const std::optional<IpSnapshot>& s) {
    return s ? ipSnapshotToJson(*s) : JsonRecord(nullptr);
}

}  // namespace

IpTracker::IpTracker(HttpClient& direct, const Endpoints& endpoints, IpTrackerOptions options, Route route)
    : http_(direct),
      service1_(endpoints.ipService1),
      service2_(endpoints.ipService2),
      service3_(endpoints.ipService3),
      options_(options),
      route_(std::move(route)) {}

// The tasks hold a bare `this`, race losers included, so they must end before the members they use
// are destroyed.
IpTracker::~IpTracker() { tasks_.waitIdle(); }

// Calls made during a running lookup collapse into a single flag: three of them lead to one more
// round, not three.
void IpTracker::refreshIPAsync() {
    {
        std::unique_lock lock(mutex_);
        state_.loading = true;
        if (running_) {
            again_ = true;
            return;
        }
        running_ = true;
    }
    tasks_.spawn([this](std::stop_token) { runLookup(); });
}

void IpTracker::runLookup() {
    for (;;) {
        auto result = fetchIPFromWeb();
        std::unique_lock lock(mutex_);
        if (result) {  // else the last known addresses stay
            // Only a different address moves the old one to previous. After A then B, previous is
            // A; a second B refreshes the current details and leaves previous at A.
            if (state_.current && state_.current->ip != result->ip) state_.previous = state_.current;
            state_.current = std::move(*result);
        }
        // The flag is tested and running_ cleared under one lock, so a refresh either gets its
        // extra round here or finds running_ false and starts its own task. loading stays true
        // between rounds.
        if (!std::exchange(again_, false)) {
            running_ = false;
            state_.loading = false;
            return;
        }
    }
}

Result<IpSnapshot> IpTracker::fetchIPFromWeb() {
    // One path for the whole race, so the three answers describe the same way out.
    const std::string proxy = route_ ? route_() : std::string();
    auto race = std::make_shared<RaceResults>();
    tasks_.spawn([this, race, proxy](std::stop_token) { race->put(fetchIPFromService1(proxy)); });
    tasks_.spawn([this, race, proxy](std::stop_token) { race->put(fetchIPFromService2(proxy)); });
    tasks_.spawn([this, race, proxy](std::stop_token) { race->put(fetchIPFromService3(proxy)); });
    Result<IpSnapshot> last = Error{"no IP service answered"};
    // The count must match the number of requests started above. A failure is returned only after
    // all three have failed, and it carries the error that arrived last.
    for (int i = 0; i < 3; ++i) {
        last = race->take();
        if (last) return last;  // the others finish on their own; their results are dropped
    }
    return last;
}

Result<std::string> IpTracker::getBody(const std::string& url, const std::string& proxy) {
    HttpRequest request;
    request.url = url;
    request.proxy = proxy;
    request.timeout = options_.serviceTimeout;
    request.maxReplyBytes = options_.maxBodyBytes;
    auto reply = http_.send(request);
    if (!reply) return Error{reply.error()};
    // The size is checked here as well as passed to the transport; a body of exactly the limit is
    // accepted.
    if (reply->body.size() > options_.maxBodyBytes) return Error{"reply body too large"};
    return std::move(reply->body);
}

Result<IpSnapshot> IpTracker::fetchIPFromService1(const std::string& proxy) {
    auto body = getBody(service1_ + kIpService1Path, proxy);
    if (!body) return Error{"ip service 1: " + body.error()};
    std::string status;
    IpSnapshot s;
    auto read = readJsonRecord(*body, [&](JsonFields& f) {
        f.read("status", status).read("query", s.ip).read("country", s.country).read("countryCode", s.countryCode)
            .read("city", s.city).read("isp", s.isp);
    });
    if (!read) return Error{"ip service 1: " + read.error()};
    // A reply that parses can still be a refusal, so both the status word and a non-empty address
    // are required.
    if (status != "success" || s.ip.empty()) return Error{"ip service 1: status " + status};
    return s;
}

Result<IpSnapshot> IpTracker::fetchIPFromService2(const std::string& proxy) {
    auto body = getBody(service2_ + kIpService2Path, proxy);
    if (!body) return Error{"ip service 2: " + body.error()};
    bool success = false;
    IpSnapshot s;
    JsonMap connection;
    auto read = readJsonRecord(*body, [&](JsonFields& f) {
        f.read("ip", s.ip).read("success", success).read("country", s.country).read("country_code", s.countryCode)
            .read("city", s.city).read("connection", connection);
    });
    if (!read) return Error{"ip service 2: " + read.error()};
    // The provider sits in a nested object. Without that object the answer still counts, with isp
    // empty, but a read error inside it rejects the whole answer.
    if (!connection.is_null()) {
        JsonFields f(connection);
        f.read("isp", s.isp);
        if (!f.status()) return Error{"ip service 2: " + f.status().error()};
    }
    if (!success || s.ip.empty()) return Error{"ip service 2: no success"};
    return s;
}

// Fills in the address alone, so when this answer wins the race the country, city and provider are
// empty.
Result<IpSnapshot> IpTracker::fetchIPFromService3(const std::string& proxy) {
    auto body = getBody(service3_ + kIpService3Path, proxy);
    if (!body) return Error{"ip service 3: " + body.error()};
    IpSnapshot s;
    auto read = readJsonRecord(*body, [&](JsonFields& f) { f.read("ip", s.ip); });
    if (!read) return Error{"ip service 3: " + read.error()};
    if (s.ip.empty()) return Error{"ip service 3: no address"};
    return s;
}

IpState IpTracker::state() const {
    std::shared_lock lock(mutex_);
    return state_;
}

JsonRecord IpTracker::stateResponse(const ConnectionState& connection) const {
    std::shared_lock lock(mutex_);  // the IP lock, then the connection-state lock
    // Any state other than Connected, including one still being set up, is reported as "local".
    const bool vpn = connection.getState() == ConnectionStatus::Connected;
    JsonRecord j;
    j["mode"] = vpn ? "vpn" : "local";
    j["current"] = optionalSnapshot(state_.current);
    j["previous"] = optionalSnapshot(state_.previous);
    j["loading"] = state_.loading;
    return j;
}

void IpTracker::waitIdle() { tasks_.waitIdle(); }

}  // namespace velmo
