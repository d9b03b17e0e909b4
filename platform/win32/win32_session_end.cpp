// The end of the desktop session on Windows: WM_QUERYENDSESSION and WM_ENDSESSION at a hidden
// top-level window (a message-only window does not get them), and the console's close, log-off
// and shut-down events (plus Ctrl+C and Ctrl+Break, the console's interrupt) when a console is
// attached. Each runs the client's end; the system ends the process once the handler returns,
// so the handler waits a while for the client to end in order.

#include "platform/session_end.h"

#include <windows.h>

#include <future>
#include <mutex>
#include <thread>

namespace velmo {
namespace {

using namespace std::chrono_literals;

// How long a session-end handler holds the system back while the client ends itself; the
// quit sequence ends the process within this.
constexpr auto kGraceTime = 10s;

// The one receiver of session-end events in the process: the watcher's callback, and events
// that arrived while there was none yet (they are handed over when a watcher starts).
struct Receiver {
    std::mutex mutex;  // guards onEnd, pending
    std::function<void()> onEnd;
    bool pending = false;
};

Receiver& receiver() {
    static Receiver r;
    return r;
}

void deliver() {
    std::function<void()> onEnd;
    {
        auto& r = receiver();
        std::lock_guard lock(r.mutex);
        if (!r.onEnd) {
            r.pending = true;
            return;
        }
        onEnd = r.onEnd;
    }
    onEnd();
}

BOOL WINAPI consoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            deliver();
            // Returning lets the system end the process: give the quit sequence its time.
            Sleep(static_cast<DWORD>(std::chrono::milliseconds(kGraceTime).count()));
            return TRUE;
        default: return FALSE;
    }
}

constexpr wchar_t kSessionEndWindowClass[] = L"VelmoVPN.SessionEnd";

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_QUERYENDSESSION: return TRUE;  // the client never holds the session up
        case WM_ENDSESSION:
            if (wParam) {
                deliver();
                Sleep(static_cast<DWORD>(std::chrono::milliseconds(kGraceTime).count()));
            }
            return 0;
        case WM_CLOSE: DestroyWindow(window); return 0;
        case WM_DESTROY: PostQuitMessage(0); return 0;
        default: return DefWindowProcW(window, message, wParam, lParam);
    }
}

class Win32SessionEndWatcher final : public SessionEndWatcher {
public:
    explicit Win32SessionEndWatcher(std::function<void()> onEnd) {
        bool pending = false;
        {
            auto& r = receiver();
            std::lock_guard lock(r.mutex);
            r.onEnd = std::move(onEnd);
            pending = std::exchange(r.pending, false);
        }
        std::promise<HWND> created;
        auto window = created.get_future();
        thread_ = std::jthread([this, pending, created = std::move(created)]() mutable { loop(pending, created); });
        window_ = window.get();
    }

    ~Win32SessionEndWatcher() override {
        if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
        if (thread_.joinable()) thread_.join();
        auto& r = receiver();
        std::lock_guard lock(r.mutex);
        r.onEnd = nullptr;
    }

private:
    void loop(bool pending, std::promise<HWND>& created) {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = windowProc;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = kSessionEndWindowClass;
        RegisterClassExW(&windowClass);  // fails harmlessly when a watcher registered it before
        HWND window = CreateWindowExW(0, kSessionEndWindowClass, L"VELMO VPN", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                      nullptr, instance, nullptr);
        created.set_value(window);
        if (pending) deliver();  // an end that came before the watcher
        if (!window) return;
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }

    HWND window_ = nullptr;
    std::jthread thread_;
};

}  // namespace

void holdSessionEndSignals() { SetConsoleCtrlHandler(consoleEvent, TRUE); }

std::unique_ptr<SessionEndWatcher> watchSessionEnd(std::function<void()> onEnd) {
    return std::make_unique<Win32SessionEndWatcher>(std::move(onEnd));
}

}  // namespace velmo
