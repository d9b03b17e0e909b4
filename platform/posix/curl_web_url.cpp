#include "common/web_url.h"

#include <cctype>
#include <memory>

#include <curl/curl.h>

namespace velmo {
namespace {

struct CurlUrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

std::optional<std::string> urlPart(CURLU* u, CURLUPart part) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
    // the unsigned step.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::optional<WebUrl> parseWebUrl(std::string_view url) {
    CurlUrl u(curl_url());
    if (!u) return std::nullopt;
    const std::string input(url);
    // With flags 0 libcurl guesses no scheme, so `example.com/a` is refused.
    if (curl_url_set(u.get(), CURLUPART_URL, input.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = urlPart(u.get(), CURLUPART_SCHEME);
    auto host = urlPart(u.get(), CURLUPART_HOST);
    auto whole = urlPart(u.get(), CURLUPART_URL);
    if (!scheme || !host || !whole) return std::nullopt;
    WebUrl out{lower(*scheme), std::move(*host), std::move(*whole)};
    if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
    return out;
}

}  // namespace velmo
