#include "common/log_text.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(LogTextTest, EscapeSequencesAreTakenOut) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text stays", "INFO started\n", "INFO started\n"},
        {"colour around a level word",
         "\x1b[36m"
         "INFO\x1b[0m[0000] sing-box started",
         "INFO[0000] sing-box started"},
        {"parameters and intermediates", "\x1b[38;5;208mwarn\x1b[1;31m!\x1b[m", "warn!"},
        {"connection id colour", "[\x1b[38;5;151m1422037871\x1b[0m 0ms] inbound", "[1422037871 0ms] inbound"},
        {"a title ended by BEL",
         "\x1b]0;title\x07"
         "after",
         "after"},
        {"a title ended by ST", "\x1b]2;title\x1b\\after", "after"},
        {"a two-byte form",
         "a\x1b"
         "cb",
         "ab"},
        {"cut off by the end", "line\x1b[38;5", "line"},
        {"a lone ESC at the end", "line\x1b", "line"},
        {"UTF-8 kept", "\x1b[31mпорт\x1b[0m", "порт"},
    };
    for (const Case& c : cases) EXPECT_EQ(withoutTerminalEscapes(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace velmo
