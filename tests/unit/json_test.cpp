#include "common/json.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(JsonOutput, EscapesMarkupCharactersInsideStrings) {
    JsonMap m = {{"a", "<b>&</b>"}};
    EXPECT_EQ(toJson(m), R"({"a":"\u003cb\u003e\u0026\u003c/b\u003e"})");
}

TEST(JsonOutput, MapsSortKeysByByteRecordsKeepDeclaredOrder) {
    JsonMap m;
    m["b"] = 1;
    m["B"] = 2;
    m["a"] = 3;
    m["\xc3\xa9"] = 4;  // é sorts after every ASCII key
    EXPECT_EQ(toJson(m), "{\"B\":2,\"a\":3,\"b\":1,\"\xc3\xa9\":4}");

    JsonRecord r;
    r["mode"] = "x";
    r["site"] = "y";
    r["version"] = "z";
    r["a"] = true;
    EXPECT_EQ(toJson(r), R"({"mode":"x","site":"y","version":"z","a":true})");
}

TEST(JsonOutput, ReplyEndsWithOneLineFeedAndKeepsUtf8) {
    EXPECT_EQ(toJsonReply(JsonMap{{"t", "Системный"}}), "{\"t\":\"Системный\"}\n");
    EXPECT_EQ(toJsonReply(JsonMap::array()), "[]\n");
}

TEST(JsonOutput, IndentedFormHasNoTrailingLineFeed) {
    JsonRecord r;
    r["closeToTray"] = true;
    r["locale"] = "a&b";
    EXPECT_EQ(toJsonIndented(r), "{\n  \"closeToTray\": true,\n  \"locale\": \"a\\u0026b\"\n}");
}

TEST(JsonOutput, InvalidUtf8IsReplacedNotThrown) {
    JsonMap m = {{"s", std::string("a\xff" "b")}};
    EXPECT_EQ(toJson(m), "{\"s\":\"a\xef\xbf\xbd" "b\"}");
}

TEST(JsonReading, OnlyTheFirstValueCounts) {
    auto v = readJson(R"({"a":1} {"a":2} garbage)");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["a"], 1);
    auto v2 = readJson("  [1,2]xyz");
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->size(), 2u);
}

TEST(JsonReading, MalformedAndEmptyInputAreErrors) {
    for (const char* text : {"", "   ", "{", "{\"a\":}", "nul", "{'a':1}"}) {
        auto v = readJson(text);
        EXPECT_FALSE(v) << text;
        if (!v) {
            EXPECT_FALSE(v.error().empty());
        }
    }
}

struct Rec {
    bool flag = false;
    std::string name;
    std::int64_t count = 0;
    std::vector<std::string> list;
};

Status readRec(std::string_view text, Rec& r) {
    return readJsonRecord(text, [&](JsonFields& f) {
        f.read("flag", r.flag).read("name", r.name).read("count", r.count).read("list", r.list);
    });
}

TEST(JsonReading, KeysMatchWithoutLetterCaseUnknownKeysIgnored) {
    Rec r;
    ASSERT_TRUE(readRec(R"({"FLAG":true,"Name":"x","other":[1],"COUNT":7,"list":["a","b"]})", r));
    EXPECT_TRUE(r.flag);
    EXPECT_EQ(r.name, "x");
    EXPECT_EQ(r.count, 7);
    EXPECT_EQ(r.list, (std::vector<std::string>{"a", "b"}));
}

TEST(JsonReading, ExactSpellingWinsOverOtherCase) {
    Rec r;
    ASSERT_TRUE(readRec(R"({"name":"exact","NAME":"upper"})", r));
    EXPECT_EQ(r.name, "exact");
}

TEST(JsonReading, WrongTypesAreErrors) {
    struct Case {
        const char* text;
        const char* mentions;
    };
    for (const Case& c : {Case{R"({"flag":"yes"})", "flag"}, Case{R"({"name":1})", "name"},
                          Case{R"({"count":1.5})", "count"}, Case{R"({"list":[1]})", "list"},
                          Case{R"({"count":18446744073709551615})", "count"}, Case{R"([1])", "array"},
                          Case{R"("text")", "string"}}) {
        Rec r;
        Status s = readRec(c.text, r);
        ASSERT_FALSE(s) << c.text;
        EXPECT_NE(s.error().find(c.mentions), std::string::npos) << s.error();
    }
}

TEST(JsonReading, NullReadsNothing) {
    Rec r;
    r.name = "keep";
    ASSERT_TRUE(readRec("null", r));
    ASSERT_TRUE(readRec(R"({"name":null})", r));
    EXPECT_EQ(r.name, "keep");
    ASSERT_TRUE(readRec(R"({"list":["a",null]})", r));
    EXPECT_EQ(r.list, (std::vector<std::string>{"a", ""}));
}

}  // namespace
}  // namespace velmo
