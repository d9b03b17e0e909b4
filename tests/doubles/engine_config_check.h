#pragma once
// Reads an engine configuration document the way the engine does before it starts: every key
// must be one the engine knows for that kind of object, values must have the right JSON type,
// typed objects must name a known type, and every tag a document refers to must exist.

#include <string_view>

#include "common/result.h"

namespace velmo::testing {

// Success, or the first fault found in document order, e.g.
// `outbounds[2].tls.reality: json: unknown field "shortid"`.
Status checkEngineConfig(std::string_view document);

}  // namespace velmo::testing
