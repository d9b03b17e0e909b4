#include "ui/client_page.h"

#include <string_view>

namespace velmo {

extern const std::string_view clientPageData;  // embedded at build time

namespace {

std::string fillVersion(std::string page) {
    constexpr std::string_view placeholder = "id=\"aboutVer\">\xE2\x80\x94";  // em dash
    const std::string filled = std::string("id=\"aboutVer\">") + VELMO_VERSION;
    for (size_t at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at + filled.size()))
        page.replace(at, placeholder.size(), filled);
    return page;
}

}  // namespace

const std::string& clientPage() {
    static const std::string page = fillVersion(std::string(clientPageData));
    return page;
}

}  // namespace velmo
