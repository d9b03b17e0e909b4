// The text side of the Linux desktop proxy settings: KDE's configuration file edited as text,
// the proxy values the desktops store, the bypass lists in each desktop's form, and which
// settings each desktop name chooses. GIO itself is tested in the integration tests.

#include <gtest/gtest.h>

#include "platform/linux/desktop_proxy.h"
#include "platform/linux/gnome_proxy.h"
#include "platform/linux/kde_proxy.h"
#include "platform/linux/kioslaverc.h"
#include "platform/linux/proxy_address.h"

namespace velmo {
namespace {

// Holds an exact name, an address, a wildcard and the special word <local>, each of which a
// desktop's form may treat differently.
const std::vector<std::string> kBypass{"localhost", "127.0.0.1", "*.local", "<local>"};

TEST(KConfigText, ReadsTheEntryKdeProgramsRead) {
    struct Case {
        const char* text;
        const char* key;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"[Proxy Settings]\nProxyType=1\n", "ProxyType", "1"},
        {"[Proxy Settings]\r\nProxyType = 1 \r\n", "ProxyType", "1"},
        {"[Proxy Settings]\nProxyType=1\nProxyType=2\n", "ProxyType", "2"},                         // last wins
        {"[Proxy Settings]\nProxyType=1\n[X]\n[Proxy Settings]\nProxyType=3\n", "ProxyType", "3"},  // groups merge
        {"[Proxy Settings]\nProxyType[$i]=1\nProxyType=2\n", "ProxyType", "1"},                     // locked is final
        {"[Proxy Settings]\nhttpProxy[$e]=$HTTP_PROXY\n", "httpProxy", "$HTTP_PROXY"},
        {"[Proxy Settings]\nhttpProxy[de]=http://x 1\n", "httpProxy", std::nullopt},  // a locale is not the entry
        {"[Other]\nProxyType=1\n", "ProxyType", std::nullopt},
        {"ProxyType=1\n", "ProxyType", std::nullopt},  // before any group
        {"[Proxy Settings]\n# ProxyType=1\n", "ProxyType", std::nullopt},
        {"[Proxy Settings]\nNoProxyFor=\\slocal\\\\host\\x41\n", "NoProxyFor", " local\\hostA"},
        {"[Proxy Settings]\nProxyType=1", "ProxyType", "1"},  // no line end
    };
    for (const auto& c : cases) EXPECT_EQ(kconfig::readEntry(c.text, "Proxy Settings", c.key), c.value) << c.text;
}

TEST(KConfigText, WritesOnlyTheLinesItMustChange) {
    struct Case {
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {"", "[Proxy Settings]\nProxyType=1\nhttpProxy=a b\n"},
        {"[General]\nx=1", "[General]\nx=1\n\n[Proxy Settings]\nProxyType=1\nhttpProxy=a b\n"},
        {"[General]\r\nx=1\r\n", "[General]\r\nx=1\r\n\r\n[Proxy Settings]\r\nProxyType=1\r\nhttpProxy=a b\r\n"},
        {"[Proxy Settings]\nhttpProxy=old\nProxyType=0\n\n[Z]\nz=1\n",
         "[Proxy Settings]\nhttpProxy=a b\nProxyType=1\n\n[Z]\nz=1\n"},
        {"[Proxy Settings]\n# note\nftpProxy=f\n\n[Z]\n",
         "[Proxy Settings]\n# note\nftpProxy=f\nProxyType=1\nhttpProxy=a b\n\n[Z]\n"},
        {"[Proxy Settings]\nProxyType=0\nProxyType=4\n", "[Proxy Settings]\nProxyType=0\nProxyType=1\nhttpProxy=a b\n"},
        {"[Proxy Settings]\nhttpProxy[$e]=$P\nhttpProxy[fr]=x\nProxyType=0",
         "[Proxy Settings]\nhttpProxy=a b\nhttpProxy[fr]=x\nProxyType=1"},
        {"[Proxy Settings]\n", "[Proxy Settings]\nProxyType=1\nhttpProxy=a b\n"},
        {"[Proxy Settings]\nProxyType=1\nhttpProxy=a b\n", "[Proxy Settings]\nProxyType=1\nhttpProxy=a b\n"},
    };
    for (const auto& c : cases) {
        auto out = kconfig::writeEntries(c.before, "Proxy Settings", {{"ProxyType", "1"}, {"httpProxy", "a b"}});
        ASSERT_TRUE(out) << c.before << ": " << out.error();
        EXPECT_EQ(*out, c.after) << c.before;
    }
}

TEST(KConfigText, EscapesWhatKConfigEscapes) {
    auto out = kconfig::writeEntries("", "G", {{"k", " a\\b\tc "}});
    ASSERT_TRUE(out);
    // A space at either end would be trimmed on reading, so it is written as \s; the one inside "a
    // b" in the test above stays plain. The backslash is doubled and the tab becomes \t.
    EXPECT_EQ(*out, "[G]\nk=\\sa\\\\b\\tc\\s\n");
    // Reading has to undo the escapes exactly, or each save would change the value a little more.
    EXPECT_EQ(kconfig::readEntry(*out, "G", "k"), " a\\b\tc ");
}

TEST(KConfigText, LockedFileGroupOrEntryIsNotWritten) {
    // The lock can stand on a line of its own for the whole file, after a group's name, or after a
    // key. It is also recognised together with another option, as in [$ei], and the message names
    // [$i] even then.
    for (const char* text : {"[$i]\n[Proxy Settings]\n", "[Proxy Settings][$i]\nProxyType=0\n",
                             "[Proxy Settings]\nProxyType[$i]=0\n", "[Proxy Settings]\nProxyType[$ei]=0\n"}) {
        auto out = kconfig::writeEntries(text, "Proxy Settings", {{"ProxyType", "1"}});
        ASSERT_FALSE(out) << text;
        EXPECT_NE(out.error().find("[$i]"), std::string::npos) << out.error();
    }
    // A lock on another group does not matter.
    EXPECT_TRUE(kconfig::writeEntries("[Other][$i]\nx=1\n", "Proxy Settings", {{"ProxyType", "1"}}));
}

TEST(ProxyValues, NameHostAndPortInEveryFormTheDialogsWrite) {
    struct Case {
        const char* value;
        std::optional<ProxyEndpoint> endpoint;
    };
    const Case cases[] = {
        {"127.0.0.1:2080", ProxyEndpoint{"127.0.0.1", 2080}},
        {"http://127.0.0.1 2080", ProxyEndpoint{"127.0.0.1", 2080}},
        {"socks://127.0.0.1 2080", ProxyEndpoint{"127.0.0.1", 2080}},
        {" http://127.0.0.1:2080/ ", ProxyEndpoint{"127.0.0.1", 2080}},
        {"http://user:pw@127.0.0.1:2080", ProxyEndpoint{"127.0.0.1", 2080}},
        {"http://127.0.0.1:3128 2080", ProxyEndpoint{"127.0.0.1", 2080}},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:0", std::nullopt},
        {"127.0.0.1:99999", std::nullopt},
        {"127.0.0.1:20x", std::nullopt},
        {"", std::nullopt},
        {"$HTTP_PROXY", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseProxyValue(c.value), c.endpoint) << c.value;
}

TEST(BypassLists, EachDesktopGetsItsOwnForm) {
    // GNOME keeps the wildcard as it is, and <local> has no counterpart in this form, so it is
    // left out.
    EXPECT_EQ(gnomeIgnoreHosts(kBypass), (std::vector<std::string>{"localhost", "127.0.0.1", "*.local"}));
    // KDE's form is one comma-separated text in which a leading dot covers a domain, so *.local
    // becomes .local.
    EXPECT_EQ(kdeNoProxyFor(kBypass), "localhost,127.0.0.1,.local");
    // Repeated and empty entries are dropped, so the stored list holds each host once.
    EXPECT_EQ(gnomeIgnoreHosts({"a", "a", ""}), (std::vector<std::string>{"a"}));
    EXPECT_EQ(kdeNoProxyFor({}), "");
}

TEST(DesktopProxyChoice, DesktopNamesMapToTheirSettings) {
    struct Case {
        const char* desktop;
        DesktopProxyKind kind;
    };
    // The text is split at colons and read from the left; unknown names are skipped until a known
    // one decides. Names match as a whole and without regard to case, so "gnome" is known and
    // "GNOMEish" is not. Empty pieces, as in ":::", match nothing.
    const Case cases[] = {
        {"GNOME", DesktopProxyKind::gnome},
        {"ubuntu:GNOME", DesktopProxyKind::gnome},
        {"GNOME-Flashback:GNOME", DesktopProxyKind::gnome},
        {"Unity:Unity7:ubuntu", DesktopProxyKind::gnome},
        {"Budgie:GNOME", DesktopProxyKind::gnome},
        {"Pantheon", DesktopProxyKind::gnome},
        {"X-Cinnamon", DesktopProxyKind::gnome},
        {"MATE", DesktopProxyKind::gnome},
        {"gnome", DesktopProxyKind::gnome},
        {"KDE", DesktopProxyKind::kde},
        {"kde", DesktopProxyKind::kde},
        {"XFCE:KDE", DesktopProxyKind::kde},  // the first known name decides
        {"KDE:GNOME", DesktopProxyKind::kde},
        {"XFCE", DesktopProxyKind::none},
        {"LXQt", DesktopProxyKind::none},
        {"GNOMEish", DesktopProxyKind::none},
        {"", DesktopProxyKind::none},
        {":::", DesktopProxyKind::none},
    };
    for (const auto& c : cases) EXPECT_EQ(desktopProxyKind(c.desktop), c.kind) << c.desktop;
}

TEST(DesktopProxyChoice, UnknownDesktopLeavesTheProxyAlone) {
    auto choice = chooseDesktopProxy("XFCE");
    EXPECT_EQ(choice.note, "system proxy: desktop \"XFCE\" not supported (GNOME or KDE), proxy left alone");
    // An unsupported desktop still yields a usable settings object, so callers need no special
    // case. Setting and clearing report success without effect: even after the set, pointsAt
    // answers false instead of an error.
    EXPECT_TRUE(choice.settings->set("127.0.0.1:2080", kBypass));
    EXPECT_TRUE(choice.settings->clear());
    EXPECT_EQ(choice.settings->pointsAt("127.0.0.1:2080").value(), false);
}

}  // namespace
}  // namespace velmo
