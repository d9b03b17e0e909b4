#include "tests/doubles/stand_in_service.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/base64.h"
#include <openssl/hmac.h>

namespace velmo::testing {
namespace {

using Clock = std::chrono::system_clock;

long long nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

// Returns the raw digest, 32 bytes that may include zeros, so the length is passed on explicitly;
// callers encode it before putting it in a token.
std::string hmacSha256(std::string_view key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac, &len);
    return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string isoDate(Clock::time_point t) {
    std::time_t secs = Clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

JsonMap errorBody(std::string_view text) { return JsonMap{{"error", std::string(text)}}; }

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equalsIgnoreCase(k, name)) return v;
    return std::nullopt;
}

Fault Fault::unauthorized(int times) { return withStatus(401, times); }

// Sets no body, so serve() writes a JSON error: "unauthorized" for 401, "scripted failure" for
// other statuses.
Fault Fault::withStatus(int status, int times) {
    Fault f;
    f.status = status;
    f.times = times;
    return f;
}

// Only delays: with neither a status nor a body set here, the request goes on to the usual checks
// and its handler once the wait is over.
Fault Fault::slow(std::chrono::milliseconds delay, int times) {
    Fault f;
    f.delay = delay;
    f.times = times;
    return f;
}

// The text breaks off after "value": under status 200, so a client sees success and then fails to
// parse the body.
Fault Fault::malformedJson(int times) { return reply(R"({"error": "truncated", "value": )", 200, times); }

// Changes only the outer shape of what the handler returns, so the body stays valid JSON of the
// wrong type.
Fault Fault::objectInsteadOfArray(int times) {
    Fault f;
    f.shape = Shape::WrapInObject;
    f.times = times;
    return f;
}

Fault Fault::arrayInsteadOfObject(int times) {
    Fault f;
    f.shape = Shape::WrapInArray;
    f.times = times;
    return f;
}

Fault Fault::reply(std::string body, int status, int times) {
    Fault f;
    f.status = status;
    f.body = std::move(body);
    f.times = times;
    return f;
}

Fault Fault::redirect(std::string location, int status, int times) {
    // Passing a body makes serve() send this as a complete reply, and only such replies carry the
    // fault's headers.
    Fault f = reply("{}", status, times);
    f.headers.emplace_back("Location", std::move(location));
    return f;
}

JsonMap StandInService::defaultConfig() {
    return JsonMap{
        {"server", "203.0.113.10"},
        {"port", 443},
        {"uuid", "5f0c2a4e-8d1b-4c3e-9a7f-2b6d1e0c9a41"},
        {"publicKey", "mS3vJ2pQk8yXw1Rz7bT4nH6cL0aF9eD5gU2iO3sV8qE"},
        {"flow", "xtls-rprx-vision"},
        {"masks", JsonMap::array()},
        {"hq",
         {{"server", "203.0.113.10"},
          {"port", 8443},
          {"password", "stand-in-hq-password"},
          {"sni", "hq.velmovpn.com"},
          {"obfs_type", "salamander"},
          {"obfs_password", "stand-in-obfs-password"}}},
    };
}

JsonMap StandInService::defaultSubscription() {
    // The expiry is computed when this runs, 30 days ahead to agree with "days"; it does not move
    // while the service is up.
    return JsonMap{
        {"tier", "pro"},
        {"isActive", true},
        {"expiresAt", isoDate(Clock::now() + std::chrono::hours(24 * 30))},
        {"days", 30},
        {"devices", {{"used", 1}, {"limit", 5}}},
        {"linked", false},
        {"trialEndsAt", nullptr},
    };
}

JsonMap StandInService::defaultServers() {
    auto server = [](const char* id, const char* country, const char* code, const char* city, const char* host,
                     bool recommended, const char* tier) {
        return JsonMap{{"id", id},     {"country", country},           {"countryCode", code}, {"city", city},
                       {"host", host}, {"isRecommended", recommended}, {"tier", tier}};
    };
    return JsonMap::array({
        server("nl-1", "Netherlands", "NL", "Amsterdam", "203.0.113.10", true, "free"),
        server("de-1", "Germany", "DE", "Frankfurt", "203.0.113.20", false, "pro"),
        server("fi-1", "Finland", "FI", "Helsinki", "203.0.113.30", false, "pro"),
    });
}

StandInService::StandInService() : StandInService(Options{}) {}

// Registers the routes and binds the port before the listening thread starts, then returns once
// the server is running, so a test can send requests straight away. A port that cannot be bound
// throws before any thread exists.
StandInService::StandInService(Options options)
    : secret_(options.secret),
      logRequests_(options.logRequests),
      server_(std::make_unique<httplib::Server>()),
      accessLifetime_(options.accessLifetime),
      refreshLifetime_(options.refreshLifetime),
      config_(defaultConfig()),
      subscription_(defaultSubscription()),
      servers_(defaultServers()),
      mtproto_(JsonMap{{"link", "tg://proxy?server=203.0.113.40&port=443&secret=ee0123456789abcdef0123456789abcdef"}}),
      linkCode_(JsonMap{{"code", "VLM-4821"}, {"expiresIn", 600}}) {
    using namespace service_path;
    // The last argument says whether an access token is required. Registration and refresh go
    // without one because they are how a client obtains it; the release route is open as well.
    route(kRegister, "POST", &StandInService::registerDevice, false);
    route(kRefresh, "POST", &StandInService::refresh, false);
    route(kConfig, "GET", &StandInService::config, true);
    route(kSubscription, "GET", &StandInService::subscription, true);
    route(kServers, "GET", &StandInService::servers, true);
    route(kLinkCode, "POST", &StandInService::linkCode, true);
    route(kMtproto, "GET", &StandInService::mtproto, true);
    route(kSupport, "POST", &StandInService::support, true);
    route(kRelease, "GET", &StandInService::release, false);

    // Port 0 lets the system pick a free port, so several instances can run side by side;
    // baseUrl() then reports the chosen one.
    if (options.port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("stand-in service: cannot bind 127.0.0.1");
    } else {
        if (!server_->bind_to_port("127.0.0.1", options.port))
            throw std::runtime_error("stand-in service: cannot bind 127.0.0.1:" + std::to_string(options.port));
        port_ = options.port;
    }
    // Set here and not in the initialiser list because the download URL contains port_, which is
    // known only after binding.
    release_ = JsonMap{{"version", VELMO_VERSION},
                       {"url", baseUrl() + "/download"},
                       {"changes", "Исправления и улучшения стабильности"}};
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Wakes delayed requests before stopping the server. Otherwise a handler in waitFor() would hold
// up the join for the rest of its delay.
StandInService::~StandInService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string StandInService::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void StandInService::setAccessLifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(mutex_);
    accessLifetime_ = lifetime;
}

void StandInService::setRefreshLifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(mutex_);
    refreshLifetime_ = lifetime;
}

