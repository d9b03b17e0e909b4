#include "tunnel/config_builder.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "tests/doubles/engine_config_check.h"
#include "tests/doubles/sample_params.h"
#include "tunnel/builtin_masks.h"
#include "tunnel/domain_groups.h"

namespace velmo::tunnel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kCheckUrl = "http://cp.cloudflare.com/generate_204";

ConfigConstants constants() { return {makeDomainResolver(), kCheckUrl}; }

realityParams baseParams() { return velmo::testing::sampleParams(); }

hqParams hqServer() { return velmo::testing::sampleHq(); }

realityParams withHq(hqParams hq, realityParams p = baseParams()) {
    p.hq = std::move(hq);
    return p;
}

// Golden files are written indented for reading; the document is compact. Dropping the
// whitespace outside strings turns one into the other without touching anything else.
std::string compactGolden(const std::string& text) {
    std::string out;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            out += c;
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
            out += c;
            if (c == '"') inString = true;
        }
    }
    return out;
}

// An unreadable file records a failure with the reason and yields an empty text, so the caller's
// comparison fails too instead of the program ending.
std::string golden(const std::string& file) {
    auto text = readFile(std::string(VELMO_SOURCE_DIR) + "/tests/golden/config/" + file);
    EXPECT_TRUE(text) << (text ? "" : text.error());
    return text ? compactGolden(*text) : "";
}

struct GoldenCase {
    std::string name;
    std::string file;
    realityParams params;
    std::string maskId;
    std::string protocol;
    bool adBlocker = false;
    std::vector<std::string> suffixes;
    // The engine's refusal when the parameters carry a value it does not take (the builder
    // writes it unchanged all the same); empty: the engine takes the document.
    std::string engineRefusal = {};
};

// GoogleTest finds this by argument lookup and prints the short name in failure messages in place
// of the raw contents of the struct.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

std::vector<GoldenCase> goldenCases() {
    std::vector<GoldenCase> cases;
    cases.push_back({"auto_auto_no_hq", "auto_auto_no_hq.json", baseParams(), "auto", "auto"});
    {
        realityParams p = baseParams();
        p.flow = "xtls-rprx-vision-udp443";
        cases.push_back({"named_mask_rv_with_own_flow",
                         "named_mask_rv.json",
                         p,
                         "spotify",
                         "rv",
                         false,
                         {},
                         "create service: initialize outbound[0]: unsupported flow: xtls-rprx-vision-udp443"});
    }
    cases.push_back({"unknown_mask_falls_back_to_first", "unknown_mask.json", baseParams(), "netflix", "auto"});
    cases.push_back({"mask_id_compared_case_sensitively", "unknown_mask.json", baseParams(), "Gosuslugi", "rv"});
    cases.push_back({"hq_with_server", "hq_with_server.json", withHq(hqServer()), "vk", "hq"});
    {
        hqParams hq = hqServer();
        hq.obfsPassword = "";  // a type without a password gives no obfuscation block
        cases.push_back(
            {"auto_with_server_no_obfs_password", "auto_with_server_no_obfs.json", withHq(hq), "vk", "auto"});
    }
    {
        realityParams p = baseParams();
        p.port = 0;
        hqParams hq = hqServer();
        hq.port = 0;
        hq.obfsType = "";
        hq.obfsPassword = "x&y<z>";
        hq.password = "p&ss";
        cases.push_back(
            {"port_zero_and_default_obfs_type", "hq_port_zero_default_obfs_type.json", withHq(hq, p), "sber", "hq"});
    }
    {
        hqParams hq = hqServer();
        hq.server = "";
        cases.push_back({"hq_selected_server_empty", "vk_without_hq.json", withHq(hq), "vk", "hq"});
    }
    cases.push_back({"hq_selected_no_hq_record", "vk_without_hq.json", baseParams(), "vk", "hq"});
    cases.push_back({"auto_no_hq_record", "vk_without_hq.json", baseParams(), "vk", "auto"});
    cases.push_back({"rv_with_server", "vk_without_hq.json", withHq(hqServer()), "vk", "rv"});
    cases.push_back({"unknown_protocol_is_rv", "vk_without_hq.json", withHq(hqServer()), "vk", "HQ"});
    cases.push_back({"ad_blocker_on", "ad_blocker_on.json", baseParams(), "ozon", "rv", true});
    cases.push_back({"suffixes_with_duplicates",
                     "suffixes_with_duplicates.json",
                     baseParams(),
                     "sony",
                     "rv",
                     false,
                     {".ru", ".рф", "vk.com", ".ru"}});
    {
        realityParams p = baseParams();
        p.masks = {{"gosuslugi", "", "0a0b0c0d"},
                   {"gosuslugi", "second.example", "ffffffff"},
                   {"sber", "sber.example", "11112222"}};
        cases.push_back({"override_with_empty_sni_first_wins", "override_empty_sni.json", p, "gosuslugi", "rv"});
    }
    {
        realityParams p = baseParams();
        p.masks = {{"netflix", "www.netflix.com", "12345678"}, {"GOSUSLUGI", "upper.example", "87654321"}};
        cases.push_back({"override_for_unknown_id_has_no_effect", "unknown_mask.json", p, "netflix", "rv"});
    }
    return cases;
}

