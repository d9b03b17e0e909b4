#include "api/status_routes.h"

#include <string>

#include "common/http_reply.h"
#include "tunnel/builtin_masks.h"

namespace velmo::api {

JsonRecord handleStatusExtended(const ConnectionState& state, const SettingsStore& settings,
                                const SessionLog& sessions) {
    Settings selected;
    std::int64_t attempt = 0;
    const auto report = state.report([&] {
        selected = settings.get();              // the settings lock, inside the state lock
        attempt = sessions.reconnectAttempt();  // an atomic read, no lock
    });

    const std::string maskId = selected.selectedMaskId.empty() ? "auto" : selected.selectedMaskId;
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
    const std::string protocol = selected.selectedProtocol.empty() ? "auto" : selected.selectedProtocol;

    JsonRecord j;
    // Only while the kill switch holds the internet blocked, so the page can say so and offer
    // the way out.
    if (report.blocked) j["blocked"] = true;
    j["err"] = report.error;
    j["maskCountryCode"] = countryCode;
    j["maskId"] = maskId;
    j["maskName"] = maskName;
    j["protocol"] = protocol;
    j["reconnectAttempt"] = attempt;
    j["status"] = report.status;
    return j;
}

void handleStatus(const api::Request&, api::Response& res, const ConnectionState& state,
                  const SettingsStore& settings, const SessionLog& sessions) {
    replyJson(res, handleStatusExtended(state, settings, sessions));
}

}  // namespace velmo::api
