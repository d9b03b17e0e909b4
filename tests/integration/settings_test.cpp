// Settings over "/api/settings": defaults, loading, whole-record saves, the run-at-start-up value
// and crash safety of settings.json, on the real binary.

#include <csignal>
#include <fstream>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/doubles/client_sandbox.h"

namespace velmo::testing {
namespace {

using ::testing::HasSubstr;

// The exact reply when there is no usable file. Key order and the final newline count, because
// whole bodies are compared.
constexpr const char* kDefaults =
    "{\"closeToTray\":true,\"startMinimized\":false,\"exitOnClose\":false,\"autoConnect\":false,"
    "\"runAtStartup\":false,\"selectedMaskId\":\"auto\",\"selectedProtocol\":\"auto\",\"selectedServerId\":\"\","
    "\"selectedServerHost\":\"\",\"killSwitch\":false,\"adBlocker\":false,\"locale\":\"ru\"}\n";

// What an empty JSON object gives: a missing key becomes false or "", not its default. So
// closeToTray is false here and the locale is empty.
constexpr const char* kAllEmpty =
    "{\"closeToTray\":false,\"startMinimized\":false,\"exitOnClose\":false,\"autoConnect\":false,"
    "\"runAtStartup\":false,\"selectedMaskId\":\"\",\"selectedProtocol\":\"\",\"selectedServerId\":\"\","
    "\"selectedServerHost\":\"\",\"killSwitch\":false,\"adBlocker\":false,\"locale\":\"\"}\n";

class SettingsApi : public ::testing::Test {
protected:
    // Starts the client with `file` as settings.json (none when nullptr).
    void start(const char* file = nullptr) {
        if (file) {
            std::filesystem::create_directories(sb.appDir());
            std::ofstream(settingsPath(), std::ios::binary) << file;
        }
        pid = sb.startClient();
        ASSERT_TRUE(sb.waitForServing());
        useRunToken(http, sb);
    }
    std::filesystem::path settingsPath() const { return sb.appDir() / "settings.json"; }
    std::string get() { return http.Get("/api/settings")->body; }
    httplib::Result post(const std::string& body) { return http.Post("/api/settings", body, "application/json"); }
    JsonMap registry() {
        auto r = readJson(slurp(sb.registryFile()));
        return r ? *r : JsonMap();
    }
    std::optional<std::string> runValue() {
        auto reg = registry();
        const char* key = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
        if (!reg.contains(key) || !reg[key].contains("VelmoVPN")) return std::nullopt;
        return reg[key]["VelmoVPN"].get<std::string>();
    }

