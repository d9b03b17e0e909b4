#include "tunnel/params_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/doubles/engine_config_check.h"
#include "tests/doubles/sample_params.h"
#include "tunnel/builtin_masks.h"

namespace velmo::tunnel {
namespace {

using ::testing::HasSubstr;

realityParams params() {
    realityParams p = velmo::testing::sampleParams();
    p.hq = velmo::testing::sampleHq();
    return p;
}

// Values that spoil every VLESS member end the connect with a text that names the parameter and
// the value the service sent.
TEST(ParamsCheck, WhatSpoilsEveryMemberIsRefusedByName) {
    struct Row {
        const char* name;
        std::function<void(realityParams&)> change;
        std::string maskId;
        std::string says;
    };
    const std::vector<Row> rows = {
        {"a flow the engine lacks", [](realityParams& p) { p.flow = "xtls-rprx-vision-udp443"; }, "auto",
         "flow \"xtls-rprx-vision-udp443\""},
        {"a port past 65535", [](realityParams& p) { p.port = 70000; }, "auto", "port 70000"},
        {"a negative port", [](realityParams& p) { p.port = -1; }, "auto", "port -1"},
        {"an empty public key", [](realityParams& p) { p.publicKey = ""; }, "auto", "publicKey \"\""},
        {"a public key of the wrong length", [](realityParams& p) { p.publicKey = "abc"; }, "auto",
         "publicKey \"abc\""},
        {"the chosen mask with an empty server name",
         [](realityParams& p) {
             p.masks = {{"vk", "", "b0058a35"}};
         },
         "vk", "маска vk: пустое имя сервера"},
        {"the chosen mask with a long short id",
         [](realityParams& p) {
             p.masks = {{"vk", "vk.com", "0123456789abcdef01"}};
         },
         "vk", "неверный shortId"},
        {"every mask spoilt",
         [](realityParams& p) {
             for (const VpnMask& m : builtinMasks) p.masks.push_back({std::string(m.id), "", ""});
         },
         "auto", "ни одна маска"},
    };
    for (const Row& row : rows) {
        realityParams p = params();
        row.change(p);
        auto checked = checkServiceParams(p, row.maskId, "auto");
        ASSERT_FALSE(checked) << row.name;
        EXPECT_THAT(checked.error(), HasSubstr(row.says)) << row.name;
        EXPECT_THAT(checked.error(), HasSubstr("параметр сервиса")) << row.name;
    }
}

// What spoils one member leaves it out while others remain, with a line for the log; the
// configuration made from the rest is one the engine accepts.
TEST(ParamsCheck, OneSpoiltMemberIsLeftOutAndNoted) {
    realityParams p = params();
    p.masks = {{"vk", "", "b0058a35"}, {"ozon", "www.ozon.ru", "xyz"}};
    p.hq->obfsType = "xor";
    auto checked = checkServiceParams(p, "auto", "auto");
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->params.leftOutMasks, (std::vector<std::string>{"vk", "ozon"}));
    EXPECT_FALSE(checked->params.hq.has_value());
    ASSERT_EQ(checked->notes.size(), 3u);
    EXPECT_THAT(checked->notes[0], HasSubstr("vk"));
    EXPECT_THAT(checked->notes[1], HasSubstr("ozon"));
    EXPECT_THAT(checked->notes[2], HasSubstr("obfs_type \"xor\""));

    auto doc = buildSingboxConfig(checked->params, "auto", "auto", false, {},
                                  ConfigConstants{makeDomainResolver(), "http://cp.cloudflare.com/generate_204"});
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_THAT(*doc, ::testing::Not(HasSubstr("mask-vk")));
    EXPECT_THAT(*doc, ::testing::Not(HasSubstr("mask-ozon")));
    EXPECT_THAT(*doc, HasSubstr("mask-sber"));
    EXPECT_THAT(*doc, ::testing::Not(HasSubstr("hysteria2")));
    Status check = velmo::testing::checkEngineConfig(*doc);
    EXPECT_TRUE(check) << (check ? "" : check.error());
}

TEST(ParamsCheck, SoundParametersPassUnchanged) {
    struct Row {
        std::string maskId;
        std::string protocol;
        std::function<void(realityParams&)> change;
    };
    const std::vector<Row> rows = {
        {"auto", "auto", [](realityParams&) {}},
        {"vk", "rv", [](realityParams& p) { p.hq->port = 0; }},  // hq not in the group: not judged
        {"auto", "auto",
         [](realityParams& p) {
             p.port = 0;
             p.flow = "xtls-rprx-vision";
         }},  // 0 is 443
        {"auto", "hq",
         [](realityParams& p) {
             p.hq->obfsPassword = "";
             p.hq->obfsType = "xor";
         }},                                         // no obfs block
        {"netflix", "auto", [](realityParams&) {}},  // an unknown mask is the first one
    };
    for (const Row& row : rows) {
        realityParams p = params();
        row.change(p);
        auto checked = checkServiceParams(p, row.maskId, row.protocol);
        ASSERT_TRUE(checked) << row.maskId << " " << checked.error();
        EXPECT_TRUE(checked->notes.empty());
        EXPECT_TRUE(checked->params.leftOutMasks.empty());
        EXPECT_EQ(checked->params.hq.has_value(), p.hq.has_value());
    }
}

}  // namespace
}  // namespace velmo::tunnel
