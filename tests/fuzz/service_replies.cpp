// The service replies the client decodes: token exchanges, subscription, servers, link code,
// MTProto proxy, support, connection parameters and the release manifest. A stand-in transport
// answers every request with the input as the body; the first byte picks the exchange and the
// status.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "api/account_routes.h"
#include "account/device_identity.h"
#include "account/service_client.h"
#include "account/token_store.h"
#include "account/update_check.h"
#include "settings/settings_store.h"
#include "common/app_dir.h"
#include "common/base64.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/json.h"
#include "platform/platform.h"
#include "tunnel/config_builder.h"
#include "tunnel/config_cache.h"
#include "tests/fuzz/fuzz_support.h"

using namespace velmo;
namespace fs = std::filesystem;

namespace {

// Answers every request with the current reply, never touching the network.
class ReplyTransport final : public HttpClient {
public:
    Result<HttpResponse> send(const HttpRequest& request) override {
        HttpResponse r;
        r.status = status;
        r.body = body.substr(0, std::min(body.size(), request.maxReplyBytes));
        r.bodyBytes = body.size();
        r.headers = {{"Content-Type", "application/json"}};
        return r;
    }
    Result<int> streamLines(const HttpRequest&, const std::function<bool(std::string_view)>&,
                            std::stop_token) override {
        return Error{"no streams here"};
    }
    int status = 200;
    std::string body;
};

// A token the client takes as valid until 2100, so that the requests go out authorised.
std::string lastingToken() {
    const std::string payload = R"({"exp":4102444800})";
    std::string b64 = base64UrlEncode(payload);
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return "eyJhbGciOiJIUzI1NiJ9." + b64 + ".c2ln";
}

Endpoints nowhere() {
    Endpoints e;
    e.serviceApiBase = "http://127.0.0.1:9";
    e.siteUrl = "http://127.0.0.1:9";
    return e;
}

struct Sandbox {
    ~Sandbox() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Puts the lasting pair back when an exchange replaced it.
    void resetTokens() {
        const TokenPair good{token, token};
        if (tokens.loadTokens() != good) tokens.saveTokens(token, token);
    }

    fs::path root = fuzz::scratchDir("service");
    AppDir appDir{root / "app"};
    std::unique_ptr<Platform> platform = makePosixPlatform(PosixPlatformOptions{root / "registry.json"});
    Endpoints endpoints = nowhere();
    ReplyTransport http;
    DeviceIdentity identity{appDir};
    TokenStore tokens{appDir};
    const std::string token = lastingToken();
    ServiceClient service{endpoints, identity, tokens, http};
    SettingsStore settings{appDir, *platform};
    tunnel::ConfigCache cache{appDir, settings, service,
                              tunnel::ConfigConstants{tunnel::makeDomainResolver(), "http://127.0.0.1:9/generate_204"}};
    UpdateChecker updates{endpoints, http};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Sandbox* box = &fuzz::fixture<Sandbox>();
    if (size == 0) return 0;
    const unsigned pick = data[0];
    box->http.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Mostly 200; now and then a failure status, whose body is read or relayed too.
    box->http.status = (pick & 0xC0) == 0xC0 ? ((pick & 0x20) ? 500 : 404) : 200;
    box->resetTokens();

    api::Request get;
    get.method = "GET";
    api::Request post;
    post.method = "POST";
    post.body = R"({"message":"hello"})";
    api::Response res;
    switch (pick % 8) {
        case 0: (void)box->service.registerDevice(); break;
        case 1: (void)box->service.refreshTokens(box->token); break;
        case 2: handleSubscription(get, res, box->service); break;
        case 3: handleServers(get, res, box->service); break;
        case 4: handleLinkCode(post, res, box->service); break;
        case 5: handleMTProto(get, res, box->service); break;
        case 6: (void)box->cache.fetchRealityParams(); break;
        default: {
            (void)toJson(box->updates.check());
            handleSupport(post, res, box->service);
            break;
        }
    }
    if (auto parsed = readServiceReply(box->http.body); parsed) (void)tunnel::realityParamsFromJson(*parsed);
    return 0;
}
