#include "telemetry/diagnostics.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/json.h"
#include "common/url.h"

namespace velmo {

namespace {

// Has to match the number of rows in diagRowTemplate and of entries in the checks array of run; a
// row's index ties the two together.
constexpr std::size_t kRowCount = 6;
constexpr std::size_t kErrorTextBytes = 60;
constexpr std::size_t kMinSpeedBytes = 100000;
constexpr int kRedirects = 10;

std::string ms(std::int64_t value) {
    return std::to_string(value) + " мс";
}

std::string oneDecimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// The first `limit` bytes of `text`, followed by "…" when it was longer. The cut never splits
// a UTF-8 sequence, so the row stays valid text.
std::string clip(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[cut] is the first byte dropped; while it is a continuation byte, the cut moves back to
    // the start of that character. With limit 3, the four bytes of "аб" are cut at 2 and give
    // "а…". The ellipsis comes on top of the limit.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "…";
}

// A round trip's time as the server row grades it.
std::pair<std::string, std::string> gradeLatency(std::int64_t took) {
    const std::string prefix = ms(took) + " — ";
    if (took > 1200) return {diag::kFail, prefix + "очень медленно"};
    if (took > 600) return {diag::kWarn, prefix + "медленно"};
    if (took > 200) return {diag::kOk, prefix + "нормально"};
    return {diag::kOk, prefix + "отлично"};
}

}  // namespace

DiagnosticsTargets DiagnosticsTargets::from(const Endpoints& endpoints) {
    DiagnosticsTargets t;
    t.connectivityUrl = endpoints.diagnosticsCheckUrl;
    t.dnsCheckHost = endpoints.dnsCheckHost;
    // Asked on the service's own scheme: its free service answers plain HTTP only.
    t.ipInfoUrl = endpoints.ipService1 + "/json/?fields=countryCode,isp";
    t.siteUrl = endpoints.siteUrl;
    t.speedTestUrls = endpoints.speedTestUrls;
    return t;
}

std::vector<DiagResult> diagRowTemplate(const std::string& serverHost) {
    return {
        {"Интернет", "Доступность сети", diag::kPending, ""},
        {"DNS", "Разрешение имён", diag::kPending, ""},
        {"VPN-туннель", "Трафик вне России", diag::kPending, ""},
        {"Сервер", "Пинг " + serverHost, diag::kPending, ""},
        {"Скорость", "Загрузка 1 МБ", diag::kPending, ""},
        {"DNS-утечка", "Куда уходят запросы имён", diag::kPending, ""},
    };
}

Diagnostics::Diagnostics(DiagnosticsTargets targets, HttpClient& http, const ConnectionState& state,
                         Resolver resolve, const Clock& clock, DiagnosticsLimits limits, ServerPing serverPing)
    : targets_(std::move(targets)),
      http_(http),
      state_(state),
      resolve_(std::move(resolve)),
      clock_(clock),
      limits_(limits),
      serverPing_(std::move(serverPing)),
      siteHost_([this] {
          auto parts = parseUrl(targets_.siteUrl);
          return parts ? parts->host : std::string();
      }()) {}

Diagnostics::~Diagnostics() = default;  // runs_ asks the run to stop and joins it

bool Diagnostics::startDiagnostics() {
    // Read before the lock: the choice lives in a record of its own with a lock of its own.
    std::string serverHost = serverPing_.chosenHost && serverPing_.ping ? serverPing_.chosenHost() : std::string();
    {
        std::unique_lock lock(mutex_);
        if (running_) return false;
        rows_ = diagRowTemplate(serverHost.empty() ? siteHost_ : serverHost);
        running_ = true;
    }
    try {
        runs_.spawn([this, serverHost = std::move(serverHost)](std::stop_token stop) { run(stop, serverHost); });
    } catch (const std::system_error&) {
        {
            std::unique_lock rowsLock(mutex_);
            running_ = false;
        }
        idle_.notify_all();
        return false;
    }
    return true;
}

Diagnostics::Results Diagnostics::getDiagResults() const {
    std::shared_lock lock(mutex_);
    return {rows_, running_};
}

void Diagnostics::diagSetRunning(std::size_t index) {
    std::unique_lock lock(mutex_);
    if (index < rows_.size()) rows_[index].status = diag::kRunning;
}

void Diagnostics::diagSet(std::size_t index, const std::string& status, const std::string& detail) {
    std::unique_lock lock(mutex_);
    if (index >= rows_.size()) return;
    rows_[index].status = status;
    rows_[index].detail = detail;
}

bool Diagnostics::waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Returns at once when nothing runs. run clears the flag before it joins overrun lookups, so
    // true means the rows have stopped changing, not that the thread has ended.
    return idle_.wait_for(lock, limit, [this] { return !running_; });
}

