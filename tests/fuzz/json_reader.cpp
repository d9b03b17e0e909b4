// The depth-limited JSON reader and the field reader every record goes through, fed raw text.
// Whatever it reads must write out and read back again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // A small depth limit as well as the default one, so that the limit itself is reached often.
    for (int depth : {3, kJsonMaxDepth}) {
        auto parsed = readJson(text, depth);
        if (!parsed) continue;
        const std::string written = toJson(*parsed);
        auto again = readJson(written, depth);
        if (!again) std::abort();  // what the client writes it must be able to read
        (void)jsonTypeName(*parsed);
    }

    // Every kind of field, read under keys that a fuzzer finds quickly.
    bool flag = false;
    std::string str;
    std::int64_t wide = 0;
    int narrow = 0;
    double real = 0;
    std::vector<std::string> list;
    JsonMap any;
    (void)readJsonRecord(text, [&](JsonFields& f) {
        f.read("a", flag)
            .read("b", str)
            .read("c", wide)
            .read("d", narrow)
            .read("e", real)
            .read("f", list)
            .read("g", any);
    });
    (void)readJsonObject(text, [&](JsonFields& f) { f.read("B", str).read("F", list).read("C", wide); });
    return 0;
}
