#include "common/json.h"

#include <algorithm>

#include <nlohmann/detail/input/json_sax.hpp>

namespace velmo {
namespace {

// Bytes that are not valid UTF-8 are written as the replacement character; the library's default
// would throw from dump.
constexpr auto kReplaceInvalid = nlohmann::json::error_handler_t::replace;

// '<', '>' and '&' can only occur inside strings in JSON text, so escaping them in the
// dumped text is the same as escaping them in every string.
// Most texts hold none of them and are handed back untouched.
std::string escapeHtmlChars(std::string text) {
    auto isHtmlChar = [](char c) { return c == '<' || c == '>' || c == '&'; };
    auto at = std::find_if(text.begin(), text.end(), isHtmlChar);
    if (at == text.end()) return text;
    std::string out(text.begin(), at);
    // Each escape turns one character into six, so the 16 spare bytes cover three escapes before
    // the string has to grow. "a<b" goes from 3 characters to 8.
    out.reserve(text.size() + 16);
    for (; at != text.end(); ++at) {
        switch (*at) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += *at;
        }
    }
    return out;
}

template <class J>
std::string dumpCompact(const J& value) {
    return escapeHtmlChars(value.dump(-1, ' ', false, kReplaceInvalid));
}

// The library's own tree builder, with a bound on nesting: it stops the parse (without
// recursing) as soon as an array or object would open below `maxDepth` levels.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<JsonMap> {
public:
    using Base = nlohmann::detail::json_sax_dom_parser<JsonMap>;
    DepthLimitedBuilder(JsonMap& root, int maxDepth) : Base(root, /*allow_exceptions=*/true), maxDepth_(maxDepth) {}

    // The parser is a template over its handler's type, so these methods take effect by hiding the
    // base's. open() must run first: when it fails, the base builds nothing and the false return
    // stops the parser.
    bool start_object(std::size_t len) { return open() && Base::start_object(len); }
    bool start_array(std::size_t len) { return open() && Base::start_array(len); }
    bool end_object() {
        --depth_;
        return Base::end_object();
    }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }

    bool tooDeep() const { return tooDeep_; }

private:
    bool open() {
        // With a limit of 2, "[[1]]" reaches depth 2 and passes, while the third bracket of
        // "[[[1]]]" makes 3 and fails. The end methods count back down, so siblings do not add up:
        // "[[],[]]" stays at 2.
        if (++depth_ > maxDepth_) tooDeep_ = true;
        return !tooDeep_;
    }

    const int maxDepth_;
    int depth_ = 0;
    bool tooDeep_ = false;
};

}  // namespace

std::string jsonTypeName(const JsonMap& v) {
    if (v.is_boolean()) return "bool";
    if (v.is_number()) return "number";
    if (v.is_string()) return "string";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "null";
}

std::string toJson(const JsonMap& value) { return dumpCompact(value); }
std::string toJson(const JsonRecord& value) { return dumpCompact(value); }
std::string toJsonReply(const JsonMap& value) { return dumpCompact(value) + "\n"; }
std::string toJsonReply(const JsonRecord& value) { return dumpCompact(value) + "\n"; }

std::string toJsonIndented(const JsonRecord& value, int indent) {
    return escapeHtmlChars(value.dump(indent, ' ', false, kReplaceInvalid));
}

Result<JsonMap> readJson(std::string_view text, int maxDepth) {
    JsonMap value;
    DepthLimitedBuilder builder(value, maxDepth);
    try {
        // Not strict: the first value is read and whatever follows it is left unread.
        const bool complete = JsonMap::sax_parse(text.begin(), text.end(), &builder,
                                                 nlohmann::json::input_format_t::json, /*strict=*/false);
        if (builder.tooDeep()) return Error{"json: nesting deeper than " + std::to_string(maxDepth) + " levels"};
        if (!complete) return Error{"json: incomplete value"};
    } catch (const nlohmann::json::exception& e) {
        return Error{e.what()};
    }
    return value;
}

