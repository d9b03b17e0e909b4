#include "platform/descriptor_limit.h"

#include <algorithm>
#include <limits>
#include <sys/resource.h>

namespace velmo {

unsigned raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit cannot be the soft one for descriptors; the kernel's own
        // ceiling (nr_open, 1,048,576 by default) is plenty.
        if (raised.rlim_cur == RLIM_INFINITY) raised.rlim_cur = rlim_t{1} << 20;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    constexpr auto kMax = static_cast<rlim_t>(std::numeric_limits<unsigned>::max());
    return static_cast<unsigned>(std::min(limit.rlim_cur, kMax));
}

}  // namespace velmo
