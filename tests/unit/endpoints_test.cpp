/*
 * Checks which service addresses the client takes and what becomes of those it refuses. The
 * override tests set environment variables, read them through fromEnvironment and unset them
 * before any expectation on the result, because the environment belongs to the whole process and a
 * leftover value would reach later tests. A refused override leaves the built-in value in place
 * and puts the variable's name in the rejected text.
 */
#include "common/endpoints.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(Endpoints, OnlyHttpsOrLoopbackHttpOriginsAreAccepted) {
    struct Case {
        const char* origin;
        bool ok;
    };
    for (const Case& c :
         {Case{"https://api.example.com", true}, Case{"https://api.example.com:8443", true},
          Case{"http://127.0.0.1:18080", true}, Case{"http://localhost:1", true}, Case{"http://[::1]:80", true},
          Case{"http://127.9.9.9", true}, Case{"http://api.example.com", false}, Case{"http://10.0.0.1", false},
          Case{"http://127.0.0.1.evil.example", false}, Case{"ftp://127.0.0.1", false},
          Case{"https://api.example.com/path", false}, Case{"api.example.com", false},
          Case{"http://localhost@evil.example", false}}) {
        EXPECT_EQ(acceptableOrigin(c.origin), c.ok) << c.origin;
    }
}

TEST(Endpoints, RejectedOverrideKeepsTheBuiltInValue) {
    const Endpoints builtIn;
    ::setenv("VELMO_SERVICE_API", "http://api.example.com", 1);
    ::setenv("VELMO_SITE_URL", "http://127.0.0.1:9/", 1);
    std::string rejected;
    Endpoints e = Endpoints::fromEnvironment(&rejected);
    ::unsetenv("VELMO_SERVICE_API");
    ::unsetenv("VELMO_SITE_URL");
    EXPECT_EQ(e.serviceApiBase, builtIn.serviceApiBase);
    // The valid override still applies beside the refused one, and loses its trailing slash.
    EXPECT_EQ(e.siteUrl, "http://127.0.0.1:9");
    EXPECT_NE(rejected.find("VELMO_SERVICE_API"), std::string::npos);
}

TEST(Endpoints, FallbackServerHostIsEmptyUnlessBuiltOrOverriddenWithAnIpv4Address) {
    EXPECT_EQ(Endpoints{}.fallbackServerHost, builtInFallbackServerHost());
    struct Case {
        const char* value;
        std::string expected;
        bool rejected;
    };
    // An empty value counts as no override, so it is not reported, while a host name, a prefix or
    // two addresses are.
    for (const Case& c : {Case{"198.51.100.7", "198.51.100.7", false}, Case{"", builtInFallbackServerHost(), false},
                          Case{"nl.example.com", builtInFallbackServerHost(), true},
                          Case{"1.2.3.4/32", builtInFallbackServerHost(), true},
                          Case{"1.2.3.4 5.6.7.8", builtInFallbackServerHost(), true}}) {
        ::setenv("VELMO_FALLBACK_SERVER_HOST", c.value, 1);
        std::string rejected;
        Endpoints e = Endpoints::fromEnvironment(&rejected);
        ::unsetenv("VELMO_FALLBACK_SERVER_HOST");
        EXPECT_EQ(e.fallbackServerHost, c.expected) << c.value;
        EXPECT_EQ(rejected.find("VELMO_FALLBACK_SERVER_HOST") != std::string::npos, c.rejected) << c.value;
    }
}

}  // namespace
}  // namespace velmo
