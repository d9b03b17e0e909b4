#include "tunnel/config_cache.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "platform/platform.h"
#include "tests/doubles/stand_in_service.h"
#include "tests/doubles/temp_dir.h"
#include "tunnel/domain_groups.h"
#include "tunnel/domain_tunnel.h"

namespace velmo::tunnel {
namespace {

namespace fs = std::filesystem;
using testing::Fault;
using testing::StandInService;
using testing::TempDir;
namespace path = testing::service_path;

// A document the current generation keeps: it has the resolver keys and no "detour".
const std::string kGoodCache = R"({"route":{"default_domain_resolver":{"server":"local"}},"x":"cached"})";

// Members are built in the order of their declaration and depend on earlier ones: the client needs
// the service's address, and the cache needs the settings, the client and the constants. Moving
// one up could hand out an object that is not built yet.
class ConfigCacheTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(appDir.ensure()); }

    Endpoints endpoints() const {
        Endpoints e;
        e.serviceApiBase = service.baseUrl();
        return e;
    }
    // A failed ASSERT here leaves only this helper, not the test that called it; the failure is
    // still recorded.
    void writeCache(const std::string& config, const std::string& stamp) {
        ASSERT_TRUE(writeFileAtomic(cache.configPath(), config));
        ASSERT_TRUE(writeFileAtomic(cache.stampPath(), stamp));
    }
    void choose(std::function<void(Settings&)> change) { ASSERT_TRUE(settings.update(change)); }
    // value() throws when the file cannot be read, which GoogleTest reports as a failure of the
    // running test.
    std::string fileText(const fs::path& p) { return readFile(p).value(); }

    StandInService service;
    TempDir tmp;
    AppDir appDir{tmp / "velmo-vpn"};
    std::unique_ptr<Platform> platform = makePosixPlatform(PosixPlatformOptions{tmp / "registry.json"});
    SettingsStore settings{appDir, *platform};
    DeviceIdentity identity{appDir};
    TokenStore tokens{appDir};
    std::unique_ptr<HttpClient> http = makeHttpClient(Transport::Direct);
    ServiceClient client{endpoints(), identity, tokens, *http};
    ConfigConstants constants{makeDomainResolver(), "http://cp.cloudflare.com/generate_204"};
    ConfigCache cache{appDir, settings, client, constants};
};

TEST_F(ConfigCacheTest, FreshInstallationBuildsAndCaches) {
    auto config = cache.fetchVPNConfig();
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->stamp, "sb15-auto-auto--abfalse-d10");

    auto params = realityParamsFromJson(StandInService::defaultConfig());
    ASSERT_TRUE(params);
    auto expected = buildSingboxConfig(*params, "auto", "auto", false,
                                       domainSuffixesFor(defaultDomainTunnelEnabled()), constants);
    EXPECT_EQ(config->bytes, expected.value());
    EXPECT_EQ(fileText(cache.configPath()), config->bytes);
    EXPECT_EQ(fileText(cache.stampPath()), "sb15-auto-auto--abfalse-d10");

    auto doc = readJson(config->bytes).value();
    EXPECT_EQ(doc["outbounds"][0]["server"], "203.0.113.10");
    EXPECT_EQ(doc["outbounds"][0]["uuid"], "5f0c2a4e-8d1b-4c3e-9a7f-2b6d1e0c9a41");
    EXPECT_EQ(service.calls(path::kConfig), 1);
    EXPECT_EQ(service.lastRequest(path::kConfig)->header("Authorization").value().rfind("Bearer ", 0), 0u);
}

TEST_F(ConfigCacheTest, StampText) {
    struct Case {
        std::function<void(Settings&)> choice;
        std::optional<std::vector<std::string>> tunnel;  // nullopt: no domain_tunnel.json
        std::string stamp;
    };
    const std::vector<Case> cases = {
        {[](Settings&) {}, std::nullopt, "sb15-auto-auto--abfalse-d10"},
        {[](Settings& s) {
             s.selectedProtocol = "";
             s.selectedMaskId = "";
         },
         std::nullopt, "sb15-auto-auto--abfalse-d10"},
        {[](Settings& s) {
             s.selectedProtocol = "hq";
             s.selectedMaskId = "vk";
             s.selectedServerHost = "198.51.100.7";
             s.adBlocker = true;
         },
         std::vector<std::string>{"vk", "ru_sites", "vk", "nope"}, "sb15-hq-vk-198.51.100.7-abtrue-d10"},
        {[](Settings& s) { s.selectedProtocol = "rv"; }, std::vector<std::string>{}, "sb15-rv-auto--abfalse-d0"},
    };
    for (const Case& c : cases) {
        choose([](Settings& s) { s = Settings{}; });
        choose(c.choice);
        fs::remove(appDir.file("domain_tunnel.json"));
        if (c.tunnel) {
            ASSERT_TRUE(saveDomainTunnelEnabled(appDir, *c.tunnel));
        }
        auto config = cache.fetchVPNConfig();
        ASSERT_TRUE(config) << config.error();
        EXPECT_EQ(config->stamp, c.stamp);
        EXPECT_EQ(fileText(cache.stampPath()), c.stamp);
    }
}

