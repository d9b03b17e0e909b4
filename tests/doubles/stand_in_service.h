#pragma once
// A stand-in for the VPN service: its HTTP API (device registration, token refresh, connection
// parameters, subscription, servers, link code, MTProto proxy, support) and the release manifest
// of its web site, served together from one loopback origin. Tokens are HS256-signed JWTs with
// configurable lifetimes. Every route can be given a scripted fault, and every call is counted
// and recorded, so tests can assert both what reached the service and that nothing did.
//
// Thread-safe: tests script and inspect it while the client calls it from other threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace velmo::testing {

// Paths the stand-in serves.
namespace service_path {
inline constexpr const char* kRegister = "/api/auth/register-device";
inline constexpr const char* kRefresh = "/api/v1/auth/refresh";
inline constexpr const char* kConfig = "/api/v1/config";
inline constexpr const char* kSubscription = "/api/v1/subscription";
inline constexpr const char* kServers = "/api/v1/servers";
inline constexpr const char* kLinkCode = "/api/v1/link/generate-code";
inline constexpr const char* kMtproto = "/api/v1/proxy/mtproto";
inline constexpr const char* kSupport = "/api/v1/support";
inline constexpr const char* kRelease = "/win/release.json";  // on the site origin
}  // namespace service_path

// One request as it reached the service.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;
    std::string body;

    // The first header of that name (letter case ignored), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

// A scripted misbehaviour of one route.
struct Fault {
    enum class Shape {
        Normal,
        WrapInObject,  // the normal reply comes as {"servers": <reply>}: an object where an array belongs
        WrapInArray,   // the normal reply comes as [<reply>]: an array where an object belongs
    };

    int status = 0;                      // answer this status instead of the route's own (0: keep it)
    std::optional<std::string> body;     // answer this body instead of the route's own
    std::chrono::milliseconds delay{0};  // wait this long before answering
    Shape shape = Shape::Normal;
    int times = -1;                                            // how many requests it spoils; -1: every one
    std::vector<std::pair<std::string, std::string>> headers;  // added to the scripted reply

    static Fault unauthorized(int times = -1);
    static Fault withStatus(int status, int times = -1);
    static Fault slow(std::chrono::milliseconds delay, int times = -1);
    static Fault malformedJson(int times = -1);
    static Fault objectInsteadOfArray(int times = -1);
    static Fault arrayInsteadOfObject(int times = -1);
    // 200 (or `status`) with exactly `body`.
    static Fault reply(std::string body, int status = 200, int times = -1);
    // A redirect (`status`, 302 unless given) to `location`, with an empty JSON object as body.
    static Fault redirect(std::string location, int status = 302, int times = -1);
};

class StandInService {
public:
    struct Options {
        int port = 0;  // 0: a port the system picks
        std::chrono::seconds accessLifetime{15 * 60};
        std::chrono::seconds refreshLifetime{30 * 24 * 3600};
        std::string secret = "stand-in-signing-key";
        bool logRequests = false;  // one line per request on stderr
    };

    // Binds 127.0.0.1 and serves on a background thread. Throws std::runtime_error when the
    // port cannot be bound.
    StandInService();
    explicit StandInService(Options options);
    ~StandInService();
    StandInService(const StandInService&) = delete;
    StandInService& operator=(const StandInService&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>": both the API base and the site address.
    std::string baseUrl() const;

    // --- tokens
    void setAccessLifetime(std::chrono::seconds lifetime);
    void setRefreshLifetime(std::chrono::seconds lifetime);
    // A token signed like the ones the service hands out; `type` is "access" or "refresh".
    // A negative lifetime gives a token that has already expired.
    std::string issueToken(std::string_view type, std::chrono::seconds lifetime) const;
    // The device ids registered so far, each once.
    std::size_t registeredDevices() const;

    // --- data the routes answer with (JSON values sent as they are)
    void setConfig(JsonMap config);
    void setSubscription(JsonMap subscription);
    void setServers(JsonMap servers);
    void setMtproto(JsonMap mtproto);
    void setLinkCode(JsonMap reply);
    void setRelease(JsonMap manifest);
    JsonMap config() const;
    JsonMap servers() const;

    // --- faults
    void setFault(std::string_view path, Fault fault);
    void clearFaults();

    // --- what reached the service
    int calls(std::string_view path) const;
    int totalCalls() const;
    std::optional<RecordedRequest> lastRequest(std::string_view path) const;
    // Every request to `path` so far, oldest first.
    std::vector<RecordedRequest> requests(std::string_view path) const;
    // Forgets counters and recorded requests (data and faults stay).
    void resetCalls();

    // The default data: a plausible Pro account with a few servers.
    static JsonMap defaultConfig();
    static JsonMap defaultSubscription();
    static JsonMap defaultServers();

private:
    using Reply = std::pair<int, JsonMap>;  // status and body

    void route(const std::string& path, const std::string& method,
               Reply (StandInService::*handler)(const httplib::Request&), bool needsAuth);
    void serve(const std::string& path, const std::string& method, bool needsAuth,
               Reply (StandInService::*handler)(const httplib::Request&), const httplib::Request& req,
               httplib::Response& res);
    bool authorised(const httplib::Request& req) const;
    std::string makeToken(std::string_view subject, std::string_view type, std::chrono::seconds lifetime) const;
    std::optional<JsonMap> verifyToken(std::string_view token, std::string_view type) const;
    JsonMap tokenPair(const std::string& subject);
    void waitFor(std::chrono::milliseconds delay);

    Reply registerDevice(const httplib::Request& req);
    Reply refresh(const httplib::Request& req);
    Reply config(const httplib::Request& req);
    Reply subscription(const httplib::Request& req);
    Reply servers(const httplib::Request& req);
    Reply linkCode(const httplib::Request& req);
    Reply mtproto(const httplib::Request& req);
    Reply support(const httplib::Request& req);
    Reply release(const httplib::Request& req);

    const std::string secret_;
    const bool logRequests_;
    mutable std::atomic<long long> tokenSerial_{0};
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::chrono::seconds accessLifetime_;
    std::chrono::seconds refreshLifetime_;
    std::map<std::string, int> devices_;  // device id -> account number
    int supportTickets_ = 0;
    JsonMap config_, subscription_, servers_, mtproto_, linkCode_, release_;
    std::map<std::string, Fault, std::less<>> faults_;
    std::map<std::string, int, std::less<>> calls_;
    std::map<std::string, std::vector<RecordedRequest>, std::less<>> history_;
};

}  // namespace velmo::testing
