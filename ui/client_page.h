#pragma once
// The client page carried inside the program.

#include <string>

namespace velmo {

// The page with its version placeholder filled in; made once, shared read-only.
const std::string& clientPage();

}  // namespace velmo
