#include "tunnel/system_proxy.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/registry_settings.h"
#include "tests/doubles/temp_dir.h"

namespace velmo::tunnel {
namespace {

class SystemProxyTest : public ::testing::Test {
protected:
    std::optional<std::uint32_t> enable() { return registry->readDword(kInternetSettingsKey, "ProxyEnable").value(); }
    std::optional<std::string> value(const char* name) {
        return registry->readString(kInternetSettingsKey, name).value();
    }
    void preset(std::uint32_t on, const std::string& server) {
        ASSERT_TRUE(registry->setDword(kInternetSettingsKey, "ProxyEnable", on));
        ASSERT_TRUE(registry->setString(kInternetSettingsKey, "ProxyServer", server));
    }

    testing::TempDir tmp;
    std::unique_ptr<Platform> platform = makePosixPlatform(PosixPlatformOptions{tmp / "registry.json"});
    // The same file, as another process sees it.
    std::unique_ptr<UserRegistry> registry = makeRegistryFile(tmp / "registry.json");
    SystemProxy proxy{*platform};
};

TEST_F(SystemProxyTest, SetWritesAllThreeValues) {
    ASSERT_TRUE(proxy.setProxy("127.0.0.1:2080"));
    EXPECT_EQ(enable(), 1u);
    EXPECT_EQ(value("ProxyServer"), "socks=127.0.0.1:2080;http=127.0.0.1:2080");
    EXPECT_EQ(value("ProxyOverride"), "localhost;127.0.0.1;*.local;<local>");
}

TEST_F(SystemProxyTest, ClearDisablesDeletesServerAndKeepsOverride) {
    ASSERT_TRUE(proxy.setProxy("127.0.0.1:2080"));
    proxy.clearProxy();
    EXPECT_EQ(enable(), 0u);
    EXPECT_EQ(value("ProxyServer"), std::nullopt);
    EXPECT_EQ(value("ProxyOverride"), "localhost;127.0.0.1;*.local;<local>");
}

TEST_F(SystemProxyTest, ASetTheSettingsRefuseIsAnErrorWithTheCause) {
    // The store cannot be written: its folder is a file.
    std::ofstream(tmp / "blocked") << "";
    auto blocked = makePosixPlatform(PosixPlatformOptions{tmp / "blocked" / "registry.json"});
    SystemProxy refused{*blocked};
    Status set = refused.setProxy("127.0.0.1:2080");
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().find("Not a directory"), std::string::npos) << set.error();
}

TEST_F(SystemProxyTest, ClearWithNothingSetLeavesZeroAndNoServer) {
    proxy.clearProxy();
    EXPECT_EQ(enable(), 0u);
    EXPECT_EQ(value("ProxyServer"), std::nullopt);
}

TEST_F(SystemProxyTest, StaleProxyClearedOnlyWhenOnAndPointingAtTheEngine) {
    struct Case {
        std::uint32_t enable;
        std::string server;
        bool cleared;
    };
    const Case cases[] = {
        {1, "socks=127.0.0.1:2080;http=127.0.0.1:2080", true},
        {1, "127.0.0.1:2080", true},
        {1, "http=127.0.0.1:20801", true},  // contained anywhere counts
        {0, "socks=127.0.0.1:2080;http=127.0.0.1:2080", false},
        {1, "proxy.example.com:3128", false},
        {2, "127.0.0.1:2080", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server + " enable " + std::to_string(c.enable));
        preset(c.enable, c.server);
        proxy.clearStaleProxy();
        if (c.cleared) {
            EXPECT_EQ(enable(), 0u);
            EXPECT_EQ(value("ProxyServer"), std::nullopt);
        } else {
            EXPECT_EQ(enable(), c.enable);
            EXPECT_EQ(value("ProxyServer"), c.server);
        }
    }
}

TEST_F(SystemProxyTest, StaleCheckToleratesMissingAndDamagedValues) {
    proxy.clearStaleProxy();  // nothing there at all
    EXPECT_EQ(enable(), std::nullopt);
    ASSERT_TRUE(registry->setString(kInternetSettingsKey, "ProxyEnable", "1"));  // wrong type: counts as 0
    ASSERT_TRUE(registry->setString(kInternetSettingsKey, "ProxyServer", "127.0.0.1:2080"));
    proxy.clearStaleProxy();
    EXPECT_EQ(value("ProxyServer"), "127.0.0.1:2080");
}

}  // namespace
}  // namespace velmo::tunnel