std::size_t StandInService::registeredDevices() const {
    std::lock_guard lock(mutex_);
    return devices_.size();
}

// A lifetime of zero or less gives a correctly signed token that is already expired: -60 puts exp
// a minute in the past.
std::string StandInService::issueToken(std::string_view type, std::chrono::seconds lifetime) const {
    return makeToken("device-test", type, lifetime);
}

// Builds header.payload.signature, each part base64url-encoded and the signature covering the
// first two with their dot. The serial in jti makes tokens differ even when the same subject gets
// two within one second.
std::string StandInService::makeToken(std::string_view subject, std::string_view type,
                                      std::chrono::seconds lifetime) const {
    long long now = nowSeconds();
    JsonRecord payload;
    payload["sub"] = std::string(subject);
    payload["typ"] = std::string(type);
    payload["iat"] = now;
    payload["exp"] = now + lifetime.count();
    payload["jti"] = ++tokenSerial_;
    std::string signingInput =
        base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64UrlEncode(toJson(payload));
    return signingInput + "." + base64UrlEncode(hmacSha256(secret_, signingInput));
}

// Returns the payload only for a token with a matching signature, the wanted type and time left.
// The signature is checked over the encoded text, before the payload is decoded or parsed.
std::optional<JsonMap> StandInService::verifyToken(std::string_view token, std::string_view type) const {
    auto firstDot = token.find('.');
    if (firstDot == std::string_view::npos) return std::nullopt;
    auto secondDot = token.find('.', firstDot + 1);
    // Exactly two dots are required: "a.b.c" goes on, while "a.b" and "a.b.c.d" are refused.
    if (secondDot == std::string_view::npos || token.find('.', secondDot + 1) != std::string_view::npos)
        return std::nullopt;
    std::string expected = base64UrlEncode(hmacSha256(secret_, token.substr(0, secondDot)));
    std::string_view signature = token.substr(secondDot + 1);
    // The sizes must match first, because the comparison reads expected.size() bytes from both.
    // CRYPTO_memcmp takes the same time wherever the first difference lies.
    if (signature.size() != expected.size() || CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0)
        return std::nullopt;
    auto payloadText = base64UrlDecode(token.substr(firstDot + 1, secondDot - firstDot - 1));
    if (!payloadText) return std::nullopt;
    auto payload = readJson(*payloadText);
    if (!payload || !payload->is_object()) return std::nullopt;
    auto typ = payload->find("typ");
    auto exp = payload->find("exp");
    if (typ == payload->end() || *typ != type) return std::nullopt;
    // A token whose exp equals the current second already counts as expired, so a 60-second token
    // issued at 1000 is refused from 1060 on.
    if (exp == payload->end() || !exp->is_number_integer() || exp->get<long long>() <= nowSeconds())
        return std::nullopt;
    return *payload;
}

