// The Windows heap returns large blocks to the system by itself.

#include "platform/process_memory.h"

namespace velmo {

void keepProcessMemoryLean() {}

}  // namespace velmo
