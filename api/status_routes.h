#pragma once
// "/api/status": the connection state with the selected mask and protocol and the reconnect
// count, as the client page polls it.

#include "api/connection_state.h"
#include "common/http_types.h"
#include "api/settings_store.h"
#include "common/json.h"
#include "telemetry/session_log.h"

namespace velmo::api {

// The status report: err, maskCountryCode, maskId, maskName, protocol, reconnectAttempt,
// status; and "blocked" true, ahead of them, while the kill switch holds the internet blocked. Takes the state lock, then the settings lock inside it.
JsonRecord handleStatusExtended(const ConnectionState& state, const SettingsStore& settings,
                                const SessionLog& sessions);

// Any method; always 200.
void handleStatus(const api::Request& req, api::Response& res, const ConnectionState& state,
                  const SettingsStore& settings, const SessionLog& sessions);

}  // namespace velmo::api
