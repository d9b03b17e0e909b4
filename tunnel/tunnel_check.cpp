#include "tunnel/tunnel_check.h"

#include <algorithm>

#include "common/json.h"

namespace velmo::tunnel {

TunnelCheck::TunnelCheck(HttpClient& http, ConnectionState& state, TunnelCheckTargets targets,
                         TunnelCheckTimings timings)
    : http_(http), state_(state), targets_(std::move(targets)), timings_(timings) {}

TunnelCheck::~TunnelCheck() {
    stop();
    tasks_.stopAndJoin();
}

int TunnelCheck::groupMembers(std::string_view configuration) {
    auto doc = readJson(configuration);
    if (!doc || !doc->is_object()) return 0;
    auto outbounds = doc->find("outbounds");
    if (outbounds == doc->end() || !outbounds->is_array()) return 0;
    for (const JsonMap& outbound : *outbounds) {
        if (!outbound.is_object() || outbound.value("type", JsonMap()) != "urltest") continue;
        auto members = outbound.find("outbounds");
        return members != outbound.end() && members->is_array() ? static_cast<int>(members->size()) : 0;
    }
    return 0;
}

void TunnelCheck::start(std::string_view configuration) {
    const bool alternatives = groupMembers(configuration) > 1;
    std::uint64_t generation = 0;
    std::stop_source source;
    {
        std::lock_guard lock(mutex_);
        running_.request_stop();
        running_ = source;
        generation = ++generation_;
        state_.setTunnel(tunnel_word::kChecking);
    }
    (void)tasks_.spawn([this, generation, alternatives, source](std::stop_token groupStop) {
        std::stop_source own = source;
        std::stop_callback chained(groupStop, [own]() mutable { own.request_stop(); });
        run(generation, alternatives, own.get_token());
    });
}

void TunnelCheck::stop() {
    std::lock_guard lock(mutex_);
    running_.request_stop();
    ++generation_;
    state_.setTunnel("");
}

bool TunnelCheck::publish(std::uint64_t generation, const char* word) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return false;
    state_.setTunnel(word);
    return true;
}

void TunnelCheck::run(std::uint64_t generation, bool alternatives, std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    auto retry = timings_.downRetry;
    while (!stop.stop_requested()) {
        const bool ok = check(alternatives, stop);
        if (stop.stop_requested() || !publish(generation, ok ? tunnel_word::kOk : tunnel_word::kDown)) return;
        if (!ok) {
            if (!TaskGroup::sleepFor(stop, retry)) return;
            retry = std::min(retry * 2, timings_.downRetryMax);
            continue;
        }
        retry = timings_.downRetry;
        // Until the next check, look at the group now and then: a failed connection through the
        // chosen member brings the check forward.
        const auto next = Clock::now() + timings_.recheck;
        while (Clock::now() < next) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
            if (!TaskGroup::sleepFor(stop, std::min(timings_.watch, left))) return;
            if (alternatives && chosenMemberForgotten(stop)) break;
        }
    }
}

bool TunnelCheck::check(bool alternatives, std::stop_token stop) {
    if (probe(stop)) return true;
    if (!alternatives || stop.stop_requested()) return false;
    testGroup(stop);
    return probe(stop);
}

std::string TunnelCheck::get(const std::string& url, std::chrono::milliseconds limit, std::stop_token stop,
                             int* status) {
    HttpRequest request;
    request.url = url;
    request.timeout = limit;
    request.maxReplyBytes = 256 * 1024;
    if (targets_.key)
        if (auto header = targets_.key->header()) request.headers.push_back(std::move(*header));
    std::string body;
    auto got = http_.streamLines(
        request,
        [&](std::string_view line) {
            if (body.size() + line.size() > request.maxReplyBytes) return false;
            body.append(line).push_back('\n');
            return true;
        },
        stop);
    if (status) *status = got ? *got : 0;
    return got ? body : std::string();
}

bool TunnelCheck::probe(std::stop_token stop) {
    HttpRequest request;
    request.url = targets_.checkUrl;
    request.proxy = targets_.inbound;
    request.timeout = timings_.probeLimit;
    request.maxReplyBytes = 64 * 1024;
    auto got = http_.streamLines(
        request, [](std::string_view) { return true; }, stop);
    // The check address answers 204; a proxy that could not reach it answers with its own error
    // status, or not at all.
    return got && *got == 204;
}

void TunnelCheck::testGroup(std::stop_token stop) {
    // A urltest group is tested with its own check address, whatever the request names (and
    // the engine ignores a plain-http one), so only the time limit is given.
    const std::string url = targets_.controller + "/group/" + targets_.group +
                            "/delay?timeout=" + std::to_string(timings_.groupTestLimit.count());
    // The engine waits for every member's test; give it a little longer than it gives them.
    (void)get(url, timings_.groupTestLimit + std::chrono::milliseconds(2000), stop);
}

bool TunnelCheck::chosenMemberForgotten(std::stop_token stop) {
    int status = 0;
    const std::string group =
        get(targets_.controller + "/proxies/" + targets_.group, std::chrono::milliseconds(1000), stop, &status);
    if (status != 200) return false;
    auto groupInfo = readJson(group);
    if (!groupInfo || !groupInfo->is_object()) return false;
    const JsonMap now = groupInfo->value("now", JsonMap());
    if (!now.is_string() || now.get<std::string>().empty()) return false;
    // Member tags are the configuration's own: letters, digits and '-', nothing to escape.
    const std::string member =
        get(targets_.controller + "/proxies/" + now.get<std::string>(), std::chrono::milliseconds(1000), stop, &status);
    if (status != 200) return false;
    auto memberInfo = readJson(member);
    if (!memberInfo || !memberInfo->is_object()) return false;
    const JsonMap history = memberInfo->value("history", JsonMap());
    return history.is_array() && history.empty();
}

}  // namespace velmo::tunnel
