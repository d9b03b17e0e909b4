/*
 * Checks in a table that trimmed() strips the given characters from both edges and trimmedEnd()
 * from the end alone, keeping all others.
 */
#include "common/trim.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(Trim, TakesOnlyTheGivenCharactersAtTheEdges) {
    struct Case {
        std::string_view text, chars, both, end;
    };
    const Case cases[] = {
        {"  a b \t", kBlanks, "a b", "  a b"},
        {"\r\n value\r\n", kBlanksAndLineEnds, "value", "\r\n value"},
        {"\v\fid\n", kWhiteSpace, "id", "\v\fid"},
        {"\r key \r", " \t\r", "key", "\r key"},
        {"x\ny", kWhiteSpace, "x\ny", "x\ny"},  // inside: kept
        {"\t \t", kBlanks, "", ""},             // nothing else: empty
        {"", kBlanks, "", ""},
        {"\n a", kBlanks, "\n a", "\n a"},  // a line end is not a blank
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trimmed(c.text, c.chars), c.both) << c.text;
        EXPECT_EQ(trimmedEnd(c.text, c.chars), c.end) << c.text;
    }
    // Evaluated by the compiler, so trimmed() must stay constexpr or this test no longer builds.
    static_assert(trimmed("  ok  ", kBlanks) == "ok");
}

}  // namespace
}  // namespace velmo
