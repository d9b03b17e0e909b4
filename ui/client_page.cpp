#include "ui/client_page.h"

#include <array>

#include <openssl/evp.h>

#include "common/base64.h"

namespace velmo {

extern const std::string_view clientPageData;  // embedded at build time

namespace {

constexpr std::string_view kVersionPlaceholder = "id=\"aboutVer\">\xE2\x80\x94";  // em dash
constexpr std::string_view kFontPlaceholder = "<!--velmo:font-->";
constexpr std::string_view kFlagPlaceholder = "data-flag-base=\"\"";

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Text for a double-quoted attribute value.
std::string attributeText(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string sha256Base64(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

// The content of the first <tag>...</tag> element (the tag written without attributes).
std::string_view elementText(std::string_view html, std::string_view tag) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    auto start = html.find(open);
    if (start == std::string_view::npos) return {};
    start += open.size();
    auto end = html.find(close, start);
    if (end == std::string_view::npos) return {};
    return html.substr(start, end - start);
}

}  // namespace

PageServices PageServices::from(const Endpoints& endpoints) {
    PageServices s;
    if (acceptablePageServiceUrl(endpoints.fontCssUrl)) {
        s.fontCssUrl = endpoints.fontCssUrl;
        s.fontFilesOrigin = originOf(endpoints.fontFilesOrigin);
    }
    if (acceptablePageServiceUrl(endpoints.flagImageBase)) s.flagImageBase = endpoints.flagImageBase;
    return s;
}

ServedPage buildClientPage(std::string_view source, const PageServices& services, std::string_view version) {
    ServedPage page;
    page.html = std::string(source);
    replaceAll(page.html, kVersionPlaceholder, std::string("id=\"aboutVer\">") + std::string(version));

    const std::string fontLink = services.fontCssUrl.empty()
                                     ? std::string()
                                     : "<link rel=\"stylesheet\" href=\"" + attributeText(services.fontCssUrl) + "\">";
    replaceAll(page.html, kFontPlaceholder, fontLink);
    replaceAll(page.html, kFlagPlaceholder, "data-flag-base=\"" + attributeText(services.flagImageBase) + "\"");

    const std::string fontCssOrigin = originOf(services.fontCssUrl);
    const std::string flagOrigin = originOf(services.flagImageBase);
    std::string csp = "default-src 'none'";
    csp += "; script-src 'sha256-" + sha256Base64(elementText(page.html, "script")) + "'";
    csp += "; style-src 'sha256-" + sha256Base64(elementText(page.html, "style")) + "'";
    if (!fontCssOrigin.empty()) csp += " " + fontCssOrigin;
    if (!fontCssOrigin.empty() && !services.fontFilesOrigin.empty()) csp += "; font-src " + services.fontFilesOrigin;
    csp += "; img-src data:";
    if (!flagOrigin.empty()) csp += " " + flagOrigin;
    csp += "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    page.contentSecurityPolicy = std::move(csp);
    return page;
}

const ServedPage& clientPage(const Endpoints& endpoints) {
    static const ServedPage page = buildClientPage(clientPageData, PageServices::from(endpoints), VELMO_VERSION);
    return page;
}

}  // namespace velmo
