#include "tunnel/system_proxy.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/registry_settings.h"
#include "tests/doubles/temp_dir.h"

namespace velmo::tunnel {
namespace {

class SystemProxyTest : public ::testing::Test {
protected:
    // The outer value() unwraps the outcome of the read; the optional inside is empty when the
    // value does not exist, which is different from 0.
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
    EXPECT_EQ(value("ProxyServer"), "http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080");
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
    // An explicit 0 is written even though no value existed before, unlike the stale check, which
    // leaves a missing value missing.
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
        {1, "http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080", true},
        {1, "socks=127.0.0.1:2080;http=127.0.0.1:2080", true},  // what earlier versions wrote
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
    // The text "1" does not count as switched on, so the server stays although it is the engine's
    // address.
    EXPECT_EQ(value("ProxyServer"), "127.0.0.1:2080");
}

// The user's own proxy, kept from before the first set and put back by every clear.
class RememberedProxyTest : public SystemProxyTest {
protected:
    void userProxy(std::uint32_t on, const std::string& server, const std::string& exceptions) {
        ASSERT_TRUE(registry->setDword(kInternetSettingsKey, "ProxyEnable", on));
        ASSERT_TRUE(registry->setString(kInternetSettingsKey, "ProxyServer", server));
        ASSERT_TRUE(registry->setString(kInternetSettingsKey, "ProxyOverride", exceptions));
    }
    void expectUsers(std::uint32_t on, const std::string& server, const std::string& exceptions) {
        EXPECT_EQ(enable(), on);
        EXPECT_EQ(value("ProxyServer"), server);
        EXPECT_EQ(value("ProxyOverride"), exceptions);
    }
    const std::filesystem::path kept = tmp / "proxy-before.json";
    SystemProxy remembering{*platform, kept};
};

TEST_F(RememberedProxyTest, EveryClearPutsTheUsersOwnProxyBack) {
    for (std::uint32_t on : {1u, 0u}) {
        SCOPED_TRACE(on);
        userProxy(on, "proxy.corp.example:3128", "*.corp.example;<local>");
        for (int round = 0; round < 2; ++round) {  // a connect clears first, then sets
            ASSERT_TRUE(remembering.setProxy("127.0.0.1:2080"));
            EXPECT_EQ(value("ProxyServer"), "http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080");
            remembering.clearProxy();
            expectUsers(on, "proxy.corp.example:3128", "*.corp.example;<local>");
        }
        EXPECT_FALSE(std::filesystem::exists(kept));
    }
}

// A switched-off address of ours (what a run that ended half way leaves) is not the user's: the
// clear after a connection deletes it as any clear does, while the user's own switched-off
// address, and their exceptions, come back.
TEST_F(RememberedProxyTest, ALeftoverOfOursIsNotPutBack) {
    struct Case {
        const char* name;
        std::string server;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"ours as earlier versions wrote it", "socks=127.0.0.1:2080;http=127.0.0.1:2080", std::nullopt},
        {"ours per scheme", "http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080", std::nullopt},
        {"the user's own", "proxy.corp.example:3128", "proxy.corp.example:3128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        userProxy(0, c.server, "*.corp.example");
        ASSERT_TRUE(remembering.setProxy("127.0.0.1:2080"));
        remembering.clearProxy();
        EXPECT_EQ(enable(), 0u);
        EXPECT_EQ(value("ProxyServer"), c.after);
        EXPECT_EQ(value("ProxyOverride"), "*.corp.example");
    }
}

TEST_F(RememberedProxyTest, AProxyTheUserSetMeanwhileStays) {
    userProxy(1, "proxy.corp.example:3128", "*.corp.example");
    ASSERT_TRUE(remembering.setProxy("127.0.0.1:2080"));
    userProxy(1, "new.proxy.example:8080", "new.example");  // while ours was set
    remembering.clearProxy();
    expectUsers(1, "new.proxy.example:8080", "new.example");
    EXPECT_FALSE(std::filesystem::exists(kept));
}

// Where the user's proxy cannot be kept on disk (its folder is a file here, a full disk in life),
// the run still puts it back at the clear.
TEST_F(RememberedProxyTest, AUsersProxyThatCannotBeWrittenDownIsStillPutBack) {
    std::ofstream(tmp / "full") << "";
    SystemProxy unwritable{*platform, tmp / "full" / "proxy-before.json"};
    userProxy(1, "proxy.corp.example:3128", "*.corp.example;<local>");
    ASSERT_TRUE(unwritable.setProxy("127.0.0.1:2080"));
    ASSERT_TRUE(unwritable.setProxy("127.0.0.1:2080"));  // a second set keeps the first capture
    EXPECT_EQ(value("ProxyServer"), "http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080");
    unwritable.clearProxy();
    expectUsers(1, "proxy.corp.example:3128", "*.corp.example;<local>");
    unwritable.clearProxy();  // nothing more to put back: stays the user's
    expectUsers(1, "proxy.corp.example:3128", "*.corp.example;<local>");
}

TEST_F(RememberedProxyTest, TheStartAfterACrashPutsTheUsersProxyBack) {
    userProxy(1, "proxy.corp.example:3128", "*.corp.example");
    ASSERT_TRUE(remembering.setProxy("127.0.0.1:2080"));
    // The client dies here; the next run finds its proxy still set.
    SystemProxy nextRun{*platform, kept};
    nextRun.clearStaleProxy();
    expectUsers(1, "proxy.corp.example:3128", "*.corp.example");
    // A proxy that is not ours is left at start-up, and the outdated memory with it.
    ASSERT_TRUE(nextRun.setProxy("127.0.0.1:2080"));
    userProxy(1, "new.proxy.example:8080", "new.example");
    SystemProxy third{*platform, kept};
    third.clearStaleProxy();
    expectUsers(1, "new.proxy.example:8080", "new.example");
    EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace velmo::tunnel