void Diagnostics::run(std::stop_token stop, const std::string& serverHost) {
    const bool connected = state_.getState() == ConnectionStatus::Connected;
    const DiagClient quick{http_, limits_.quick, {}};
    const DiagClient tunnel{http_, limits_.quick, connected ? targets_.tunnelProxy : std::string()};
    const DiagClient slow{http_, limits_.speed, {}};
    // Name lookups that ran past their limit; joined after the run has ended.
    std::vector<std::jthread> lookups;

    const std::function<Outcome()> checks[kRowCount] = {
        [&] { return checkInternet(quick); },
        [&] { return checkNameLookup(lookups); },
        [&] { return checkTunnel(connected, tunnel); },
        [&] { return serverHost.empty() ? checkSite(quick) : checkServer(serverHost); },
        [&] { return checkSpeed(slow); },
        [&] { return checkLeak(connected, tunnel); },
    };
    for (std::size_t i = 0; i < kRowCount && !stop.stop_requested(); ++i) {
        diagSetRunning(i);
        auto [status, detail] = checks[i]();
        diagSet(i, status, detail);
    }
    {
        std::unique_lock lock(mutex_);
        running_ = false;
    }
    idle_.notify_all();
    // Every row is final: the run has ended for the page. A lookup that overran is still
    // joined here, on the run's own thread, however long the resolver takes.
    lookups.clear();
}

Diagnostics::Outcome Diagnostics::checkInternet(const DiagClient& client) const {
    HttpRequest request;
    request.method = "HEAD";
    request.url = targets_.connectivityUrl;
    request.timeout = client.limit;
    request.maxRedirects = kRedirects;
    request.proxy = client.proxy;
    const auto start = clock_.monotonicNow();
    auto reply = client.http.send(request);
    const auto took = clock_.millisecondsSince(start);
    if (!reply) return {diag::kFail, "Нет доступа: " + clip(reply.error(), kErrorTextBytes)};
    return {diag::kOk, ms(took)};
}

Diagnostics::Outcome Diagnostics::checkNameLookup(std::vector<std::jthread>& lookups) const {
    // The resolver has no time limit of its own: it runs on a thread of its own while this
    // one waits at most `limits_.lookup`. A lookup that overruns is left to finish and joined
    // once the run has ended; its late answer goes into the shared record and is dropped.
    struct Shared {
        std::mutex mutex;  // guards done and result
        std::condition_variable cv;
        bool done = false;
        Status result;
    };
    auto shared = std::make_shared<Shared>();
    const auto start = clock_.monotonicNow();
    try {
        // The lambda holds its own copies of the record, resolver and host and uses nothing of
        // this frame or object, since it may still be running after this method has returned. It
        // takes no stop token, so joining it waits until the resolver returns.
        lookups.emplace_back([shared, resolve = resolve_, host = targets_.dnsCheckHost] {
            // Calling an empty std::function would throw, and an exception that leaves a thread
            // ends the program.
            Status result = resolve ? resolve(host) : Status(Error{"no resolver"});
            {
                std::lock_guard lock(shared->mutex);
                shared->result = std::move(result);
                shared->done = true;
            }
            shared->cv.notify_all();
        });
    } catch (const std::system_error&) {
        return {diag::kFail, "DNS не работает"};
    }
    bool finished = false;
    Status result;
    {
        std::unique_lock lock(shared->mutex);
        finished = shared->cv.wait_for(lock, limits_.lookup, [&] { return shared->done; });
        if (finished) result = shared->result;
    }
    const auto took = clock_.millisecondsSince(start);
    if (!finished || !result) return {diag::kFail, "DNS не работает"};
    // With the default limit of 8000 ms, an answer after 2000 ms is ok, one after 2001 ms is a
    // warning, and none in time is a failure.
    if (took > 2000) return {diag::kWarn, ms(took) + " — медленно"};
    return {diag::kOk, ms(took)};
}

