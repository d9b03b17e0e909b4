/*
 * Holds a double of the engine's configuration check to the behaviour of the engine itself. Cases
 * start from one good document, make a small change and hand the JSON text to checkEngineConfig,
 * which must accept it or refuse it with an exact text. The table of faults feeds both the
 * parameterised test of the double and, outside Windows, a run of a real engine program, so a
 * single expected text binds the two. That second run is skipped unless VELMO_REAL_ENGINE names a
 * program and a private network is available.
 */
#include "tests/doubles/engine_config_check.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/json.h"
#include "tests/doubles/temp_dir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/doubles/network_namespace.h"
#endif

namespace velmo::testing {
namespace {

// A full document with every object kind the client writes: VLESS, Hysteria2 with
// obfuscation, the group, direct, both DNS server kinds.
JsonMap goodDocument() {
    // The path starts at the source directory, so the test finds the file from whatever directory
    // it is run in. The cases below address rules, servers and outbounds by index, so reordering
    // this file or inserting entries at the front would aim them at other objects.
    auto text = readFile(std::string(VELMO_SOURCE_DIR) + "/tests/golden/config/hq_with_server.json");
    // EXPECT rather than ASSERT, because ASSERT can return only from a void function. A missing or
    // malformed file therefore records a failure and the function goes on with an empty document.
    EXPECT_TRUE(text);
    auto doc = readJson(text ? *text : "");
    EXPECT_TRUE(doc);
    JsonMap out = doc ? *doc : JsonMap{};
    // Add the parts that only some documents have: the ad-blocking server and both suffix rules.
    out["dns"]["servers"].push_back(
        {{"server", "94.140.14.14"}, {"server_port", 53}, {"tag", "dns_adguard"}, {"type", "udp"}});
    // The server pushed above lands at index 2, behind the two from the file. The row
    // dns_final_missing erases that index and relies on this name then pointing at nothing.
    out["dns"]["final"] = "dns_adguard";
    out["dns"]["rules"].push_back({{"action", "route"}, {"domain_suffix", {".ru"}}, {"server", "dns_direct"}});
    out["route"]["rules"].push_back({{"domain_suffix", {".ru"}}, {"outbound", "direct"}});
    return out;
}

TEST(EngineConfigCheck, AcceptsEveryKindOfObjectTheClientWrites) {
    Status s = checkEngineConfig(toJson(goodDocument()));
    EXPECT_TRUE(s) << (s ? "" : s.error());
}

// Values the engine takes although they look odd; refusing them would fail connects that work.
TEST(EngineConfigCheck, AcceptsWhatTheEngineAccepts) {
    // Several of these are near neighbours of refused values: port 0 is taken but -1 is not, an
    // empty short_id is taken but an odd-length one is not, and the suffix "." or an empty suffix
    // list is taken but an empty suffix is not. A stricter check in the double has to keep to
    // these borders.
    const std::vector<std::function<void(JsonMap&)>> changes = {
        [](JsonMap& d) { d["outbounds"][0]["flow"] = ""; },
        [](JsonMap& d) { d["outbounds"][0]["server_port"] = 0; },
        [](JsonMap& d) { d["outbounds"][0]["server"] = "vpn.example.com"; },
        [](JsonMap& d) { d["outbounds"][0]["tls"]["reality"]["short_id"] = ""; },
        [](JsonMap& d) { d["outbounds"][0]["tls"]["server_name"] = ""; },
        [](JsonMap& d) { d["route"]["rules"][0]["ip_cidr"] = {"203.0.113.10"}; },
        [](JsonMap& d) {
            // One list may mix IPv6 and IPv4 prefixes, and the entry in the case above shows that
            // a bare address without a prefix length is taken too.
            d["route"]["rules"][0]["ip_cidr"] = {"2001:db8::1/128", "10.0.0.0/8"};
        },
        [](JsonMap& d) { d["route"]["rules"][2]["domain_suffix"] = JsonMap::array(); },
        [](JsonMap& d) { d["dns"]["rules"][0]["domain_suffix"] = {"."}; },
        [](JsonMap& d) { d["experimental"]["clash_api"]["secret"] = "0123abcd"; },
        [](JsonMap& d) { d["inbounds"][0]["listen"] = "::1"; },
        [](JsonMap& d) { d["outbounds"][2]["interval"] = "1m30s"; },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        // A fresh document for each change keeps the changes from piling up, so a failure belongs
        // to one change alone. The index in the message identifies it, since the lambdas have no
        // names.
        JsonMap doc = goodDocument();
        changes[i](doc);
        Status s = checkEngineConfig(toJson(doc));
        EXPECT_TRUE(s) << "change " << i << ": " << (s ? "" : s.error());
    }
}

// Who refuses a fault: the engine with exactly the same text, or the double alone (the engine
// starts with it and fails only the first connection or lookup that needs the missing piece).
enum class Engine { Agrees, AcceptsAtStart };

struct Fault {
    // Becomes the last part of the generated test's name, so it must be unique in the table and
    // hold only letters, digits and underscores, as GoogleTest requires.
    std::string name;
    std::function<void(JsonMap&)> change;
    std::string error;  // the text after "FATAL[0000] ", for `run -c config.json`
    // Rows that leave this out are also expected to be refused by the real engine when it is told
    // to run.
    Engine engine = Engine::Agrees;
};

// GoogleTest finds this overload by the argument's type when it prints a parameter. Without it,
// the struct would be shown as a dump of its raw bytes.
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

// Starts the text of decoding faults. The name config.json in it is what checkEngineConfig reports
// when no path is passed. It is defined above the table because objects in one source file are
// constructed in order, which makes it ready before a later initialiser could call faults().
const std::string D = "decode config at config.json: ";

// The stage that finds a fault decides how its text begins: D for decoding, "create service: " for
// building and "start service: " for starting. The real-engine test branches on the last two, so a
// new row needs the right beginning. Faults that only the double refuses mostly begin with "engine
// double: ", but detour_in_resolver reads like a decoding fault and is told apart by its Engine
// value alone.
const std::vector<Fault>& faults() {
    // Ports decode as uint16, so 65536 is one past the largest value and fails in decoding. The
    // three public_key rows part by where decoding stops: "abc" decodes to 2 bytes, too few for a
    // key; "ab+c" stops at byte 2, as + is not in the URL-safe alphabet; "abcde" leaves one
    // character over after a group of four, which cannot make a byte, so it stops at byte 4.
    static const std::vector<Fault> table = {
        // Decoding: keys, types and ranges.
        {"unknown_top_level_key", [](JsonMap& d) { d["dnss"] = JsonMap::object(); },
         D + R"(dnss: json: unknown field "dnss")"},
        {"unknown_key_deep_in_tls", [](JsonMap& d) { d["outbounds"][0]["tls"]["reality"]["shortId"] = "x"; },
         D + R"(outbounds[0].tls.reality.shortId: json: unknown field "shortId")"},
        {"first_unknown_key_is_named",
         [](JsonMap& d) {
             // Inserted before aaa, yet aaa is the key reported: with several unknown keys the
             // alphabet decides, not the order of insertion.
             d["outbounds"][1]["zzz"] = 1;
             d["outbounds"][1]["aaa"] = 1;
         },
         D + R"(outbounds[1].aaa: json: unknown field "aaa")"},
        {"key_of_another_outbound_kind", [](JsonMap& d) { d["outbounds"][2]["uuid"] = "u"; },
         D + R"(outbounds[2].uuid: json: unknown field "uuid")"},
        {"unknown_key_in_dns_rule", [](JsonMap& d) { d["dns"]["rules"][0]["outbound_tag"] = "x"; },
         D + R"(dns.rules[0].outbound_tag: json: unknown field "outbound_tag")"},
        {"unknown_outbound_type", [](JsonMap& d) { d["outbounds"][0]["type"] = "vlessx"; },
         D + "outbounds[0]: unknown outbound type: vlessx"},
        {"unknown_inbound_type", [](JsonMap& d) { d["inbounds"][0]["type"] = "socks5"; },
         D + "inbounds[0]: unknown inbound type: socks5"},
        {"unknown_dns_server_type", [](JsonMap& d) { d["dns"]["servers"][1]["type"] = "doh"; },
         D + "dns.servers[1]: unknown transport type: doh"},
        {"port_as_text", [](JsonMap& d) { d["inbounds"][0]["listen_port"] = "2080"; },
         D + "inbounds[0].listen_port: json: cannot unmarshal string into Go struct field "
             "HTTPMixedInboundOptions.ListenOptions.listen_port of type uint16"},
        {"flag_as_text", [](JsonMap& d) { d["log"]["timestamp"] = "true"; },
         D + "log.timestamp: json: cannot unmarshal string into Go struct field LogOptions.log.timestamp of type bool"},
        {"tls_flag_as_text", [](JsonMap& d) { d["outbounds"][0]["tls"]["enabled"] = "yes"; },
         D + "outbounds[0].tls.enabled: json: cannot unmarshal string into Go struct field "
             "OutboundTLSOptions.OutboundTLSOptionsContainer.tls.enabled of type bool"},
        {"tag_as_number", [](JsonMap& d) { d["outbounds"][0]["tag"] = 7; },
         D + "outbounds[0].tag: json: cannot unmarshal number into Go struct field _Outbound.tag of type string"},
        {"server_port_too_big", [](JsonMap& d) { d["outbounds"][0]["server_port"] = 65536; },
         D + "outbounds[0].server_port: json: cannot unmarshal number 65536 into Go struct field "
             "VLESSOutboundOptions.ServerOptions.server_port of type uint16"},
        {"server_port_negative", [](JsonMap& d) { d["outbounds"][1]["server_port"] = -1; },
         D + "outbounds[1].server_port: json: cannot unmarshal number -1 into Go struct field "
             "Hysteria2OutboundOptions.ServerOptions.server_port of type uint16"},
        {"listen_port_too_big", [](JsonMap& d) { d["inbounds"][0]["listen_port"] = 70000; },
         D + "inbounds[0].listen_port: json: cannot unmarshal number 70000 into Go struct field "
             "HTTPMixedInboundOptions.ListenOptions.listen_port of type uint16"},
        {"dns_server_port_too_big", [](JsonMap& d) { d["dns"]["servers"][1]["server_port"] = 99999; },
         D + "dns.servers[1].server_port: json: cannot unmarshal number 99999 into Go struct field "
             "RemoteDNSServerOptions.DNSServerAddressOptions.server_port of type uint16"},
        {"tolerance_negative", [](JsonMap& d) { d["outbounds"][2]["tolerance"] = -5; },
         D + "outbounds[2].tolerance: json: cannot unmarshal number -5 into Go struct field "
             "URLTestOutboundOptions.tolerance of type uint16"},
        {"interval_without_unit", [](JsonMap& d) { d["outbounds"][2]["interval"] = "10"; },
         D + R"(outbounds[2].interval: time: missing unit in duration "10")"},
        {"interval_in_words", [](JsonMap& d) { d["outbounds"][2]["idle_timeout"] = "1 minute"; },
         D + R"(outbounds[2].idle_timeout: time: unknown unit " minute" in duration "1 minute")"},
        {"resolver_strategy", [](JsonMap& d) { d["outbounds"][0]["domain_resolver"]["strategy"] = "ipv5"; },
         D + "outbounds[0].domain_resolver.strategy: unknown domain strategy: ipv5"},
        {"listen_host_name", [](JsonMap& d) { d["inbounds"][0]["listen"] = "localhost"; },
         D + R"(inbounds[0].listen: ParseAddr("localhost"): unable to parse IP)"},
        {"dns_rule_action", [](JsonMap& d) { d["dns"]["rules"][0]["action"] = "teleport"; },
         D + "dns.rules[0]: unknown DNS rule action: teleport"},
        {"route_rule_action", [](JsonMap& d) { d["route"]["rules"][1]["action"] = "teleport"; },
         D + "route.rules[1]: unknown rule action: teleport"},
        {"resolver_without_server", [](JsonMap& d) { d["outbounds"][3]["domain_resolver"]["server"] = ""; },
         D + "outbounds[3].domain_resolver: empty domain_resolver.server"},
        {"duplicate_outbound_tag", [](JsonMap& d) { d["outbounds"][1]["tag"] = "rv-vk"; },
         D + "duplicate outbound/endpoint tag: rv-vk"},

        // Building: the values the engine refuses when it makes its router, DNS and outbounds.
        {"vless_flow_udp443", [](JsonMap& d) { d["outbounds"][0]["flow"] = "xtls-rprx-vision-udp443"; },
         "create service: initialize outbound[0]: unsupported flow: xtls-rprx-vision-udp443"},
        {"hysteria2_obfs_type", [](JsonMap& d) { d["outbounds"][1]["obfs"]["type"] = "xplus"; },
         "create service: initialize outbound[1]: unknown obfs type: xplus"},
        {"hysteria2_obfs_type_empty", [](JsonMap& d) { d["outbounds"][1]["obfs"]["type"] = ""; },
         "create service: initialize outbound[1]: unknown obfs type: "},
        {"hysteria2_obfs_without_password", [](JsonMap& d) { d["outbounds"][1]["obfs"]["password"] = ""; },
         "create service: initialize outbound[1]: missing obfs password"},
        {"ip_cidr_host_name", [](JsonMap& d) { d["route"]["rules"][0]["ip_cidr"] = {"vpn.example.com/32"}; },
         "create service: initialize router: parse rule[0]: ipcidr: parse [0]: "
         R"(netip.ParsePrefix("vpn.example.com/32"): ParseAddr("vpn.example.com"): unexpected character (at "vpn.example.com"))"},
        {"ip_cidr_empty_server", [](JsonMap& d) { d["route"]["rules"][0]["ip_cidr"] = {"/32"}; },
         "create service: initialize router: parse rule[0]: ipcidr: parse [0]: "
         R"(netip.ParsePrefix("/32"): ParseAddr(""): unable to parse IP)"},
        {"ip_cidr_second_entry",
         [](JsonMap& d) {
             // The number in "parse [1]" is the entry's zero-based place in the list. The valid
             // first entry shows that the check goes on past it, and "1.2.3" then fails for having
             // three octets.
             d["route"]["rules"][0]["ip_cidr"] = {"1.2.3.4/32", "1.2.3/24"};
         },
         "create service: initialize router: parse rule[0]: ipcidr: parse [1]: "
         R"(netip.ParsePrefix("1.2.3/24"): ParseAddr("1.2.3"): IPv4 address too short)"},
        {"ip_cidr_long_prefix", [](JsonMap& d) { d["route"]["rules"][0]["ip_cidr"] = {"1.2.3.4/33"}; },
         "create service: initialize router: parse rule[0]: ipcidr: parse [0]: "
         R"(netip.ParsePrefix("1.2.3.4/33"): prefix length out of range)"},
        {"ip_cidr_leading_zero", [](JsonMap& d) { d["route"]["rules"][0]["ip_cidr"] = {"01.2.3.4/32"}; },
         "create service: initialize router: parse rule[0]: ipcidr: parse [0]: "
         R"(netip.ParsePrefix("01.2.3.4/32"): ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
        {"ip_cidr_bad_bits", [](JsonMap& d) { d["route"]["rules"][0]["ip_cidr"] = {"1.2.3.4/x"}; },
         "create service: initialize router: parse rule[0]: ipcidr: parse [0]: "
         R"(netip.ParsePrefix("1.2.3.4/x"): bad bits after slash: "x")"},
        {"ip_cidr_bad_ipv6", [](JsonMap& d) { d["route"]["rules"][0]["ip_cidr"] = {"::g/128"}; },
         "create service: initialize router: parse rule[0]: ipcidr: parse [0]: "
         R"(netip.ParsePrefix("::g/128"): ParseAddr("::g"): each colon-separated field must have at least one digit (at "g"))"},
        {"empty_suffix_in_route_rule",
         [](JsonMap& d) {
             // A valid suffix in front does not excuse the empty one, and the text names the rule
             // but not the entry.
             d["route"]["rules"][2]["domain_suffix"] = {".ru", ""};
         },
         "create service: initialize router: parse rule[2]: domain_suffix: empty item is not allowed"},
        {"empty_suffix_in_dns_rule", [](JsonMap& d) { d["dns"]["rules"][0]["domain_suffix"] = {""}; },
         "create service: initialize dns router: parse dns rule[0]: domain_suffix: empty item is not allowed"},
        {"empty_suffix_in_both_rules_names_the_route_rule",
         [](JsonMap& d) {
             // Both routers would refuse their rule, and the text names the route rule because the
             // engine builds its router before its DNS router. The double has to check in that
             // order, or it would report the DNS rule here.
             d["dns"]["rules"][0]["domain_suffix"] = {""};
             d["route"]["rules"][2]["domain_suffix"] = {""};
         },
         "create service: initialize router: parse rule[2]: domain_suffix: empty item is not allowed"},
        {"dns_server_host_name", [](JsonMap& d) { d["dns"]["servers"][1]["server"] = "dns.google"; },
         "create service: initialize DNS server[1]: missing domain resolver for domain server address"},
        {"log_level", [](JsonMap& d) { d["log"]["level"] = "chatty"; },
         "create service: create log factory: parse log level: unknown log level: chatty"},
        {"reality_public_key_short", [](JsonMap& d) { d["outbounds"][0]["tls"]["reality"]["public_key"] = "abc"; },
         "create service: initialize outbound[0]: invalid public_key"},
        {"reality_public_key_not_base64",
         [](JsonMap& d) { d["outbounds"][0]["tls"]["reality"]["public_key"] = "ab+c"; },
         "create service: initialize outbound[0]: decode public_key: illegal base64 data at input byte 2"},
        {"reality_public_key_one_char_over",
         [](JsonMap& d) { d["outbounds"][0]["tls"]["reality"]["public_key"] = "abcde"; },
         "create service: initialize outbound[0]: decode public_key: illegal base64 data at input byte 4"},
        {"reality_short_id_not_hex", [](JsonMap& d) { d["outbounds"][0]["tls"]["reality"]["short_id"] = "zz"; },
         "create service: initialize outbound[0]: decode short_id: encoding/hex: invalid byte: U+007A 'z'"},
        {"reality_short_id_odd", [](JsonMap& d) { d["outbounds"][0]["tls"]["reality"]["short_id"] = "abc"; },
         "create service: initialize outbound[0]: decode short_id: encoding/hex: odd length hex string"},
        {"reality_without_utls", [](JsonMap& d) { d["outbounds"][0]["tls"]["utls"]["enabled"] = false; },
         "create service: initialize outbound[0]: uTLS is required by reality client"},
        {"utls_fingerprint", [](JsonMap& d) { d["outbounds"][0]["tls"]["utls"]["fingerprint"] = "netscape"; },
         "create service: initialize outbound[0]: unknown uTLS fingerprint: netscape"},
        {"group_without_members", [](JsonMap& d) { d["outbounds"][2]["outbounds"] = JsonMap::array(); },
         "create service: initialize outbound[2]: missing tags"},

        // Starting: references the engine resolves as it starts.
        {"group_member_missing", [](JsonMap& d) { d["outbounds"][2]["outbounds"].push_back("mask-sony"); },
         "start service: dependency[mask-sony] not found for outbound[proxy]"},
        {"route_final_missing", [](JsonMap& d) { d["route"]["final"] = "nowhere"; },
         "start service: default outbound not found: nowhere"},
        {"dns_final_missing", [](JsonMap& d) { d["dns"]["servers"].erase(2); },
         "start service: default DNS server not found: dns_adguard"},

        // The double alone: the engine starts and fails the first use.
        {"detour_in_resolver", [](JsonMap& d) { d["route"]["default_domain_resolver"]["detour"] = "x"; },
         D + R"(route.default_domain_resolver.detour: json: unknown field "detour")", Engine::AcceptsAtStart},
        {"resolver_server_missing", [](JsonMap& d) { d["outbounds"][0]["domain_resolver"]["server"] = "system"; },
         "engine double: outbounds[0].domain_resolver: dns server not found: system", Engine::AcceptsAtStart},
        {"route_rule_outbound_missing", [](JsonMap& d) { d["route"]["rules"][1]["outbound"] = "nowhere"; },
         "engine double: route.rules[1]: outbound not found: nowhere", Engine::AcceptsAtStart},
        {"dns_rule_server_missing", [](JsonMap& d) { d["dns"]["rules"][0]["server"] = "dns_nowhere"; },
         "engine double: dns.rules[0]: dns server not found: dns_nowhere", Engine::AcceptsAtStart},
        {"duplicate_dns_server_tag", [](JsonMap& d) { d["dns"]["servers"][1]["tag"] = "local"; },
         "engine double: duplicate dns server tag: local", Engine::AcceptsAtStart},
    };
    // A function-local static is built once, on the first call, and lives until the program ends,
    // so callers may keep the reference.
    return table;
}

// Empty because it has only to carry the row that GetParam returns.
class EngineConfigFault : public ::testing::TestWithParam<Fault> {};

TEST_P(EngineConfigFault, IsRefusedWithTheEnginesText) {
    JsonMap doc = goodDocument();
    GetParam().change(doc);
    Status s = checkEngineConfig(toJson(doc));
    // ASSERT ends the test here if the document was accepted, so error() is read only from a
    // failed Status.
    ASSERT_FALSE(s);
    // The whole text is compared, so a change of wording, index or field name in the double shows
    // up as a failure.
    EXPECT_EQ(s.error(), GetParam().error);
}

// The lambda replaces GoogleTest's running numbers with the row's name, which gives, for example,
// Faults/EngineConfigFault.IsRefusedWithTheEnginesText/port_as_text and lets a filter pick one
// fault.
INSTANTIATE_TEST_SUITE_P(Faults, EngineConfigFault, ::testing::ValuesIn(faults()),
                         [](const auto& info) { return info.param.name; });

TEST(EngineConfigCheck, NamesTheConfigurationPathAsTheEngineDoes) {
    JsonMap doc = goodDocument();
    doc["log"]["colour"] = true;
    // The document still comes from the first argument; the path given here takes the place of
    // config.json in the message.
    Status s = checkEngineConfig(toJson(doc), "/tmp/x/config.json");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), R"(decode config at /tmp/x/config.json: log.colour: json: unknown field "colour")");
}

TEST(EngineConfigCheck, RefusesTextThatIsNotAnObject) {
    // Text that is absent and text that breaks off are told apart: no input at all gives "EOF",
    // while an object cut short gives "unexpected EOF". The array is well-formed JSON, so it gets
    // past the parser and fails on its type.
    EXPECT_EQ(checkEngineConfig("").error(), D + "EOF");
    EXPECT_EQ(checkEngineConfig("{\"log\":").error(), D + "unexpected EOF");
    EXPECT_EQ(checkEngineConfig("[]").error(),
              D + "json: cannot unmarshal array into Go value of type option._Options");
}

// --- the same table through the real engine

#ifndef _WIN32
struct Outcome {
    int code = -1;  // exit code; -1 when it was still running at the time limit (and was killed)
    std::string output;
};

// A missing or unreadable file counts as empty output, which then fails the caller's comparison
// instead of throwing on an empty result.
std::string outputOf(const std::filesystem::path& file) {
    auto text = readFile(file);
    return text ? *text : std::string();
}

// Runs `engine args...` in `dir` with stdout and stderr in a file there; kills it at the limit.
Outcome runEngine(const std::string& engine, const std::vector<std::string>& args, const TempDir& dir,
                  std::chrono::seconds limit = std::chrono::seconds(20)) {
    // A file needs no reader while the engine runs. A pipe would have to be drained during the
    // wait below, or a talkative engine would block once it was full.
    const std::filesystem::path out = dir / "engine-output.txt";
    std::vector<std::string> argv = {engine};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers lead into the strings of argv, which must therefore stay unchanged until
    // execv has run. The null pointer added after the loop marks the end of the list for execv.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // Prepared before the fork because the child should make only async-signal-safe calls until
    // execv. Allocating memory there could hang if another thread held the allocator's lock at the
    // moment of the fork.
    const std::string dirText = dir.path().string(), outText = out.string();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Opened before the chdir, so a relative path would still mean the same file. O_TRUNC
        // drops the output of the previous run, which used the same directory.
        int fd = ::open(outText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Exit code 127 stands for an engine that never started, here or after a failed execv, and
        // matches neither the 0 nor the 1 that the tests expect. _exit leaves out the exit
        // handlers and buffered output the child inherited from the test program.
        if (fd < 0 || ::chdir(dirText.c_str()) != 0) ::_exit(127);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    Outcome o;
    // A failed fork returns the default -1 as well, but with empty output.
    if (pid < 0) return o;
    // The steady clock keeps the limit right even if the system time is changed during the run.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // With WNOHANG, waitpid returns 0 for as long as the child runs, which lets the loop look at
    // the deadline between polls.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // Read only after the blocking waitpid has collected the killed child, so nothing more
            // can be written by it. The code stays -1, and the output shows how far the engine
            // got.
            o.output = outputOf(out);
            return o;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Death by a signal is reported the way shells do it, for example 128 + 6 = 134 for an abort,
    // which keeps a crash apart from the engine's own exit code 1.
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.output = outputOf(out);
    return o;
}

std::optional<std::string> realEngine() {
    const char* path = std::getenv("VELMO_REAL_ENGINE");
    // A variable that is set but empty counts as unset, so the test is skipped rather than trying
    // to run a program without a name.
    if (!path || !*path) return std::nullopt;
    return std::string(path);
}

// The document the real engine runs: the good one on ports of the system's choosing (so that a
// run never meets another listener), then the fault.
std::string engineDocument(const Fault& f) {
    JsonMap doc = goodDocument();
    doc["inbounds"][0]["listen_port"] = 0;
    doc["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:0";
    // Applied last so that a fault in a replaced field survives: listen_port_too_big puts 70000
    // over the 0 set above. In the other order the port would be valid again and the engine would
    // have nothing to refuse.
    f.change(doc);
    return toJson(doc);
}

TEST(EngineConfigCheckAgainstTheEngine, RealEngineRefusesEveryFaultWithTheSameText) {
    auto engine = realEngine();
    if (!engine)
        GTEST_SKIP()
            << "VELMO_REAL_ENGINE does not name a sing-box 1.13.12 program (scripts/build-engine.sh builds one)";
    // A variable that names a missing file is a failure, not a skip, so a mistyped path cannot
    // pass for a machine without an engine.
    ASSERT_TRUE(std::filesystem::exists(*engine)) << *engine;
    // `run` builds and starts the engine; should it take a faulty document after all, it would
    // start testing its outbounds, which only a private network keeps from leaving the machine.
    if (!hasPrivateNetwork()) GTEST_SKIP() << "the real engine is only run inside a private network namespace";

    TempDir dir;
    {
        // The stream is a temporary, destroyed at the end of the statement, so the file is flushed
        // and closed before the engine opens it.
        std::ofstream(dir / "config.json", std::ios::binary) << toJson(goodDocument());
        // The unchanged document has to pass first; otherwise the refusals below could come from
        // the document and not from the fault. Colour is switched off because the later
        // comparisons expect plain text without escape sequences.
        Outcome good = runEngine(*engine, {"check", "-c", "config.json", "--disable-color"}, dir);
        EXPECT_EQ(good.code, 0) << good.output;
    }
    for (const Fault& f : faults()) {
        // All rows run inside one test, so this adds the row's name to every failure reported in
        // the loop body.
        SCOPED_TRACE(f.name);
        std::ofstream(dir / "config.json", std::ios::binary | std::ios::trunc) << engineDocument(f);
        // `check` builds the engine without starting it: it refuses all but the start-time faults,
        // without the "create service: " that `run` puts before a building fault.
        Outcome checked = runEngine(*engine, {"check", "-c", "config.json", "--disable-color"}, dir);
        // Start-time references and faults known only to the double are not seen by `check`, which
        // must exit with 0 for them.
        if (f.engine == Engine::AcceptsAtStart || f.error.starts_with("start service: ")) {
            EXPECT_EQ(checked.code, 0) << checked.output;
        } else {
            // 16 is the length of "create service: ", so "create service: initialize outbound[2]:
            // missing tags" becomes "initialize outbound[2]: missing tags". Decoding faults carry
            // no such prefix and are compared as they stand.
            std::string text = f.error.starts_with("create service: ") ? f.error.substr(16) : f.error;
            EXPECT_EQ(checked.code, 1) << checked.output;
            EXPECT_EQ(checked.output, "FATAL[0000] " + text + "\n");
        }
        // The engine would start with these documents and keep running, so `run` would last until
        // the time limit and end with -1.
        if (f.engine == Engine::AcceptsAtStart) continue;
        Outcome run = runEngine(*engine, {"run", "-c", "config.json", "--disable-color"}, dir);
        EXPECT_EQ(run.code, 1) << run.output;
        // Searched for rather than compared whole, because a running engine may log other lines
        // before it gives up. The newline at the end of the pattern still rejects a message that
        // goes on after the expected text.
        EXPECT_NE(run.output.find("FATAL[0000] " + f.error + "\n"), std::string::npos) << run.output;
    }
}
#endif

}  // namespace
}  // namespace velmo::testing