bool StandInService::authorised(const httplib::Request& req) const {
    // A missing header reads as an empty string, which fails the prefix test below. The prefix is
    // matched exactly, case and single space included.
    std::string value = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (!std::string_view(value).starts_with(kBearer)) return false;
    return verifyToken(std::string_view(value).substr(kBearer.size()), "access").has_value();
}

// Copies both lifetimes under one lock, then signs without holding it. Callers must have released
// mutex_ first, since it is taken here. Changing a lifetime affects only pairs issued later.
JsonMap StandInService::tokenPair(const std::string& subject) {
    std::chrono::seconds access, refresh;
    {
        std::lock_guard lock(mutex_);
        access = accessLifetime_;
        refresh = refreshLifetime_;
    }
    return JsonMap{{"access_token", makeToken(subject, "access", access)},
                   {"refresh_token", makeToken(subject, "refresh", refresh)},
                   {"token_type", "Bearer"},
                   {"expires_in", access.count()}};
}

// Like the setters below, replaces the whole document without checking its shape, so a test can
// serve incomplete or odd data. Later requests get the new one.
void StandInService::setConfig(JsonMap v) {
    std::lock_guard lock(mutex_);
    config_ = std::move(v);
}
void StandInService::setSubscription(JsonMap v) {
    std::lock_guard lock(mutex_);
    subscription_ = std::move(v);
}
void StandInService::setServers(JsonMap v) {
    std::lock_guard lock(mutex_);
    servers_ = std::move(v);
}
void StandInService::setMtproto(JsonMap v) {
    std::lock_guard lock(mutex_);
    mtproto_ = std::move(v);
}
void StandInService::setLinkCode(JsonMap v) {
    std::lock_guard lock(mutex_);
    linkCode_ = std::move(v);
}
void StandInService::setRelease(JsonMap v) {
    std::lock_guard lock(mutex_);
    release_ = std::move(v);
}
JsonMap StandInService::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}
JsonMap StandInService::servers() const {
    std::lock_guard lock(mutex_);
    return servers_;
}

void StandInService::setFault(std::string_view path, Fault fault) {
    std::lock_guard lock(mutex_);
    // A path holds one fault at a time: setting another replaces it together with its remaining
    // count.
    faults_.insert_or_assign(std::string(path), std::move(fault));
}

