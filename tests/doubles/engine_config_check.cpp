#include "tests/doubles/engine_config_check.h"

#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace velmo::testing {
namespace {

// What a key's value must be.
enum class Kind {
    String,
    Integer,
    Boolean,
    Listable,        // a string or an array of strings
    Object,          // an object of `schema`
    ObjectList,      // an array of objects of `schema`
    TypedList,       // an array of objects whose "type" picks the schema from `typed`
    StringOrObject,  // a tag, or an object of `schema`
    Any,             // not looked into
};

struct Schema;
struct TypedSchemas;

struct Field {
    std::string_view key;
    Kind kind;
    const Schema* schema = nullptr;
    const TypedSchemas* typed = nullptr;
};

struct Schema {
    std::vector<Field> fields;

    const Field* find(std::string_view key) const {
        for (const Field& f : fields)
            if (f.key == key) return &f;
        return nullptr;
    }
};

struct TypedSchemas {
    std::string_view what;  // "inbound", "outbound", "dns server"
    std::vector<std::pair<std::string_view, const Schema*>> types;

    const Schema* find(std::string_view type) const {
        for (const auto& [name, schema] : types)
            if (name == type) return schema;
        return nullptr;
    }
};

using Fields = std::vector<Field>;

Fields join(std::initializer_list<Fields> parts) {
    Fields all;
    for (const Fields& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The keys the engine (1.13 series) knows for each kind of object the client writes.
struct Catalogue {
    Schema resolver, reality, utls, outboundTls, obfs;
    Schema vless, hysteria2, urltest, selector, direct;
    TypedSchemas outboundTypes{"outbound", {}};
    Schema mixed;
    TypedSchemas inboundTypes{"inbound", {}};
    Schema dnsLocal, dnsUdp;
    TypedSchemas dnsServerTypes{"dns server", {}};
    Schema dnsRule, dns, routeRule, route, log, clashApi, experimental, top;

    Catalogue() {
        using K = Kind;
        resolver.fields = {{"server", K::String}, {"strategy", K::String}, {"disable_cache", K::Boolean},
                           {"rewrite_ttl", K::Integer}, {"client_subnet", K::String}};
        reality.fields = {{"enabled", K::Boolean}, {"public_key", K::String}, {"short_id", K::String}};
        utls.fields = {{"enabled", K::Boolean}, {"fingerprint", K::String}};
        outboundTls.fields = {
            {"enabled", K::Boolean}, {"disable_sni", K::Boolean}, {"server_name", K::String},
            {"insecure", K::Boolean}, {"alpn", K::Listable}, {"min_version", K::String},
            {"max_version", K::String}, {"cipher_suites", K::Listable}, {"curve_preferences", K::Listable},
            {"certificate", K::Listable}, {"certificate_path", K::String},
            {"certificate_public_key_sha256", K::Listable}, {"client_certificate", K::Listable},
            {"client_certificate_path", K::String}, {"client_key", K::Listable}, {"client_key_path", K::String},
            {"fragment", K::Boolean}, {"fragment_fallback_delay", K::String}, {"record_fragment", K::Boolean},
            {"kernel_tx", K::Boolean}, {"kernel_rx", K::Boolean}, {"ech", K::Any},
            {"utls", K::Object, &utls}, {"reality", K::Object, &reality}};
        obfs.fields = {{"type", K::String}, {"password", K::String}};

        const Fields typeAndTag = {{"type", K::String}, {"tag", K::String}};
        const Fields dial = {
            {"detour", K::String}, {"bind_interface", K::String}, {"inet4_bind_address", K::String},
            {"inet6_bind_address", K::String}, {"bind_address_no_port", K::Boolean}, {"routing_mark", K::Any},
            {"reuse_addr", K::Boolean}, {"netns", K::String}, {"connect_timeout", K::String},
            {"tcp_fast_open", K::Boolean}, {"tcp_multi_path", K::Boolean}, {"disable_tcp_keep_alive", K::Boolean},
            {"tcp_keep_alive", K::String}, {"tcp_keep_alive_interval", K::String}, {"udp_fragment", K::Boolean},
            {"domain_resolver", K::StringOrObject, &resolver}, {"network_strategy", K::String},
            {"network_type", K::Listable}, {"fallback_network_type", K::Listable}, {"fallback_delay", K::String},
            {"domain_strategy", K::String}};
        const Fields server = {{"server", K::String}, {"server_port", K::Integer}};

        vless.fields = join({typeAndTag, dial, server,
                             {{"uuid", K::String}, {"flow", K::String}, {"network", K::String},
                              {"tls", K::Object, &outboundTls}, {"packet_encoding", K::String},
                              {"multiplex", K::Any}, {"transport", K::Any}}});
        hysteria2.fields = join({typeAndTag, dial, server,
                                 {{"server_ports", K::Listable}, {"hop_interval", K::String},
                                  {"up_mbps", K::Integer}, {"down_mbps", K::Integer}, {"obfs", K::Object, &obfs},
                                  {"password", K::String}, {"network", K::String},
                                  {"tls", K::Object, &outboundTls}, {"brutal_debug", K::Boolean}}});
        urltest.fields = join({typeAndTag,
                               {{"outbounds", K::Listable}, {"url", K::String}, {"interval", K::String},
                                {"tolerance", K::Integer}, {"idle_timeout", K::String},
                                {"interrupt_exist_connections", K::Boolean}}});
        selector.fields = join({typeAndTag,
                                {{"outbounds", K::Listable}, {"default", K::String},
                                 {"interrupt_exist_connections", K::Boolean}}});
        direct.fields = join({typeAndTag, dial});
        outboundTypes.types = {{"vless", &vless}, {"hysteria2", &hysteria2}, {"urltest", &urltest},
                               {"selector", &selector}, {"direct", &direct}};

        mixed.fields = join({typeAndTag,
                             {{"listen", K::String}, {"listen_port", K::Integer}, {"bind_interface", K::String},
                              {"routing_mark", K::Any}, {"reuse_addr", K::Boolean}, {"netns", K::String},
                              {"tcp_fast_open", K::Boolean}, {"tcp_multi_path", K::Boolean},
                              {"disable_tcp_keep_alive", K::Boolean}, {"tcp_keep_alive", K::String},
                              {"tcp_keep_alive_interval", K::String}, {"udp_fragment", K::Boolean},
                              {"udp_timeout", K::String}, {"detour", K::String}, {"users", K::Any},
                              {"set_system_proxy", K::Boolean}}});
        inboundTypes.types = {{"mixed", &mixed}};

        dnsLocal.fields = join({typeAndTag, dial, {{"prefer_go", K::Boolean}}});
        dnsUdp.fields = join({typeAndTag, dial, server});
        dnsServerTypes.types = {{"local", &dnsLocal}, {"udp", &dnsUdp}};

        const Fields match = {
            {"inbound", K::Listable}, {"ip_version", K::Integer}, {"network", K::Listable},
            {"auth_user", K::Listable}, {"protocol", K::Listable}, {"client", K::Listable},
            {"domain", K::Listable}, {"domain_suffix", K::Listable}, {"domain_keyword", K::Listable},
            {"domain_regex", K::Listable}, {"source_ip_cidr", K::Listable}, {"source_ip_is_private", K::Boolean},
            {"ip_cidr", K::Listable}, {"ip_is_private", K::Boolean}, {"source_port", K::Any},
            {"source_port_range", K::Listable}, {"port", K::Any}, {"port_range", K::Listable},
            {"process_name", K::Listable}, {"process_path", K::Listable}, {"process_path_regex", K::Listable},
            {"package_name", K::Listable}, {"user", K::Listable}, {"user_id", K::Any},
            {"clash_mode", K::String}, {"network_type", K::Listable}, {"network_is_expensive", K::Boolean},
            {"network_is_constrained", K::Boolean}, {"wifi_ssid", K::Listable}, {"wifi_bssid", K::Listable},
            {"rule_set", K::Listable}, {"rule_set_ip_cidr_match_source", K::Boolean}, {"invert", K::Boolean},
            {"type", K::String}, {"mode", K::String}, {"rules", K::Any}, {"action", K::String}};
        dnsRule.fields = join({match,
                               {{"query_type", K::Any}, {"ip_accept_any", K::Boolean}, {"outbound", K::Listable},
                                {"server", K::String}, {"strategy", K::String}, {"disable_cache", K::Boolean},
                                {"rewrite_ttl", K::Integer}, {"client_subnet", K::String}}});
        dns.fields = {{"servers", K::TypedList, nullptr, &dnsServerTypes}, {"rules", K::ObjectList, &dnsRule},
                      {"final", K::String}, {"strategy", K::String}, {"disable_cache", K::Boolean},
                      {"disable_expire", K::Boolean}, {"independent_cache", K::Boolean},
                      {"cache_capacity", K::Integer}, {"reverse_mapping", K::Boolean},
                      {"client_subnet", K::String}};

        routeRule.fields = join({match,
                                 {{"outbound", K::String}, {"override_address", K::String},
                                  {"override_port", K::Integer}, {"network_strategy", K::String},
                                  {"fallback_delay", K::String}, {"udp_disable_domain_unmapping", K::Boolean},
                                  {"udp_connect", K::Boolean}, {"udp_timeout", K::String},
                                  {"tls_fragment", K::Boolean}, {"tls_fragment_fallback_delay", K::String},
                                  {"tls_record_fragment", K::Boolean}, {"sniffer", K::Listable},
                                  {"timeout", K::String}, {"method", K::String}, {"no_drop", K::Boolean},
                                  // the resolve action's options
                                  {"server", K::String}, {"strategy", K::String}, {"disable_cache", K::Boolean},
                                  {"rewrite_ttl", K::Integer}, {"client_subnet", K::String}}});
        route.fields = {{"rules", K::ObjectList, &routeRule}, {"rule_set", K::Any}, {"final", K::String},
                        {"auto_detect_interface", K::Boolean}, {"override_android_vpn", K::Boolean},
                        {"default_interface", K::String}, {"default_mark", K::Any},
                        {"default_domain_resolver", K::StringOrObject, &resolver},
                        {"default_network_strategy", K::String}, {"default_network_type", K::Listable},
                        {"default_fallback_network_type", K::Listable}, {"default_fallback_delay", K::String},
                        {"find_process", K::Boolean}};

        log.fields = {{"disabled", K::Boolean}, {"level", K::String}, {"output", K::String},
                      {"timestamp", K::Boolean}};
        clashApi.fields = {{"external_controller", K::String}, {"external_ui", K::String},
                           {"external_ui_download_url", K::String}, {"external_ui_download_detour", K::String},
                           {"secret", K::String}, {"default_mode", K::String},
                           {"access_control_allow_origin", K::Listable},
                           {"access_control_allow_private_network", K::Boolean}};
        experimental.fields = {{"cache_file", K::Any}, {"clash_api", K::Object, &clashApi}, {"v2ray_api", K::Any}};

        top.fields = {{"log", K::Object, &log}, {"dns", K::Object, &dns}, {"ntp", K::Any},
                      {"certificate", K::Any}, {"endpoints", K::Any},
                      {"inbounds", K::TypedList, nullptr, &inboundTypes},
                      {"outbounds", K::TypedList, nullptr, &outboundTypes}, {"route", K::Object, &route},
                      {"services", K::Any}, {"experimental", K::Object, &experimental}};
    }
};

const Catalogue& catalogue() {
    static const Catalogue c;
    return c;
}

Error typeError(const std::string& path, const JsonMap& got, std::string_view wanted) {
    return Error{path + ": json: cannot unmarshal " + jsonTypeName(got) + " into " + std::string(wanted)};
}

std::string member(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string element(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

Status checkObject(const JsonMap& value, const Schema& schema, const std::string& path);

Status checkTyped(const JsonMap& value, const TypedSchemas& typed, const std::string& path) {
    if (!value.is_object()) return typeError(path, value, "object");
    auto type = value.find("type");
    std::string name = type != value.end() && type->is_string() ? type->get<std::string>() : "";
    const Schema* schema = typed.find(name);
    if (!schema) return Error{path + ": unknown " + std::string(typed.what) + " type: " + name};
    return checkObject(value, *schema, path);
}

Status checkValue(const JsonMap& value, const Field& field, const std::string& path) {
    // A null value leaves the field at its zero value, as the engine's decoder does.
    if (value.is_null()) return {};
    switch (field.kind) {
        case Kind::String:
            if (!value.is_string()) return typeError(path, value, "string");
            return {};
        case Kind::Integer:
            if (!value.is_number_integer()) return typeError(path, value, "integer");
            return {};
        case Kind::Boolean:
            if (!value.is_boolean()) return typeError(path, value, "bool");
            return {};
        case Kind::Listable:
            if (value.is_string()) return {};
            if (!value.is_array()) return typeError(path, value, "string list");
            for (size_t i = 0; i < value.size(); ++i)
                if (!value[i].is_string()) return typeError(element(path, i), value[i], "string");
            return {};
        case Kind::Object:
            return checkObject(value, *field.schema, path);
        case Kind::StringOrObject:
            if (value.is_string()) return {};
            return checkObject(value, *field.schema, path);
        case Kind::ObjectList:
        case Kind::TypedList:
            if (!value.is_array()) return typeError(path, value, "array");
            for (size_t i = 0; i < value.size(); ++i) {
                Status s = field.kind == Kind::ObjectList ? checkObject(value[i], *field.schema, element(path, i))
                                                          : checkTyped(value[i], *field.typed, element(path, i));
                if (!s) return s;
            }
            return {};
        case Kind::Any:
            return {};
    }
    return {};
}

Status checkObject(const JsonMap& value, const Schema& schema, const std::string& path) {
    if (!value.is_object()) return typeError(path.empty() ? "config" : path, value, "object");
    for (auto it = value.begin(); it != value.end(); ++it) {
        const Field* field = schema.find(it.key());
        if (!field)
            return Error{(path.empty() ? std::string() : path + ": ") + "json: unknown field \"" + it.key() + "\""};
        if (Status s = checkValue(it.value(), *field, member(path, it.key())); !s) return s;
    }
    return {};
}

// --- references between tags

std::string stringAt(const JsonMap& object, std::string_view key) {
    auto it = object.find(std::string(key));
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

const JsonMap& arrayAt(const JsonMap& object, std::string_view key) {
    static const JsonMap empty = JsonMap::array();
    auto it = object.find(std::string(key));
    return it != object.end() && it->is_array() ? *it : empty;
}

const JsonMap& objectAt(const JsonMap& object, std::string_view key) {
    static const JsonMap empty = JsonMap::object();
    auto it = object.find(std::string(key));
    return it != object.end() && it->is_object() ? *it : empty;
}

std::vector<std::string> listAt(const JsonMap& object, std::string_view key) {
    auto it = object.find(std::string(key));
    if (it == object.end()) return {};
    if (it->is_string()) return {it->get<std::string>()};
    std::vector<std::string> out;
    if (it->is_array())
        for (const auto& v : *it)
            if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

Result<std::set<std::string>> uniqueTags(const JsonMap& list, std::string_view what) {
    std::set<std::string> tags;
    for (const auto& item : list) {
        std::string tag = stringAt(item, "tag");
        if (!tags.insert(tag).second) return Error{"duplicate " + std::string(what) + " tag: " + tag};
    }
    return tags;
}

Status checkResolver(const JsonMap& holder, std::string_view key, const std::set<std::string>& dnsServers,
                     const std::string& path) {
    auto it = holder.find(std::string(key));
    if (it == holder.end() || it->is_null()) return {};
    std::string server = it->is_string() ? it->get<std::string>() : stringAt(*it, "server");
    if (!dnsServers.count(server)) return Error{member(path, key) + ": dns server not found: " + server};
    return {};
}

Status checkReferences(const JsonMap& doc) {
    const JsonMap& dns = objectAt(doc, "dns");
    const JsonMap& route = objectAt(doc, "route");
    const JsonMap& outbounds = arrayAt(doc, "outbounds");

    auto dnsServers = uniqueTags(arrayAt(dns, "servers"), "dns server");
    if (!dnsServers) return dnsServers.status();
    auto outboundTags = uniqueTags(outbounds, "outbound");
    if (!outboundTags) return outboundTags.status();
    if (auto inbounds = uniqueTags(arrayAt(doc, "inbounds"), "inbound"); !inbounds) return inbounds.status();

    auto needOutbound = [&](const std::string& tag, const std::string& where) -> Status {
        if (outboundTags->count(tag)) return {};
        return Error{where + ": outbound not found: " + tag};
    };
    auto needServer = [&](const std::string& tag, const std::string& where) -> Status {
        if (dnsServers->count(tag)) return {};
        return Error{where + ": dns server not found: " + tag};
    };

    for (size_t i = 0; i < outbounds.size(); ++i) {
        const JsonMap& o = outbounds[i];
        std::string path = element("outbounds", i);
        if (Status s = checkResolver(o, "domain_resolver", *dnsServers, path); !s) return s;
        for (const std::string& m : listAt(o, "outbounds"))
            if (Status s = needOutbound(m, member(path, "outbounds")); !s) return s;
    }
    if (Status s = checkResolver(route, "default_domain_resolver", *dnsServers, "route"); !s) return s;
    if (std::string final = stringAt(route, "final"); !final.empty())
        if (Status s = needOutbound(final, "route.final"); !s) return s;
    const JsonMap& routeRules = arrayAt(route, "rules");
    for (size_t i = 0; i < routeRules.size(); ++i)
        if (std::string out = stringAt(routeRules[i], "outbound"); !out.empty())
            if (Status s = needOutbound(out, element("route.rules", i)); !s) return s;

    if (std::string final = stringAt(dns, "final"); !final.empty())
        if (Status s = needServer(final, "dns.final"); !s) return s;
    const JsonMap& dnsRules = arrayAt(dns, "rules");
    for (size_t i = 0; i < dnsRules.size(); ++i)
        if (std::string server = stringAt(dnsRules[i], "server"); !server.empty())
            if (Status s = needServer(server, element("dns.rules", i)); !s) return s;
    return {};
}

}  // namespace

Status checkEngineConfig(std::string_view document) {
    auto doc = readJson(document);
    if (!doc) return Error{"decode config: " + doc.error()};
    if (Status s = checkObject(*doc, catalogue().top, ""); !s) return s;
    return checkReferences(*doc);
}

}  // namespace velmo::testing
