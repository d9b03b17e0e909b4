/*
 * Decides whether a sing-box configuration would be accepted and, if not, returns a text modelled
 * on the engine's own. checkEngineConfig() runs the stages in a fixed order and stops at the first
 * refusal: decoding against a static catalogue of known keys, duplicate tags, building, starting,
 * and last the references that matter at first use. Decoding is recursive: checkObject() looks up
 * each key and checkValue() judges its value, while a JSON path and a Go path are carried along
 * for the messages. The later stages rely on decoding to have settled the types, so their small
 * readers treat a missing or null key as an empty value.
 */
#include "tests/doubles/engine_config_check.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

// The refusals, in the order sing-box 1.13.12 meets them, and the engine's text each one
// mirrors (P stands for the configuration path of the command line):
//
// | stage                  | fault                                   | the engine's FATAL text |
// |------------------------|-----------------------------------------|-------------------------------------------------------------------------------|
// | decoding               | not JSON                                | decode config at P: unexpected EOF | | | unknown
// key                             | decode config at P: outbounds[0].tls.reality.shortId: json: unknown field "shortId"
// | |                        | unknown type                            | decode config at P: outbounds[0]: unknown
// outbound type: x (inbound; dns: transport) | |                        | wrong JSON type, port out of 0..65535   |
// decode config at P: inbounds[0].listen_port: json: cannot unmarshal number 70000 into Go struct field
// HTTPMixedInboundOptions.ListenOptions.listen_port of type uint16 | |                        | duration | decode
// config at P: outbounds[2].interval: time: invalid duration "x"         | |                        | domain strategy
// | decode config at P: outbounds[0].domain_resolver.strategy: unknown domain strategy: x | |                        |
// listen address                          | decode config at P: inbounds[0].listen: ParseAddr("localhost"): unable to
// parse IP | |                        | rule action                             | decode config at P: route.rules[0]:
// unknown rule action: x (DNS rule action)  | |                        | duplicate tag                           |
// decode config at P: duplicate inbound tag: x / duplicate outbound/endpoint tag: x | | building (box.New)     | log
// level                               | create service: create log factory: parse log level: unknown log level: x     |
// |                        | empty domain / domain_suffix item       | create service: initialize router: parse
// rule[2]: domain_suffix: empty item is not allowed | |                        | ip_cidr that is not a prefix or
// address | create service: initialize router: parse rule[0]: ipcidr: parse [0]:
// netip.ParsePrefix("vpn.example.com/32"): ParseAddr("vpn.example.com"): unexpected character (at "vpn.example.com") |
// |                        | udp DNS server not an address           | create service: initialize DNS server[1]:
// missing domain resolver for domain server address | |                        | empty DNS rule item | create service:
// initialize dns router: parse dns rule[0]: domain_suffix: empty item is not allowed | |                        | uTLS
// off under REALITY                  | create service: initialize outbound[0]: uTLS is required by reality client   |
// |                        | uTLS fingerprint                        | create service: initialize outbound[0]: unknown
// uTLS fingerprint: x          | |                        | REALITY public key                      | create service:
// initialize outbound[0]: invalid public_key (or decode public_key: ...) | |                        | REALITY short id
// | create service: initialize outbound[0]: decode short_id: encoding/hex: odd length hex string | | | VLESS flow |
// create service: initialize outbound[0]: unsupported flow: xtls-rprx-vision-udp443 | |                        |
// Hysteria2 obfs                          | create service: initialize outbound[1]: missing obfs password / unknown
// obfs type: x | |                        | urltest without members                 | create service: initialize
// outbound[2]: missing tags                          | | starting (box.Start)   | route.final names no outbound | start
// service: default outbound not found: x                                  | |                        | group member
// names no outbound          | start service: dependency[x] not found for outbound[proxy]                    | | |
// dns.final names no server               | start service: default DNS server not found: x | |                        |
// domain resolver without a server        | decode config at P: outbounds[0].domain_resolver: empty
// domain_resolver.server | | the double alone       | rule outbound, DNS rule server or       | (the engine starts,
// then fails each connection or lookup that needs it:       | |                        | domain_resolver names nothing;
// two DNS  |  "outbound not found: x", "domain resolver not found: x")                     | |                        |
// servers share a tag                     | | |                        | unknown key in a domain resolver object | (the
// engine ignores it; refused like every other unknown key, so that no      | |                        | |  "detour"
// slips into a document the config cache trusts)                      |
//
// A REALITY short id longer than 16 hex digits makes the engine panic (exit code 2); the double
// accepts it.

namespace velmo::testing {
namespace {

// What a key's value must be.
enum class Kind {
    // A new kind needs its own case in checkValue(); a kind without one would reach the end of
    // that function and be accepted unchecked.
    String,
    Integer,
    Boolean,
    Port,            // uint16: 0..65535
    Duration,        // a Go duration text ("1m", "10m", "300ms")
    Strategy,        // a domain strategy
    Address,         // an IP address literal
    Action,          // a rule action: refused at the rule's own path
    DnsAction,       // a DNS rule action
    Listable,        // a string or an array of strings
    Strings,         // an array of strings
    Object,          // an object of `schema`
    ObjectList,      // an array of objects of `schema`
    TypedList,       // an array of objects whose "type" picks the schema from `typed`
    StringOrObject,  // a tag, or an object of `schema`
    Any,             // not looked into
};

// Field points to both types while both of them lead back to Field, so they are declared here
// first and linked by plain pointers. The pointers own nothing: the schemas belong to the
// catalogue.
struct Schema;
struct TypedSchemas;

// One known key and the kind of value it takes. schema must be set for Object, ObjectList and
// StringOrObject, and typed for TypedList, because checkValue() dereferences them without a test.
// The catalogue fills these members by position, so their order matters. The string views refer to
// literals, which last as long as the program.
struct Field {
    std::string_view key;
    Kind kind;
    const Schema* schema = nullptr;
    const TypedSchemas* typed = nullptr;
    // Where the engine's Go decoder puts the field: the embedded struct it comes from, and the
    // struct that holds it when that is not the object's own.
    std::string_view embed = {};
    // When set, this replaces the holder's struct name in a type error: a number given as the tag
    // of a vless outbound is reported against _Outbound.tag and not against
    // VLESSOutboundOptions.tag.
    std::string_view goStruct = {};
};

// The keys that one kind of object may have. A key that find() does not know makes checkObject()
// refuse the whole document.
struct Schema {
    std::vector<Field> fields;
    std::string_view go;  // the Go struct the engine decodes the object into
    bool root = false;    // decoded on its own, so Go's field paths start again here

    // A linear search in which the first entry with the key wins. join() does not remove repeats,
    // so a key listed in two joined groups would take its kind from the earlier group.
    const Field* find(std::string_view key) const {
        for (const Field& f : fields)
            if (f.key == key) return &f;
        return nullptr;
    }
};

// Picks the schema of a list element by the text of its "type" key.
struct TypedSchemas {
    std::string_view what;  // "inbound", "outbound", "transport"
    // Has to start with "[]option.", which is nine characters long: checkTyped() cuts off that
    // many to name a single element, so "[]option.Outbound" turns into "option._Outbound".
    std::string_view goList;
    std::vector<std::pair<std::string_view, const Schema*>> types;