void StandInService::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

// Counts requests as they arrive, including those answered by a fault, a 401 or a 405.
int StandInService::calls(std::string_view path) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(path);
    return it == calls_.end() ? 0 : it->second;
}

int StandInService::totalCalls() const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [path, n] : calls_) total += n;
    return total;
}

std::optional<RecordedRequest> StandInService::lastRequest(std::string_view path) const {
    std::lock_guard lock(mutex_);
    auto it = history_.find(path);
    if (it == history_.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

// Returns a copy, oldest first, so later requests do not alter it. It can be shorter than calls()
// reports, since the history is capped and the counter is not.
std::vector<RecordedRequest> StandInService::requests(std::string_view path) const {
    std::lock_guard lock(mutex_);
    auto it = history_.find(path);
    return it == history_.end() ? std::vector<RecordedRequest>{} : it->second;
}

// Clears counters and history only; faults, registered devices and documents stay as they are.
void StandInService::resetCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    history_.clear();
}

void StandInService::route(const std::string& path, const std::string& method,
                           Reply (StandInService::*handler)(const httplib::Request&), bool needsAuth) {
    // The same function is bound to four verbs, so a request with the wrong one still reaches
    // serve(), where it is recorded and answered with 405 instead of the library's 404.
    auto serveIt = [this, path, method, handler, needsAuth](const httplib::Request& req, httplib::Response& res) {
        serve(path, method, needsAuth, handler, req, res);
    };
    server_->Get(path, serveIt);
    server_->Post(path, serveIt);
    server_->Put(path, serveIt);
    server_->Delete(path, serveIt);
}

void StandInService::waitFor(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    // Waiting releases mutex_, so other requests and the test's thread carry on meanwhile. The
    // predicate ends the wait early on shutdown, also when stopping_ was set before it began.
    stopping_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

constexpr size_t kHistoryPerRoute = 64;

// The order of steps decides what a test sees: recording comes first, a scripted reply bypasses
// the method and token checks, and a wrong method gives 405 even without a token.
void StandInService::serve(const std::string& path, const std::string& method, bool needsAuth,
                           Reply (StandInService::*handler)(const httplib::Request&), const httplib::Request& req,
                           httplib::Response& res) {
    std::optional<Fault> fault;
    {
        std::lock_guard lock(mutex_);
        ++calls_[path];
        auto& recorded = history_[path];
        // A long-running program must not grow without bound: keep the latest requests only.
        if (recorded.size() >= kHistoryPerRoute) recorded.erase(recorded.begin());
        RecordedRequest& rec = recorded.emplace_back();
        rec.method = req.method;
        rec.path = req.path;
        for (const auto& [k, v] : req.headers) rec.headers.emplace(k, v);
        rec.body = req.body;
        if (auto it = faults_.find(path); it != faults_.end()) {
            // Copied because the entry may be erased on the next line, and the fault is applied
            // after the lock is gone.
            fault = it->second;
            // With times at 2, the first request leaves 1 and the second removes the entry, so the
            // third is served normally. Zero or a negative count stays until replaced or cleared.
            // Counting under the lock keeps parallel requests from using one turn twice.
            if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
        }
    }

    auto finish = [&](int status, std::string body) {
        res.status = status;
        res.set_content(std::move(body), "application/json");
        if (logRequests_) std::fprintf(stderr, "%s %s -> %d\n", req.method.c_str(), req.path.c_str(), status);
    };

    // Runs outside the lock and before everything else, so a delay can be combined with a status,
    // a body or a shape.
    if (fault && fault->delay.count() > 0) waitFor(fault->delay);
    if (fault && (fault->status != 0 || fault->body)) {
        // A fault with a body but no status is sent as 200.
        int status = fault->status != 0 ? fault->status : 200;
        std::string body =
            fault->body ? *fault->body : toJson(errorBody(status == 401 ? "unauthorized" : "scripted failure"));
        for (const auto& [name, value] : fault->headers) res.set_header(name, value);
        finish(status, std::move(body));
        return;
    }
    if (req.method != method) return finish(405, toJson(errorBody("method not allowed")));
    if (needsAuth && !authorised(req)) return finish(401, toJson(errorBody("unauthorized")));

    auto [status, body] = (this->*handler)(req);
    // The key is "servers" on every route. Wrapping also applies to an error body from the
    // handler, such as a 400, and keeps its status.
    if (fault && fault->shape == Fault::Shape::WrapInObject) body = JsonMap{{"servers", std::move(body)}};
    if (fault && fault->shape == Fault::Shape::WrapInArray) body = JsonMap::array({std::move(body)});
    finish(status, toJson(body));
}

StandInService::Reply StandInService::registerDevice(const httplib::Request& req) {
    auto body = readJson(req.body);
    if (!body || !body->is_object() || !body->contains("device_id") || !(*body)["device_id"].is_string() ||
        (*body)["device_id"].get<std::string>().empty())
        return {400, errorBody("device_id required")};
    std::string subject;
    {
        std::lock_guard lock(mutex_);
        // Numbers devices in order of first registration: the first id gets 1, the next new one 2.
        // A known id keeps its number, so registering again yields the same subject with fresh
        // tokens.
        auto [it, added] =
            devices_.try_emplace((*body)["device_id"].get<std::string>(), static_cast<int>(devices_.size()) + 1);
        // The subject is built under the lock, which ends before tokenPair() takes it again.
        subject = "device-" + std::to_string(it->second);
    }
    return {200, tokenPair(subject)};
}

StandInService::Reply StandInService::refresh(const httplib::Request& req) {
    auto body = readJson(req.body);
    if (!body || !body->is_object() || !body->contains("refresh_token") || !(*body)["refresh_token"].is_string())
        return {400, errorBody("refresh_token required")};
    // Asking for type "refresh" means an access token is refused here, although it is signed with
    // the same secret.
    auto payload = verifyToken((*body)["refresh_token"].get<std::string>(), "refresh");
    if (!payload) return {401, errorBody("invalid refresh token")};
    auto sub = payload->find("sub");
    // Keeps the subject, so the device stays the same across refreshes. The token just used is not
    // revoked and works until it expires.
    return {200, tokenPair(sub != payload->end() && sub->is_string() ? sub->get<std::string>() : "device-unknown")};
}

StandInService::Reply StandInService::config(const httplib::Request&) {
    std::lock_guard lock(mutex_);
    // The document is copied into the reply while the lock is held, so it can be turned into text
    // later without racing a setter. The other document routes do the same.
    return {200, config_};
}

StandInService::Reply StandInService::subscription(const httplib::Request&) {
    std::lock_guard lock(mutex_);
    return {200, subscription_};
}

StandInService::Reply StandInService::servers(const httplib::Request&) {
    std::lock_guard lock(mutex_);
    return {200, servers_};
}

StandInService::Reply StandInService::linkCode(const httplib::Request&) {
    std::lock_guard lock(mutex_);
    return {200, linkCode_};
}

StandInService::Reply StandInService::mtproto(const httplib::Request&) {
    std::lock_guard lock(mutex_);
    return {200, mtproto_};
}

StandInService::Reply StandInService::support(const httplib::Request& req) {
    auto body = readJson(req.body);
    if (!body || !body->is_object() || !body->contains("message") || !(*body)["message"].is_string() ||
        (*body)["message"].get<std::string>().empty())
        return {400, errorBody("message required")};
    std::lock_guard lock(mutex_);
    // Tickets count up from one accepted message to the next; a rejected request returns before
    // this and uses no number.
    return {200, JsonMap{{"ok", true}, {"ticket", ++supportTickets_}}};
}

StandInService::Reply StandInService::release(const httplib::Request&) {
    std::lock_guard lock(mutex_);
    return {200, release_};
}

}  // namespace velmo::testing
