#pragma once
// Name resolution with the system resolver, for checks that only want to know whether (and how
// fast) a name resolves.

#include <string>
#include <vector>

#include "common/result.h"

namespace velmo {

// Resolves `host` to its addresses (text form) with the system resolver. Blocks until the
// resolver answers; it has no time limit of its own, so callers that need one wait for it on
// a thread of their own.
Result<std::vector<std::string>> resolveHost(const std::string& host);

}  // namespace velmo
