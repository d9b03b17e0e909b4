#include <cstdio>
#include <cstdlib>
#include <iostream>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/app.h"
#include "platform/session_end.h"
#include "tunnel/carried_engine.h"
#include "tunnel/engine_image.h"

int main() {
#if defined(__GLIBC__)
    // glibc gives each thread that allocates at once an arena of its own, up to eight per core,
    // and raises its mmap threshold to the largest block freed so far. Each connect copies the
    // engine program through a large buffer on a fresh thread, so without these every arena
    // ends up keeping a megabyte or two it never gives back. A fixed threshold sends such
    // buffers straight back to the system, and two arenas are plenty for a few busy threads.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_ARENA_MAX, 2);
#endif
    // Before any thread starts, so that every thread holds them: the session's end is taken
    // by one watcher and runs the quit sequence.
    velmo::holdSessionEndSignals();
    std::string rejected;
    auto platform = velmo::makePosixPlatform();
    velmo::Endpoints endpoints = velmo::Endpoints::fromEnvironment(&rejected);
    if (!rejected.empty()) std::cerr << rejected;
    velmo::App app(*platform, endpoints, velmo::tunnel::EngineImage::fromBuild(velmo::tunnel::carriedEngine()));
    int code = app.run();
    // Worker threads may still be serving: end the process at once, as the platform's own
    // process exit would.
    std::fflush(nullptr);
    std::_Exit(code);
}
