/*
 * Builds the whole line in memory, so stamp, message and line end go out in one append.
 */
#include "common/startup_log.h"

#include <ctime>
#include <string>

#include "common/files.h"

namespace velmo {

void StartupLog::write(std::string_view message) const {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The stamp takes 22 characters with a four-digit year, plus the terminator.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S] ", &local);
    std::string line = stamp;
    line += message;
    line += "\r\n";
    (void)appendFile(file_, line, 0644);
}

}  // namespace velmo
