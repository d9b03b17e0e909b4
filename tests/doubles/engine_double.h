#pragma once
// Where the test build puts the engine double, the program tests run in place of sing-box.

#include <filesystem>

namespace velmo::testing {

inline const std::filesystem::path kEngineDouble = std::filesystem::path(VELMO_DOUBLES_DIR) / "velmo-engine-double";

}  // namespace velmo::testing
