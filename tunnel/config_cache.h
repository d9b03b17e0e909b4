#pragma once
// The engine configuration for the next start: fresh connection parameters from the service,
// the user's choices applied, built and kept in config.json with its version stamp in
// config.version. When the service cannot deliver, the last configuration built is used again,
// provided it belongs to the current configuration generation.

#include <string>
#include <vector>
#include <string_view>

#include "account/service_client.h"
#include "settings/settings_store.h"
#include "common/app_dir.h"
#include "common/json.h"
#include "common/result.h"
#include "tunnel/config_builder.h"
#include "tunnel/connection_state.h"

namespace velmo::tunnel {

// The configuration generation; a cache stamped with another one is removed.
inline constexpr std::string_view kConfigGeneration = "sb15";

struct VpnConfig {
    std::string bytes;  // the engine configuration document
    std::string stamp;  // its version stamp
    std::vector<std::string> notes;  // lines the engine's log starts with (members left out)
};

// True when `bytes` contain both "default_domain_resolver" and "domain_resolver" (a byte
// search, no JSON parsing).
bool configHasDomainResolver(std::string_view bytes);

// Reads the service's "/api/v1/config" reply (tolerant reading; a member of the wrong type is
// an error). "hq" that is null or missing gives no hq record.
Result<realityParams> realityParamsFromJson(const JsonMap& value);

// "sb15-<protocol>-<mask>-<server host>-ab<true|false>-d<suffix count>".
std::string configVersionStamp(std::string_view protocol, std::string_view maskId, std::string_view serverHost,
                               bool adBlocker, std::size_t suffixCount);

class ConfigCache {
public:
    // No lock of its own: it runs inside a connect sequence, and the settings are read through
    // the settings store's lock.
    ConfigCache(AppDir& appDir, const SettingsStore& settings, ServiceClient& service, ConfigConstants constants);

    // The engine configuration and its stamp. Errors: "auth: <cause>", the service request's
    // error, "empty config" (all three hidden by a usable cache), the builder's error, or
    // "config build missing domain_resolver". With `kind`, a failure's kind is put there:
    // ServiceUnreachable, ServiceError, ParamsRefused (the client's check of the parameters)
    // or ServiceNoConfig (everything else).
    Result<VpnConfig> fetchVPNConfig(ErrorKind* kind = nullptr);

    // Fresh connection parameters: "auth: <cause>", the request's error, or "empty config";
    // a failure's kind as above.
    Result<realityParams> fetchRealityParams(ErrorKind* kind = nullptr);

    // Removes config.json and config.version unless the stamp is of the current generation
    // and the document has the domain resolver and no "detour" key; a stamp of the current
    // generation beside an unreadable document removes nothing. Reports nothing.
    void purgeStaleConfig();

    std::filesystem::path configPath() const { return appDir_.file("config.json"); }
    std::filesystem::path stampPath() const { return appDir_.file("config.version"); }

private:
    AppDir& appDir_;
    const SettingsStore& settings_;
    ServiceClient& service_;
    const ConfigConstants constants_;
};

}  // namespace velmo::tunnel
