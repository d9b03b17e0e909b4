// The program's entry point on Linux.

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/app.h"
#include "platform/process_memory.h"
#include "platform/session_end.h"
#include "tunnel/carried_engine.h"
#include "tunnel/engine_image.h"

int main() {
    velmo::keepProcessMemoryLean();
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
