// The stand-in service as a program, for running the client against a working account:
//
//   velmo-dev-service --port 18080 [--access-lifetime SECONDS] [--config FILE] [--servers FILE] [--quiet]
//
// Serves the service API and the site's release manifest on http://127.0.0.1:<port>, prints that
// address on the first line of its output, and runs until SIGTERM or SIGINT. Point the client at
// it with VELMO_SERVICE_API and VELMO_SITE_URL set to the printed address.
//
// --config and --servers name JSON files whose contents are sent as they are for
// "/api/v1/config" (the connection parameters) and "/api/v1/servers" instead of the built-in
// ones, so that the client can connect to a real server set up beside it.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <pthread.h>

#include "tests/doubles/stand_in_service.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: velmo-dev-service [--port PORT] [--access-lifetime SECONDS] [--config FILE] [--servers FILE] "
                 "[--quiet]\n");
    return 2;
}

bool parseNumber(const char* text, long min, long max, long& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < min || v > max) return false;
    out = v;
    return true;
}

// The JSON document in `path`, or nullopt after saying why on stderr.
std::optional<velmo::JsonMap> readJsonFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        std::fprintf(stderr, "velmo-dev-service: cannot read %s\n", path);
        return std::nullopt;
    }
    auto parsed = velmo::readJson(text.str());
    if (!parsed) {
        std::fprintf(stderr, "velmo-dev-service: %s: %s\n", path, parsed.error().c_str());
        return std::nullopt;
    }
    return std::move(*parsed);
}

}  // namespace

int main(int argc, char** argv) {
    velmo::testing::StandInService::Options options;
    options.logRequests = true;
    std::optional<velmo::JsonMap> config, servers;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        long value = 0;
        if (arg == "--port" && i + 1 < argc) {
            if (!parseNumber(argv[++i], 0, 65535, value)) return usage();
            options.port = static_cast<int>(value);
        } else if (arg == "--access-lifetime" && i + 1 < argc) {
            if (!parseNumber(argv[++i], 1, 365L * 24 * 3600, value)) return usage();
            options.accessLifetime = std::chrono::seconds(value);
        } else if (arg == "--config" && i + 1 < argc) {
            if (!(config = readJsonFile(argv[++i]))) return 2;
        } else if (arg == "--servers" && i + 1 < argc) {
            if (!(servers = readJsonFile(argv[++i]))) return 2;
        } else if (arg == "--quiet") {
            options.logRequests = false;
        } else {
            return usage();
        }
    }

    // Block the stop signals before any thread starts so that only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        velmo::testing::StandInService service(options);
        if (config) service.setConfig(std::move(*config));
        if (servers) service.setServers(std::move(*servers));
        std::printf("%s\n", service.baseUrl().c_str());
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stopSignals, &signal);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmo-dev-service: %s\n", e.what());
        return 1;
    }
    return 0;
}