    ClientSandbox sb;
    int pid = 0;
    // Built from sb, so it must stay declared after it.
    httplib::Client http = apiClient(sb);
};

TEST_F(SettingsApi, NoFileGivesTheDefaults) {
    start();
    auto res = http.Get("/api/settings");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->body, kDefaults);
}

TEST_F(SettingsApi, FileIsReadTolerantlyOrIgnoredWhole) {
    struct Case {
        const char* file;
        const char* expected;
    };
    const Case cases[] = {
        {"{}", kAllEmpty},
        {"{\"LOCALE\":\"en\",\"closeToTray\":true,\"unknown\":[1,2]} trailing junk",
         "{\"closeToTray\":true,\"startMinimized\":false,\"exitOnClose\":false,\"autoConnect\":false,"
         "\"runAtStartup\":false,\"selectedMaskId\":\"\",\"selectedProtocol\":\"\",\"selectedServerId\":\"\","
         "\"selectedServerHost\":\"\",\"killSwitch\":false,\"adBlocker\":false,\"locale\":\"en\"}\n"},
        {"{\"closeToTray\": false,", kDefaults},   // syntax error
        {"{\"closeToTray\":\"yes\"}", kDefaults},  // wrong type
        {"[true]", kDefaults},                     // not an object
        {"", kDefaults},
    };
    for (const Case& c : cases) {
        ClientSandbox fresh;
        std::filesystem::create_directories(fresh.appDir());
        std::ofstream(fresh.appDir() / "settings.json", std::ios::binary) << c.file;
        int p = fresh.startClient();
        ASSERT_TRUE(fresh.waitForServing());
        useRunToken(http, fresh);
        EXPECT_EQ(http.Get("/api/settings")->body, c.expected) << c.file;
        // Loading never rewrites the file.
        EXPECT_EQ(slurp(fresh.appDir() / "settings.json"), c.file);
        ASSERT_TRUE(http.Post("/api/shutdown", "", "application/json"));
        ASSERT_EQ(fresh.waitExit(p), 0);
    }
}

// Both flags are posted as true, and closeToTray comes back false. Fields left out of the body are
// emptied, not kept: the locale goes from "ru" to "".
TEST_F(SettingsApi, PostReplacesTheWholeRecordAndExitOnCloseWins) {
    start();
    auto res = post(R"({"closeToTray":true,"exitOnClose":true})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    const std::string expected =
        "{\"closeToTray\":false,\"startMinimized\":false,\"exitOnClose\":true,\"autoConnect\":false,"
        "\"runAtStartup\":false,\"selectedMaskId\":\"\",\"selectedProtocol\":\"\",\"selectedServerId\":\"\","
        "\"selectedServerHost\":\"\",\"killSwitch\":false,\"adBlocker\":false,\"locale\":\"\"}\n";
    EXPECT_EQ(get(), expected);
    // The file holds the same record as the reply, but indented by two spaces and without a final
    // newline.
    EXPECT_EQ(slurp(settingsPath()),
              "{\n  \"closeToTray\": false,\n  \"startMinimized\": false,\n  \"exitOnClose\": true,\n"
              "  \"autoConnect\": false,\n  \"runAtStartup\": false,\n  \"selectedMaskId\": \"\",\n"
              "  \"selectedProtocol\": \"\",\n  \"selectedServerId\": \"\",\n  \"selectedServerHost\": \"\",\n"
              "  \"killSwitch\": false,\n  \"adBlocker\": false,\n  \"locale\": \"\"\n}");
    EXPECT_EQ(runValue(), std::nullopt);
}

TEST_F(SettingsApi, SavedRecordSurvivesARestartWithEscapes) {
    start();
    ASSERT_EQ(post(R"({"selectedServerHost":"a<b>&c","locale":"en","killSwitch":true})")->status, 200);
    EXPECT_THAT(slurp(settingsPath()), HasSubstr(R"("selectedServerHost": "a\u003cb\u003e\u0026c")"));
    ASSERT_TRUE(http.Post("/api/shutdown", "", "application/json"));
    ASSERT_EQ(sb.waitExit(pid), 0);
    pid = sb.startClient();
    ASSERT_TRUE(sb.waitForServing());
    useRunToken(http, sb);
    EXPECT_THAT(get(), HasSubstr(R"("selectedServerHost":"a\u003cb\u003e\u0026c")"));
    EXPECT_THAT(get(), HasSubstr(R"("killSwitch":true)"));
}

TEST_F(SettingsApi, RunAtStartupKeepsTheRegistryValueInLine) {
    start();
    ASSERT_EQ(post(R"({"runAtStartup":true})")->status, 200);
    // The command is the canonical path in double quotes, so a space in the path does not split
    // it.
    EXPECT_EQ(runValue(), "\"" + std::filesystem::canonical(VELMO_BINARY).string() + "\"");
    // runAtStartup is missing from this body and so becomes false, which removes the value.
    ASSERT_EQ(post(R"({"locale":"ru"})")->status, 200);
    EXPECT_EQ(runValue(), std::nullopt);
}

// The saved setting and the Run value are made to agree at start, both ways: an uninstall that
// kept the settings removed the value, and a value left from elsewhere is not the user's choice.
TEST_F(SettingsApi, TheRunValueAgreesWithTheSavedSettingAtStart) {
    start(R"({"runAtStartup":true})");
    EXPECT_EQ(runValue(), "\"" + std::filesystem::canonical(VELMO_BINARY).string() + "\"");
    ASSERT_TRUE(http.Post("/api/shutdown", "", "application/json"));
    ASSERT_EQ(sb.waitExit(pid), 0);

    std::ofstream(settingsPath(), std::ios::binary | std::ios::trunc) << R"({"runAtStartup":false})";
    ASSERT_TRUE(runValue().has_value());  // left in place by the run before
    pid = sb.startClient();
    ASSERT_TRUE(sb.waitForServing());
    EXPECT_EQ(runValue(), std::nullopt);
}

// The mask request names only the mask, yet it goes through a full save: the other fields stay,
// and the lost run value is written again.
TEST_F(SettingsApi, MaskChoiceSavesTheWholeRecordAndTheRunValue) {
    start();
    ASSERT_EQ(post(R"({"runAtStartup":true,"locale":"en"})")->status, 200);
    std::filesystem::remove(sb.registryFile());  // the value was removed behind the client's back
    auto res = http.Post("/api/mask", R"({"maskId":"gosuslugi"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(runValue().has_value());
    // The two keys are neighbours in the reply, so one substring checks both.
    EXPECT_THAT(get(), HasSubstr(R"("runAtStartup":true,"selectedMaskId":"gosuslugi")"));
    EXPECT_THAT(slurp(settingsPath()), HasSubstr(R"("locale": "en")"));
}

TEST_F(SettingsApi, BadBodiesAre400AndChangeNothing) {
    start();
    ASSERT_EQ(post(R"({"runAtStartup":true,"locale":"en"})")->status, 200);
    const std::string file = slurp(settingsPath());
    const std::string reg = slurp(sb.registryFile());
    const std::string before = get();
    struct Case {
        std::string body;
        const char* mentions;
    };
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const Case& c :
         {Case{"not json", "parse error"}, Case{"", "parse"}, Case{R"({"killSwitch":1})", "killSwitch"},
          Case{R"({"locale":["en"]})", "locale"}, Case{"[]", "array"}, Case{"null", "null"}, Case{" null ", "null"},
          Case{"5", "number"}, Case{R"("x")", "string"}, Case{deep, "nesting"}}) {
        auto res = post(c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << c.body.substr(0, 40);
        EXPECT_THAT(res->body, HasSubstr(c.mentions)) << c.body.substr(0, 40);
        EXPECT_EQ(res->body.back(), '\n');
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(get(), before);
    EXPECT_EQ(slurp(settingsPath()), file);
    EXPECT_EQ(slurp(sb.registryFile()), reg);
}

TEST_F(SettingsApi, UnwritableFileIs500AndTheSettingsStayAsTheFileHasThem) {
    start();
    ASSERT_EQ(post(R"({"locale":"ru","killSwitch":true})")->status, 200);
    // A directory where the file should be makes every write fail.
    std::filesystem::remove(settingsPath());
    std::filesystem::create_directories(settingsPath());
    auto res = post(R"({"locale":"en","killSwitch":false})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_THAT(res->body, HasSubstr("settings.json"));
    // Memory and file in step: nothing of the failed save is in force.
    EXPECT_THAT(get(), HasSubstr(R"("locale":"ru")"));
    EXPECT_THAT(get(), HasSubstr(R"("killSwitch":true)"));
}

// Killing the client at any moment leaves settings.json holding one whole record.
TEST_F(SettingsApi, KillDuringSavesNeverTearsTheFile) {
    const std::string a = R"({"locale":")" + std::string(3000, 'a') + R"(","killSwitch":true})";
    const std::string b = R"({"locale":")" + std::string(5000, 'b') + R"(","adBlocker":true})";
    std::mt19937 rng(42);
    for (int round = 0; round < 6; ++round) {
        pid = sb.startClient();
        ASSERT_TRUE(sb.waitForServing());
        useRunToken(http, sb);
        ASSERT_EQ(post(a)->status, 200);  // the file exists before the race starts
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            httplib::Client c = apiClient(sb);
            for (int i = 0; !stop && i < 2000; ++i) c.Post("/api/settings", i % 2 ? a : b, "application/json");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 80));
        ::kill(pid, SIGKILL);
        stop = true;
        writer.join();
        ASSERT_EQ(sb.waitExit(pid), 128 + SIGKILL);
        std::string file = slurp(settingsPath());
        auto parsed = readJson(file);
        ASSERT_TRUE(parsed) << "round " << round << ": " << file.substr(0, 200);
        ASSERT_TRUE(file.back() == '}');
        std::string locale = (*parsed)["locale"];
        EXPECT_TRUE(locale == std::string(3000, 'a') || locale == std::string(5000, 'b'));
    }
}

}  // namespace
}  // namespace velmo::testing
