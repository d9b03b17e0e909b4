#include "api/selection_routes.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "api/api_server.h"
#include "settings/settings_store.h"
#include "common/app_dir.h"
#include "common/files.h"
#include "common/json.h"
#include "platform/platform.h"
#include "tests/doubles/temp_dir.h"
#include "tunnel/builtin_masks.h"
#include "tunnel/selection.h"

namespace velmo::tunnel {
namespace {

namespace fs = std::filesystem;

// The four selection routes on a real loopback listener, over settings in a temp directory.
class SelectionRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory has to exist before the stamp can be written into it, and the port is
        // known only after binding, so the client is made last.
        ASSERT_TRUE(appDir.ensure());
        auto bound = server.bindAnyPort();
        ASSERT_TRUE(bound) << bound.error();
        server.start();
        client = std::make_unique<httplib::Client>("127.0.0.1", server.port());
        writeCacheStamp();
    }

    std::vector<api::Route> routes() {
        auto fallback = [](const api::Request&, api::Response& res) { res.status = 404; };
        return {
            {"/", fallback},
            {"/api/masks", [](const api::Request& q, api::Response& r) { handleMasksAPI(q, r); }},
            {"/api/mask", [this](const api::Request& q, api::Response& r) { handleSetMask(q, r, settings, appDir); }},
            {"/api/server",
             [this](const api::Request& q, api::Response& r) { handleSetServer(q, r, settings, appDir); }},
            {"/api/protocol",
             [this](const api::Request& q, api::Response& r) { handleSetProtocol(q, r, settings, appDir); }},
        };
    }

    httplib::Result post(const std::string& path, const std::string& body) {
        // The result is false when no reply came at all, so callers assert on it before reading
        // the status.
        return client->Post(path.c_str(), body, "application/json");
    }

    // The tests look only at whether this file exists, so its text does not matter to them.
    void writeCacheStamp() { ASSERT_TRUE(writeFileAtomic(stampPath(), "sb14-auto-auto--abfalse-d10")); }
    fs::path stampPath() const { return appDir.file("config.version"); }

    // What settings.json holds now.
    Settings stored() {
        // Reads the file rather than asking the store, so it shows what was really saved. The
        // checks are non-fatal because the function must return a value; after a failed read it
        // returns default settings.
        auto text = readFile(settings.path());
        EXPECT_TRUE(text) << (text ? "" : text.error());
        auto s = settingsFromJson(text ? *text : "");
        EXPECT_TRUE(s);
        return s ? *s : Settings{};
    }

    // The order of these members matters: each uses those above it, and destruction runs in
    // reverse, so the server is gone before the settings and directory its handlers refer to.
    testing::TempDir tmp;
    AppDir appDir{tmp / "velmo-vpn"};
    std::unique_ptr<Platform> platform = makePosixPlatform(PosixPlatformOptions{tmp / "registry.json"});
    SettingsStore settings{appDir, *platform};
    api::ApiServer server{routes()};
    std::unique_ptr<httplib::Client> client;
};

TEST_F(SelectionRoutes, MasksListsAutoFirstThenTheTableToAnyMethod) {
    for (const std::string method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        auto res = method == "GET" ? client->Get("/api/masks") : post("/api/masks", "");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(
            res->body.rfind(
                R"({"masks":[{"id":"auto","name":"Авто","countryCode":"","sni":""},)"
                R"({"id":"gosuslugi","name":"Госуслуги","countryCode":"RU","sni":"www.gosuslugi.ru","shortId":"fde5b063"},)",
                0),
            0u)
            << res->body;
        EXPECT_EQ(res->body.back(), '\n');
        auto doc = readJson(res->body);
        ASSERT_TRUE(doc);
        const JsonMap& masks = (*doc)["masks"];
        ASSERT_EQ(masks.size(), 18u);
        for (size_t i = 1; i < masks.size(); ++i) {
            EXPECT_EQ(masks[i].size(), 5u);
            EXPECT_EQ(masks[i]["id"], std::string(builtinMasks[i - 1].id));
        }
    }
}

struct Choice {
    std::string path;
    std::string body;
    // Picks out of the settings the part that this request is meant to change.
    std::function<std::string(const Settings&)> field;
    std::string expected;
};

// GoogleTest finds this by its name and uses it in messages; otherwise it would print the raw
// bytes of the struct.
void PrintTo(const Choice& c, std::ostream* os) { *os << c.path << " " << c.body; }

class SelectionChoice : public SelectionRoutes, public ::testing::WithParamInterface<Choice> {};

