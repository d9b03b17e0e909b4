#pragma once
// Who the local control API lets in, decided from the request alone: pure functions of the
// request's header, its path, the listener's port and this run's token, so that every rule can
// be read here and checked as a table without a socket.

#include <optional>
#include <string_view>

#include "api/api_token.h"
#include "api/http_types.h"

namespace velmo::api {

// Who reaches a route when the server holds a token. Checked before the request body is read.
enum class Access {
    Token,         // only a request whose one X-Velmo-Token header holds the token
    TokenOrQuery,  // the same, or without that header one query parameter "token" holding it (a
                   // beacon cannot send headers)
    Open,          // anyone (the page itself)
};

// Why a request is turned away (every refusal is a 403 "forbidden" and ends the connection).
enum class Refusal {
    None,
    Host,       // not our own name for this listener (a rebound DNS name of another site)
    CrossSite,  // a browser says another site sent it
    Origin,     // a request that changes something, from another page's origin
    Token,      // without this run's token
};

// `Host` is "127.0.0.1:<port>" or "localhost:<port>" (the name in any letter case).
bool hostIsOurs(std::string_view host, int port);
// The request carries `token` where `access` allows it; always true without a token or for an
// open route.
bool carriesToken(const Request& req, Access access, const ApiToken* token);
// The first rule the request breaks, checked in this order: Host, Sec-Fetch-Site, Origin, token.
Refusal refusalOf(const Request& req, int port, Access access, const ApiToken* token);

}  // namespace velmo::api
