/*
 * Turns an HTML template into a page plus the Content-Security-Policy header value that goes with
 * it. Configured endpoints are first filtered into a PageServices, where a rejected URL stays
 * empty. buildClientPage then uses those same values both to fill the placeholders in the markup
 * and to list origins in the policy, so the two must change together. clientPage caches one result
 * for the process.
 */
#include "ui/client_page.h"

namespace velmo {

// Embedded at build time, with the digests of the page's inline script and style sheet.
extern const std::string_view clientPageData;
extern const std::string_view clientPageScriptDigest;
extern const std::string_view clientPageStyleDigest;

namespace {

constexpr std::string_view kVersionPlaceholder = "id=\"aboutVer\">\xE2\x80\x94";  // em dash
constexpr std::string_view kFontPlaceholder = "<!--velmo:font-->";
constexpr std::string_view kFlagPlaceholder = "data-flag-base=\"\"";

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text. With an empty flag base, the flag placeholder is
    // replaced by identical text, so restarting at the match would loop forever.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Text for a double-quoted attribute value.
std::string attributeText(std::string_view value) {
    std::string out;
    // A single pass keeps inserted entities from being escaped again: a&b becomes a&amp;b.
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

}  // namespace

PageServices PageServices::from(const Endpoints& endpoints) {
    PageServices s;
    if (acceptablePageServiceUrl(endpoints.fontCssUrl)) {
        // Both font fields are set together, so a rejected style sheet URL leaves the files origin
        // empty too.
        s.fontCssUrl = endpoints.fontCssUrl;
        s.fontFilesOrigin = originOf(endpoints.fontFilesOrigin);
    }
    if (acceptablePageServiceUrl(endpoints.flagImageBase)) s.flagImageBase = endpoints.flagImageBase;
    return s;
}

ServedPage buildClientPage(std::string_view source, const PageDigests& digests, const PageServices& services,
                           std::string_view version) {
    ServedPage page;
    page.html = std::string(source);
    replaceAll(page.html, kVersionPlaceholder, std::string("id=\"aboutVer\">") + std::string(version));

    const std::string fontLink = services.fontCssUrl.empty()
                                     ? std::string()
                                     : "<link rel=\"stylesheet\" href=\"" + attributeText(services.fontCssUrl) + "\">";
    replaceAll(page.html, kFontPlaceholder, fontLink);
    replaceAll(page.html, kFlagPlaceholder, "data-flag-base=\"" + attributeText(services.flagImageBase) + "\"");

    // Origins come from the raw URLs, because HTML escaping has no meaning in a header.
    const std::string fontCssOrigin = originOf(services.fontCssUrl);
    const std::string flagOrigin = originOf(services.flagImageBase);
    std::string csp = "default-src 'none'";
    csp += "; script-src 'sha256-" + std::string(digests.script) + "'";
    csp += "; style-src 'sha256-" + std::string(digests.style) + "'";
    if (!fontCssOrigin.empty()) csp += " " + fontCssOrigin;
    // Without font-src, browsers fall back to default-src 'none' and load no web fonts.
    if (!fontCssOrigin.empty() && !services.fontFilesOrigin.empty()) csp += "; font-src " + services.fontFilesOrigin;
    csp += "; img-src data:";
    if (!flagOrigin.empty()) csp += " " + flagOrigin;
    csp += "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    page.contentSecurityPolicy = std::move(csp);
    return page;
}

const ServedPage& clientPage(const Endpoints& endpoints) {
    // Initialization of a local static is thread-safe, so concurrent first callers wait for one
    // build.
    static const ServedPage page =
        buildClientPage(clientPageData, PageDigests{clientPageScriptDigest, clientPageStyleDigest},
                        PageServices::from(endpoints), VELMO_VERSION);
    return page;
}

}  // namespace velmo
