// The XDG autostart entry that starts the client at log-in on a Linux desktop, and the choice
// between it and the registry file.

#include "platform/linux/autostart_entry.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <fstream>
#include <thread>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "platform/linux/desktop_proxy.h"
#include "platform/platform.h"
#include "common/utf8_text.h"
#include "tests/doubles/temp_dir.h"
#include "tests/doubles/eventually.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// How a desktop reads an Exec value back into its program: the file's string escapes, then
// %% as %, then the one quoted argument with its backslash escapes, which may follow the sh
// that starts a program whose path holds a %. Nothing else is accepted.
std::optional<std::string> programOf(const std::string& exec) {
    std::string unescaped;
    for (size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] != '\\') {
            unescaped += exec[i];
            continue;
        }
        if (++i == exec.size()) return std::nullopt;
        switch (exec[i]) {
            case '\\': unescaped += '\\'; break;
            case 'n': unescaped += '\n'; break;
            case 't': unescaped += '\t'; break;
            case 'r': unescaped += '\r'; break;
            case 's': unescaped += ' '; break;
            default: return std::nullopt;
        }
    }
    std::string fields;
    for (size_t i = 0; i < unescaped.size(); ++i) {
        if (unescaped[i] != '%') {
            fields += unescaped[i];
            continue;
        }
        if (++i == unescaped.size() || unescaped[i] != '%') return std::nullopt;  // a field code
        fields += '%';
    }
    if (const std::string viaShell = R"(sh -c "exec \"\$0\"" )"; fields.starts_with(viaShell)) {
        if (exec.find('%') == std::string::npos) return std::nullopt;  // only for such a path
        fields.erase(0, viaShell.size());
    }
    if (fields.size() < 2 || fields.front() != '"' || fields.back() != '"') return std::nullopt;
    std::string program;
    for (size_t i = 1; i + 1 < fields.size(); ++i) {
        char c = fields[i];
        if (c == '"' || c == '`' || c == '$') return std::nullopt;  // must have been escaped
        if (c == '\\') {
            c = fields[++i];
            if (i + 1 >= fields.size() || (c != '"' && c != '`' && c != '$' && c != '\\')) return std::nullopt;
        }
        program += c;
    }
    return program;
}

