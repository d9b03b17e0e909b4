#pragma once
// The engine program the client runs: the program VELMO_ENGINE names at run time (tests, the
// engine double), else the one the client program carries as data (sing-box, built with the
// client), else on Linux the "sing-box" found on PATH; with none of these there is no engine and
// a connect says so.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmo::tunnel {

// The engine program's name on PATH, and what a connect says when there is none.
inline constexpr const char* kEngineProgramName = "sing-box";
inline constexpr const char* kEngineNotFound =
    "sing-box not found: install sing-box or set VELMO_ENGINE to the engine program";

// The first regular file named `name` that this user may execute, in the folders of `pathList`
// (a PATH value, folders separated by ':'). Empty and relative entries are passed over: the
// engine never comes from whatever folder the client was started in.
std::optional<std::filesystem::path> findProgramOnPath(std::string_view name, std::string_view pathList);

class EngineImage {
public:
    // The program named by VELMO_ENGINE, else `carried` (the image the client program carries;
    // empty: none), else (not on Windows) sing-box on PATH, else none.
    static EngineImage fromBuild(std::string_view carried);
    static EngineImage fromBytes(std::string_view bytes);
    static EngineImage fromProgram(std::filesystem::path program);
    // `name` looked up on `pathList` at every write, so an engine installed while the client
    // runs is found at the next connect; without `pathList` the process's PATH of that moment.
    static EngineImage onPath(std::string name, std::optional<std::string> pathList = std::nullopt);
    static EngineImage none();

    // Replaces `target` with the engine program, executable. The old file is replaced in one
    // step (a new file renamed over it), so a process still running the old one is not hurt.
    // `missing`, when given, tells a failure for want of an engine (none carried, none named,
    // none found) from one of writing it.
    Status writeTo(const std::filesystem::path& target, bool* missing = nullptr) const;

    bool available() const { return kind_ != Kind::None; }

private:
    enum class Kind { None, Bytes, Program, OnPath };
    static Status copyProgram(const std::filesystem::path& program, const std::filesystem::path& target,
                              bool* missing);

    Kind kind_ = Kind::None;
    std::string_view bytes_;
    std::filesystem::path program_;
    std::string name_;                     // OnPath: the program's name
    std::optional<std::string> pathList_;  // OnPath: the folders; nullopt: PATH at the time
};

}  // namespace velmo::tunnel