    // None of the listed types is the empty text, so an object without a type gets null here, just
    // like one of an unknown type.
    const Schema* find(std::string_view type) const {
        for (const auto& [name, schema] : types)
            if (name == type) return schema;
        return nullptr;
    }
};

using Fields = std::vector<Field>;

// Concatenates the groups by copying, so a shared group can go into several schemas and still be
// changed for one of them.
Fields join(std::initializer_list<Fields> parts) {
    Fields all;
    for (const Fields& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Works on its own copy and overwrites a prefix set earlier, which is how the dial fields can be
// reused under a longer one for udp DNS servers. The prefix must end in a dot, because
// checkObject() puts the key directly after it.
Fields embedded(Fields fields, std::string_view in) {
    for (Field& f : fields) f.embed = in;
    return fields;
}

// The keys the engine (1.13 series) knows for each kind of object the client writes.
struct Catalogue {
    // The schemas link to one another by the addresses of these members, so the catalogue has to
    // stay where it was built: a copy would still point into the original. The order of
    // assignments in the constructor does not matter for the links, since assigning to a member
    // leaves its address as it was.
    Schema resolver, reality, utls, outboundTls, obfs;
    Schema vless, hysteria2, urltest, selector, direct;
    TypedSchemas outboundTypes{"outbound", "[]option.Outbound", {}};
    Schema mixed;
    TypedSchemas inboundTypes{"inbound", "[]option.Inbound", {}};
    Schema dnsLocal, dnsUdp;
    TypedSchemas dnsServerTypes{"transport", "[]option.DNSServerOptions", {}};
    Schema dnsRule, dns, routeRule, route, log, clashApi, experimental, top;

    Catalogue() {
        using K = Kind;
        // A root schema: a number as the strategy is reported as field
        // _DomainResolveOptions.strategy, without the enclosing keys, while the JSON path still
        // reads outbounds[0].domain_resolver.strategy.
        resolver = {{{"server", K::String},
                     {"strategy", K::Strategy},
                     {"disable_cache", K::Boolean},
                     {"rewrite_ttl", K::Integer},
                     {"client_subnet", K::String}},
                    "_DomainResolveOptions",
                    true};
        reality = {{{"enabled", K::Boolean}, {"public_key", K::String}, {"short_id", K::String}},
                   "OutboundRealityOptions"};
        utls = {{{"enabled", K::Boolean}, {"fingerprint", K::String}}, "OutboundUTLSOptions"};
        // Not a root, and neither are utls and reality below it, so the Go path runs on through
        // them. A text in the enabled key of a vless outbound's reality object is reported as
        // field OutboundRealityOptions.OutboundTLSOptionsContainer.tls.reality.enabled.
        outboundTls = {{{"enabled", K::Boolean},
                        {"disable_sni", K::Boolean},
                        {"server_name", K::String},
                        {"insecure", K::Boolean},
                        {"alpn", K::Listable},
                        {"min_version", K::String},
                        {"max_version", K::String},
                        {"cipher_suites", K::Listable},
                        {"curve_preferences", K::Listable},
                        {"certificate", K::Listable},
                        {"certificate_path", K::String},
                        {"certificate_public_key_sha256", K::Listable},
                        {"client_certificate", K::Listable},
                        {"client_certificate_path", K::String},
                        {"client_key", K::Listable},
                        {"client_key_path", K::String},
                        {"fragment", K::Boolean},
                        {"fragment_fallback_delay", K::Duration},
                        {"record_fragment", K::Boolean},
                        {"kernel_tx", K::Boolean},
                        {"kernel_rx", K::Boolean},
                        {"ech", K::Any},
                        {"utls", K::Object, &utls},
                        {"reality", K::Object, &reality}},
                       "OutboundTLSOptions"};
        obfs = {{{"type", K::String}, {"password", K::String}}, "Hysteria2Obfs"};

        // These two keys are charged to the wrapper struct named by the caller and not to the
        // schema that holds them, so goStruct is set and embed stays empty.
        auto head = [](std::string_view wrapper) {
            return Fields{{"type", K::String, nullptr, nullptr, {}, wrapper},
                          {"tag", K::String, nullptr, nullptr, {}, wrapper}};
        };
        // Shared by the vless, hysteria2 and direct outbounds and by both DNS server types, so a
        // key added here is accepted in all five. The domain_resolver in it is what
        // checkFirstUse() later follows for outbounds.
        const Fields dial = embedded({{"detour", K::String},
                                      {"bind_interface", K::String},
                                      {"inet4_bind_address", K::String},
                                      {"inet6_bind_address", K::String},
                                      {"bind_address_no_port", K::Boolean},
                                      {"routing_mark", K::Any},
                                      {"reuse_addr", K::Boolean},
                                      {"netns", K::String},
                                      {"connect_timeout", K::Duration},
                                      {"tcp_fast_open", K::Boolean},
                                      {"tcp_multi_path", K::Boolean},
                                      {"disable_tcp_keep_alive", K::Boolean},
                                      {"tcp_keep_alive", K::Duration},
                                      {"tcp_keep_alive_interval", K::Duration},
                                      {"udp_fragment", K::Boolean},
                                      {"domain_resolver", K::StringOrObject, &resolver},
                                      {"network_strategy", K::String},
                                      {"network_type", K::Listable},
                                      {"fallback_network_type", K::Listable},
                                      {"fallback_delay", K::Duration},
                                      {"domain_strategy", K::Strategy}},
                                     "DialerOptions.");
        const Fields server = embedded({{"server", K::String}, {"server_port", K::Port}}, "ServerOptions.");
        const Fields tls = {{"tls", K::Object, &outboundTls, nullptr, "OutboundTLSOptionsContainer."}};
        const Fields outboundHead = head("_Outbound");

        // The order of the joined groups has no influence on which fault is reported first:
        // checkObject() follows the keys of the document and not this list.
        vless = {join({outboundHead,
                       dial,
                       server,
                       tls,
                       {{"uuid", K::String},
                        {"flow", K::String},
                        {"network", K::String},
                        {"packet_encoding", K::String},
                        {"multiplex", K::Any},
                        {"transport", K::Any}}}),
                 "VLESSOutboundOptions", true};
        hysteria2 = {join({outboundHead,
                           dial,
                           server,
                           tls,
                           {{"server_ports", K::Listable},
                            {"hop_interval", K::Duration},
                            {"up_mbps", K::Integer},
                            {"down_mbps", K::Integer},
                            {"obfs", K::Object, &obfs},
                            {"password", K::String},
                            {"network", K::String},
                            {"brutal_debug", K::Boolean}}}),
                     "Hysteria2OutboundOptions", true};
        // tolerance is no port but uses the Port kind for its 0..65535 range. The outbounds key is
        // of kind Strings, so even a single member has to be written as an array.
        urltest = {join({outboundHead,
                         {{"outbounds", K::Strings},
                          {"url", K::String},
                          {"interval", K::Duration},
                          {"tolerance", K::Port},
                          {"idle_timeout", K::Duration},
                          {"interrupt_exist_connections", K::Boolean}}}),
                   "URLTestOutboundOptions", true};
        selector = {
            join({outboundHead,
                  {{"outbounds", K::Strings}, {"default", K::String}, {"interrupt_exist_connections", K::Boolean}}}),
            "SelectorOutboundOptions", true};
        direct = {join({outboundHead, dial}), "DirectOutboundOptions", true};
        // A type that is not listed here is refused as unknown. Supporting another one takes a
        // schema and an entry in this list, and a branch in outboundError() if some of its values
        // can fail the build.
        outboundTypes.types = {{"vless", &vless},
                               {"hysteria2", &hysteria2},
                               {"urltest", &urltest},
                               {"selector", &selector},
                               {"direct", &direct}};

        mixed = {join({head("_Inbound"),
                       embedded({{"listen", K::Address},
                                 {"listen_port", K::Port},
                                 {"bind_interface", K::String},
                                 {"routing_mark", K::Any},
                                 {"reuse_addr", K::Boolean},
                                 {"netns", K::String},
                                 {"tcp_fast_open", K::Boolean},
                                 {"tcp_multi_path", K::Boolean},
                                 {"disable_tcp_keep_alive", K::Boolean},
                                 {"tcp_keep_alive", K::Duration},
                                 {"tcp_keep_alive_interval", K::Duration},
                                 {"udp_fragment", K::Boolean},
                                 {"udp_timeout", K::Duration},
                                 {"detour", K::String}},
                                "ListenOptions."),
                       {{"users", K::Any}, {"set_system_proxy", K::Boolean}}}),
                 "HTTPMixedInboundOptions", true};
        inboundTypes.types = {{"mixed", &mixed}};

        const Fields dnsHead = head("_DNSServerOptions");
        dnsLocal = {join({dnsHead, dial, {{"prefer_go", K::Boolean}}}), "LocalDNSServerOptions", true};
        // embedded() replaces the prefix that dial already has. A wrong type in bind_interface is
        // therefore reported under LocalDNSServerOptions.DialerOptions.bind_interface here, and
        // under DialerOptions.bind_interface for a local server.
        dnsUdp = {join({dnsHead, embedded(dial, "LocalDNSServerOptions.DialerOptions."),
                        embedded({{"server", K::String}, {"server_port", K::Port}}, "DNSServerAddressOptions.")}),
                  "RemoteDNSServerOptions", true};
        dnsServerTypes.types = {{"local", &dnsLocal}, {"udp", &dnsUdp}};

        // The conditions that route rules and DNS rules have in common. Keys of kind Any, such as
        // port, user_id and the nested rules, pass with whatever they hold, and ruleItemError()
        // later looks at a rule's own items and not at nested ones.
        const Fields match = {{"inbound", K::Listable},
                              {"ip_version", K::Integer},
                              {"network", K::Listable},
                              {"auth_user", K::Listable},
                              {"protocol", K::Listable},
                              {"client", K::Listable},
                              {"domain", K::Listable},
                              {"domain_suffix", K::Listable},
                              {"domain_keyword", K::Listable},
                              {"domain_regex", K::Listable},
                              {"source_ip_cidr", K::Listable},
                              {"source_ip_is_private", K::Boolean},
                              {"ip_cidr", K::Listable},
                              {"ip_is_private", K::Boolean},
                              {"source_port", K::Any},
                              {"source_port_range", K::Listable},
                              {"port", K::Any},
                              {"port_range", K::Listable},
                              {"process_name", K::Listable},
                              {"process_path", K::Listable},
                              {"process_path_regex", K::Listable},
                              {"package_name", K::Listable},
                              {"user", K::Listable},
                              {"user_id", K::Any},
                              {"clash_mode", K::String},
                              {"network_type", K::Listable},
                              {"network_is_expensive", K::Boolean},
                              {"network_is_constrained", K::Boolean},
                              {"wifi_ssid", K::Listable},
                              {"wifi_bssid", K::Listable},
                              {"rule_set", K::Listable},
                              {"rule_set_ip_cidr_match_source", K::Boolean},
                              {"invert", K::Boolean},
                              {"type", K::String},
                              {"mode", K::String},
                              {"rules", K::Any}};
        // The counterpart of embedded(): this changes the struct that a type error names, while
        // embedded() changes the path that follows it.
        auto in = [](Fields fields, std::string_view goStruct) {
            for (Field& f : fields) f.goStruct = goStruct;
            return fields;
        };
        // In a DNS rule, outbound is a condition that takes one tag or a list. In a route rule it
        // is the single tag that traffic is sent to, so the key cannot be part of the shared match
        // list.
        dnsRule = {join({match,
                         {{"action", K::DnsAction, nullptr, nullptr, {}, "_DNSRuleAction"}},
                         {{"query_type", K::Any}, {"ip_accept_any", K::Boolean}, {"outbound", K::Listable}},
                         in({{"server", K::String},
                             {"strategy", K::Strategy},
                             {"disable_cache", K::Boolean},
                             {"rewrite_ttl", K::Integer},
                             {"client_subnet", K::String}},
                            "DNSRouteActionOptions")}),
                   "RawDefaultDNSRule", true};
        dns = {{{"servers", K::TypedList, nullptr, &dnsServerTypes},
                {"rules", K::ObjectList, &dnsRule},
                {"final", K::String},
                {"strategy", K::Strategy},
                {"disable_cache", K::Boolean},
                {"disable_expire", K::Boolean},
                {"independent_cache", K::Boolean},
                {"cache_capacity", K::Integer},
                {"reverse_mapping", K::Boolean},
                {"client_subnet", K::String}},
               "RawDNSOptions",
               true};

        // The keys of several actions stand side by side, so a key is accepted whichever action
        // the rule names: sniffer next to the action "route" passes. What differs is the struct in
        // a type error, RouteActionOptions for the routing keys and RouteActionResolve for the
        // lookup keys.
        routeRule = {
            join({match,
                  {{"action", K::Action, nullptr, nullptr, {}, "_RuleAction"}},
                  in({{"outbound", K::String},
                      {"override_address", K::String},
                      {"override_port", K::Port},
                      {"network_strategy", K::String},
                      {"fallback_delay", K::Duration},
                      {"udp_disable_domain_unmapping", K::Boolean},
                      {"udp_connect", K::Boolean},
                      {"udp_timeout", K::Duration},
                      {"tls_fragment", K::Boolean},
                      {"tls_fragment_fallback_delay", K::Duration},
                      {"tls_record_fragment", K::Boolean}},
                     "RouteActionOptions"),
                  {{"sniffer", K::Listable}, {"timeout", K::Duration}, {"method", K::String}, {"no_drop", K::Boolean}},
                  in({{"server", K::String},
                      {"strategy", K::Strategy},
                      {"disable_cache", K::Boolean},
                      {"rewrite_ttl", K::Integer},
                      {"client_subnet", K::String}},
                     "RouteActionResolve")}),
            "RawDefaultRule", true};
        // Unlike dns, this is not a root, so the enclosing key stays in the Go path: a number as
        // final is reported as RouteOptions.route.final here and as RawDNSOptions.final in the dns
        // section.
        route = {{{"rules", K::ObjectList, &routeRule},
                  {"rule_set", K::Any},
                  {"final", K::String},
                  {"auto_detect_interface", K::Boolean},
                  {"override_android_vpn", K::Boolean},
                  {"default_interface", K::String},
                  {"default_mark", K::Any},
                  {"default_domain_resolver", K::StringOrObject, &resolver},
                  {"default_network_strategy", K::String},
                  {"default_network_type", K::Listable},
                  {"default_fallback_network_type", K::Listable},
                  {"default_fallback_delay", K::Duration},
                  {"find_process", K::Boolean}},
                 "RouteOptions"};

        log = {{{"disabled", K::Boolean}, {"level", K::String}, {"output", K::String}, {"timestamp", K::Boolean}},
               "LogOptions"};
        clashApi = {{{"external_controller", K::String},
                     {"external_ui", K::String},
                     {"external_ui_download_url", K::String},
                     {"external_ui_download_detour", K::String},
                     {"secret", K::String},
                     {"default_mode", K::String},
                     {"access_control_allow_origin", K::Listable},
                     {"access_control_allow_private_network", K::Boolean}},
                    "ClashAPIOptions"};
        experimental = {{{"cache_file", K::Any}, {"clash_api", K::Object, &clashApi}, {"v2ray_api", K::Any}},
                        "ExperimentalOptions"};

        // The sections of kind Any are known by name and otherwise unread, so nothing inside them
        // leads to a refusal. A section missing from this list is refused as an unknown field.
        top = {{{"log", K::Object, &log},
                {"dns", K::Object, &dns},
                {"ntp", K::Any},
                {"certificate", K::Any},
                {"endpoints", K::Any},
                {"inbounds", K::TypedList, nullptr, &inboundTypes},
                {"outbounds", K::TypedList, nullptr, &outboundTypes},
                {"route", K::Object, &route},
                {"services", K::Any},
                {"experimental", K::Object, &experimental}},
               "_Options",
               true};
    }
};

// Built on first use and kept for the rest of the run. The language guarantees that a local static
// is initialised once even when several threads arrive together, and returning a reference leaves
// the links between the schemas valid.
const Catalogue& catalogue() {
    static const Catalogue c;
    return c;
}

// --- Go's own texts

// strconv.Quote, for the printable texts a configuration holds.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        // char may be signed, and a UTF-8 byte such as 0xc3 would then compare below 0x20 and be
        // escaped. With the unsigned copy such bytes pass unchanged, and a control byte such as
        // 0x1f is written as \x1f.
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// `at` is the rest of the input from the fault onwards, and the part in brackets is left out when
// it is empty. For "1.2.x.4" the message ends in (at "x.4").
std::string addrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
    std::string out = "ParseAddr(" + quote(in) + "): " + std::string(msg);
    if (!at.empty()) out += " (at " + quote(at) + ")";
    return out;
}

// net/netip's parseIPv4: empty when `s` is an IPv4 address.
std::string parseIPv4(std::string_view s) {
    // pos counts the dots passed and digits the digits of the current octet. "1.2.3" ends with pos
    // at 2 and is too short; in "1.2.3.4.5" the fourth dot finds pos at 3 and the address is too
    // long. The empty text also ends as too short.
    int val = 0, pos = 0, digits = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (isDigit(s[i])) {
            // Tested before the next digit is added, so a lone 0 passes and 01 is refused. With
            // the limit of 255 below, val cannot exceed 2559 at the moment it is compared.
            if (digits == 1 && val == 0) return addrError(s, "IPv4 field has octet with leading zero");
            val = val * 10 + (s[i] - '0');
            ++digits;
            if (val > 255) return addrError(s, "IPv4 field has value >255");
        } else if (s[i] == '.') {
            // Covers a leading dot, a trailing dot and two dots in a row. The test for i == 0
            // comes first and keeps s[i - 1] inside the text.
            if (i == 0 || i == s.size() - 1 || s[i - 1] == '.')
                return addrError(s, "IPv4 field must have at least one digit", s.substr(i));
            if (pos == 3) return addrError(s, "IPv4 address too long");
            ++pos;
            val = 0;
            digits = 0;
        } else {
            return addrError(s, "unexpected character", s.substr(i));
        }
    }
    if (pos < 3) return addrError(s, "IPv4 address too short");
    return {};
}

// An IPv6 literal (no zone): empty when valid. Only the common faults get Go's exact words.
std::string parseIPv6(std::string_view s) {
    // rest shrinks group by group, groups counts the 16-bit groups read, and ellipsis records that
    // "::" was seen, which may happen once. The text "::" leaves nothing to loop over and is
    // accepted with no group at all.
    std::string_view rest = s;
    int groups = 0;
    bool ellipsis = false;
    if (rest.starts_with("::")) {
        ellipsis = true;
        rest.remove_prefix(2);
    }
    while (!rest.empty()) {
        // Up to five digits are read, one more than a group may have, so that an overlong group
        // can be told from a full one: "12345" stops with n at 5 and is refused below.
        size_t n = 0;
        while (n < rest.size() && n < 5 && isHex(rest[n])) ++n;
        if (n == 0) return addrError(s, "each colon-separated field must have at least one digit", rest);
        if (n < rest.size() && rest[n] == '.') {  // an embedded IPv4 address ends it
            if (!parseIPv4(rest).empty() || groups > 6) return addrError(s, "unable to parse IP");
            groups += 2;
            rest = {};
            break;
        }
        if (n > 4) return addrError(s, "each colon-separated field must have at most 4 hex digits", rest);
        ++groups;
        rest.remove_prefix(n);
        // Has to come before the look at rest[0]: text that ends right after a group is a normal
        // end, and there is no character left to read.
        if (rest.empty()) break;
        if (rest[0] != ':') return addrError(s, "unexpected character, want colon", rest);
        rest.remove_prefix(1);
        // One colon is already removed, so another one here completes a "::". "1::" ends with rest
        // empty and is valid, while "1:" reaches the branch for a dangling colon.
        if (rest.starts_with(":")) {
            if (ellipsis) return addrError(s, "multiple :: in address", rest);
            ellipsis = true;
            rest.remove_prefix(1);
        } else if (rest.empty()) {
            return addrError(s, "colon must be followed by more characters", ":");
        }
    }
    // "::" stands for at least one zero group, so at most seven others may go with it. Without it
    // there must be exactly eight: "1:2:3:4:5:6:7:8" passes and "1:2:3" is too short.
    if (groups > 8 || (ellipsis && groups > 7)) return addrError(s, "IPv6 address too long");
    if (!ellipsis && groups < 8) return addrError(s, "address string too short");
    return {};
}

// netip.ParseAddr: empty when `s` is an address literal.
std::string parseAddr(std::string_view s) {
    for (char c : s) {
        if (c == '.') return parseIPv4(s);
        if (c == ':') return parseIPv6(s);
        if (c == '%') return addrError(s, "missing IPv6 address");
    }
    return addrError(s, "unable to parse IP");
}

// netip.ParsePrefix: empty when `s` is a prefix.
std::string parsePrefix(std::string_view s) {
    // Each failure is wrapped with the whole input. A fault in the address part keeps its own
    // ParseAddr text inside that, so the message names both.
    auto fail = [&](const std::string& msg) { return "netip.ParsePrefix(" + quote(s) + "): " + msg; };
    size_t slash = s.rfind('/');
    if (slash == std::string_view::npos) return fail("no '/'");
    std::string_view addr = s.substr(0, slash);
    if (std::string e = parseAddr(addr); !e.empty()) return fail(e);
    if (addr.find('%') != std::string_view::npos) return fail("IPv6 zones cannot be present in a prefix");
    std::string_view bits = s.substr(slash + 1);
    // One to four characters without a leading zero: "/0" and "/24" pass, "/08" does not. The loop
    // below clears ok as well when it meets a character that is not a digit.
    bool ok = !bits.empty() && bits.size() <= 4 && !(bits.size() > 1 && (bits[0] < '1' || bits[0] > '9'));
    int n = 0;
    for (char c : bits) {
        if (!isDigit(c))
            ok = false;
        else
            n = n * 10 + (c - '0');
    }
    if (!ok) return fail("bad bits after slash: " + quote(bits));
    if (n > (addr.find(':') != std::string_view::npos ? 128 : 32)) return fail("prefix length out of range");
    return {};
}

// time.ParseDuration (and sing-box's "d" for days): empty when valid.
std::string parseDuration(std::string_view orig) {
    // Consumes pairs of a number and a unit until nothing is left: "1h30m" is read as 1 with h,
    // then 30 with m. The form is checked and no length of time is computed. The original text is
    // kept for the messages.
    std::string_view s = orig;
    auto invalid = [&] { return "time: invalid duration " + quote(orig); };
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    // Zero is the one number that needs no unit, with or without a sign. "5" goes on and ends in
    // the missing unit error.
    if (s == "0") return {};
    if (s.empty()) return invalid();
    static const std::set<std::string_view> units = {"ns", "us", "\xc2\xb5s", "\xce\xbcs", "ms", "s", "m", "h", "d"};
    while (!s.empty()) {
        size_t n = 0;
        while (n < s.size() && isDigit(s[n])) ++n;
        size_t whole = n;
        size_t frac = 0;
        if (n < s.size() && s[n] == '.') {
            ++n;
            while (n < s.size() && isDigit(s[n])) ++n, ++frac;
        }
        // A digit is needed on at least one side of the dot: "1.s" and ".5s" pass, ".s" is
        // refused.
        if (whole == 0 && frac == 0) return invalid();
        s.remove_prefix(n);
        // The unit runs up to the next digit or dot, so a wrong one is quoted whole: "5min" is
        // refused for the unknown unit "min" and not read as 5 m.
        size_t u = 0;
        while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
        if (u == 0) return "time: missing unit in duration " + quote(orig);
        if (!units.count(s.substr(0, u)))
            return "time: unknown unit " + quote(s.substr(0, u)) + " in duration " + quote(orig);
        s.remove_prefix(u);
    }
    return {};
}

// encoding/base64's RawURLEncoding: the decoded length, or the error text.
Result<size_t> decodeRawUrlBase64(std::string_view s) {
    // Checks the alphabet and works out the length without producing the bytes. Padding is not
    // part of this alphabet, so a trailing = is refused at its position.
    auto value = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '_';
    };
    for (size_t i = 0; i < s.size(); ++i)
        if (!value(s[i])) return Error{"illegal base64 data at input byte " + std::to_string(i)};
    // Four characters carry three bytes, and two or three left over carry one or two. A single
    // character left over holds 6 bits, less than a byte, and is refused at that character.
    if (s.size() % 4 == 1) return Error{"illegal base64 data at input byte " + std::to_string(s.size() - 1)};
    // For 43 characters, 43 / 4 * 3 gives 30 and the 3 left over add 2, which makes the 32 bytes
    // that tlsError() asks for. The empty text gives 0.
    return s.size() / 4 * 3 + (s.size() % 4 == 0 ? 0 : s.size() % 4 - 1);
}

// encoding/hex's InvalidByteError for byte `c`.
std::string invalidHexByte(char c) {
    // The unsigned copy keeps bytes from 0x80 up positive in the range test and in the format.
    // Printable ASCII is shown next to its code point, so g gives U+0067 'g'; for other bytes the
    // code point stands alone.
    auto u = static_cast<unsigned char>(c);
    char text[32];
    if (u >= 0x20 && u < 0x7f)
        std::snprintf(text, sizeof text, "U+%04X '%c'", u, c);
    else
        std::snprintf(text, sizeof text, "U+%04X", u);
    return "encoding/hex: invalid byte: " + std::string(text);
}

// hex.Decode's error for `s`, or empty.
std::string hexError(std::string_view s) {
    // Pairs are checked before the length, and a single last byte before the length is blamed:
    // "zz1" is refused for z, "abg" for g, and "abc" for its odd length. The empty text passes.
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        if (!isHex(s[i])) return invalidHexByte(s[i]);
        if (!isHex(s[i + 1])) return invalidHexByte(s[i + 1]);
    }
    if (s.size() % 2 == 1) {
        if (!isHex(s.back())) return invalidHexByte(s.back());
        return "encoding/hex: odd length hex string";
    }
    return {};
}

