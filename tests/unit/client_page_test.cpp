#include "ui/client_page.h"

#include <array>
#include <cstdlib>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/base64.h"

namespace velmo {
namespace {

// Holds the places that get filled: the empty flag base attribute, the font comment and the dash
// in the version element.
constexpr const char* kDoc =
    "<html data-flag-base=\"\"><head><!--velmo:font--><style>body{}</style></head>"
    "<body><span id=\"aboutVer\">\xE2\x80\x94</span><script>go()</script></body></html>";
// SHA-256 of "go()" and of "body{}".
constexpr PageDigests kDigests{"5KYv+PUboo5h+0+YAtGRPbwv5d/QxzHslP4YGnUaxRw=",
                               "fJgEClQWV1hGkK4qHMO0KotTsVnMYMXTq7/suurGyUo="};

std::string sha256Base64(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    // Only the first size bytes are the digest; the buffer has room for the longest one. For
    // SHA-256 that is 32 bytes, or 44 characters of Base64.
    return base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

// The text between <tag> and </tag>; the document must hold exactly one such element.
std::string elementText(const std::string& html, const std::string& tag) {
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    const auto start = html.find(open);
    const auto end = html.find(close);
    EXPECT_NE(start, std::string::npos) << tag;
    // If the tag was not found, start + 1 wraps round to 0 and the search simply runs again from
    // the beginning.
    EXPECT_EQ(html.find(open, start + 1), std::string::npos) << "a second <" << tag << ">";
    // An element with attributes would be missed by the exact search above, so it is reported
    // here.
    EXPECT_EQ(html.find("<" + tag + " "), std::string::npos) << "a <" << tag << "> with attributes";
    // The expectations above do not stop the function, so it returns before computing with npos.
    if (start == std::string::npos || end == std::string::npos) return {};
    return html.substr(start + open.size(), end - start - open.size());
}

TEST(ClientPage, FillsVersionServicesAndPolicy) {
    PageServices services{"https://fonts.example.com/css2?family=Space+Grotesk:wght@400;700&display=swap",
                          "https://files.example.com", "https://flags.example.com"};
    ServedPage page = buildClientPage(kDoc, kDigests, services, VELMO_VERSION);
    EXPECT_NE(page.html.find("id=\"aboutVer\">" VELMO_VERSION "<"), std::string::npos);
    EXPECT_NE(page.html.find("<link rel=\"stylesheet\" href=\"https://fonts.example.com/css2?family=Space+Grotesk:"
                             "wght@400;700&amp;display=swap\">"),
              std::string::npos);
    EXPECT_NE(page.html.find("data-flag-base=\"https://flags.example.com\""), std::string::npos);
    EXPECT_EQ(page.contentSecurityPolicy,
              "default-src 'none'; script-src 'sha256-5KYv+PUboo5h+0+YAtGRPbwv5d/QxzHslP4YGnUaxRw='"
              "; style-src 'sha256-fJgEClQWV1hGkK4qHMO0KotTsVnMYMXTq7/suurGyUo=' https://fonts.example.com"
              "; font-src https://files.example.com; img-src data: https://flags.example.com"
              "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

// The digests computed when the page is assembled are those of the served document's one inline
// script and one inline style sheet, as the browser computes them.
TEST(ClientPage, EmbeddedPagePolicyHoldsTheDigestsOfItsInlineScriptAndStyle) {
    const ServedPage& page = clientPage(Endpoints{});
    const std::string script = elementText(page.html, "script");
    const std::string style = elementText(page.html, "style");
    // Guards against comparing the digest of an empty or nearly empty element.
    ASSERT_GT(script.size(), 1000u);
    ASSERT_GT(style.size(), 1000u);
    EXPECT_NE(page.contentSecurityPolicy.find("script-src 'sha256-" + sha256Base64(script) + "'"), std::string::npos)
        << page.contentSecurityPolicy;
    EXPECT_NE(page.contentSecurityPolicy.find("style-src 'sha256-" + sha256Base64(style) + "'"), std::string::npos)
        << page.contentSecurityPolicy;
    // The markers for style and script must have been replaced in the assembled page.
    EXPECT_EQ(page.html.find("velmo:style"), std::string::npos);
    EXPECT_EQ(page.html.find("velmo:script"), std::string::npos);
}

TEST(ClientPage, ServicesSwitchedOffLeaveOnlyTheDocument) {
    ServedPage page = buildClientPage(kDoc, kDigests, PageServices{}, VELMO_VERSION);
    EXPECT_EQ(page.html.find("<link"), std::string::npos);
    EXPECT_EQ(page.html.find("velmo:font"), std::string::npos);
    EXPECT_NE(page.html.find("data-flag-base=\"\""), std::string::npos);
    EXPECT_EQ(page.contentSecurityPolicy.find("http"), std::string::npos);
    EXPECT_NE(page.contentSecurityPolicy.find("img-src data:;"), std::string::npos);
    EXPECT_EQ(page.contentSecurityPolicy.find("font-src"), std::string::npos);
}

TEST(ClientPage, UnsafeServiceAddressesAreNotTaken) {
    // The cases cover plain http to a remote host, markup after a quote, another scheme, a space,
    // a user name and an apostrophe. Each is tried as both font and flag address.
    for (const char* bad : {"http://fonts.example.com/x", "https://a.example.com/\"><script>", "javascript:alert(1)",
                            "https://a.example.com/ x", "https://user@a.example.com/", "https://a.example.com/'x"}) {
        Endpoints e;
        e.fontCssUrl = bad;
        e.flagImageBase = bad;
        PageServices s = PageServices::from(e);
        EXPECT_TRUE(s.fontCssUrl.empty()) << bad;
        EXPECT_TRUE(s.flagImageBase.empty()) << bad;
    }
    // Plain http is accepted for the loopback address.
    EXPECT_TRUE(acceptablePageServiceUrl("http://127.0.0.1:9/flags"));
    EXPECT_EQ(originOf("https://a.example.com:8443/x?y"), "https://a.example.com:8443");
    // The colons inside the brackets belong to the IPv6 address; only the one after them starts
    // the port.
    EXPECT_EQ(originOf("http://[::1]:80/x"), "http://[::1]:80");
}

TEST(ClientPage, EmptyOverrideSwitchesAServiceOff) {
    ::setenv("VELMO_FONT_URL", "", 1);
    ::setenv("VELMO_FLAG_URL", "http://127.0.0.1:8099/", 1);
    // The variables belong to the whole process, so they are read once and unset before any check,
    // and later tests do not see them.
    Endpoints e = Endpoints::fromEnvironment();
    ::unsetenv("VELMO_FONT_URL");
    ::unsetenv("VELMO_FLAG_URL");
    EXPECT_TRUE(e.fontCssUrl.empty());
    // The origin of the font files goes together with the style sheet address.
    EXPECT_TRUE(e.fontFilesOrigin.empty());
    // The trailing slash of the override is dropped.
    EXPECT_EQ(e.flagImageBase, "http://127.0.0.1:8099");

    ::setenv("VELMO_FONT_URL", "http://127.0.0.1:8098/css?family=x", 1);
    ::setenv("VELMO_FLAG_URL", "http://flags.example.com", 1);
    std::string rejected;
    Endpoints f = Endpoints::fromEnvironment(&rejected);
    ::unsetenv("VELMO_FONT_URL");
    ::unsetenv("VELMO_FLAG_URL");
    EXPECT_EQ(f.fontCssUrl, "http://127.0.0.1:8098/css?family=x");
    // Derived from the overridden style sheet address by cutting it down to its origin.
    EXPECT_EQ(f.fontFilesOrigin, "http://127.0.0.1:8098");
    // An unacceptable override leaves the default in place, unlike an empty one, and the
    // variable's name is reported through the argument.
    EXPECT_EQ(f.flagImageBase, Endpoints{}.flagImageBase);
    EXPECT_NE(rejected.find("VELMO_FLAG_URL"), std::string::npos);
}

}  // namespace
}  // namespace velmo
