#pragma once
// How many descriptors (files, sockets) this process may hold open.

namespace velmo {

// Raises this process's soft limit on open descriptors to its hard limit, as far as the system
// allows: the usual soft 1,024 is few for a server that anybody on the machine may connect to.
// Returns the limit in force afterwards; 0 where the system keeps no such small limit (Windows).
unsigned raiseDescriptorLimit();

}  // namespace velmo
