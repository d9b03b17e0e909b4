// The registry's proxy and Run values against an in-memory registry, and the system proxy's
// start-up rule on top of them.

#include "platform/registry_settings.h"

#include <map>
#include <set>
#include <variant>

#include <gtest/gtest.h>

#include "common/utf8_text.h"
#include "tunnel/system_proxy.h"

namespace velmo {
namespace {

// The current user's hive in memory. Values keep their type; names listed in `failing` refuse
// every write and delete; `unreadable` makes every read fail.
class FakeRegistry final : public UserRegistry {
public:
    using Value = std::variant<std::string, std::uint32_t>;
    // Maps key path to value name to typed value. Tests also fill it directly, to create states
    // the proxy code would not write, such as a switch stored as text.
    std::map<std::string, std::map<std::string, Value>> keys;
    std::set<std::string> failing;
    bool unreadable = false;
    int notifications = 0;

    Status setString(const std::string& key, const std::string& name, const std::string& value) override {
        // The refusal comes before the map is touched, so a refused write leaves no empty key
        // behind.
        if (failing.count(name)) return Error{"refused " + name};
        keys[key][name] = value;
        return {};
    }
    Status setDword(const std::string& key, const std::string& name, std::uint32_t value) override {
        if (failing.count(name)) return Error{"refused " + name};
        keys[key][name] = value;
        return {};
    }
    Status deleteValue(const std::string& key, const std::string& name) override {
        if (failing.count(name)) return Error{"refused " + name};
        // The key is looked up first because operator[] would create it. Deleting a value that
        // does not exist counts as success.
        if (keys.count(key)) keys[key].erase(name);
        return {};
    }
    // Keeps three outcomes apart: an error for an unreadable registry or a value of another type,
    // an empty optional for a missing value, and otherwise the text.
    Result<std::optional<std::string>> readString(const std::string& key, const std::string& name) override {
        auto v = find(key, name);
        if (!v) return Error{v.error()};
        if (!*v) return std::optional<std::string>{};
        if (auto* s = std::get_if<std::string>(*v)) return std::optional<std::string>{*s};
        return Error{name + " is not a string"};
    }
    Result<std::optional<std::uint32_t>> readDword(const std::string& key, const std::string& name) override {
        auto v = find(key, name);
        if (!v) return Error{v.error()};
        if (!*v) return std::optional<std::uint32_t>{};
        // No conversion between types: "1" stored as text is an error here, not the number 1.
        if (auto* n = std::get_if<std::uint32_t>(*v)) return std::optional<std::uint32_t>{*n};
        return Error{name + " is not a number"};
    }
    void notifySettingsChanged() override { ++notifications; }