TEST_F(ConfigCacheTest, PurgeRules) {
    struct Case {
        const char* name;
        std::optional<std::string> stamp;   // nullopt: no config.version
        std::optional<std::string> config;  // nullopt: no config.json
        bool kept;                          // both files (as far as they exist) stay
    };
    const std::vector<Case> cases = {
        {"current stamp, good document", "sb15-auto-auto--abfalse-d10", kGoodCache, true},
        {"stamp of just the generation", "sb15", kGoodCache, true},
        {"no stamp", std::nullopt, kGoodCache, false},
        {"older generation", "sb13-auto-auto--abfalse-d10", kGoodCache, false},
        {"stamp shorter than four bytes", "sb1", kGoodCache, false},
        {"empty stamp", "", kGoodCache, false},
        {"document without the default resolver", "sb15-x", R"({"domain_resolver":{}})", false},
        {"document with a detour key", "sb15-x", R"({"default_domain_resolver":{},"detour":"direct"})", false},
        {"document with a detour value", "sb15-x", R"({"default_domain_resolver":{},"a":["detour"]})", false},
        {"current stamp, document missing", "sb15-auto", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(cache.configPath());
        fs::remove(cache.stampPath());
        if (c.stamp) {
            ASSERT_TRUE(writeFileAtomic(cache.stampPath(), *c.stamp));
        }
        if (c.config) {
            ASSERT_TRUE(writeFileAtomic(cache.configPath(), *c.config));
        }
        cache.purgeStaleConfig();
        EXPECT_EQ(fs::exists(cache.stampPath()), c.stamp.has_value() && c.kept);
        EXPECT_EQ(fs::exists(cache.configPath()), c.config.has_value() && c.kept);
    }
}

TEST_F(ConfigCacheTest, UnreadableDocumentWithCurrentStampRemovesNothing) {
    fs::create_directory(cache.configPath());  // exists, but cannot be read as a file
    ASSERT_TRUE(writeFileAtomic(cache.stampPath(), "sb15-auto-auto--abfalse-d10"));
    cache.purgeStaleConfig();
    EXPECT_TRUE(fs::exists(cache.stampPath()));

    service.setFault(path::kConfig, Fault::withStatus(503));
    auto config = cache.fetchVPNConfig();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), "/api/v1/config 503");
}

TEST_F(ConfigCacheTest, FailedFetchFallsBackToACurrentCache) {
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty server", [&] { service.setConfig(JsonMap{{"server", ""}, {"uuid", "u"}}); }, "empty config"},
        {"missing server", [&] { service.setConfig(JsonMap::object()); }, "empty config"},
        {"status 500", [&] { service.setFault(path::kConfig, Fault::withStatus(500)); }, "/api/v1/config 500"},
        {"401 twice", [&] { service.setFault(path::kConfig, Fault::unauthorized()); }, "/api/v1/config 401"},
        {"no registration", [&] { service.setFault(path::kRegister, Fault::withStatus(500)); },
         "auth: register 500"},
        {"wrong type", [&] { service.setConfig(JsonMap{{"server", "1.2.3.4"}, {"port", "443"}}); },
         "json: cannot read string into field \"port\" of type int64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.setConfig(StandInService::defaultConfig());
        service.clearFaults();
        // Each case starts unregistered, so that the registration fault can bite.
        fs::remove(tokens.path());
        TokenStore freshTokens(appDir);
        ServiceClient freshClient(endpoints(), identity, freshTokens, *http);
        ConfigCache freshCache(appDir, settings, freshClient, constants);
        c.fault();

        // Without a cache the error comes through.
        fs::remove(cache.configPath());
        fs::remove(cache.stampPath());
        auto bare = freshCache.fetchVPNConfig();
        ASSERT_FALSE(bare);
        EXPECT_EQ(bare.error(), c.error);
        EXPECT_FALSE(fs::exists(cache.configPath()));

        // With a current cache the cached bytes come back, stamped for the current settings,
        // and nothing is written.
        writeCache(kGoodCache, "sb15-old-stamp");
        auto cached = freshCache.fetchVPNConfig();
        ASSERT_TRUE(cached) << cached.error();
        EXPECT_EQ(cached->bytes, kGoodCache);
        EXPECT_EQ(cached->stamp, "sb15-auto-auto--abfalse-d10");
        EXPECT_EQ(fileText(cache.stampPath()), "sb15-old-stamp");
    }
}

