#include "platform/descriptor_limit.h"

namespace velmo {

// Windows counts handles per process in the millions; sockets have no small soft limit.
unsigned raiseDescriptorLimit() { return 0; }

}  // namespace velmo