    // Ignores `unreadable`, so a test can still inspect the contents while the code under test
    // cannot read them.
    std::optional<Value> value(const std::string& key, const std::string& name) const {
        auto k = keys.find(key);
        if (k == keys.end()) return std::nullopt;
        auto v = k->second.find(name);
        if (v == k->second.end()) return std::nullopt;
        return v->second;
    }
    std::optional<Value> inet(const std::string& name) const { return value(kInternetSettingsKey, name); }

private:
    // A null pointer means the value is missing; an error means only that the registry is
    // unreadable. The pointer leads into the map and holds until that value is erased.
    Result<const Value*> find(const std::string& key, const std::string& name) {
        if (unreadable) return Error{"registry unreadable"};
        auto k = keys.find(key);
        if (k == keys.end()) return static_cast<const Value*>(nullptr);
        auto v = k->second.find(name);
        return v == k->second.end() ? nullptr : &v->second;
    }
};

using Value = FakeRegistry::Value;
const std::vector<std::string> kBypassHosts = {"localhost", "127.0.0.1", "*.local", "<local>"};

TEST(RegistryProxySettings, SetWritesTheThreeValuesThenNotifiesOnce) {
    FakeRegistry reg;
    RegistryProxySettings proxy(reg);
    ASSERT_TRUE(proxy.set("127.0.0.1:2080", kBypassHosts));
    EXPECT_EQ(reg.inet("ProxyEnable"), Value(1u));
    EXPECT_EQ(reg.inet("ProxyServer"), Value("http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080"));
    EXPECT_EQ(reg.inet("ProxyOverride"), Value("localhost;127.0.0.1;*.local;<local>"));
    EXPECT_EQ(reg.keys.size(), 1u);
    EXPECT_EQ(reg.keys[kInternetSettingsKey].size(), 3u);
    EXPECT_EQ(reg.notifications, 1);
}

TEST(RegistryProxySettings, ClearSwitchesOffDeletesTheServerAndKeepsTheOverride) {
    FakeRegistry reg;
    RegistryProxySettings proxy(reg);
    ASSERT_TRUE(proxy.clear());  // nothing set: no error, the switch is off all the same
    EXPECT_EQ(reg.inet("ProxyEnable"), Value(0u));
    EXPECT_EQ(reg.inet("ProxyServer"), std::nullopt);
    ASSERT_TRUE(proxy.set("127.0.0.1:2080", kBypassHosts));
    ASSERT_TRUE(proxy.clear());
    EXPECT_EQ(reg.inet("ProxyEnable"), Value(0u));
    EXPECT_EQ(reg.inet("ProxyServer"), std::nullopt);
    EXPECT_EQ(reg.inet("ProxyOverride"), Value("localhost;127.0.0.1;*.local;<local>"));
    EXPECT_EQ(reg.notifications, 3);
}

// One refused value neither stops the others nor the notification; the first refusal is the
// answer.
TEST(RegistryProxySettings, ARefusedValueStopsNothing) {
    FakeRegistry reg;
    reg.failing = {"ProxyEnable"};
    RegistryProxySettings proxy(reg);
    auto set = proxy.set("127.0.0.1:2080", kBypassHosts);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "refused ProxyEnable");
    EXPECT_EQ(reg.inet("ProxyServer"), Value("http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080"));
    EXPECT_EQ(reg.inet("ProxyOverride"), Value("localhost;127.0.0.1;*.local;<local>"));
    EXPECT_FALSE(proxy.clear());
    EXPECT_EQ(reg.inet("ProxyServer"), std::nullopt);
    EXPECT_EQ(reg.notifications, 2);
}

// At start only settings that are switched on and name the engine are cleared.
TEST(RegistryProxySettings, StaleRuleClearsOnlySettingsThatAreOnAndOurs) {
    struct Case {
        const char* name;
        std::optional<Value> enable;
        std::optional<Value> server;
        bool pointsAt;  // and so cleared at start
    };
    const Case cases[] = {
        {"on, ours per scheme", Value(1u), Value("http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080"),
         true},
        {"on, ours as earlier versions wrote it", Value(1u), Value("socks=127.0.0.1:2080;http=127.0.0.1:2080"), true},
        {"on, ours bare", Value(1u), Value("127.0.0.1:2080"), true},
        {"on, ours inside a longer text", Value(1u), Value("http=127.0.0.1:20801"), true},
        {"on, another address", Value(1u), Value("proxy.example.com:3128"), false},
        {"off, ours", Value(0u), Value("socks=127.0.0.1:2080;http=127.0.0.1:2080"), false},
        {"switch not exactly 1", Value(2u), Value("127.0.0.1:2080"), false},
        {"no switch", std::nullopt, Value("127.0.0.1:2080"), false},
        {"on, no server", Value(1u), std::nullopt, false},
        {"switch of the wrong type", Value("1"), Value("127.0.0.1:2080"), false},
        {"nothing at all", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRegistry reg;
        if (c.enable) reg.keys[kInternetSettingsKey]["ProxyEnable"] = *c.enable;
        if (c.server) reg.keys[kInternetSettingsKey]["ProxyServer"] = *c.server;
        reg.keys[kInternetSettingsKey]["ProxyOverride"] = Value("user's own");
        RegistryProxySettings settings(reg);
        auto points = settings.pointsAt(tunnel::kEngineAddress);
        EXPECT_EQ(points.isOk() && *points, c.pointsAt);

        tunnel::SystemProxy proxy(settings);
        proxy.clearStaleProxy();
        if (c.pointsAt) {
            EXPECT_EQ(reg.inet("ProxyEnable"), Value(0u));
            EXPECT_EQ(reg.inet("ProxyServer"), std::nullopt);
            EXPECT_EQ(reg.notifications, 1);
        } else {
            EXPECT_EQ(reg.inet("ProxyEnable"), c.enable);
            EXPECT_EQ(reg.inet("ProxyServer"), c.server);
            EXPECT_EQ(reg.notifications, 0);
        }
        EXPECT_EQ(reg.inet("ProxyOverride"), Value("user's own"));
    }
}

TEST(RegistryProxySettings, UnreadableSettingsAreAnErrorAndStayAsTheyAre) {
    FakeRegistry reg;
    reg.keys[kInternetSettingsKey]["ProxyEnable"] = Value(1u);
    reg.keys[kInternetSettingsKey]["ProxyServer"] = Value("127.0.0.1:2080");
    // The two values above would qualify for clearing, so only the failed read can be what
    // preserves them.
    reg.unreadable = true;
    RegistryProxySettings settings(reg);
    EXPECT_FALSE(settings.pointsAt(tunnel::kEngineAddress));
    tunnel::SystemProxy(settings).clearStaleProxy();
    EXPECT_EQ(reg.inet("ProxyEnable"), Value(1u));
    EXPECT_EQ(reg.notifications, 0);
}

TEST(RegistryLoginItem, RunValueHoldsTheQuotedPathAndGoesAwayWhenRemoved) {
    FakeRegistry reg;
    RegistryLoginItem item(reg);
    ASSERT_TRUE(item.remove());  // nothing there: fine
    // A missing Run value is a successful read with an empty optional, not an error.
    EXPECT_EQ(item.read().value(), std::nullopt);
    // The second path has a space and letters outside ASCII. The quotes keep it one argument on a
    // command line, and the text must come back from the registry byte for byte.
    for (const char* program : {"/opt/velmo/velmo-vpn", "/home/пользователь/VELMO VPN/velmo-vpn"}) {
        ASSERT_TRUE(item.set(pathFromUtf8(program)));
        const std::string quoted = std::string("\"") + program + "\"";
        EXPECT_EQ(reg.value(kRunKey, "VelmoVPN"), Value(quoted));
        EXPECT_EQ(item.read().value(), quoted);
    }
    ASSERT_TRUE(item.remove());
    EXPECT_EQ(reg.value(kRunKey, "VelmoVPN"), std::nullopt);
    EXPECT_EQ(reg.notifications, 0);  // the Run key needs no reload

    // Makes the next write fail, to show that the registry's own error text reaches the caller
    // unchanged.
    reg.failing = {"VelmoVPN"};
    auto refused = item.set("/opt/velmo/velmo-vpn");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "refused VelmoVPN");
}

}  // namespace
}  // namespace velmo
