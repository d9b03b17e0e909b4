#pragma once
// Reads an engine configuration document the way sing-box 1.13 does before and while it starts:
// every key must be one the engine knows for that kind of object, values must have the right JSON
// type and range, typed objects must name a known type, and the values the engine refuses when
// it builds its router, DNS servers and outbounds, or when it starts them, are refused here too.

#include <string_view>

#include "common/result.h"

namespace velmo::testing {

// Success, or the first refusal in the order the engine meets it, worded as the text of the
// engine's `FATAL[0000] ...` line for `sing-box run -c <configPath>`, e.g.
//   decode config at config.json: outbounds[2].tls.reality.shortId: json: unknown field "shortId"
//   create service: initialize outbound[0]: unsupported flow: xtls-rprx-vision-udp443
//   start service: dependency[mask-sony] not found for outbound[proxy]
// A few faults that the engine only reports when the first connection needs the missing piece
// are refused here at once, with an "engine double: " text of their own.
Status checkEngineConfig(std::string_view document, std::string_view configPath = "config.json");

}  // namespace velmo::testing
