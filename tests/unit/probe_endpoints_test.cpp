// Run-time overrides of the addresses probes and diagnostics reach.

#include "common/endpoints.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace velmo {
namespace {

// Sets a variable for one scope and unsets it at the end, so a value from before the guard does
// not come back. Only the name's pointer is kept, which must outlive the guard; the string
// literals used here do.
struct EnvGuard {
    const char* name;
    EnvGuard(const char* n, const std::string& value) : name(n) { ::setenv(n, value.c_str(), 1); }
    ~EnvGuard() { ::unsetenv(name); }
};

TEST(ProbeEndpoints, OverridesTakeHttpsOrLoopbackHttpOnly) {
    struct Case {
        const char* var;
        std::string value;
        bool taken;
    };
    const Endpoints builtIn;
    for (const Case& c : {
             Case{"VELMO_LATENCY_URL", "http://127.0.0.1:9/{host}", true},
             Case{"VELMO_LATENCY_URL", "https://{host}:8443/", true},
             Case{"VELMO_LATENCY_URL", "http://{host}/", false},       // plain http to a real host
             Case{"VELMO_LATENCY_URL", "http://127.0.0.1:9/", false},  // no {host}
             Case{"VELMO_LATENCY_URL", "http://127.0.0.1:9/{host}/{host}", false},
             Case{"VELMO_DIAGNOSTICS_CHECK_URL", "http://127.0.0.1:9/check", true},
             Case{"VELMO_DIAGNOSTICS_CHECK_URL", "http://www.google.com/", false},
             Case{"VELMO_DNS_CHECK_HOST", "localhost", true}, Case{"VELMO_DNS_CHECK_HOST", "a b", false},
             Case{"VELMO_SPEED_TEST_URLS", "http://127.0.0.1:1/a http://localhost:2/b", true},
             Case{"VELMO_SPEED_TEST_URLS", "http://127.0.0.1:1/a http://evil.example/b", false},
             Case{"VELMO_SERVICE_PROBE_URLS", "http://127.0.0.1:1/a", false},  // not eight
         }) {
        EnvGuard env(c.var, c.value);
        std::string rejected;
        Endpoints e = Endpoints::fromEnvironment(&rejected);
        EXPECT_EQ(rejected.empty(), c.taken) << c.var << "=" << c.value;
        if (!c.taken) {
            EXPECT_EQ(e.latencyUrl, builtIn.latencyUrl);
            EXPECT_EQ(e.diagnosticsCheckUrl, builtIn.diagnosticsCheckUrl);
            EXPECT_EQ(e.dnsCheckHost, builtIn.dnsCheckHost);
            EXPECT_EQ(e.speedTestUrls, builtIn.speedTestUrls);
            EXPECT_EQ(e.serviceProbeUrls, builtIn.serviceProbeUrls);
        }
    }
    EnvGuard services("VELMO_SERVICE_PROBE_URLS",
                      "http://127.0.0.1:1/1 http://127.0.0.1:1/2 http://127.0.0.1:1/3 http://127.0.0.1:1/4 "
                      "http://127.0.0.1:1/5 http://127.0.0.1:1/6 http://127.0.0.1:1/7 http://127.0.0.1:1/8");
    Endpoints e = Endpoints::fromEnvironment();
    ASSERT_EQ(e.serviceProbeUrls.size(), 8u);
    EXPECT_EQ(e.serviceProbeUrls[7], "http://127.0.0.1:1/8");
}

TEST(ProbeEndpoints, BuiltInAddressesAreHttps) {
    const Endpoints e;
    EXPECT_EQ(e.serviceProbeUrls.size(), 8u);
    for (const auto& u : e.serviceProbeUrls) EXPECT_TRUE(acceptableProbeUrl(u)) << u;
    for (const auto& u : e.speedTestUrls) EXPECT_EQ(u.rfind("https://", 0), 0u) << u;
    EXPECT_EQ(e.diagnosticsCheckUrl.rfind("https://", 0), 0u);
    // The {host} placeholder stays in the built-in text; maskLatencyTargets fills it in for each
    // mask.
    EXPECT_EQ(e.latencyUrl, "https://{host}/");
}

}  // namespace
}  // namespace velmo
