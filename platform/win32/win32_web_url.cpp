/*
 * Checks that a string is an http or https URL and rebuilds it in one normal form. The text is
 * widened for WinHttpCrackUrl, which supplies the scheme, credentials, path and query, while
 * parseUrl reads the same text again for the port as written and for IPv6 hosts. The pieces are
 * then joined and narrowed back to UTF-8. Any part that fails its check yields nullopt.
 */
#include "common/web_url.h"

#include <windows.h>
#include <winhttp.h>

#include <cctype>

#include "common/url.h"

namespace velmo {
namespace {

// Malformed UTF-8 gives an empty string, just as empty input does, so the caller's one emptiness
// test rejects both.
std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Changes ASCII letters only, so the result does not depend on the locale and other characters
// stay as they are.
void lower(std::wstring& s) {
    for (wchar_t& c : s)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
}

}  // namespace

std::optional<WebUrl> parseWebUrl(std::string_view url) {
    const std::wstring wide = widen(url);
    if (wide.empty()) return std::nullopt;
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer asks for a pointer into `wide` instead of a copy. These
    // pointers are not null-terminated, so each is used with its length, and `wide` must outlive
    // `parts`.
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUserNameLength = static_cast<DWORD>(-1);
    parts.dwPasswordLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return std::nullopt;
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;

    std::wstring scheme(parts.lpszScheme, parts.dwSchemeLength);
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    lower(scheme);
    lower(host);
    // The port as written, if it was: WinHTTP reports the scheme's default when none is given.
    auto split = parseUrl(url);
    if (!split) return std::nullopt;
    // The size test comes first so that std::stoul sees at most five characters and cannot
    // overflow; "65535" passes and "65536" is refused.
    if (!split->port.empty() && (split->port.size() > 5 || std::stoul(split->port) > 65535)) return std::nullopt;
    if (split->host.find(':') != std::string::npos) {
        // An IPv6 literal: Wine's WinHttpCrackUrl loses it, so the shared split supplies it.
        for (char c : split->host)
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
        host = L"[" + widen(split->host) + L"]";
        lower(host);
    }
    if (host.empty()) return std::nullopt;

    // The rewrite: the parts put together again, scheme and host in lower case, "/" for no path.
    std::wstring whole = scheme + L"://";
    if (parts.dwUserNameLength > 0) {
        whole.append(parts.lpszUserName, parts.dwUserNameLength);
        if (parts.dwPasswordLength > 0) whole.append(L":").append(parts.lpszPassword, parts.dwPasswordLength);
        whole += L"@";
    }
    whole += host;
    if (!split->port.empty()) whole += L":" + widen(split->port);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    whole += path.empty() || path.front() != L'/' ? L"/" + path : path;
    whole.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    return WebUrl{narrow(scheme), narrow(host), narrow(whole)};
}

}  // namespace velmo
