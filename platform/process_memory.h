#pragma once
// How the process's allocator hands memory back.

namespace velmo {

// Called once at start, before any thread: keeps the allocator from holding on to large blocks
// the client frees (each connect copies the engine program through a large buffer on a fresh
// thread). Nothing to do where the allocator already gives such blocks back.
void keepProcessMemoryLean();

}  // namespace velmo