TEST_P(SelectionChoice, StoresTheNormalisedValueAndForgetsTheCachedConfig) {
    Settings before = settings.get();
    before.killSwitch = true;  // another setting, to see that the whole record is kept
    ASSERT_TRUE(settings.save(before));

    auto res = post(GetParam().path, GetParam().body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(GetParam().field(settings.get()), GetParam().expected);
    Settings onDisk = stored();
    // Memory and file must agree as whole records, not just in the chosen field.
    EXPECT_EQ(onDisk, settings.get());
    EXPECT_TRUE(onDisk.killSwitch);
    EXPECT_FALSE(fs::exists(stampPath()));
}

std::string maskOf(const Settings& s) { return s.selectedMaskId; }
std::string protocolOf(const Settings& s) { return s.selectedProtocol; }
// Joins both fields so one comparison covers them: "de-2|" shows that an empty host was stored
// along with the id.
std::string serverOf(const Settings& s) { return s.selectedServerId + "|" + s.selectedServerHost; }

INSTANTIATE_TEST_SUITE_P(Bodies, SelectionChoice,
                         ::testing::Values(Choice{"/api/mask", R"({"maskId":"vk"})", maskOf, "vk"},
                                           Choice{"/api/mask", R"({"maskId":""})", maskOf, "auto"},
                                           Choice{"/api/mask", R"({})", maskOf, "auto"},
                                           Choice{"/api/mask", R"({"maskId":null})", maskOf, "auto"},
                                           Choice{"/api/mask", R"({"maskId":"no-such-mask"})", maskOf, "no-such-mask"},
                                           Choice{"/api/mask", R"({"MASKID":"sony","other":1} trailing)", maskOf,
                                                  "sony"},
                                           Choice{"/api/protocol", R"({"protocol":"hq"})", protocolOf, "hq"},
                                           Choice{"/api/protocol", R"({"protocol":"rv"})", protocolOf, "rv"},
                                           Choice{"/api/protocol", R"({"protocol":"auto"})", protocolOf, "auto"},
                                           Choice{"/api/protocol", R"({"protocol":"HQ"})", protocolOf, "auto"},
                                           Choice{"/api/protocol", R"({"protocol":"vless"})", protocolOf, "auto"},
                                           Choice{"/api/protocol", R"({})", protocolOf, "auto"},
                                           Choice{"/api/server", R"({"id":"de-2","host":"de2.example.net"})", serverOf,
                                                  "de-2|de2.example.net"},
                                           Choice{"/api/server", R"({"id":"de-2","host":""})", serverOf, "de-2|"},
                                           Choice{"/api/server", R"({"Host":" odd host "})", serverOf, "| odd host "}));

TEST_F(SelectionRoutes, UnreadableBodyAnswers400WithTheReaderTextAndChangesNothing) {
    Settings before = settings.get();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/mask", "not json"},
        {"/api/mask", ""},
        {"/api/mask", R"({"maskId":5})"},
        {"/api/server", R"({"id":"a","host":["h"]})"},
        {"/api/server", "[1,2]"},
        {"/api/protocol", R"({"protocol":true})"},
        {"/api/protocol", "{\"protocol\":"},
    };
    for (const auto& [path, body] : cases) {
        SCOPED_TRACE(path + " " + body);
        auto res = post(path, body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
        Status reader = readJsonRecord(body, [](JsonFields& f) {
            std::string s;
            f.read("maskId", s).read("id", s).read("host", s).read("protocol", s);
        });
        ASSERT_FALSE(reader);
        EXPECT_EQ(res->body, reader.error() + "\n");
        EXPECT_TRUE(fs::exists(stampPath()));
    }
    EXPECT_EQ(settings.get(), before);
    EXPECT_FALSE(fs::exists(settings.path()));
}

// A choice that cannot be saved is a 500 with the reason, as a settings save is; the choice in
// force and the cached configuration's stamp stay as they were.
TEST_F(SelectionRoutes, AChoiceThatCannotBeSavedAnswers500AndChangesNothing) {
    ASSERT_EQ(post("/api/mask", R"({"maskId":"m1"})")->status, 200);
    writeCacheStamp();
    const Settings before = settings.get();
    // A directory where the file should be makes every write fail.
    fs::remove(settings.path());
    fs::create_directories(settings.path());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/mask", R"({"maskId":"m2"})"},
        {"/api/server", R"({"id":"de-1","host":"198.51.100.7"})"},
        {"/api/protocol", R"({"protocol":"hq"})"},
    };
    for (const auto& [path, body] : cases) {
        SCOPED_TRACE(path);
        auto res = post(path, body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 500);
        EXPECT_NE(res->body.find("settings.json"), std::string::npos) << res->body;
        EXPECT_TRUE(fs::exists(stampPath()));
    }
    EXPECT_EQ(settings.get(), before);
}

TEST_F(SelectionRoutes, OtherMethodsAnswer405AndChangeNothing) {
    for (const char* path : {"/api/mask", "/api/server", "/api/protocol"}) {
        SCOPED_TRACE(path);
        for (const std::string method : {"GET", "PUT", "DELETE"}) {
            SCOPED_TRACE(method);
            auto res = method == "GET"   ? client->Get(path)
                       : method == "PUT" ? client->Put(path, R"({"maskId":"vk"})", "application/json")
                                         : client->Delete(path);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 405);
            EXPECT_EQ(res->body, "\n");
        }
    }
    // The PUT body above would be a valid choice, so the method alone accounts for the refusal.
    EXPECT_EQ(settings.get(), Settings{});
    EXPECT_FALSE(fs::exists(settings.path()));
    EXPECT_TRUE(fs::exists(stampPath()));
}

TEST_F(SelectionRoutes, ChoicesMadeAtTheSameMomentKeepEachOther) {
    for (int round = 0; round < 25; ++round) {
        ASSERT_TRUE(settings.save(Settings{}));
        std::string mask = "mask-" + std::to_string(round);
        std::string protocol = round % 2 ? "hq" : "rv";
        std::string host = "host-" + std::to_string(round);
        {
            std::jthread a([&] { EXPECT_TRUE(selectMask(settings, appDir, mask)); });
            std::jthread b([&] { EXPECT_TRUE(selectProtocol(settings, appDir, protocol)); });
            std::jthread c([&] { EXPECT_TRUE(selectServer(settings, appDir, "id", host)); });
        }
        Settings s = settings.get();
        EXPECT_EQ(s.selectedMaskId, mask);
        EXPECT_EQ(s.selectedProtocol, protocol);
        EXPECT_EQ(s.selectedServerHost, host);
        EXPECT_EQ(stored(), s);
    }
}

}  // namespace
}  // namespace velmo::tunnel
