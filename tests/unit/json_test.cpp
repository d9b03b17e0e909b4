/*
 * Checks how JSON is written and read. Writing escapes markup characters, replaces invalid UTF-8
 * and orders keys by container: JsonMap sorts them, JsonRecord keeps the order of insertion.
 * Reading takes the first value of a text and ignores what follows it, refuses too deep nesting,
 * and fills a struct's fields through a callback that names them; failures come back as an error
 * text in the result.
 */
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
    // Its first UTF-8 byte is 0xc3, above 0x62 for b; B is 0x42 and so comes before a, 0x61.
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
    // The literal is split because \xffb would be read as one hexadecimal escape. The byte ff
    // cannot occur in UTF-8 and becomes U+FFFD, written ef bf bd.
    JsonMap m = {{"s", std::string("a\xff"
                                   "b")}};
    EXPECT_EQ(toJson(m),
              "{\"s\":\"a\xef\xbf\xbd"
              "b\"}");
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
    // The exact key comes first here, so a reader that let the last match win would give upper.
    ASSERT_TRUE(readRec(R"({"name":"exact","NAME":"upper"})", r));
    EXPECT_EQ(r.name, "exact");
}

TEST(JsonReading, WrongTypesAreErrors) {
    struct Case {
        const char* text;
        const char* mentions;
    };
    // 1.5 is no integer and 18446744073709551615 is 2^64 - 1, above the int64 maximum of 2^63 - 1,
    // so count refuses both. A wrong field is named in the error; a top-level value that is no
    // object is reported by its type.
    for (const Case& c :
         {Case{R"({"flag":"yes"})", "flag"}, Case{R"({"name":1})", "name"}, Case{R"({"count":1.5})", "count"},
          Case{R"({"list":[1]})", "list"}, Case{R"({"count":18446744073709551615})", "count"}, Case{R"([1])", "array"},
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
    // Null succeeds but leaves name as it was, both as the whole text and as the field's value.
    // Inside a list it still takes a place, as an empty string, so the list keeps its length.
    ASSERT_TRUE(readRec("null", r));
    ASSERT_TRUE(readRec(R"({"name":null})", r));
    EXPECT_EQ(r.name, "keep");
    ASSERT_TRUE(readRec(R"({"list":["a",null]})", r));
    EXPECT_EQ(r.list, (std::vector<std::string>{"a", ""}));
}

std::string nestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// The innermost value is a number and adds no level: depth 2 gives {"a":{"a":1}}, two levels.
std::string nestedObjects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    return text + std::string(depth, '}');
}

TEST(JsonReading, NestingDeeperThanTheLimitIsRefusedWithoutRecursion) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The limit itself passes and one more level fails. The 100000-level texts could exhaust the
    // stack of a parser that recursed without counting.
    const std::vector<Case> cases = {
        {nestedArrays(kJsonMaxDepth), true},
        {nestedObjects(kJsonMaxDepth), true},
        {nestedArrays(kJsonMaxDepth + 1), false},
        {nestedObjects(kJsonMaxDepth + 1), false},
        {nestedArrays(100000), false},
        {nestedObjects(100000), false},
        {std::string(1000000, '['), false},                                // never closed
        {"[" + nestedArrays(kJsonMaxDepth) + "] trailing", false},         // too deep before the end of the first value
        {"\"" + std::string(100000, '[') + "\"", true},                    // brackets inside a string do not nest
        {nestedArrays(kJsonMaxDepth) + " " + nestedArrays(100000), true},  // only the first value is read
    };
    for (const auto& c : cases) {
        auto parsed = readJson(c.text);
        EXPECT_EQ(static_cast<bool>(parsed), c.ok) << c.text.substr(0, 40) << " (" << c.text.size() << " bytes)";
        // Texts one level over the limit are too short for this check and are tested for failure
        // alone. The long ones must fail with this message and not another parse error, such as
        // one about the brackets never closed.
        if (!c.ok && c.text.size() > 1000 && c.text.front() != '"') {
            EXPECT_NE(parsed.error().find("nesting deeper than 64 levels"), std::string::npos) << parsed.error();
        }
        if (parsed) {
            EXPECT_FALSE(toJson(*parsed).empty());  // writing it back recurses no deeper than the limit
        }
    }
    // The second argument replaces the default limit: three levels pass at 3, four do not.
    EXPECT_TRUE(readJson(nestedArrays(3), 3));
    EXPECT_FALSE(readJson(nestedArrays(4), 3));
}

TEST(JsonReading, NonObjectRecordsAreRefusedWhenAWholeRecordIsExpected) {
    for (const char* text : {"null", " null ", "[]", "5", R"("x")", "true"}) {
        // Shows whether the callback ran: a refused text must not reach it, so it cannot leave a
        // record half filled.
        bool filled = false;
        Status st = readJsonObject(text, [&](JsonFields&) { filled = true; });
        EXPECT_FALSE(st) << text;
        EXPECT_FALSE(filled) << text;
    }
    std::string locale;
    EXPECT_TRUE(readJsonObject(R"({"Locale":"en"})", [&](JsonFields& f) { f.read("locale", locale); }));
    EXPECT_EQ(locale, "en");
    // readJsonRecord keeps reading null as "nothing to fill".
    EXPECT_TRUE(readJsonRecord("null", [](JsonFields&) {}));
}

}  // namespace
}  // namespace velmo
