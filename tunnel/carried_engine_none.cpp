// The client program of a build that carries no engine.
#include "tunnel/carried_engine.h"

namespace velmo::tunnel {

std::string_view carriedEngine() { return {}; }

}  // namespace velmo::tunnel
