#include "tunnel/domain_tunnel.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "api/api_server.h"
#include "common/files.h"
#include "common/json.h"
#include "tests/doubles/temp_dir.h"
#include "tunnel/domain_groups.h"
#include "api/domain_tunnel_routes.h"

namespace velmo::tunnel {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::string>;

class DomainTunnel : public ::testing::Test {
protected:
    fs::path file() const { return appDir.file("domain_tunnel.json"); }
    void writeRaw(const std::string& content) {
        ASSERT_TRUE(appDir.ensure());
        ASSERT_TRUE(writeFileAtomic(file(), content));
    }
    // Returns the error in angle brackets instead of failing, so a comparison with the expected
    // JSON prints why the file could not be read.
    std::string readRaw() {
        auto text = readFile(file());
        return text ? *text : "<" + text.error() + ">";
    }

    velmo::testing::TempDir tmp;
    AppDir appDir{tmp / "velmo-vpn"};
};

TEST_F(DomainTunnel, LoadTakesAStoredChoiceElseTheDefault) {
    const Ids defaults = {"ru_sites", "gov_ru"};
    struct Row {
        std::optional<std::string> content;  // nullopt: no file
        Ids expected;
    };
    // A list counts as a choice if it is not empty or if "initialized" is true. So an empty list
    // with the flag means nothing is enabled, while the same list without it gives the defaults.
    // Keys match in any letter case, repeated and unknown ids are kept, and text after the object
    // is ignored; a list of the wrong type gives the defaults.
    const std::vector<Row> rows = {
        {std::nullopt, defaults},
        {R"({"enabled":[],"initialized":true})", {}},
        {R"({"enabled":null,"initialized":true})", {}},
        {R"({"enabled":[]})", defaults},
        {R"({"initialized":false})", defaults},
        {R"({})", defaults},
        {"not json", defaults},
        {"", defaults},
        {R"({"enabled":"vk","initialized":true})", defaults},
        {R"({"enabled":[1],"initialized":true})", defaults},
        {R"({"enabled":["vk"]})", {"vk"}},
        {R"({"ENABLED":["vk","vk","no-such"],"Initialized":true})", {"vk", "vk", "no-such"}},
        {R"({"enabled":["ozon"],"initialized":true} and more)", {"ozon"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.content.value_or("<no file>"));
        std::error_code ec;
        // Clears the file of the previous row; the error code keeps a missing file from throwing.
        fs::remove(file(), ec);
        if (row.content) writeRaw(*row.content);
        EXPECT_EQ(loadDomainTunnelEnabled(appDir), row.expected);
    }
}

TEST_F(DomainTunnel, SaveWritesTheCompactObjectAndCreatesTheDirectory) {
    ASSERT_TRUE(saveDomainTunnelEnabled(appDir, Ids{"vk", "a<b"}));
    EXPECT_EQ(readRaw(), R"({"enabled":["vk","a\u003cb"],"initialized":true})");
    ASSERT_TRUE(saveDomainTunnelEnabled(appDir, Ids{}));
    EXPECT_EQ(readRaw(), R"({"enabled":[],"initialized":true})");
    ASSERT_TRUE(saveDomainTunnelEnabled(appDir, std::nullopt));
    EXPECT_EQ(readRaw(), R"({"enabled":null,"initialized":true})");
    // The null list loads as empty rather than as the defaults because "initialized" was stored as
    // true.
    EXPECT_EQ(loadDomainTunnelEnabled(appDir), Ids{});
}

// "/api/domain-tunnel" on a real loopback listener.
class DomainTunnelRoute : public DomainTunnel {
protected:
    void SetUp() override {
        // The port is known only after binding, so the client is created last.
        auto bound = server.bindAnyPort();
        ASSERT_TRUE(bound) << bound.error();
        server.start();
        client = std::make_unique<httplib::Client>("127.0.0.1", server.port());
    }

    std::vector<api::Route> routes() {
        auto fallback = [](const api::Request&, api::Response& res) { res.status = 404; };
        return {
            {"/", fallback},
            {"/api/domain-tunnel",
             api::byMethod([this](const api::Request& q, api::Response& r) { handleDomainTunnelGet(q, r, appDir); },
                           [this](const api::Request& q, api::Response& r) { handleDomainTunnelPost(q, r, appDir); })}};
    }

    httplib::Result post(const std::string& body) {
        return client->Post("/api/domain-tunnel", body, "application/json");
    }

    // The ids the GET reply marks as enabled, in table order.
    Ids enabledInReply() {
        auto res = client->Get("/api/domain-tunnel");
        EXPECT_TRUE(res);
        if (!res) return {};
        EXPECT_EQ(res->status, 200);
        auto doc = readJson(res->body);
        EXPECT_TRUE(doc);
        Ids ids;
        if (doc)
            for (const auto& g : (*doc)["groups"])
                if (g["enabled"] == true) ids.push_back(g["id"].get<std::string>());
        return ids;
    }

    // The handlers reach appDir through this; it belongs to the base class, so it is built before
    // the server and destroyed after it.
    api::ApiServer server{routes()};
    std::unique_ptr<httplib::Client> client;
};

TEST_F(DomainTunnelRoute, GetWithNoFileReportsTheDefaultGroups) {
    auto res = client->Get("/api/domain-tunnel");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    // rfind with position 0 can match only at the start, so this is a prefix test. It also pins
    // the alphabetical order of the keys.
    EXPECT_EQ(res->body.rfind(R"({"groups":[{"badge":"RU","domains":[".ru",".рф",".su"],"enabled":true,)"
                              R"("id":"ru_sites","name":"Российские сайты"},{"badge":"GOV","domains":["gosuslugi.ru",)",
                              0),
              0u)
        << res->body;
    EXPECT_EQ(res->body.back(), '\n');
    auto doc = readJson(res->body);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["groups"].size(), domainGroups.size());
    EXPECT_EQ(enabledInReply(), (Ids{"ru_sites", "gov_ru"}));
}

TEST_F(DomainTunnelRoute, PostStoresTheListAsItCame) {
    auto res = post(R"({"enabled":["vk","no-such-group","vk"]})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(readRaw(), R"({"enabled":["vk","no-such-group","vk"],"initialized":true})");
    // The unknown id and the repeat are in the file, but the reply walks the table, so "vk"
    // appears once.
    EXPECT_EQ(enabledInReply(), Ids{"vk"});
    auto suffixes = domainSuffixesFor(loadDomainTunnelEnabled(appDir));
    EXPECT_EQ(suffixes, Ids(domainGroups[2].domains.begin(), domainGroups[2].domains.end()));
}

TEST_F(DomainTunnelRoute, PostWithoutAListStoresNullWhichLoadsAsNothingEnabled) {
    // A missing list, a null list and a null body are all accepted and stored the same way.
    for (const char* body : {"{}", R"({"enabled":null})", "null"}) {
        SCOPED_TRACE(body);
        auto res = post(body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(readRaw(), R"({"enabled":null,"initialized":true})");
        EXPECT_EQ(enabledInReply(), Ids{});
    }
}

TEST_F(DomainTunnelRoute, UnreadableBodyAnswers400AndKeepsTheFile) {
    writeRaw(R"({"enabled":["ozon"],"initialized":true})");
    for (const char* body : {"not json", "", R"({"enabled":"vk"})", R"({"enabled":[1]})", "[]"}) {
        SCOPED_TRACE(body);
        auto res = post(body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
        // The expected text comes from running the same kind of read on the same body, so the test
        // does not depend on the parser's exact wording.
        Status reader = readJsonRecord(body, [](JsonFields& f) {
            Ids ids;
            f.read("enabled", ids);
        });
        ASSERT_FALSE(reader);
        EXPECT_EQ(res->body, reader.error() + "\n");
        EXPECT_EQ(readRaw(), R"({"enabled":["ozon"],"initialized":true})");
    }
}

TEST_F(DomainTunnelRoute, FailedWriteAnswers500WithTheErrorText) {
    // A directory where the file should be: the replacing rename fails.
    fs::create_directories(file());
    auto res = post(R"({"enabled":["vk"]})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_THAT(res->body, ::testing::StartsWith("rename "));
    EXPECT_THAT(res->body, ::testing::HasSubstr("domain_tunnel.json"));
    EXPECT_EQ(res->body.back(), '\n');
    // The failed save must leave what was at the path in place.
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(DomainTunnelRoute, OtherMethodsAnswer405) {
    writeRaw(R"({"enabled":["ozon"],"initialized":true})");
    for (const std::string method : {"PUT", "DELETE", "PATCH", "HEAD"}) {
        SCOPED_TRACE(method);
        auto res = method == "PUT"      ? client->Put("/api/domain-tunnel", "{}", "application/json")
                   : method == "DELETE" ? client->Delete("/api/domain-tunnel")
                   : method == "PATCH"  ? client->Patch("/api/domain-tunnel", "{}", "application/json")
                                        : client->Head("/api/domain-tunnel");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 405);
        // A reply to HEAD carries no body, so there is nothing to compare.
        if (method != "HEAD") {
            EXPECT_EQ(res->body, "\n");
        }
    }
    EXPECT_EQ(readRaw(), R"({"enabled":["ozon"],"initialized":true})");
}

TEST_F(DomainTunnel, ReadersSeeOneWholeChoiceWhileOthersSave) {
    const Ids first = {"vk"}, second = {"ozon", "tiktok"};
    ASSERT_TRUE(saveDomainTunnelEnabled(appDir, first));
    std::atomic<bool> done = false;
    // Declared after done and joined on scope exit, so the flag outlives the thread even when an
    // ASSERT ends the test early.
    std::jthread writer([&] {
        for (int i = 0; i < 50; ++i) (void)saveDomainTunnelEnabled(appDir, i % 2 ? first : second);
        done = true;
    });
    while (!done) {
        Ids got = loadDomainTunnelEnabled(appDir);
        // Neither choice equals the defaults, so a moment with the file missing or half written
        // would load as the defaults and fail here.
        ASSERT_TRUE(got == first || got == second) << ::testing::PrintToString(got);
    }
}

}  // namespace
}  // namespace velmo::tunnel