// --- decoding, as the engine's JSON decoder reads the document

struct Place {
    // For the TLS switch of the first outbound the two read "outbounds[0].tls.enabled" and
    // "OutboundTLSOptionsContainer.tls.enabled": list positions show in the first, embedded
    // structs in the second.
    std::string path;    // the JSON path the engine names ("outbounds[0].tls")
    std::string goPath;  // the Go field path from the struct decoded on its own
};

// An empty path is the document itself, so its own keys get no leading dot.
std::string member(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string element(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

Error decodeError(const std::string& path, const std::string& text) {
    return Error{path.empty() ? text : path + ": " + text};
}

// Go's UnmarshalTypeError for a struct field.
Error typeError(const std::string& path, const JsonMap& got, const std::string& goStruct, const std::string& goField,
                const std::string& goType, bool withValue = false) {
    // withValue is set for a number that a port field cannot hold; the number then follows the
    // type name in the message, as 70000 would.
    std::string value = jsonTypeName(got);
    if (withValue) value += " " + got.dump();
    return decodeError(path, "json: cannot unmarshal " + value + " into Go struct field " + goStruct + "." + goField +
                                 " of type " + goType);
}

// Declared ahead because the checks call one another: checkObject() calls checkValue(), which
// comes back here directly or through checkTyped(). No schema in the catalogue leads back to
// itself, so the recursion ends after a few levels however deeply the document is nested.
Status checkObject(const JsonMap& value, const Schema& schema, const std::string& path, const std::string& goPath);

Status checkTyped(const JsonMap& value, const TypedSchemas& typed, const std::string& path) {
    if (!value.is_object())
        return decodeError(path, "json: cannot unmarshal " + jsonTypeName(value) + " into Go value of type option._" +
                                     std::string(typed.goList.substr(9)));
    auto type = value.find("type");
    // A missing type and one that is not a text both give the empty name, and the message then
    // ends in "type:" with nothing after it.
    std::string name = type != value.end() && type->is_string() ? type->get<std::string>() : "";
    const Schema* schema = typed.find(name);
    if (!schema) {
        std::string text = "unknown " + std::string(typed.what) + " type:";
        if (!name.empty()) text += " " + name;
        return decodeError(path, text);
    }
    // The Go path starts empty because each list element is decoded on its own: its type errors do
    // not mention the list it sits in, while the JSON path still does.
    return checkObject(value, *schema, path, "");
}

bool isKnownStrategy(const std::string& s) {
    // The empty text counts as no strategy and passes.
    return s.empty() || s == "as_is" || s == "prefer_ipv4" || s == "prefer_ipv6" || s == "ipv4_only" ||
           s == "ipv6_only";
}

Status checkValue(const JsonMap& value, const Field& field, const Schema& holder, const Place& at,
                  const std::string& parentPath) {
    // A null value leaves the field at its zero value, as the engine's decoder does.
    if (value.is_null()) return {};
    // The struct that a type error names is the field's own wrapper if it has one and otherwise
    // the struct of the object that holds the field.
    const std::string goStruct(field.goStruct.empty() ? holder.go : field.goStruct);
    const std::string goField = at.goPath;
    auto wrongType = [&](const std::string& goType) { return typeError(at.path, value, goStruct, goField, goType); };
    switch (field.kind) {
        case Kind::String:
            if (!value.is_string()) return wrongType("string");
            return {};
        case Kind::Integer:
            // Whole numbers of either sign pass and 1.5 does not. No range is applied, unlike for
            // ports.
            if (!value.is_number_integer()) return wrongType("int");
            return {};
        case Kind::Boolean:
            if (!value.is_boolean()) return wrongType("bool");
            return {};
        case Kind::Port:
            if (!value.is_number()) return wrongType("uint16");
            // -1 and 1.5 are not held as unsigned numbers and are refused before the conversion;
            // 70000 gets past that test and fails the limit. All three show their value in the
            // message, while a text in this place gets the plain type error above.
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 65535)
                return typeError(at.path, value, goStruct, goField, "uint16", true);
            return {};
        case Kind::Duration:
            if (!value.is_string()) return wrongType("string");
            if (std::string e = parseDuration(value.get<std::string>()); !e.empty()) return decodeError(at.path, e);
            return {};
        case Kind::Strategy:
            if (!value.is_string()) return wrongType("string");
            if (!isKnownStrategy(value.get<std::string>()))
                return decodeError(at.path, "unknown domain strategy: " + value.get<std::string>());
            return {};
        case Kind::Address:
            if (!value.is_string()) return wrongType("string");
            if (std::string e = parseAddr(value.get<std::string>()); !e.empty()) return decodeError(at.path, e);
            return {};
        case Kind::Action:
        case Kind::DnsAction: {
            if (!value.is_string()) return wrongType("string");
            // The empty text stands for a rule that names no action. The two sets differ: "sniff"
            // passes in a route rule and is refused in a DNS rule, and with "predefined" it is the
            // other way round.
            static const std::set<std::string> route = {"",       "route",      "route-options", "direct", "bypass",
                                                        "reject", "hijack-dns", "sniff",         "resolve"};
            static const std::set<std::string> dns = {"", "route", "route-options", "reject", "predefined"};
            const std::string action = value.get<std::string>();
            if (field.kind == Kind::Action && !route.count(action))
                return decodeError(parentPath, "unknown rule action: " + action);
            if (field.kind == Kind::DnsAction && !dns.count(action))
                return decodeError(parentPath, "unknown DNS rule action: " + action);
            return {};
        }
        case Kind::Listable:
            if (value.is_string()) return {};
            if (!value.is_array())
                return decodeError(at.path,
                                   "json: cannot unmarshal " + jsonTypeName(value) + " into Go value of type []string");
            // The message joins two attempts, reading the value as one string and reading it as a
            // list. For ["a", 5] the second half names [1], while the path in front is that of the
            // whole key. An empty array passes.
            for (size_t i = 0; i < value.size(); ++i)
                if (!value[i].is_string())
                    return decodeError(at.path, "(json: cannot unmarshal array into Go value of type string | [" +
                                                    std::to_string(i) + "]: json: cannot unmarshal " +
                                                    jsonTypeName(value[i]) + " into Go value of type string)");
            return {};
        case Kind::Strings:
            if (!value.is_array()) return wrongType("[]string");
            // Here the index of the bad element goes into the path itself, unlike in the Listable
            // case.
            for (size_t i = 0; i < value.size(); ++i)
                if (!value[i].is_string()) return typeError(element(at.path, i), value[i], goStruct, goField, "string");
            return {};
        case Kind::Object:
            if (!value.is_object()) return wrongType("option." + std::string(field.schema->go));
            // A root schema starts the Go path afresh and other schemas continue it; the JSON path
            // goes on in both cases.
            return checkObject(value, *field.schema, at.path, field.schema->root ? "" : at.goPath);
        case Kind::StringOrObject: {  // a domain resolver
            // A tag is taken as it is at this stage. Whether a DNS server of that name exists is
            // settled in checkFirstUse(), once the whole document is known to decode.
            if (value.is_string()) return {};
            if (!value.is_object()) return wrongType("option." + std::string(field.schema->go));
            // The keys are checked first, so an unknown key in a resolver object is reported
            // before a missing server. After that, an absent, null or empty server is refused,
            // since the object would name nothing.
            if (Status s = checkObject(value, *field.schema, at.path, field.schema->root ? "" : at.goPath); !s)
                return s;
            auto server = value.find("server");
            if (server == value.end() || !server->is_string() || server->get<std::string>().empty())
                return decodeError(at.path, "empty domain_resolver.server");
            return {};
        }
        case Kind::ObjectList:
        case Kind::TypedList:
            if (!value.is_array())
                return wrongType(field.kind == Kind::TypedList ? std::string(field.typed->goList) : "[]option.Rule");
            for (size_t i = 0; i < value.size(); ++i) {
                // The two list kinds differ in how an element gets its schema: an ObjectList has
                // one schema for all its elements, a TypedList lets checkTyped() choose by type.
                // The first bad element ends the walk, so later ones stay unread.
                Status s = field.kind == Kind::ObjectList
                               ? (value[i].is_object()
                                      ? checkObject(value[i], *field.schema, element(at.path, i), "")
                                      : Status(decodeError(element(at.path, i),
                                                           "json: cannot unmarshal " + jsonTypeName(value[i]) +
                                                               " into Go value of type option._Rule")))
                               : checkTyped(value[i], *field.typed, element(at.path, i));
                if (!s) return s;
            }
            return {};
        case Kind::Any: return {};
    }
    return {};
}

Status checkObject(const JsonMap& value, const Schema& schema, const std::string& path, const std::string& goPath) {
    // The walk follows the keys that are in the document, so a key the schema knows and the
    // document lacks is no fault here. Values that must be present, such as the members of a
    // urltest group, are left to checkBuild().
    for (auto it = value.begin(); it != value.end(); ++it) {
        const Field* field = schema.find(it.key());
        // The Go path stays empty for now because it needs the field's embed prefix, and an
        // unknown key has no field to take it from.
        Place at{member(path, it.key()), ""};
        if (!field) return decodeError(at.path, "json: unknown field \"" + it.key() + "\"");
        std::string own = std::string(field->embed) + it.key();
        // For the reality key in an outbound's TLS section, goPath is
        // "OutboundTLSOptionsContainer.tls" and own is "reality", joined with a dot. Right below a
        // root there is nothing to join and own stands alone.
        at.goPath = goPath.empty() ? own : goPath + "." + own;
        if (Status s = checkValue(it.value(), *field, schema, at, path); !s) return s;
    }
    return {};
}

// --- reading the decoded document

std::string stringAt(const JsonMap& object, std::string_view key) {
    // A missing key, a null and a value of another type all read as the empty text, so callers
    // need no test of their own. Where presence itself matters, has() is used.
    auto it = object.find(std::string(key));
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

const JsonMap& arrayAt(const JsonMap& object, std::string_view key) {
    // Static because a reference is returned: a local value would be gone by the time the caller
    // reads it. Other results point into the document and are valid as long as it is.
    static const JsonMap empty = JsonMap::array();
    auto it = object.find(std::string(key));
    return it != object.end() && it->is_array() ? *it : empty;
}

const JsonMap& objectAt(const JsonMap& object, std::string_view key) {
    static const JsonMap empty = JsonMap::object();
    auto it = object.find(std::string(key));
    return it != object.end() && it->is_object() ? *it : empty;
}

bool boolAt(const JsonMap& object, std::string_view key) {
    auto it = object.find(std::string(key));
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::string> listAt(const JsonMap& object, std::string_view key) {
    // Brings both Listable forms to one: "a" and ["a"] each give a single item. Items that are not
    // texts are left out.
    auto it = object.find(std::string(key));
    if (it == object.end()) return {};
    if (it->is_string()) return {it->get<std::string>()};
    std::vector<std::string> out;
    if (it->is_array())
        for (const auto& v : *it)
            if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

bool has(const JsonMap& object, std::string_view key) {
    auto it = object.find(std::string(key));
    // A null counts as absent, in line with checkValue(), which lets a null pass as an unset
    // field.
    return it != object.end() && !it->is_null();
}

std::set<std::string> tagsOf(const JsonMap& list) {
    std::set<std::string> tags;
    // An untagged item adds the empty text to the set. Callers that follow an optional reference
    // therefore test it for empty before looking it up, or a missing reference could seem to
    // match.
    for (const auto& item : list) tags.insert(stringAt(item, "tag"));
    return tags;
}

Status checkDuplicateTags(const JsonMap& list, const std::string& what) {
    std::set<std::string> tags;
    for (const auto& item : list) {
        std::string tag = stringAt(item, "tag");
        if (tag.empty()) continue;  // the engine names untagged objects by their index
        // The second part of insert()'s result is false when the tag was already there, so the
        // first repeat in list order is the one named.
        if (!tags.insert(tag).second) return Error{"duplicate " + what + " tag: " + tag};
    }
    return {};
}

// --- building: the values sing-box refuses while it builds its services (box.New)

// The matching items of a route or DNS rule, in the order the engine builds them.
std::string ruleItemError(const JsonMap& rule) {
    if (has(rule, "domain") || has(rule, "domain_suffix")) {
        for (const std::string& d : listAt(rule, "domain"))
            if (d.empty()) return "domain: empty item is not allowed";
        for (const std::string& d : listAt(rule, "domain_suffix"))
            if (d.empty()) return "domain_suffix: empty item is not allowed";
    }
    // source_ip_cidr is read first, so a rule with faults in both lists is refused for that one.
    for (const char* key : {"source_ip_cidr", "ip_cidr"}) {
        std::vector<std::string> prefixes = listAt(rule, key);
        for (size_t i = 0; i < prefixes.size(); ++i) {
            if (parsePrefix(prefixes[i]).empty() || parseAddr(prefixes[i]).empty()) continue;
            return std::string(key[0] == 's' ? "source_ip_cidr" : "ipcidr") + ": parse [" + std::to_string(i) +
                   "]: " + parsePrefix(prefixes[i]);
        }
    }
    return {};
}

std::string tlsError(const JsonMap& tls) {
    // With TLS off the rest of the object is not looked at, so a wrong fingerprint or key in it
    // causes no refusal.
    if (!boolAt(tls, "enabled")) return {};
    const JsonMap& utls = objectAt(tls, "utls");
    const JsonMap& reality = objectAt(tls, "reality");
    const bool withReality = boolAt(reality, "enabled");
    // Comes before the fingerprint and key checks, so REALITY without uTLS is refused for that
    // reason even when its key is wrong as well.
    if (withReality && !boolAt(utls, "enabled")) return "uTLS is required by reality client";
    if (boolAt(utls, "enabled")) {
        static const std::set<std::string> fingerprints = {"",
                                                           "chrome",
                                                           "chrome_psk",
                                                           "chrome_psk_shuffle",
                                                           "chrome_padding_psk_shuffle",
                                                           "chrome_pq",
                                                           "chrome_pq_psk",
                                                           "firefox",
                                                           "edge",
                                                           "safari",
                                                           "360",
                                                           "qq",
                                                           "ios",
                                                           "android",
                                                           "random",
                                                           "randomized"};
        std::string fp = stringAt(utls, "fingerprint");
        // A missing fingerprint reads as the empty text, which is in the set and passes.
        if (!fingerprints.count(fp)) return "unknown uTLS fingerprint: " + fp;
    }
    if (withReality) {
        auto key = decodeRawUrlBase64(stringAt(reality, "public_key"));
        if (!key) return "decode public_key: " + key.error();
        // A text that is no base64 has already been refused above; one that decodes to another
        // length ends here. 43 characters give 32 bytes and pass, while 44 give 33.
        if (*key != 32) return "invalid public_key";
        // A missing short id reads as the empty text, in which hexError() finds no fault.
        if (std::string e = hexError(stringAt(reality, "short_id")); !e.empty()) return "decode short_id: " + e;
    }
    return {};
}

std::string outboundError(const JsonMap& o) {
    // Only the first fault is returned, so the order of the tests decides the message: TLS comes
    // before the flow and before obfs. A direct outbound has no branch and passes this stage.
    const std::string type = stringAt(o, "type");
    if (type == "vless") {
        if (std::string e = tlsError(objectAt(o, "tls")); !e.empty()) return e;
        std::string flow = stringAt(o, "flow");
        if (!flow.empty() && flow != "xtls-rprx-vision") return "unsupported flow: " + flow;
    } else if (type == "hysteria2") {
        if (std::string e = tlsError(objectAt(o, "tls")); !e.empty()) return e;
        // A null obfs counts as absent and is not checked. An empty object is refused for its
        // password, which is looked at before the type.
        if (has(o, "obfs")) {
            const JsonMap& obfs = objectAt(o, "obfs");
            if (stringAt(obfs, "password").empty()) return "missing obfs password";
            if (stringAt(obfs, "type") != "salamander") return "unknown obfs type: " + stringAt(obfs, "type");
        }
    } else if (type == "urltest" || type == "selector") {
        // A missing list, a null and an empty array all read as no members here.
        if (listAt(o, "outbounds").empty()) return "missing tags";
    }
    return {};
}

std::string dnsServerError(const JsonMap& server) {
    // Local servers have no address to check, so only udp ones go on.
    if (stringAt(server, "type") != "udp") return {};
    std::string address = stringAt(server, "server");
    if (address.empty()) {
        auto port = server.find("server_port");
        // A port that is missing or 0 is shown as 53, the standard DNS port, so an entry with
        // neither address nor port gives "invalid server address: :53".
        long long n = port != server.end() && port->is_number_unsigned() ? port->get<long long>() : 0;
        return "invalid server address: :" + std::to_string(n == 0 ? 53 : n);
    }
    // A host name would need a lookup of its own before this server could be asked, so an address
    // literal is required.
    if (!parseAddr(address).empty()) return "missing domain resolver for domain server address";
    return {};
}

// The sections are checked in a fixed order and the first fault ends the check: log level, route
// rules, DNS servers, DNS rules, outbounds. A document with a bad route rule and a bad outbound is
// refused for the rule. Decoding must have passed before, since the readers used here take a value
// of the wrong type for a missing one.
Status checkBuild(const JsonMap& doc) {
    auto refuse = [](const std::string& text) { return Error{"create service: " + text}; };
    static const std::set<std::string> levels = {"",        "trace", "debug", "info", "warn",
                                                 "warning", "error", "fatal", "panic"};
    const std::string level = stringAt(objectAt(doc, "log"), "level");
    if (!levels.count(level)) return refuse("create log factory: parse log level: unknown log level: " + level);

    const JsonMap& routeRules = arrayAt(objectAt(doc, "route"), "rules");
    for (size_t i = 0; i < routeRules.size(); ++i)
        if (std::string e = ruleItemError(routeRules[i]); !e.empty())
            return refuse("initialize router: parse rule[" + std::to_string(i) + "]: " + e);

    const JsonMap& dns = objectAt(doc, "dns");
    const JsonMap& servers = arrayAt(dns, "servers");
    for (size_t i = 0; i < servers.size(); ++i)
        if (std::string e = dnsServerError(servers[i]); !e.empty())
            return refuse("initialize DNS server[" + std::to_string(i) + "]: " + e);
    // The items are checked as for route rules, but after the DNS servers and under a heading of
    // their own, so the index counts within dns.rules.
    const JsonMap& dnsRules = arrayAt(dns, "rules");
    for (size_t i = 0; i < dnsRules.size(); ++i)
        if (std::string e = ruleItemError(dnsRules[i]); !e.empty())
            return refuse("initialize dns router: parse dns rule[" + std::to_string(i) + "]: " + e);

    const JsonMap& outbounds = arrayAt(doc, "outbounds");
    for (size_t i = 0; i < outbounds.size(); ++i)
        if (std::string e = outboundError(outbounds[i]); !e.empty())
            return refuse("initialize outbound[" + std::to_string(i) + "]: " + e);
    return {};
}

// --- starting: the references sing-box resolves when it starts its services (box.Start)

Status checkStart(const JsonMap& doc) {
    auto refuse = [](const std::string& text) { return Error{"start service: " + text}; };
    const JsonMap& outbounds = arrayAt(doc, "outbounds");
    // The tags are collected before a reference is followed, so a group may name an outbound that
    // stands later in the list.
    const std::set<std::string> outboundTags = tagsOf(outbounds);
    // A missing or empty final means that no default was chosen and is no fault.
    if (std::string final = stringAt(objectAt(doc, "route"), "final"); !final.empty() && !outboundTags.count(final))
        return refuse("default outbound not found: " + final);
    // The schemas give the outbounds key to urltest and selector, so for the other types the inner
    // loop has nothing to do. A group may name another group, because their tags are in the same
    // set.
    for (const auto& o : outbounds)
        for (const std::string& m : listAt(o, "outbounds"))
            if (!outboundTags.count(m))
                return refuse("dependency[" + m + "] not found for outbound[" + stringAt(o, "tag") + "]");
    const JsonMap& dns = objectAt(doc, "dns");
    if (std::string final = stringAt(dns, "final"); !final.empty() && !tagsOf(arrayAt(dns, "servers")).count(final))
        return refuse("default DNS server not found: " + final);
    return {};
}

// --- what the engine accepts at start but fails on at first use: refused here at once, so that
// a document with a dangling reference never passes a fast test

Status checkResolver(const JsonMap& holder, std::string_view key, const std::set<std::string>& dnsServers,
                     const std::string& path) {
    auto it = holder.find(std::string(key));
    if (it == holder.end() || it->is_null()) return {};
    // A resolver is a tag or an object with a server key, and both are reduced to one tag here. A
    // resolver that is absent was passed above; one that is present gets its tag looked up even if
    // it is empty.
    std::string server = it->is_string() ? it->get<std::string>() : stringAt(*it, "server");
    if (!dnsServers.count(server))
        return Error{"engine double: " + member(path, key) + ": dns server not found: " + server};
    return {};
}

// Takes a document that has passed the other stages and follows the references they leave alone.
// The messages start with "engine double:", which keeps them apart from the texts modelled on the
// engine.
Status checkFirstUse(const JsonMap& doc) {
    const JsonMap& dns = objectAt(doc, "dns");
    const JsonMap& route = objectAt(doc, "route");
    const JsonMap& outbounds = arrayAt(doc, "outbounds");
    // Repeats are looked for before the set below is built, because a set would merge two servers
    // of the same tag and hide them.
    if (Status s = checkDuplicateTags(arrayAt(dns, "servers"), "dns server"); !s)
        return Error{"engine double: " + s.error()};
    const std::set<std::string> dnsServers = tagsOf(arrayAt(dns, "servers"));
    const std::set<std::string> outboundTags = tagsOf(outbounds);

    for (size_t i = 0; i < outbounds.size(); ++i)
        if (Status s = checkResolver(outbounds[i], "domain_resolver", dnsServers, element("outbounds", i)); !s)
            return s;
    if (Status s = checkResolver(route, "default_domain_resolver", dnsServers, "route"); !s) return s;
    const JsonMap& routeRules = arrayAt(route, "rules");
    // Rules without an outbound, such as one that rejects or sniffs, are passed over. A rule that
    // names one must match the tag of an entry in outbounds.
    for (size_t i = 0; i < routeRules.size(); ++i)
        if (std::string out = stringAt(routeRules[i], "outbound"); !out.empty() && !outboundTags.count(out))
            return Error{"engine double: " + element("route.rules", i) + ": outbound not found: " + out};
    const JsonMap& dnsRules = arrayAt(dns, "rules");
    // The same for DNS rules: a rule without a server passes, and a named server must be among the
    // tags collected above.
    for (size_t i = 0; i < dnsRules.size(); ++i)
        if (std::string server = stringAt(dnsRules[i], "server"); !server.empty() && !dnsServers.count(server))
            return Error{"engine double: " + element("dns.rules", i) + ": dns server not found: " + server};
    return {};
}

}  // namespace

Status checkEngineConfig(std::string_view document, std::string_view configPath) {
    // configPath goes into the message and is not opened; the text to check is in document.
    const std::string decode = "decode config at " + std::string(configPath) + ": ";
    size_t first = document.find_first_not_of(" \t\r\n");
    // Text made up of nothing but blanks, or no text at all, gives "EOF". Other text that cannot
    // be parsed gives "unexpected EOF" below, whatever its syntax fault is.
    if (first == std::string_view::npos) return Error{decode + "EOF"};
    auto doc = readJson(document);
    if (!doc) return Error{decode + "unexpected EOF"};
    if (!doc->is_object())
        return Error{decode + "json: cannot unmarshal " + jsonTypeName(*doc) +
                     " into Go value of type option._Options"};
    // Both paths start empty, so a fault at the top is named by its key alone, and the prefix with
    // the configuration path is added here once.
    if (Status s = checkObject(*doc, catalogue().top, "", ""); !s) return Error{decode + s.error()};
    // Runs after the type checks, so a tag is known to be a text, a null or absent. Duplicates
    // still count as a decoding fault and get the same prefix.
    if (Status s = checkDuplicateTags(arrayAt(*doc, "inbounds"), "inbound"); !s) return Error{decode + s.error()};
    if (Status s = checkDuplicateTags(arrayAt(*doc, "outbounds"), "outbound/endpoint"); !s)
        return Error{decode + s.error()};
    // From here on the checks put their own stage in front of the text, so the decoding prefix is
    // left out. Their order settles which message a document with several faults gets: an empty
    // urltest group is reported before a route.final that names nothing.
    if (Status s = checkBuild(*doc); !s) return s;
    if (Status s = checkStart(*doc); !s) return s;
    return checkFirstUse(*doc);
}

}  // namespace velmo::testing
