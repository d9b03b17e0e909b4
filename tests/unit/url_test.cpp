/*
 * Pins down which addresses the URL helpers accept, using tables of accepted and refused input.
 * webUrlToOpen() returns the address in normalized form or nullopt, while redirectTargetAllowed()
 * and isLoopbackHost() answer yes or no. Many refused entries are near misses of accepted ones, so
 * loosening a check should fail here.
 */
#include "common/url.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(WebUrlToOpen, OnlyWellFormedWebAddressesAsTheParserWritesThem) {
    struct Case {
        // A std::string because one case holds a NUL: its explicit length of 24 covers the 22
        // characters before it, the NUL and the "b", where a plain literal would end at the NUL.
        std::string in;
        std::optional<std::string> out;
    };
    // Accepted addresses may change in form: the scheme is lowercased and an empty path becomes
    // "/". Escaped line ends pass, but %00 is refused even when escaped.
    const std::vector<Case> cases = {
        {"https://velmovpn.com", "https://velmovpn.com/"},
        {"HTTP://velmovpn.com/a?b=c#d", "http://velmovpn.com/a?b=c#d"},
        {"https://t.me/velmo_bot?text=%2Fconnect%20AB12", "https://t.me/velmo_bot?text=%2Fconnect%20AB12"},
        {"http://[::1]:8080/x", "http://[::1]:8080/x"},
        {"https://velmovpn.com/a%0d%0ab", "https://velmovpn.com/a%0d%0ab"},  // escaped, stays escaped
        // Refused: other schemes, no host, and what an opener might read its own way.
        {"", std::nullopt},
        {"mailto:a@b.c", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"ftp://velmovpn.com/", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"velmovpn.com", std::nullopt},
        {"https:velmovpn.com", std::nullopt},
        {"https://velmovpn.com/\r\n--flag", std::nullopt},
        {"https://velmovpn.com/a\nb", std::nullopt},
        {"https://velmovpn.com/a\tb", std::nullopt},
        {"https://evil .com/", std::nullopt},
        {"https://velmovpn.com/a b", std::nullopt},
        {" https://velmovpn.com/", std::nullopt},
        {"https://velmovpn.com\\@evil.com/", std::nullopt},
        {"https://velmovpn.com/a\\b", std::nullopt},
        {"https://velmovpn.com/a%00.evil", std::nullopt},
        {std::string("https://velmovpn.com/a\0b", 24), std::nullopt},
        {"https://velmovpn.com/\x7f", std::nullopt},
        {"https://velmovpn.com:99999/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(webUrlToOpen(c.in), c.out) << c.in;
}

TEST(RedirectTargetAllowed, HttpsOrLoopbackHttpOnly) {
    struct Case {
        const char* url;
        bool ok;
    };
    for (const Case& c :
         {Case{"https://velmovpn.com/win/release.json", true}, Case{"https://10.0.0.1/", true},
          Case{"http://127.0.0.1:8080/x", true}, Case{"http://localhost/x", true}, Case{"http://[::1]/x", true},
          Case{"http://127.200.0.1/", true}, Case{"http://velmovpn.com/", false}, Case{"http://10.0.0.1/", false},
          Case{"http://127.0.0.1.evil.example/", false}, Case{"ftp://127.0.0.1/", false},
          Case{"file:///etc/passwd", false}, Case{"not a url", false}}) {
        EXPECT_EQ(redirectTargetAllowed(c.url), c.ok) << c.url;
    }
}

TEST(IsLoopbackHost, NamesAndLiterals) {
    for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "::1", "[::1]"})
        EXPECT_TRUE(isLoopbackHost(host)) << host;
    for (const char* host : {"", "10.0.0.1", "128.0.0.1", "::2", "localhost.evil", "127.0.0.1x", "[::1"})
        EXPECT_FALSE(isLoopbackHost(host)) << host;
}

}  // namespace
}  // namespace velmo
