#pragma once
// The client's JSON conventions, in one place:
//  - output is compact; '<', '>' and '&' are written as \u003c, \u003e, \u0026;
//  - maps (JsonMap) list keys in ascending byte order, records (JsonRecord) in declared order;
//  - replies end with one line feed;
//  - reading is tolerant: only the first JSON value counts, unknown keys are ignored, keys match
//    without regard to letter case, and a value of the wrong type is an error;
//  - nesting deeper than kJsonMaxDepth is an error, so that outside input never drives deep
//    recursion (copying, writing and comparing values recurse over their nesting).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmo {

using JsonMap = nlohmann::json;             // keys in ascending byte order
using JsonRecord = nlohmann::ordered_json;  // keys in insertion (declared) order

// Compact text without a trailing line feed.
std::string toJson(const JsonMap& value);
std::string toJson(const JsonRecord& value);
// Compact text followed by one line feed, as every JSON reply is written.
std::string toJsonReply(const JsonMap& value);
std::string toJsonReply(const JsonRecord& value);
// Indented by `indent` blanks per level, no trailing line feed (settings.json's form).
std::string toJsonIndented(const JsonRecord& value, int indent = 2);

// How deeply arrays and objects may nest in any JSON the client reads. Nothing the client
// reads comes near it; a value nested deeper is refused as a whole.
inline constexpr int kJsonMaxDepth = 64;

// Reads the first JSON value of `text`; anything after it is ignored. Arrays and objects
// nested more than `maxDepth` levels deep are an error.
Result<JsonMap> readJson(std::string_view text, int maxDepth = kJsonMaxDepth);

// Fills record fields from a JSON object, matching keys without regard to letter case.
// A null value fills nothing; any other non-object value is an error. A member whose value
// is null leaves its field as it is; a member of the wrong type is an error (the first one
// found is kept; fields read before it keep what they read).
class JsonFields {
public:
    explicit JsonFields(const JsonMap& value);

    JsonFields& read(std::string_view key, bool& out);
    JsonFields& read(std::string_view key, std::string& out);
    JsonFields& read(std::string_view key, std::int64_t& out);
    JsonFields& read(std::string_view key, int& out);
    JsonFields& read(std::string_view key, double& out);
    JsonFields& read(std::string_view key, std::vector<std::string>& out);
    // Any JSON value, unchecked (for nested records the caller reads itself).
    JsonFields& read(std::string_view key, JsonMap& out);

    // The member for `key` (last case-insensitive match), or nullptr.
    const JsonMap* find(std::string_view key) const;
    Status status() const { return status_; }

private:
    void typeError(std::string_view key, std::string_view wanted, const JsonMap& got);

    const JsonMap& value_;
    Status status_;
};

// Reads `text` with readJson and hands the object to `fill`, which reads its fields.
template <class Fill>
Status readJsonRecord(std::string_view text, Fill&& fill) {
    auto parsed = readJson(text);
    if (!parsed) return Error{parsed.error()};
    JsonFields fields(*parsed);
    if (!fields.status()) return fields.status();
    fill(fields);
    return fields.status();
}

// As readJsonRecord, but the value must be an object: null, like any other non-object, is an
// error (for bodies and files that stand for a whole record, where null would read as a
// record of nothing but empty fields).
template <class Fill>
Status readJsonObject(std::string_view text, Fill&& fill) {
    auto parsed = readJson(text);
    if (!parsed) return Error{parsed.error()};
    if (parsed->is_null()) return Error{"json: cannot read null into an object"};
    JsonFields fields(*parsed);
    if (!fields.status()) return fields.status();
    fill(fields);
    return fields.status();
}

// "bool", "number", "string", "array", "object" or "null", for error texts.
std::string jsonTypeName(const JsonMap& value);

bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace velmo
