#include "tunnel/engine_image.h"

#include <system_error>

#include "common/files.h"
#include "platform/utf8_text.h"

namespace velmo {
#ifdef VELMO_HAS_ENGINE_IMAGE
// Defined by the build from the file named by VELMO_ENGINE_IMAGE.
extern const std::string_view engineImageData;
#endif
}  // namespace velmo

namespace velmo::tunnel {

namespace fs = std::filesystem;

namespace {

constexpr FileMode kExecutableMode = 0755;
// A sing-box build is about 45 MB; a program far larger than this is not an engine.
constexpr size_t kEngineProgramCap = size_t{512} << 20;

}  // namespace

EngineImage EngineImage::fromBuild() {
#ifdef VELMO_HAS_ENGINE_IMAGE
    return fromBytes(engineImageData);
#else
    if (auto program = environmentText("VELMO_ENGINE"); program && !program->empty()) return fromProgram(pathFromUtf8(*program));
    return none();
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

EngineImage EngineImage::none() { return {}; }

Status EngineImage::writeTo(const fs::path& target) const {
    // Written like every file the client replaces: a new file under a name of its own, renamed
    // over the target. Two connects never write the same file, and a link at the target (or at
    // any staging name) is replaced, never followed.
    switch (kind_) {
        case Kind::None:
            return Error{"this build carries no engine; set VELMO_ENGINE to an engine program"};
        case Kind::Program: {
            std::error_code ec;
            const fs::path source = fs::canonical(program_, ec);
            if (ec) return Error{"copy " + pathToUtf8(program_) + ": " + ec.message()};
            auto bytes = readFile(source, kEngineProgramCap);
            if (!bytes) return Error{"copy " + pathToUtf8(program_) + ": " + bytes.error()};
            return writeFileAtomic(target, *bytes, kExecutableMode);
        }
        case Kind::Bytes:
            return writeFileAtomic(target, bytes_, kExecutableMode);
    }
    return Error{"unknown engine source"};
}

}  // namespace velmo::tunnel