Diagnostics::Outcome Diagnostics::checkTunnel(bool connected, const DiagClient& client) const {
    if (!connected) return {diag::kWarn, "VPN не подключён"};
    // The connection's own check has found that no server carries traffic: say so, whatever a
    // lookup through the dead inbound would have shown.
    if (state_.report().tunnel == "down") return {diag::kFail, "Серверы VPN не отвечают"};
    auto info = fetchIPInfo(client);
    if (!info) return {diag::kWarn, "Не удалось проверить"};
    if (info->countryCode == "RU") return {diag::kWarn, "Трафик идёт через Россию!"};
    return {diag::kOk, info->countryCode + " · " + info->isp};
}

Diagnostics::Outcome Diagnostics::checkSite(const DiagClient& client) const {
    HttpRequest request;
    request.method = "HEAD";
    request.url = targets_.siteUrl;
    request.timeout = client.limit;
    request.maxRedirects = kRedirects;
    request.proxy = client.proxy;
    const auto start = clock_.monotonicNow();
    auto reply = client.http.send(request);
    const auto took = clock_.millisecondsSince(start);
    if (!reply) return {diag::kFail, "Сервер недоступен"};
    return gradeLatency(took);
}

Diagnostics::Outcome Diagnostics::checkServer(const std::string& host) const {
    const std::int64_t took = serverPing_.ping(host);
    if (took < 0) return {diag::kFail, "Сервер недоступен"};
    return gradeLatency(took);
}

Diagnostics::Outcome Diagnostics::checkSpeed(const DiagClient& client) const {
    auto speed = measureSpeed(client);
    if (!speed) return {diag::kWarn, "Не удалось измерить"};
    if (*speed < 1.0) return {diag::kWarn, oneDecimal(*speed) + " Мбит/с — медленно"};
    return {diag::kOk, oneDecimal(*speed) + " Мбит/с"};
}

Diagnostics::Outcome Diagnostics::checkLeak(bool connected, const DiagClient& client) const {
    if (!connected) return {diag::kWarn, "VPN не подключён"};
    // The connection's own check has found that no server carries traffic: say so, whatever a
    // lookup through the dead inbound would have shown.
    if (state_.report().tunnel == "down") return {diag::kFail, "Серверы VPN не отвечают"};
    auto info = fetchIPInfo(client);
    if (!info) return {diag::kWarn, "Не удалось проверить"};
    if (info->countryCode == "RU") return {diag::kWarn, "Возможна DNS-утечка через Россию"};
    return {diag::kOk, "Утечка не обнаружена"};
}

Result<IpInfo> Diagnostics::fetchIPInfo(const DiagClient& client) const {
    HttpRequest request;
    request.url = targets_.ipInfoUrl;
    request.timeout = client.limit;
    request.proxy = client.proxy;
    auto reply = client.http.send(request);
    if (!reply) return Error{reply.error()};
    IpInfo info;
    auto read = readJsonRecord(reply->body, [&](JsonFields& f) {
        f.read("countryCode", info.countryCode).read("isp", info.isp);
    });
    if (!read) return Error{read.error()};
    return info;
}

Result<double> Diagnostics::measureSpeed(const DiagClient& client) const {
    for (const auto& url : targets_.speedTestUrls) {
        HttpRequest request;
        request.url = url;
        // The limit applies to each address, so with several slow ones the row can take a multiple
        // of it.
        request.timeout = client.limit;
        request.proxy = client.proxy;
        request.discardBody = true;
        const auto start = clock_.monotonicNow();
        auto reply = client.http.send(request);
        if (!reply) continue;
        const auto took = clock_.millisecondsSince(start);
        // A small reply says little about speed, and a time of 0 ms would divide by zero; both
        // move on to the next address. Bytes times 8 are bits, and bits per millisecond divided by
        // 1000 are Mbit/s: 1000000 bytes in 2000 ms give 4.0.
        if (reply->bodyBytes > kMinSpeedBytes && took > 0)
            return static_cast<double>(reply->bodyBytes) * 8.0 / static_cast<double>(took) / 1000.0;
    }
    return Error{"no endpoint succeeded"};
}

}  // namespace velmo

namespace velmo::telemetry {


}  // namespace velmo::telemetry
