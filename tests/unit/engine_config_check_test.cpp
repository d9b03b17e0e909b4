#include "tests/doubles/engine_config_check.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/json.h"

namespace velmo::testing {
namespace {

// A full document with every object kind the client writes: VLESS, Hysteria2 with
// obfuscation, the group, direct, both DNS server kinds.
JsonMap goodDocument() {
    auto text = readFile(std::string(VELMO_SOURCE_DIR) + "/tests/golden/config/hq_with_server.json");
    EXPECT_TRUE(text);
    auto doc = readJson(text ? *text : "");
    EXPECT_TRUE(doc);
    JsonMap out = doc ? *doc : JsonMap{};
    // Add the parts that only some documents have: the ad-blocking server and both suffix rules.
    out["dns"]["servers"].push_back({{"server", "94.140.14.14"}, {"server_port", 53}, {"tag", "dns_adguard"}, {"type", "udp"}});
    out["dns"]["final"] = "dns_adguard";
    out["dns"]["rules"].push_back({{"action", "route"}, {"domain_suffix", {".ru"}}, {"server", "dns_direct"}});
    out["route"]["rules"].push_back({{"domain_suffix", {".ru"}}, {"outbound", "direct"}});
    return out;
}

TEST(EngineConfigCheck, AcceptsEveryKindOfObjectTheClientWrites) {
    Status s = checkEngineConfig(toJson(goodDocument()));
    EXPECT_TRUE(s) << (s ? "" : s.error());
}

struct ConfigFault {
    std::string name;
    std::function<void(JsonMap&)> change;
    std::string error;
};

void PrintTo(const ConfigFault& f, std::ostream* os) { *os << f.name; }

class EngineConfigFault : public ::testing::TestWithParam<ConfigFault> {};

TEST_P(EngineConfigFault, IsRefusedWithItsPlace) {
    JsonMap doc = goodDocument();
    GetParam().change(doc);
    Status s = checkEngineConfig(toJson(doc));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EngineConfigFault,
    ::testing::Values(
        ConfigFault{"unknown_top_level_key", [](JsonMap& d) { d["dnss"] = JsonMap::object(); },
              R"(json: unknown field "dnss")"},
        ConfigFault{"unknown_key_deep_in_tls", [](JsonMap& d) { d["outbounds"][0]["tls"]["reality"]["shortId"] = "x"; },
              R"(outbounds[0].tls.reality: json: unknown field "shortId")"},
        ConfigFault{"first_unknown_key_is_named",
              [](JsonMap& d) {
                  d["outbounds"][1]["zzz"] = 1;
                  d["outbounds"][1]["aaa"] = 1;
              },
              R"(outbounds[1]: json: unknown field "aaa")"},
        ConfigFault{"key_of_another_outbound_kind", [](JsonMap& d) { d["outbounds"][2]["uuid"] = "u"; },
              R"(outbounds[2]: json: unknown field "uuid")"},
        ConfigFault{"detour_in_resolver", [](JsonMap& d) { d["route"]["default_domain_resolver"]["detour"] = "x"; },
              R"(route.default_domain_resolver: json: unknown field "detour")"},
        ConfigFault{"unknown_key_in_dns_rule", [](JsonMap& d) { d["dns"]["rules"][0]["outbound_tag"] = "x"; },
              R"(dns.rules[0]: json: unknown field "outbound_tag")"},
        ConfigFault{"unknown_outbound_type", [](JsonMap& d) { d["outbounds"][0]["type"] = "vmess"; },
              "outbounds[0]: unknown outbound type: vmess"},
        ConfigFault{"unknown_dns_server_type", [](JsonMap& d) { d["dns"]["servers"][1]["type"] = "doh"; },
              "dns.servers[1]: unknown dns server type: doh"},
        ConfigFault{"port_as_text", [](JsonMap& d) { d["inbounds"][0]["listen_port"] = "2080"; },
              "inbounds[0].listen_port: json: cannot unmarshal string into integer"},
        ConfigFault{"flag_as_text", [](JsonMap& d) { d["log"]["timestamp"] = "true"; },
              "log.timestamp: json: cannot unmarshal string into bool"},
        ConfigFault{"group_member_missing", [](JsonMap& d) { d["outbounds"][2]["outbounds"].push_back("mask-sony"); },
              "outbounds[2].outbounds: outbound not found: mask-sony"},
        ConfigFault{"route_final_missing", [](JsonMap& d) { d["route"]["final"] = "nowhere"; },
              "route.final: outbound not found: nowhere"},
        ConfigFault{"dns_final_missing", [](JsonMap& d) { d["dns"]["servers"].erase(2); },
              "dns.final: dns server not found: dns_adguard"},
        ConfigFault{"resolver_server_missing", [](JsonMap& d) { d["dns"]["servers"][0]["tag"] = "system"; },
              "outbounds[0].domain_resolver: dns server not found: local"},
        ConfigFault{"duplicate_outbound_tag", [](JsonMap& d) { d["outbounds"][1]["tag"] = "rv-vk"; },
              "duplicate outbound tag: rv-vk"}),
    [](const auto& info) { return info.param.name; });

TEST(EngineConfigCheck, RefusesTextThatIsNotAnObject) {
    EXPECT_FALSE(checkEngineConfig(""));
    EXPECT_FALSE(checkEngineConfig("{\"log\":"));
    Status array = checkEngineConfig("[]");
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error(), "config: json: cannot unmarshal array into object");
}

}  // namespace
}  // namespace velmo::testing
