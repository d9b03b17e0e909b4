#include "api/status_routes.h"

#include <string>

#include "tunnel/builtin_masks.h"

namespace velmo::api {
namespace {

StatusInputs readInputs(const ConnectionState& state, const SettingsStore& settings, const SessionLog& sessions) {
    StatusInputs in;
    in.state = state.report([&] {
        const Settings selected = settings.get();  // the settings lock, inside the state lock
        in.maskId = selected.selectedMaskId;
        in.protocol = selected.selectedProtocol;
        in.attempt = sessions.reconnectAttempt();  // an atomic read, no lock
        in.connectedAt = sessions.connectedAtMs();  // the same
    });
    return in;
}

JsonRecord statusReport(const StatusInputs& in) {
    const std::string maskId = in.maskId.empty() ? "auto" : in.maskId;
    std::string maskName;
    std::string countryCode;
    if (maskId == "auto") {
        maskName = "Авто";
    } else {
        const tunnel::VpnMask* mask = tunnel::findBuiltinMask(maskId);
        if (!mask) mask = &tunnel::builtinMasks.front();
        maskName = mask->name;
        countryCode = mask->countryCode;
    }

    JsonRecord j;
    // Only while the kill switch holds the internet blocked, so the page can say so and offer
    // the way out.
    if (in.state.blocked) j["blocked"] = true;
    // While connected: when this connection was established (ms since 1970), so a page that is
    // reloaded or opened later counts its timer from the connect, not from its own start.
    if (in.state.status == ConnectionStatus::Connected && in.connectedAt > 0) j["connectedAt"] = in.connectedAt;
    j["err"] = in.state.error;
    // What kind of failure the text tells of, for the page's explanation; only with an error.
    if (in.state.kind != ErrorKind::None) j["errorKind"] = errorKindWord(in.state.kind);
    j["maskCountryCode"] = countryCode;
    j["maskId"] = maskId;
    j["maskName"] = maskName;
    j["protocol"] = in.protocol.empty() ? "auto" : in.protocol;
    j["reconnectAttempt"] = in.attempt;
    j["status"] = statusWord(in.state.status);
    // While the engine runs on a desktop whose proxy the client cannot set: the address the
    // user has to set by hand, since nothing is routed until then.
    if (!in.proxyUnset.empty() && (in.state.status == ConnectionStatus::Connected || in.state.status == ConnectionStatus::Connecting))
        j["proxyUnset"] = in.proxyUnset;
    // While connected: whether traffic really goes through ("checking", "ok", "down").
    if (in.state.status == ConnectionStatus::Connected && !in.state.tunnel.empty()) j["tunnel"] = in.state.tunnel;
    return j;
}

}  // namespace

JsonRecord handleStatusExtended(const ConnectionState& state, const SettingsStore& settings,
                                const SessionLog& sessions) {
    return statusReport(readInputs(state, settings, sessions));
}

void handleStatus(const api::Request&, api::Response& res, const ConnectionState& state,
                  const SettingsStore& settings, const SessionLog& sessions, StatusReplyCache& cache,
                  const std::string& unsetProxy) {
    StatusInputs in = readInputs(state, settings, sessions);
    in.proxyUnset = unsetProxy;
    res.status = 200;
    res.setContent(cache.text(in, [&] { return toJsonReply(statusReport(in)); }), "application/json");
}

}  // namespace velmo::api