class GoldenDocument : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenDocument, MatchesGoldenFileAndPassesEngineCheck) {
    const GoldenCase& c = GetParam();
    auto doc = buildSingboxConfig(c.params, c.maskId, c.protocol, c.adBlocker, c.suffixes, constants());
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(*doc, golden(c.file));

    Status check = velmo::testing::checkEngineConfig(*doc);
    if (c.engineRefusal.empty())
        EXPECT_TRUE(check) << (check ? "" : check.error());
    else
        EXPECT_EQ(check ? "" : check.error(), c.engineRefusal);
    // The config cache trusts a document only when it carries both resolver keys and no detour.
    EXPECT_THAT(*doc, HasSubstr("default_domain_resolver"));
    EXPECT_THAT(*doc, Not(HasSubstr("\"detour\"")));

    auto again = buildSingboxConfig(c.params, c.maskId, c.protocol, c.adBlocker, c.suffixes, constants());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *doc) << "same inputs must give byte-identical output";
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenDocument, ::testing::ValuesIn(goldenCases()),
                         [](const auto& info) { return info.param.name; });

TEST(RvOutbounds, TagsFollowTheMaskChoice) {
    std::vector<std::string> allMaskTags;
    // Expected tags come from the built-in table in its own order, so a mask added there needs no
    // change here. The prefix is "mask-" when all masks are offered and "rv-" when one is chosen.
    for (const VpnMask& m : builtinMasks) allMaskTags.push_back("mask-" + std::string(m.id));

    struct Row {
        std::string maskId;
        std::vector<std::string> tags;
    };
    // Only "auto" and the empty id give all masks. Ids are compared with their case, so "AUTO" is
    // an unknown id like any other and falls back to the first mask.
    const std::vector<Row> rows = {
        {"auto", allMaskTags},
        {"", allMaskTags},
        {"sony", {"rv-sony"}},
        {"gosuslugi", {"rv-gosuslugi"}},
        {"AUTO", {"rv-gosuslugi"}},
        {"Sony", {"rv-gosuslugi"}},
        {"no-such-mask", {"rv-gosuslugi"}},
    };
    for (const Row& row : rows) {
        VlessOutbounds got = rvOutbounds(baseParams(), row.maskId, makeDomainResolver());
        EXPECT_EQ(got.tags, row.tags) << "mask id '" << row.maskId << "'";
        // Has to stop the test on a mismatch, because the loop below indexes both lists with one
        // counter.
        ASSERT_EQ(got.outbounds.size(), got.tags.size());
        for (size_t i = 0; i < got.tags.size(); ++i) EXPECT_EQ(got.outbounds[i]["tag"], got.tags[i]);
    }
}

TEST(RvOutbounds, OverridesApplyPerMaskInAutoMode) {
    realityParams p = baseParams();
    p.port = 0;
    // Only the first entry may show: the second repeats the id "ozon" and the third matches no
    // built-in mask.
    p.masks = {{"ozon", "cdn.example", "aaaabbbb"}, {"ozon", "ignored.example", "ccccdddd"}, {"nope", "x", "y"}};
    VlessOutbounds got = rvOutbounds(p, "auto", makeDomainResolver());
    ASSERT_EQ(got.outbounds.size(), builtinMasks.size());
    for (size_t i = 0; i < builtinMasks.size(); ++i) {
        const JsonMap& tls = got.outbounds[i]["tls"];
        bool isOzon = builtinMasks[i].id == "ozon";
        EXPECT_EQ(tls["server_name"], isOzon ? "cdn.example" : std::string(builtinMasks[i].sni));
        EXPECT_EQ(tls["reality"]["short_id"], isOzon ? "aaaabbbb" : std::string(builtinMasks[i].shortId));
        EXPECT_EQ(got.outbounds[i]["server_port"], 443) << "port 0 stands for 443 on every VLESS outbound";
    }
}

TEST(BuildDNS, ServersRulesAndFinalFollowTheChoices) {
    // Keys come out in alphabetical order, and an empty suffix list gives an empty rules array,
    // not a missing key.
    EXPECT_EQ(toJson(buildDNS(false, {})),
              R"({"final":"local","rules":[],"servers":[{"tag":"local","type":"local"},)"
              R"({"server":"8.8.8.8","server_port":53,"tag":"dns_direct","type":"udp"}]})");
    // With the ad blocker on, a third server is appended and becomes the final one, while listed
    // suffixes are still sent to dns_direct.
    JsonMap on = buildDNS(true, {"a.example"});
    EXPECT_EQ(on["final"], "dns_adguard");
    ASSERT_EQ(on["servers"].size(), 3u);
    EXPECT_EQ(on["servers"][2]["tag"], "dns_adguard");
    EXPECT_EQ(toJson(on["rules"]), R"([{"action":"route","domain_suffix":["a.example"],"server":"dns_direct"}])");
}

