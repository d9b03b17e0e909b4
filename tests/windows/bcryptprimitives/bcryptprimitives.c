// A stand-in for Windows' bcryptprimitives.dll, for the test's Wine prefix only (it never ships).
// Go programs since Go 1.22 take their random bytes from ProcessPrng in this DLL, which Windows 10
// and later have and Wine 8 does not: without it sing-box.exe stops at start with
// "bcryptprimitives.dll not found". Go loads system DLLs from system32 alone, so the test puts
// this one there. The bytes come from RtlGenRandom (advapi32's SystemFunction036), which Wine has.
#include <windows.h>

BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T length) {
    // RtlGenRandom takes a ULONG length: larger requests go in pieces.
    while (length > 0) {
        ULONG piece = length > 0x40000000u ? 0x40000000u : (ULONG)length;
        if (!SystemFunction036(data, piece)) return FALSE;
        data += piece;
        length -= piece;
    }
    return TRUE;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
