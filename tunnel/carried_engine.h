#pragma once
// The engine program this executable carries as data, written out before every engine start;
// empty when it carries none. Only the client program defines it (the build chooses the
// definition); everything else is handed the image it is to run.

#include <string_view>

namespace velmo::tunnel {

std::string_view carriedEngine();

}  // namespace velmo::tunnel