TEST(AutostartEntry, ExecValueQuotesThePathForTheDesktopFile) {
    struct Case {
        const char* path;
        const char* exec;  // as it stands in the file
    };
    const Case cases[] = {
        {"/usr/bin/velmo-vpn", R"("/usr/bin/velmo-vpn")"},
        {"/opt/VELMO VPN/velmo-vpn", R"("/opt/VELMO VPN/velmo-vpn")"},
        {R"(/opt/a"b/velmo-vpn)", R"("/opt/a\\"b/velmo-vpn")"},
        {"/opt/a`b/velmo-vpn", R"("/opt/a\\`b/velmo-vpn")"},
        {"/opt/$HOME/velmo-vpn", R"("/opt/\\$HOME/velmo-vpn")"},
        {R"(/opt/a\b/velmo-vpn)", R"("/opt/a\\\\b/velmo-vpn")"},
        {"/opt/100%/velmo-vpn", R"(sh -c "exec \\"\\$0\\"" "/opt/100%%/velmo-vpn")"},
        {"/opt/%f %u/velmo-vpn", R"(sh -c "exec \\"\\$0\\"" "/opt/%%f %%u/velmo-vpn")"},
        {"/home/пользователь/Программы/velmo-vpn", R"("/home/пользователь/Программы/velmo-vpn")"},
        {"/opt/a'b;c&d|e/velmo-vpn", R"("/opt/a'b;c&d|e/velmo-vpn")"},
        {"/opt/line\nbreak\ttab/velmo-vpn", R"("/opt/line\nbreak\ttab/velmo-vpn")"},
        {R"(/opt/all "`$\%/velmo-vpn)", R"(sh -c "exec \\"\\$0\\"" "/opt/all \\"\\`\\$\\\\%%/velmo-vpn")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto exec = desktopExecValue(pathFromUtf8(c.path));
        ASSERT_TRUE(exec) << exec.error();
        EXPECT_EQ(*exec, c.exec);
        EXPECT_EQ(programOf(*exec), c.path);
    }
}

TEST(AutostartEntry, PathsThatADesktopFileCannotHoldAreRefused) {
    // Two cases are not valid UTF-8: bytes that never occur in it, and a lead byte followed by a
    // slash. The other two hold the control characters 0x01 and 0x7f. The literals are split
    // before the b because a hex escape would otherwise take it as another digit.
    for (const std::string& path : {std::string("/opt/\xff\xfe/velmo-vpn"), std::string("/opt/a\x01" "b/velmo-vpn"),
                                   std::string("/opt/\xd0/velmo-vpn"), std::string("/opt/a\x7f" "b")}) {
        auto exec = desktopExecValue(pathFromUtf8(path));
        EXPECT_FALSE(exec) << path;
    }
}

// Works on an autostart folder that does not exist at first, nor does its parent, so a test that
// needs either creates it or lets set do so.
class AutostartEntryFiles : public ::testing::Test {
protected:
    std::string entryText() { return readFile(entry.file()).value(); }
    // Permission bits of the path itself, without following a link; 0 if it cannot be examined.
    unsigned mode(const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    testing::TempDir tmp;
    // Built from tmp and then handed to entry, so these three members must keep their order.
    fs::path folder = tmp / "config" / "autostart";
    AutostartEntry entry{folder};
};

TEST_F(AutostartEntryFiles, SetWritesTheEntryAndReadGivesItsExecLine) {
    // No entry is a successful read with an empty optional, which is different from a failed read.
    EXPECT_EQ(entry.read().value(), std::nullopt);
    const fs::path program = pathFromUtf8("/home/пользователь/VELMO VPN/velmo \"vpn\"");
    ASSERT_TRUE(entry.set(program));
    EXPECT_EQ(entry.file(), folder / "velmo-vpn.desktop");
    // After C++ unescaping, each quote in the program name stands in the file as two backslashes
    // and a quote.
    EXPECT_EQ(entryText(),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=VELMO VPN\n"
              "Exec=\"/home/пользователь/VELMO VPN/velmo \\\\\"vpn\\\\\"\"\n"
              "Icon=velmo-vpn\n"
              "X-GNOME-Autostart-enabled=true\n"
              "Terminal=false\n");
    EXPECT_EQ(mode(entry.file()), 0644u);
    auto exec = entry.read();
    ASSERT_TRUE(exec);
    // The outer result tells whether reading worked, the inner optional whether there is an entry;
    // both are checked before the double dereference below.
    ASSERT_TRUE(*exec);
    EXPECT_EQ(programOf(**exec), pathToUtf8(program));

    // Setting again replaces the entry; nothing else is left in the folder.
    ASSERT_TRUE(entry.set("/usr/bin/velmo-vpn"));
    EXPECT_EQ(entry.read().value(), "\"/usr/bin/velmo-vpn\"");
    // A temporary file left behind by the replacement would make this 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    ASSERT_TRUE(entry.remove());
    EXPECT_FALSE(fs::exists(entry.file()));
    EXPECT_EQ(entry.read().value(), std::nullopt);
    ASSERT_TRUE(entry.remove());  // already gone: fine
}

// What the desktop does with the entry at log-in: GLib loads it (it refuses one whose program it
// cannot find) and starts the program, whatever the program's path holds.
TEST_F(AutostartEntryFiles, GLibTakesTheEntryAndStartsTheProgramWhateverItsPathHolds) {
    for (const char* folderName : {"plain", "100% sure", "a\"b$c`d\\e%f %u"}) {
        SCOPED_TRACE(folderName);
        const fs::path program = tmp / folderName / "velmo-vpn";
        const fs::path marker = tmp / "started";
        fs::create_directories(program.parent_path());
        fs::remove(marker);
        std::ofstream(program) << "#!/bin/sh\necho started > '" << marker.string() << "'\n";
        fs::permissions(program, fs::perms::owner_all);
        ASSERT_TRUE(entry.set(program));
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.file().c_str());
        ASSERT_NE(info, nullptr) << "GLib refused the entry: " << entryText();
        GError* error = nullptr;
        EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
        if (error) g_error_free(error);
        g_object_unref(info);
        EXPECT_TRUE(velmo::testing::eventually([&] { return fs::exists(marker); })) << "the program never started: " << entryText();
    }
}

