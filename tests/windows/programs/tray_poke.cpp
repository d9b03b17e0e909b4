// Drives the client's notification-area icon from outside, as the shell would, for tests under
// Wine:
//   velmo-tray-poke taskbar-restart   the shell forgets the icon (NIM_DELETE for the tray's
//                                     window) and broadcasts "TaskbarCreated", as a restarted
//                                     taskbar does
//   velmo-tray-poke left-click        the icon's callback message with WM_LBUTTONUP, as the
//                                     shell sends it on a left click
//   velmo-tray-poke right-click       the same with WM_RBUTTONUP: the tray opens its menu
//   velmo-tray-poke keys KEY...       key presses ("down", "up", "return", "escape") for the
//                                     tray's thread, where an open menu takes them
//   velmo-tray-poke state PID...      prints "PID running" or "PID ended" for each process
//   velmo-tray-poke end PID...        terminates each process
//   velmo-tray-poke spawn PROGRAM FILE
//                                     starts PROGRAM with the arguments in FILE (UTF-8, one
//                                     a line), quoted as the client quotes those of the app
//                                     window, and prints its id
// Exit code 0 when done, 1 when the tray's window is missing, 2 on a usage error.

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/win32/win32_text.h"

namespace {

constexpr wchar_t kTrayWindowClass[] = L"VelmoVPN.Tray";
constexpr UINT kTrayIconId = 1;
constexpr UINT kTrayCallbackMessage = WM_APP + 1;  // what the tray registers with the shell

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    const std::wstring command = argv[1];
    if (command == L"state") {
        for (int i = 2; i < argc; ++i) {
            const DWORD pid = static_cast<DWORD>(std::wcstoul(argv[i], nullptr, 10));
            DWORD code = 0;
            HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
            const bool running = process && GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
            if (process) CloseHandle(process);
            std::printf("%lu %s\n", static_cast<unsigned long>(pid), running ? "running" : "ended");
        }
        return 0;
    }
    if (command == L"end") {
        for (int i = 2; i < argc; ++i) {
            const DWORD pid = static_cast<DWORD>(std::wcstoul(argv[i], nullptr, 10));
            if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
                TerminateProcess(process, 1);
                CloseHandle(process);
            }
        }
        return 0;
    }
    if (command == L"spawn") {
        if (argc != 4) return 2;
        std::wstring line = velmo::win32::quoteArgument(argv[2]);
        HANDLE file = CreateFileW(argv[3], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 1;
        std::string text;
        char buf[4096];
        DWORD got = 0;
        while (ReadFile(file, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
        CloseHandle(file);
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            line +=
                L" " + velmo::win32::quoteArgument(velmo::win32::toWide(std::string_view(text).substr(at, end - at)));
            at = end + 1;
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        if (!CreateProcessW(argv[2], line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
            std::fprintf(stderr, "cannot start the program (%lu)\n", GetLastError());
            return 1;
        }
        std::printf("%lu\n", static_cast<unsigned long>(started.dwProcessId));
        CloseHandle(started.hThread);
        CloseHandle(started.hProcess);
        return 0;
    }
    HWND tray = FindWindowW(kTrayWindowClass, nullptr);
    if (!tray) {
        std::fprintf(stderr, "no tray window\n");
        return 1;
    }
    if (command == L"taskbar-restart") {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = tray;
        data.uID = kTrayIconId;
        const BOOL deleted = Shell_NotifyIconW(NIM_DELETE, &data);
        DWORD_PTR result = 0;
        SendMessageTimeoutW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0, SMTO_ABORTIFHUNG, 5000,
                            &result);
        std::printf("icon deleted: %s; TaskbarCreated broadcast\n", deleted ? "yes" : "no");
        return 0;
    }
    if (command == L"left-click" || command == L"right-click") {
        PostMessageW(tray, kTrayCallbackMessage, kTrayIconId, command == L"left-click" ? WM_LBUTTONUP : WM_RBUTTONUP);
        return 0;
    }
    if (command == L"keys") {
        for (int i = 2; i < argc; ++i) {
            const std::wstring key = argv[i];
            const WPARAM code = key == L"down"     ? VK_DOWN
                                : key == L"up"     ? VK_UP
                                : key == L"return" ? VK_RETURN
                                : key == L"escape" ? VK_ESCAPE
                                                   : 0;
            if (!code) return 2;
            PostMessageW(tray, WM_KEYDOWN, code, 1);
            PostMessageW(tray, WM_KEYUP, code, 1 | (1u << 30) | (1u << 31));
        }
        return 0;
    }
    return 2;
}
