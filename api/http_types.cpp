#include "api/http_types.h"

#include <algorithm>
#include <cctype>

namespace velmo::api {

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) < std::tolower(y);
    });
}

std::string Request::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

std::string Request::param(std::string_view name) const {
    auto it = params.find(std::string(name));
    return it == params.end() ? std::string() : it->second;
}

void Response::setContent(std::string content, std::string_view contentType) {
    body = std::move(content);
    lastingBody = {};
    if (contentType.empty())
        headers.erase(std::string("Content-Type"));
    else
        setHeader("Content-Type", contentType);
}

void Response::setLastingContent(std::string_view content, std::string_view contentType) {
    body.clear();
    lastingBody = content;
    if (contentType.empty())
        headers.erase(std::string("Content-Type"));
    else
        setHeader("Content-Type", contentType);
}

void Response::setHeader(std::string_view name, std::string_view value) {
    headers.erase(std::string(name));
    headers.emplace(std::string(name), std::string(value));
}

std::string Response::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

}  // namespace velmo::api