TEST_F(AutostartEntryFiles, RemoveWithoutAFolderIsFine) {
    ASSERT_TRUE(entry.remove());
    // Removing must not create the folder as a side effect.
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(AutostartEntryFiles, AFolderThatIsAFileIsAClearError) {
    fs::create_directories(folder.parent_path());
    // Puts a regular file where the folder should be. The parent is created first so that the
    // write can succeed.
    ASSERT_TRUE(writeFileAtomic(folder, "not a folder"));
    auto set = entry.set("/usr/bin/velmo-vpn");
    ASSERT_FALSE(set);
    EXPECT_THAT(set.error(), HasSubstr(pathToUtf8(folder)));
    EXPECT_THAT(set.error(), HasSubstr("is not a folder"));
    // The refusal must leave the user's file as it was.
    EXPECT_EQ(readFile(folder).value(), "not a folder");
    EXPECT_TRUE(entry.remove());  // no entry can be there
    EXPECT_EQ(entry.read().value(), std::nullopt);

    // A file further up: the folder cannot be made.
    AutostartEntry below{folder / "deeper"};
    auto deeper = below.set("/usr/bin/velmo-vpn");
    ASSERT_FALSE(deeper);
    EXPECT_THAT(deeper.error(), HasSubstr("autostart folder"));
}

TEST_F(AutostartEntryFiles, ALinkAtTheEntryIsReplacedOrRemovedNeverFollowed) {
    testing::TempDir outside;
    fs::create_directories(folder);
    ASSERT_TRUE(writeFileAtomic(outside / "victim", "untouched"));
    fs::create_symlink(outside / "victim", entry.file());
    // The link's target is readable, so a read that followed it would succeed here.
    EXPECT_FALSE(entry.read());  // a link is not read through

    ASSERT_TRUE(entry.set("/usr/bin/velmo-vpn"));
    // symlink_status does not follow links, so a regular file here means the link itself was
    // replaced.
    EXPECT_EQ(fs::symlink_status(entry.file()).type(), fs::file_type::regular);
    EXPECT_THAT(entryText(), HasSubstr("Exec=\"/usr/bin/velmo-vpn\"\n"));
    EXPECT_EQ(readFile(outside / "victim").value(), "untouched");

    // A dangling link creates nothing outside; removing a link removes the link alone.
    fs::remove(entry.file());
    // The target does not exist; writing through the link would create it.
    fs::create_symlink(outside / "created", entry.file());
    ASSERT_TRUE(entry.set("/usr/bin/velmo-vpn"));
    EXPECT_FALSE(fs::exists(outside / "created"));
    fs::remove(entry.file());
    fs::create_symlink(outside / "victim", entry.file());
    ASSERT_TRUE(entry.remove());
    // Asks about the link itself. A plain exists on the path would follow it and answer for the
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry.file())));
    EXPECT_EQ(readFile(outside / "victim").value(), "untouched");
}

// A linked autostart folder is the user's choice and is used.
TEST_F(AutostartEntryFiles, ALinkedFolderIsUsed) {
    testing::TempDir elsewhere;
    fs::create_directories(folder.parent_path());
    fs::create_directory_symlink(elsewhere.path(), folder);
    ASSERT_TRUE(entry.set("/usr/bin/velmo-vpn"));
    // Looks in the link's target, which shows that the entry was written through the linked
    // folder.
    EXPECT_TRUE(fs::is_regular_file(elsewhere / "velmo-vpn.desktop"));
}

