#include "tunnel/engine_image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace velmo {
#ifdef VELMO_HAS_ENGINE_IMAGE
// Defined by the build from the file named by VELMO_ENGINE_IMAGE.
extern const std::string_view engineImageData;
#endif
}  // namespace velmo

namespace velmo::tunnel {

namespace fs = std::filesystem;

namespace {

constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

fs::path stagingPath(const fs::path& target) {
    fs::path p = target;
    p += ".new";
    return p;
}

Status putInPlace(const fs::path& staged, const fs::path& target) {
    std::error_code ec;
    fs::permissions(staged, kExecutable, fs::perm_options::replace, ec);
    if (!ec) fs::rename(staged, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(staged, ignored);
        return Error{"replace " + target.string() + ": " + ec.message()};
    }
    return {};
}

}  // namespace

EngineImage EngineImage::fromBuild() {
#ifdef VELMO_HAS_ENGINE_IMAGE
    return fromBytes(engineImageData);
#else
    if (const char* program = std::getenv("VELMO_ENGINE"); program && *program) return fromProgram(program);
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
    const fs::path staged = stagingPath(target);
    switch (kind_) {
        case Kind::None:
            return Error{"this build carries no engine; set VELMO_ENGINE to an engine program"};
        case Kind::Program: {
            std::error_code ec;
            fs::copy_file(program_, staged, fs::copy_options::overwrite_existing, ec);
            if (ec) return Error{"copy " + program_.string() + ": " + ec.message()};
            return putInPlace(staged, target);
        }
        case Kind::Bytes: {
            std::FILE* f = std::fopen(staged.c_str(), "wb");
            if (!f) return Error{"open " + staged.string() + ": " + std::strerror(errno)};
            const bool written = std::fwrite(bytes_.data(), 1, bytes_.size(), f) == bytes_.size();
            const int writeErrno = errno;
            const bool closed = std::fclose(f) == 0;
            if (!written || !closed) {
                std::error_code ignored;
                fs::remove(staged, ignored);
                return Error{"write " + staged.string() + ": " + std::strerror(written ? errno : writeErrno)};
            }
            return putInPlace(staged, target);
        }
    }
    return Error{"unknown engine source"};
}

}  // namespace velmo::tunnel