TEST_F(ConfigCacheTest, StaleCacheIsPurgedBeforeAFailingFetch) {
    writeCache(kGoodCache, "sb13-auto-auto--abfalse-d10");
    service.setFault(path::kConfig, Fault::withStatus(502));
    auto config = cache.fetchVPNConfig();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), "/api/v1/config 502");
    EXPECT_FALSE(fs::exists(cache.configPath()));
    EXPECT_FALSE(fs::exists(cache.stampPath()));

    // A stamp removed by a changed choice takes the document with it at the next call.
    writeCache(kGoodCache, "sb15-auto-auto--abfalse-d10");
    fs::remove(cache.stampPath());
    EXPECT_FALSE(cache.fetchVPNConfig());
    EXPECT_FALSE(fs::exists(cache.configPath()));
}

// Each way the configuration can fail says which kind of failure it is, beside its text: the
// request that never reached the service, the service's error status (for the configuration or
// for the registration before it), a reply of no use, parameters the client's check refuses.
TEST_F(ConfigCacheTest, EachFailureCarriesItsKind) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool unreachable;  // through a client whose service address nobody listens at
        ErrorKind kind;
        std::string text;  // the start of the error text
    };
    const std::vector<Case> cases = {
        {"nobody listens", [] {}, true, ErrorKind::ServiceUnreachable, "auth: "},
        {"config 502", [this] { service.setFault(path::kConfig, Fault::withStatus(502)); }, false,
         ErrorKind::ServiceError, "/api/v1/config 502"},
        {"register 503", [this] { service.setFault(path::kRegister, Fault::withStatus(503)); }, false,
         ErrorKind::ServiceError, "auth: register 503"},
        {"register reply of no use", [this] { service.setFault(path::kRegister, Fault::malformedJson()); }, false,
         ErrorKind::ServiceNoConfig, "auth: "},
        {"config reply of no use", [this] { service.setFault(path::kConfig, Fault::malformedJson()); }, false,
         ErrorKind::ServiceNoConfig, ""},
        {"empty server",
         [this] {
             JsonMap reply = StandInService::defaultConfig();
             reply["server"] = "";
             service.setConfig(reply);
         },
         false, ErrorKind::ServiceNoConfig, "empty config"},
        {"flow the client refuses",
         [this] {
             JsonMap reply = StandInService::defaultConfig();
             reply["flow"] = "xtls-rprx-other";
             service.setConfig(reply);
         },
         false, ErrorKind::ParamsRefused, ""},
    };
    Endpoints nowhere;
    nowhere.serviceApiBase = "http://127.0.0.1:1";  // loopback, and no one there
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.clearFaults();
        service.setConfig(StandInService::defaultConfig());
        tokens.saveTokens("", "");  // every case registers anew
        fs::remove(cache.configPath());  // and no cache hides its failure
        c.arrange();
        ServiceClient deadClient{nowhere, identity, tokens, *http};
        ConfigCache deadCache{appDir, settings, deadClient, constants};
        ErrorKind kind = ErrorKind::None;
        auto config = (c.unreachable ? deadCache : cache).fetchVPNConfig(&kind);
        ASSERT_FALSE(config);
        EXPECT_EQ(kind, c.kind) << config.error();
        EXPECT_EQ(config.error().rfind(c.text, 0), 0u) << config.error();
    }
}

