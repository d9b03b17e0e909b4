#pragma once
// "/api/status": the connection state with the selected mask and protocol and the reconnect
// count, as the client page polls it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "tunnel/connection_state.h"
#include "settings/settings_store.h"
#include "api/http_types.h"
#include "common/json.h"
#include "telemetry/session_log.h"

namespace velmo::api {

// Everything the status report is made from, read in one go.
struct StatusInputs {
    ConnectionState::Report state;
    std::string maskId;
    std::string protocol;
    std::int64_t attempt = 0;
    // The address the user has to set as the proxy by hand, on a desktop whose proxy the
    // client cannot set; empty elsewhere.
    std::string proxyUnset;
    std::int64_t connectedAt = 0;  // ms since 1970 when the open session started; 0: none

    bool operator==(const StatusInputs&) const = default;
};

// The last status reply's text and what it was made from. The page asks every second and the
// report rarely changes, so the text is made again only when something it shows has changed.
class StatusReplyCache {
public:
    // The reply text for `in`, made with `make` unless the last one was made from the same.
    template <class Make>
    std::string text(const StatusInputs& in, Make&& make) {
        {
            std::lock_guard lock(mutex_);
            if (last_ && *last_ == in) return text_;
        }
        std::string made = make();
        std::lock_guard lock(mutex_);
        last_ = in;
        text_ = made;
        return made;
    }

private:
    std::mutex mutex_;  // guards the two below
    std::optional<StatusInputs> last_;
    std::string text_;
};

// The status report: err, errorKind (only with an error of a known kind), maskCountryCode, maskId, maskName, protocol, reconnectAttempt,
// status; and "blocked" true, ahead of them, while the kill switch holds the internet blocked;
// and "connectedAt" while connected.
// Takes the state lock, then the settings lock inside it.
JsonRecord handleStatusExtended(const ConnectionState& state, const SettingsStore& settings,
                                const SessionLog& sessions);

// Any method; always 200.
// `unsetProxy`: the engine's address when the desktop's proxy cannot be set by the client (the
// reply then carries "proxyUnset" while connecting or connected), else empty.
void handleStatus(const api::Request& req, api::Response& res, const ConnectionState& state,
                  const SettingsStore& settings, const SessionLog& sessions, StatusReplyCache& cache,
                  const std::string& unsetProxy = {});

}  // namespace velmo::api