// Folds only the ASCII letters and ignores the locale, so 'K' (75) becomes 75 - 65 + 97 = 107,
// 'k'. Bytes of other UTF-8 characters must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Only a reference to `value` is kept, so the tree must outlive this object. For null the status
// stays good and find() returns nullptr, which makes every read do nothing.
JsonFields::JsonFields(const JsonMap& value) : value_(value) {
    if (!value_.is_object() && !value_.is_null())
        status_ = Error{"json: cannot read " + jsonTypeName(value_) + " into an object"};
}

const JsonMap* JsonFields::find(std::string_view key) const {
    if (!value_.is_object()) return nullptr;
    // Exact match first, as a decoder that prefers the declared spelling would.
    if (auto it = value_.find(std::string(key)); it != value_.end()) return &*it;
    const JsonMap* found = nullptr;
    // The loop runs on after a match, so the last one in key order wins: for "name" among "NAME"
    // and "Name", that is "Name", as capitals sort first.
    for (auto it = value_.begin(); it != value_.end(); ++it)
        if (equalsIgnoreCase(it.key(), key)) found = &it.value();
    return found;
}

void JsonFields::typeError(std::string_view key, std::string_view wanted, const JsonMap& got) {
    if (!status_) return;
    status_ = Error{"json: cannot read " + jsonTypeName(got) + " into field \"" + std::string(key) + "\" of type " +
                    std::string(wanted)};
}

JsonFields& JsonFields::read(std::string_view key, bool& out) {
    const JsonMap* v = find(key);
    if (!v || v->is_null()) return *this;
    if (!v->is_boolean())
        typeError(key, "bool", *v);
    else if (status_)
        out = v->get<bool>();
    return *this;
}

JsonFields& JsonFields::read(std::string_view key, std::string& out) {
    const JsonMap* v = find(key);
    if (!v || v->is_null()) return *this;
    if (!v->is_string())
        typeError(key, "string", *v);
    else if (status_)
        out = v->get<std::string>();
    return *this;
}

JsonFields& JsonFields::read(std::string_view key, std::int64_t& out) {
    const JsonMap* v = find(key);
    if (!v || v->is_null()) return *this;
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        typeError(key, "int64", *v);
    else if (!v->is_number_integer())
        typeError(key, "int64", *v);
    else if (status_)
        out = v->get<std::int64_t>();
    return *this;
}

JsonFields& JsonFields::read(std::string_view key, int& out) {
    std::int64_t wide = out;
    const JsonMap* v = find(key);
    if (!v || v->is_null()) return *this;
    // The 64-bit overload does the type check and records its own error. 3000000000 passes there
    // and is refused by the range check below, leaving `out` as it was.
    read(key, wide);
    if (!status_) return *this;
    if (wide < INT32_MIN || wide > INT32_MAX) {
        typeError(key, "int", *v);
        return *this;
    }
    out = static_cast<int>(wide);
    return *this;
}

JsonFields& JsonFields::read(std::string_view key, double& out) {
    const JsonMap* v = find(key);
    if (!v || v->is_null()) return *this;
    if (!v->is_number())
        typeError(key, "number", *v);
    else if (status_)
        out = v->get<double>();
    return *this;
}

JsonFields& JsonFields::read(std::string_view key, std::vector<std::string>& out) {
    const JsonMap* v = find(key);
    if (!v || v->is_null()) return *this;
    if (!v->is_array()) {
        typeError(key, "array of strings", *v);
        return *this;
    }
    // Elements are gathered aside and moved over at the end, so a bad element leaves `out`
    // untouched rather than half filled.
    std::vector<std::string> items;
    for (const auto& item : *v) {
        if (item.is_null()) {  // a null element reads as the empty text, as a null member reads as nothing
            items.emplace_back();
            continue;
        }
        if (!item.is_string()) {
            typeError(key, "array of strings", item);
            return *this;
        }
        items.push_back(item.get<std::string>());
    }
    if (status_) out = std::move(items);
    return *this;
}

JsonFields& JsonFields::read(std::string_view key, JsonMap& out) {
    const JsonMap* v = find(key);
    // A null member is copied as well, unlike in the other overloads, so the caller can tell it
    // from an absent one if `out` started as something else.
    if (v && status_) out = *v;
    return *this;
}

}  // namespace velmo
