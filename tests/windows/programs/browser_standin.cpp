// A stand-in for the browser that shows the app window, for tests under Wine (which has no
// Edge). It records its command line as Windows itself splits it (CommandLineToArgvW) into
// "<VELMO_STANDIN_RECORD>/window.json", starts one child process of its own (as a browser
// starts its helpers), records the child's id, and then waits until it is ended. The child,
// started with "--type=helper", only waits.

#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string jsonString(const std::wstring& wide) {
    std::string out = "\"";
    for (unsigned char c : utf8(wide)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            wsprintfA(buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Written under a temporary name and renamed, so that a reader never sees half a record.
void writeRecord(const std::wstring& folder, const std::wstring& name, const std::string& text) {
    const std::wstring path = folder + L"\\" + name, temp = path + L".tmp";
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const wchar_t* line = GetCommandLineW();
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line, &argc);
    if (!argv) return 2;
    if (argc == 2 && std::wstring(argv[1]) == L"--type=helper") {
        Sleep(INFINITE);
        return 0;
    }
    wchar_t folder[MAX_PATH * 4];
    const DWORD n = GetEnvironmentVariableW(L"VELMO_STANDIN_RECORD", folder, static_cast<DWORD>(std::size(folder)));
    if (n == 0 || n >= std::size(folder)) return 2;

    // The helper: this program again, in the same process tree.
    wchar_t self[MAX_PATH * 4];
    GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
    std::wstring helperLine = L"\"" + std::wstring(self) + L"\" --type=helper";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION helper{};
    const bool started =
        CreateProcessW(self, helperLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &helper);

    std::string record = "{\"commandLine\":" + jsonString(line) + ",\"pid\":" + std::to_string(GetCurrentProcessId()) +
                         ",\"helperPid\":" + std::to_string(started ? helper.dwProcessId : 0) + ",\"args\":[";
    for (int i = 1; i < argc; ++i) record += (i > 1 ? "," : "") + jsonString(argv[i]);
    record += "]}\n";
    writeRecord(folder, L"window.json", record);
    LocalFree(argv);
    Sleep(INFINITE);
    return 0;
}
