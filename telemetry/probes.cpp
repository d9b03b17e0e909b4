#include "telemetry/probes.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "tunnel/builtin_masks.h"

namespace velmo::telemetry {

namespace {

constexpr std::size_t kMaxHostBytes = 253;
constexpr std::string_view kHostMark = "{host}";

// Display names of the probed services, in list order.
constexpr std::string_view kServiceNames[] = {"YouTube", "Instagram", "Facebook", "X (Twitter)",
                                              "Discord", "Telegram",  "ChatGPT",  "Spotify"};

// Runs task(i) for every i in [0, count) on at most `workers` threads, each taking the next
// index until none is left, and returns when all are done. When no thread can be started the
// caller's thread does the work.
template <class Task>
void runAll(std::size_t count, std::size_t workers, const Task& task) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < count; i = next++) task(i);
    };
    {
        std::vector<std::jthread> threads;
        const std::size_t n = std::min(count, workers);
        threads.reserve(n);
        for (std::size_t t = 0; t < n; ++t) {
            try {
                threads.emplace_back(work);
            } catch (const std::system_error&) {
                break;
            }
        }
        if (threads.empty()) work();
    }  // the jthreads join here
}

// The result of the run of `probe` in progress, if there is one, else of a new run. The slot
// `running` (guarded by `mutex`) holds the run in progress.
template <class T>
T joinOrRun(std::mutex& mutex, std::optional<std::shared_future<T>>& running, const std::function<T()>& probe) {
    std::promise<T> promise;
    std::shared_future<T> joined;
    {
        std::lock_guard lock(mutex);
        if (running)
            joined = *running;
        else
            running = promise.get_future().share();
    }
    if (joined.valid()) return joined.get();
    T result = probe();
    {
        std::lock_guard lock(mutex);
        running.reset();
    }
    promise.set_value(result);
    return result;
}

}  // namespace

std::vector<ServiceProbe> serviceProbeList(const std::vector<std::string>& urls) {
    std::vector<ServiceProbe> out;
    for (std::size_t i = 0; i < std::size(kServiceNames) && i < urls.size(); ++i)
        out.push_back({std::string(kServiceNames[i]), urls[i]});
    return out;
}

std::vector<LatencyTarget> maskLatencyTargets(std::string_view urlTemplate) {
    std::vector<LatencyTarget> out;
    const auto mark = urlTemplate.find(kHostMark);
    for (const auto& mask : tunnel::builtinMasks) {
        if (mask.sni.empty()) continue;
        std::string url(urlTemplate);
        if (mark != std::string_view::npos) url.replace(mark, kHostMark.size(), mask.sni);
        out.push_back({std::string(mask.id), std::move(url)});
    }
    return out;
}

bool isPingableHost(std::string_view host) {
    if (host.empty() || host.size() > kMaxHostBytes) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == ':';
    });
}

Probes::Probes(HttpClient& http, const Endpoints& endpoints, TcpConnector connect, const Clock& clock,
               ProbeLimits limits)
    : Probes(http, maskLatencyTargets(endpoints.latencyUrl), serviceProbeList(endpoints.serviceProbeUrls),
             std::move(connect), clock, limits) {}

Probes::Probes(HttpClient& http, std::vector<LatencyTarget> latencyTargets, std::vector<ServiceProbe> services,
               TcpConnector connect, const Clock& clock, ProbeLimits limits)
    : http_(http),
      latencyTargets_(std::move(latencyTargets)),
      services_(std::move(services)),
      connect_(std::move(connect)),
      clock_(clock),
      limits_(limits) {}

JsonMap Probes::latency() const {
    return joinOrRun<JsonMap>(latencyMutex_, latencyRun_, [this] { return measureLatency(); });
}

std::vector<ServiceCheckRow> Probes::servicesCheck() const {
    return joinOrRun<std::vector<ServiceCheckRow>>(servicesMutex_, servicesRun_, [this] { return checkServices(); });
}

std::int64_t Probes::serverPing(const std::string& host) const {
    if (!isPingableHost(host) || !connect_) return -1;
    // One ping per host at a time; a request for a host being pinged waits for that answer.
    std::promise<std::int64_t> promise;
    std::shared_future<std::int64_t> joined;
    {
        std::lock_guard lock(pingMutex_);
        if (auto it = pingRuns_.find(host); it != pingRuns_.end()) {
            joined = it->second;
        } else {
            pingRuns_.emplace(host, promise.get_future().share());
        }
    }
    if (joined.valid()) return joined.get();
    const std::int64_t best = pingOnce(host);
    {
        std::lock_guard lock(pingMutex_);
        pingRuns_.erase(host);
    }
    promise.set_value(best);
    return best;
}

JsonMap Probes::measureLatency() const {
    // Each task writes only its own slot, so the slots need no lock; they are read after all
    // tasks have been joined.
    std::vector<std::int64_t> ms(latencyTargets_.size(), -1);
    runAll(latencyTargets_.size(), kMaxProbeThreads, [&](std::size_t i) {
        HttpRequest request;
        request.method = "HEAD";
        request.url = latencyTargets_[i].url;
        request.timeout = limits_.latency;
        request.maxRedirects = limits_.redirects;
        const auto start = clock_.monotonicNow();
        auto reply = http_.send(request);
        if (reply) ms[i] = clock_.millisecondsSince(start);
    });
    JsonMap out = JsonMap::object();
    for (std::size_t i = 0; i < latencyTargets_.size(); ++i) out[latencyTargets_[i].id] = ms[i];
    return out;
}

std::vector<ServiceCheckRow> Probes::checkServices() const {
    std::vector<ServiceCheckRow> rows(services_.size());
    const std::string proxy = servicesRoute_ ? servicesRoute_() : std::string();
    runAll(services_.size(), kMaxProbeThreads, [&](std::size_t i) {
        HttpRequest request;
        request.method = "HEAD";
        request.url = services_[i].url;
        request.proxy = proxy;
        rows[i].viaTunnel = !proxy.empty();
        request.timeout = limits_.service;
        request.maxRedirects = limits_.redirects;
        const auto start = clock_.monotonicNow();
        auto reply = http_.send(request);
        rows[i].ms = clock_.millisecondsSince(start);
        rows[i].name = services_[i].name;
        rows[i].ok = reply && reply->status < 500;
    });
    return rows;
}

std::int64_t Probes::pingOnce(const std::string& host) const {
    std::int64_t best = -1;
    for (int attempt = 0; attempt < limits_.pingAttempts; ++attempt) {
        auto took = connect_(host, limits_.pingPort, limits_.connect);
        if (!took) continue;
        const auto ms = took->count();
        if (best < 0 || ms < best) best = ms;
    }
    return best;
}

}  // namespace velmo::telemetry