TEST(AutostartEntry, WithoutAConfigFolderSetIsAnError) {
    // An empty path stands for having no folder to use. Only set needs one, so it fails and names
    // the variable, while remove and read treat it as no entry.
    AutostartEntry nowhere{fs::path()};
    auto set = nowhere.set("/usr/bin/velmo-vpn");
    ASSERT_FALSE(set);
    EXPECT_THAT(set.error(), HasSubstr("XDG_CONFIG_HOME"));
    EXPECT_TRUE(nowhere.remove());
    EXPECT_EQ(nowhere.read().value(), std::nullopt);
}

TEST(AutostartEntry, FolderFollowsXdgConfigHomeElseHome) {
    using Text = std::optional<std::string>;
    struct Case {
        Text configHome, home;
        const char* folder;
    };
    // An empty or relative config home counts as unset and falls back to .config under the home
    // folder. With neither usable the result is an empty path, the case in which AutostartEntry
    // refuses to set.
    const Case cases[] = {
        {"/x/config", "/home/u", "/x/config/autostart"},
        {"relative/config", "/home/u", "/home/u/.config/autostart"},  // only an absolute path counts
        {"", "/home/u", "/home/u/.config/autostart"},
        {std::nullopt, "/home/u", "/home/u/.config/autostart"},
        {"/x/config", std::nullopt, "/x/config/autostart"},
        {std::nullopt, std::nullopt, ""},
        {"relative", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(autostartFolder(c.configHome, c.home), fs::path(c.folder))
            << c.configHome.value_or("(unset)") << " " << c.home.value_or("(unset)");
    }
}

// The POSIX platform keeps its desktop settings where its options say: the registry file, or
// the Linux desktop with its autostart entry and a start-up note.
TEST(PosixDesktopSettings, OptionsChooseTheRegistryFileOrTheLinuxDesktop) {
    testing::TempDir tmp;
    auto standIn = makePosixPlatform(PosixPlatformOptions{tmp / "registry.json"});
    EXPECT_EQ(standIn->startupNote(), "");
    ASSERT_TRUE(standIn->loginItem().set("/usr/bin/velmo-vpn"));
    // The stored value includes the quotes around the path, and JSON escapes them once more in the
    // file.
    EXPECT_THAT(readFile(tmp / "registry.json").value(), HasSubstr(R"("VelmoVPN": "\"/usr/bin/velmo-vpn\"")"));

    PosixPlatformOptions desktop;
    // The autostart folder is given explicitly, so the test does not touch the real one of the
    // user running it.
    desktop.desktopSettings = DesktopSettingsSource::LinuxDesktop;
    desktop.currentDesktop = "VelmoTestDesktop";
    desktop.autostartFolder = tmp / "autostart";
    auto onDesktop = makePosixPlatform(desktop);
    EXPECT_FALSE(onDesktop->startupNote().empty());
    // Compared with chooseDesktopProxy for the same desktop name, so the wording of the note may
    // change without breaking this test.
    EXPECT_EQ(onDesktop->startupNote(), chooseDesktopProxy("VelmoTestDesktop").note);
    ASSERT_TRUE(onDesktop->loginItem().set("/usr/bin/velmo-vpn"));
    EXPECT_EQ(onDesktop->loginItem().read().value(), "\"/usr/bin/velmo-vpn\"");
    EXPECT_TRUE(fs::is_regular_file(tmp / "autostart" / "velmo-vpn.desktop"));
    // For this made-up desktop the question is still answered with false, not with an error.
    EXPECT_EQ(onDesktop->systemProxy().pointsAt("127.0.0.1:2080").value(), false);
    ASSERT_TRUE(onDesktop->loginItem().remove());
    EXPECT_FALSE(fs::exists(tmp / "autostart" / "velmo-vpn.desktop"));
}

}  // namespace
}  // namespace velmo
