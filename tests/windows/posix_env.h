#pragma once
// setenv and unsetenv for the unit tests built for Windows, which set the client's VELMO_*
// overrides around a case. _putenv_s changes the process environment as well as the C
// library's copy, so code that asks Windows for a variable sees the change too.

#ifdef _WIN32
#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && ::getenv(name)) return 0;
    return ::_putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return ::_putenv_s(name, "") == 0 ? 0 : -1; }
#endif
