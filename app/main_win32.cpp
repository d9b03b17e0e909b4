// The program's entry point on Windows: a GUI program without a console window.

#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "platform/session_end.h"
#include "tunnel/carried_engine.h"
#include "tunnel/engine_image.h"
#include "platform/win32/win32_platform.h"

int main() {
    // Before any thread starts: the end of the session is taken by one watcher and runs the
    // quit sequence.
    velmo::holdSessionEndSignals();
    std::string rejected;
    auto platform = velmo::makeWin32Platform();
    velmo::Endpoints endpoints = velmo::Endpoints::fromEnvironment(&rejected);
    // A GUI program has no console: refused overrides reach a standard error stream only
    // when the starter handed one over.
    if (!rejected.empty()) std::fputs(rejected.c_str(), stderr);
    velmo::App app(*platform, endpoints, velmo::tunnel::EngineImage::fromBuild(velmo::tunnel::carriedEngine()));
    int code = app.run();
    std::fflush(nullptr);
    std::_Exit(code);
}
