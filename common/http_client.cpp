/*
 * Looks up a reply header by scanning the list in stored order.
 */
#include "common/http_client.h"

#include "common/json.h"

namespace velmo {

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equalsIgnoreCase(k, name)) return v;
    return {};
}

}  // namespace velmo