// The VPN server's own traffic stays direct whatever form the service gives its address in: an
// address as a single host, a host name by name (an address rule cannot hold it: the engine
// refuses such a document). Sniffing always comes first, so names reach the rules below it.
TEST(RouteRules, TheServerRuleFitsTheAddressForm) {
    struct Row {
        std::string server;
        std::string rule;
    };
    const std::vector<Row> rows = {
        {"203.0.113.10", R"({"ip_cidr":["203.0.113.10/32"],"outbound":"direct"})"},
        {"2001:db8::7", R"({"ip_cidr":["2001:db8::7/128"],"outbound":"direct"})"},
        {"vpn.example.com", R"({"domain":["vpn.example.com"],"outbound":"direct"})"},
    };
    for (const Row& row : rows) {
        realityParams p = baseParams();
        p.server = row.server;
        auto doc = buildSingboxConfig(p, "auto", "auto", false, {}, constants());
        ASSERT_TRUE(doc) << doc.error();
        const JsonMap rules = JsonMap::parse(*doc)["route"]["rules"];
        ASSERT_EQ(rules.size(), 3u) << row.server;
        EXPECT_EQ(toJson(rules[0]), R"({"action":"sniff"})");
        EXPECT_EQ(toJson(rules[1]), row.rule);
        EXPECT_EQ(toJson(rules[2]), R"({"ip_is_private":true,"outbound":"direct"})");
        Status check = velmo::testing::checkEngineConfig(*doc);
        EXPECT_TRUE(check) << row.server << ": " << (check ? "" : check.error());
    }
}

// Each connect writes its own control API key into the document; the rest stays byte for byte.
TEST(ControllerSecret, ReplacesOnlyTheSecret) {
    auto doc = buildSingboxConfig(baseParams(), "auto", "auto", false, {}, constants());
    ASSERT_TRUE(doc) << doc.error();
    auto keyed = withControllerSecret(*doc, "0123abcd");
    ASSERT_TRUE(keyed);
    EXPECT_EQ(JsonMap::parse(*keyed)["experimental"]["clash_api"]["secret"], "0123abcd");
    auto back = withControllerSecret(*keyed, "");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *doc);
    auto quoted = withControllerSecret(*doc, "a\"b<");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(JsonMap::parse(*quoted)["experimental"]["clash_api"]["secret"], "a\"b<");
    EXPECT_EQ(withControllerSecret(*quoted, ""), *doc);
    EXPECT_EQ(withControllerSecret(R"({"experimental":{}})", "x"), std::nullopt);
}

// The suffix lists of a document: the route rules' (the lookup, then the direct route) and the
// DNS rule's.
std::vector<JsonMap> suffixLists(const std::string& doc) {
    JsonMap j = JsonMap::parse(doc);
    std::vector<JsonMap> lists;
    for (const JsonMap& rule : j["route"]["rules"])
        if (rule.contains("domain_suffix")) lists.push_back(rule["domain_suffix"]);
    for (const JsonMap& rule : j["dns"]["rules"])
        if (rule.contains("domain_suffix")) lists.push_back(rule["domain_suffix"]);
    return lists;
}

TEST(DomainSuffixes, NamesOutsideAsciiAreFollowedByTheirAsciiForm) {
    std::string tooLong = ".";
    for (int i = 0; i < 70; ++i) tooLong += "ф";
    struct Row {
        std::vector<std::string> given;
        std::vector<std::string> written;
    };
    const std::vector<Row> rows = {
        {domainSuffixesFor({"ru_sites"}), {".ru", ".рф", ".xn--p1ai", ".su"}},
        {{".рф", ".xn--p1ai"}, {".рф", ".xn--p1ai"}},             // the form is there already
        {{".xn--p1ai", ".рф"}, {".xn--p1ai", ".рф"}},             // ... also before it
        {{".рф", ".рф"}, {".рф", ".xn--p1ai", ".рф"}},            // repeats stay, the form once
        {{"пример.рф"}, {"пример.рф", "xn--e1afmkfd.xn--p1ai"}},  // no leading dot, none added
        {{".РФ"}, {".РФ", ".xn--p1ai"}},
        {{"vk.com", ".ru"}, {"vk.com", ".ru"}},
        {{tooLong}, {tooLong}},  // no ASCII form (its label would pass 63 letters): kept alone
    };
    for (const Row& row : rows) {
        auto doc = buildSingboxConfig(baseParams(), "sony", "rv", false, row.given, constants());
        ASSERT_TRUE(doc) << doc.error();
        auto lists = suffixLists(*doc);
        ASSERT_EQ(lists.size(), 3u);
        for (const JsonMap& list : lists) EXPECT_EQ(list.get<std::vector<std::string>>(), row.written);
    }
}

TEST(DomainResolver, IsTheLocalServerPreferringIpv4) {
    EXPECT_EQ(toJson(makeDomainResolver()), R"({"server":"local","strategy":"prefer_ipv4"})");
}

}  // namespace
}  // namespace velmo::tunnel
