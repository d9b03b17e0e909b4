#include "tunnel/engine_image.h"

#include <system_error>

#include "common/files.h"
#include "common/utf8_text.h"

namespace velmo::tunnel {

namespace fs = std::filesystem;

namespace {

constexpr FileMode kExecutableMode = kPrivateProgramMode;  // only this user runs or reads it
// A sing-box build is about 45 MB; a program far larger than this is not an engine.
constexpr size_t kEngineProgramCap = size_t{512} << 20;

}  // namespace

std::optional<fs::path> findProgramOnPath(std::string_view name, std::string_view pathList) {
    while (true) {
        const size_t colon = pathList.find(':');
        const std::string_view entry = pathList.substr(0, colon);
        const fs::path folder = pathFromUtf8(entry);
        if (!entry.empty() && folder.is_absolute()) {
            const fs::path candidate = folder / pathFromUtf8(name);
            std::error_code ec;
            // A link to a program counts: distributions install programs as links.
            if (fs::is_regular_file(candidate, ec) && isRunnableFile(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        pathList.remove_prefix(colon + 1);
    }
}

EngineImage EngineImage::fromBuild(std::string_view carried) {
    if (auto program = environmentText("VELMO_ENGINE"); program && !program->empty()) return fromProgram(pathFromUtf8(*program));
    if (!carried.empty()) return fromBytes(carried);
#ifdef _WIN32
    return none();
#else
    return onPath(kEngineProgramName);
#endif
}

EngineImage EngineImage::fromBytes(std::string_view bytes) {
    EngineImage e;
    e.kind_ = Kind::Bytes;
    e.bytes_ = bytes;
    return e;
}

EngineImage EngineImage::fromProgram(fs::path program) {
    EngineImage e;
    e.kind_ = Kind::Program;
    e.program_ = std::move(program);
    return e;
}

EngineImage EngineImage::onPath(std::string name, std::optional<std::string> pathList) {
    EngineImage e;
    e.kind_ = Kind::OnPath;
    e.name_ = std::move(name);
    e.pathList_ = std::move(pathList);
    return e;
}

EngineImage EngineImage::none() { return {}; }

Status EngineImage::copyProgram(const fs::path& program, const fs::path& target, bool* missing) {
    std::error_code ec;
    const fs::path source = fs::canonical(program, ec);
    // A program that is not there is a missing engine, whatever named it.
    if (ec == std::errc::no_such_file_or_directory) {
        if (missing) *missing = true;
        return Error{"sing-box not found: no program at " + pathToUtf8(program)};
    }
    if (ec) return Error{"copy " + pathToUtf8(program) + ": " + ec.message()};
    // A piece at a time: the program is tens of megabytes, and the client stays small.
    Status copied = replaceFileAtomicallyWithCopy(target, source, kExecutableMode, kEngineProgramCap);
    if (!copied) return Error{"copy " + pathToUtf8(program) + ": " + copied.error()};
    return {};
}

Status EngineImage::writeTo(const fs::path& target, bool* missing) const {
    if (missing) *missing = false;
    // Written like every file the client replaces: a new file under a name of its own, renamed
    // over the target. Two connects never write the same file, and a link at the target (or at
    // any staging name) is replaced, never followed.
    switch (kind_) {
        case Kind::None:
            if (missing) *missing = true;
            return Error{"this build carries no engine; set VELMO_ENGINE to an engine program"};
        case Kind::Program:
            return copyProgram(program_, target, missing);
        case Kind::OnPath: {
            const std::string folders = pathList_ ? *pathList_ : environmentText("PATH").value_or("");
            auto found = findProgramOnPath(name_, folders);
            if (!found) {
                if (missing) *missing = true;
                return Error{kEngineNotFound};
            }
            return copyProgram(*found, target, missing);
        }
        case Kind::Bytes:
            return writeFileAtomic(target, bytes_, kExecutableMode);
    }
    return Error{"unknown engine source"};
}

}  // namespace velmo::tunnel
