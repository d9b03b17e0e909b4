#pragma once
// How many processors this process may run on.

namespace velmo {

// The processors the system lets this process use: its CPU affinity where the system has one
// (taskset, a container's cpuset, a job object), else every processor online; at least 1.
unsigned usableProcessors();

}  // namespace velmo
