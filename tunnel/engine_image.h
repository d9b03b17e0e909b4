#pragma once
// The engine program the client runs. A build may carry one as data (CMake option
// VELMO_ENGINE_IMAGE); a build without one runs the program that VELMO_ENGINE names at run time;
// with neither there is no engine and a connect says so.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmo::tunnel {

class EngineImage {
public:
    // The image this build carries, else the program named by VELMO_ENGINE, else none.
    static EngineImage fromBuild();
    static EngineImage fromBytes(std::string_view bytes);
    static EngineImage fromProgram(std::filesystem::path program);
    static EngineImage none();

    // Replaces `target` with the engine program, executable. The old file is replaced in one
    // step (a new file renamed over it), so a process still running the old one is not hurt.
    Status writeTo(const std::filesystem::path& target) const;

    bool available() const { return kind_ != Kind::None; }

private:
    enum class Kind { None, Bytes, Program };
    Kind kind_ = Kind::None;
    std::string_view bytes_;
    std::filesystem::path program_;
};

}  // namespace velmo::tunnel
