#pragma once
// The local API routes for the account: subscription, servers, link code, MTProto proxy,
// support and the update check. Each relays one exchange with the service (or its web site)
// and answers with a fallback when that exchange fails, as the page expects.

#include "api/http_types.h"

#include "account/service_client.h"
#include "account/update_check.h"

namespace velmo::api {

// "/api/subscription", any method: the service's subscription object, or the free-tier fallback.
void handleSubscription(const Request& req, Response& res, ServiceClient& service);
// "/api/servers", any method: the service's server list as it came, or a one-server fallback.
void handleServers(const Request& req, Response& res, ServiceClient& service);
// "/api/link-code", POST: the service's reply relayed (status and body), 502 with the error.
void handleLinkCode(const Request& req, Response& res, ServiceClient& service);
// "/api/mtproto", any method: the service's proxy object, or 503 "MTProto недоступен".
void handleMTProto(const Request& req, Response& res, ServiceClient& service);
// "/api/support", POST {"message": text}: 400 "message required" before any call; the
// service's reply relayed; 502 with the error.
void handleSupport(const Request& req, Response& res, ServiceClient& service);
// "/api/updates", any method: the update check's answer.
void handleUpdates(const Request& req, Response& res, UpdateChecker& updates);

// The answers used when the service cannot be reached.
JsonRecord fallbackSubscription();
JsonRecord fallbackServers(const std::string& fallbackServerHost);

}  // namespace velmo::api
