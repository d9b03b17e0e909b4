#pragma once
// The service's connection parameters checked against what the engine can run, before it
// starts. A value the engine refuses makes it exit at once with a line the user cannot act on,
// and some (an empty server name, port 0) never connect at all. What spoils every VLESS member
// ends the connect with a text that names the parameter and its value; what spoils one member
// leaves that member out of the group while others remain, and says so.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "tunnel/config_builder.h"

namespace velmo::tunnel {

struct CheckedParams {
    realityParams params;            // with the members left out marked (leftOutMasks, hq)
    std::vector<std::string> notes;  // one line per member left out, for the engine's log
};

// `maskId` and `protocol` as the builder takes them ("auto" for every mask).
Result<CheckedParams> checkServiceParams(realityParams params, std::string_view maskId, std::string_view protocol);

}  // namespace velmo::tunnel