TEST_F(ConfigCacheTest, SuccessfulFetchReplacesTheCache) {
    writeCache(kGoodCache, "sb15-old");
    auto config = cache.fetchVPNConfig();
    ASSERT_TRUE(config);
    EXPECT_NE(config->bytes, kGoodCache);
    EXPECT_EQ(fileText(cache.configPath()), config->bytes);
    EXPECT_EQ(fileText(cache.stampPath()), config->stamp);
    // The document holds the user id and passwords: the rebuilt file is the owner's alone,
    // whatever mode the one it replaced had.
    EXPECT_EQ(fs::status(cache.configPath()).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConfigCacheTest, ServerOverrideReplacesVlessServerRouteRuleAndHq) {
    struct Case {
        const char* name;
        JsonMap hq;          // the reply's "hq"
        bool hqOutbound;     // whether the document then has the "hq" outbound
    };
    JsonMap withHq = StandInService::defaultConfig()["hq"];
    JsonMap emptyHq = withHq;
    emptyHq["server"] = "";
    const std::vector<Case> cases = {
        {"hq offered", withHq, true},
        {"hq with an empty server becomes present", emptyHq, true},
        {"no hq", nullptr, false},
    };
    choose([](Settings& s) { s.selectedServerHost = "198.51.100.7"; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonMap reply = StandInService::defaultConfig();
        reply["hq"] = c.hq;
        service.setConfig(reply);
        auto config = cache.fetchVPNConfig();
        ASSERT_TRUE(config) << config.error();
        EXPECT_EQ(config->stamp, "sb15-auto-auto-198.51.100.7-abfalse-d10");
        auto doc = readJson(config->bytes).value();

        bool sawHq = false;
        int vless = 0;
        for (const auto& out : doc["outbounds"]) {
            if (out["type"] == "vless") {
                ++vless;
                EXPECT_EQ(out["server"], "198.51.100.7");
            }
            if (out["tag"] == "hq") {
                sawHq = true;
                EXPECT_EQ(out["server"], "198.51.100.7");
            }
        }
        EXPECT_EQ(vless, 17);
        EXPECT_EQ(sawHq, c.hqOutbound);
        EXPECT_EQ(doc["route"]["rules"][1]["ip_cidr"], JsonMap::array({"198.51.100.7/32"}));
        EXPECT_EQ(config->bytes.find("203.0.113.10"), std::string::npos);
    }
}

TEST_F(ConfigCacheTest, WithoutOverrideTheServiceServerStands) {
    auto doc = readJson(cache.fetchVPNConfig().value().bytes).value();
    EXPECT_EQ(doc["route"]["rules"][1]["ip_cidr"], JsonMap::array({"203.0.113.10/32"}));
    EXPECT_EQ(doc["outbounds"][17]["tag"], "hq");
    EXPECT_EQ(doc["outbounds"][17]["server"], "203.0.113.10");
}

TEST_F(ConfigCacheTest, ChoicesReachTheBuild) {
    choose([](Settings& s) {
        s.selectedMaskId = "vk";
        s.selectedProtocol = "rv";
        s.adBlocker = true;
    });
    // Saving an empty list differs from having no file: it turns every group off, so the builder
    // is given no suffixes, whereas a missing file means the default groups.
    ASSERT_TRUE(saveDomainTunnelEnabled(appDir, std::vector<std::string>{}));
    auto config = cache.fetchVPNConfig();
    ASSERT_TRUE(config);
    auto params = realityParamsFromJson(StandInService::defaultConfig()).value();
    EXPECT_EQ(config->bytes, buildSingboxConfig(params, "vk", "rv", true, {}, constants).value());
}

TEST(ConfigHasDomainResolver, NeedsBothTexts) {
    // The longer key contains the shorter one, so a single occurrence satisfies both searches.
    EXPECT_TRUE(configHasDomainResolver(R"({"default_domain_resolver":1})"));  // holds both
    EXPECT_TRUE(configHasDomainResolver("domain_resolver default_domain_resolver"));
    EXPECT_FALSE(configHasDomainResolver(R"({"domain_resolver":1})"));
    EXPECT_FALSE(configHasDomainResolver(""));
    // One letter short of the key, so neither text is found.
    EXPECT_FALSE(configHasDomainResolver("default_domain_resolve"));
}

TEST(RealityParamsFromJson, TolerantReading) {
    // Keys match without regard to case, unknown keys such as "other" are skipped, and a null in
    // the masks array still counts as an element, which makes two.
    auto p = realityParamsFromJson(readJson(R"({"SERVER":"1.2.3.4","Port":8443,"uuid":"u","publickey":"k",
        "flow":"","other":[1],"masks":[{"maskid":"vk","SNI":"","shortId":"ab"},null],
        "hq":{"server":"5.6.7.8","port":0,"password":"p","obfs_type":"","obfs_password":"o"}})").value());
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->server, "1.2.3.4");
    EXPECT_EQ(p->port, 8443);
    EXPECT_EQ(p->publicKey, "k");
    ASSERT_EQ(p->masks.size(), 2u);
    EXPECT_EQ(p->masks[0].maskId, "vk");
    EXPECT_EQ(p->masks[0].shortId, "ab");
    ASSERT_TRUE(p->hq);
    EXPECT_EQ(p->hq->server, "5.6.7.8");
    EXPECT_EQ(p->hq->obfsPassword, "o");

    // A null hq and a missing one both leave the optional empty.
    EXPECT_FALSE(realityParamsFromJson(readJson(R"({"server":"s","hq":null})").value()).value().hq);
    EXPECT_FALSE(realityParamsFromJson(readJson(R"({"server":"s"})").value()).value().hq);
    // A wrong type is refused at each depth: in a plain field, in a container, in an array
    // element, in a nested record and at the top level.
    for (const char* bad : {R"({"server":1})", R"({"masks":{}})", R"({"masks":[1]})", R"({"hq":"x"})",
                            R"({"hq":{"port":"1"}})", "[]"}) {
        EXPECT_FALSE(realityParamsFromJson(readJson(bad).value())) << bad;
    }
}

}  // namespace
}  // namespace velmo::tunnel
