// The notification-area icon on Windows: Shell_NotifyIconW on a hidden window whose message
// loop runs on the thread that calls run(). The menu opens on a click of either mouse button;
// the chosen item is queued for waitClick(). Changes from other threads are posted to the
// window and applied on its thread.

#include "platform/win32/win32_platform.h"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/win32/win32_text.h"

namespace velmo {
namespace {

using win32::toWide;

constexpr size_t kMaxPendingClicks = 64;  // a flood of clicks beyond this is dropped
constexpr UINT kIconMessage = WM_APP + 1;  // the icon's mouse events
constexpr UINT kUpdateMessage = WM_APP + 2;  // icon, tooltip or menu changed
constexpr UINT kIconId = 1;
constexpr wchar_t kWindowClass[] = L"VelmoVPN.Tray";

struct MenuItem {
    std::wstring title;
    std::string tooltip;
};

// An icon of about `size` pixels from the bytes of an ICO file (images stored as bitmaps or
// PNG): the smallest image at least that large, else the largest. Null when the bytes are not
// an ICO file.
HICON iconFromIco(std::string_view ico, int size) {
    auto u8 = [&](size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(ico[at])); };
    auto u16 = [&](size_t at) { return u8(at) | u8(at + 1) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (ico.size() < 6 || u16(0) != 0 || u16(2) != 1) return nullptr;
    const size_t count = u16(4);
    if (6 + 16 * count > ico.size()) return nullptr;
    long best = -1, bestSize = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t entry = 6 + 16 * i;
        const long width = u8(entry) == 0 ? 256 : static_cast<long>(u8(entry));
        const size_t length = u32(entry + 8), offset = u32(entry + 12);
        if (offset > ico.size() || length > ico.size() - offset || length < 8) continue;
        const bool better = best < 0 || (bestSize < size ? width > bestSize : (width >= size && width < bestSize));
        if (better) {
            best = static_cast<long>(i);
            bestSize = width;
        }
    }
    if (best < 0) return nullptr;
    const size_t entry = 6 + 16 * static_cast<size_t>(best);
    auto* bits = reinterpret_cast<PBYTE>(const_cast<char*>(ico.data() + u32(entry + 12)));
    return CreateIconFromResourceEx(bits, u32(entry + 8), TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
}

class Win32Tray final : public Tray {
public:
    ~Win32Tray() override {
        if (icon_) DestroyIcon(icon_);
    }

    void run(const std::function<void()>& onReady, const std::function<void()>& onExit) override {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &Win32Tray::windowProc;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = kWindowClass;
        RegisterClassExW(&windowClass);
        taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
        // A top-level window that is never shown (a message-only window would miss the
        // taskbar's restart broadcast).
        HWND window = CreateWindowExW(0, kWindowClass, L"VELMO VPN", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                      instance, this);
        bool quitAsked = false;
        {
            std::lock_guard lock(mutex_);
            window_ = window;
            quitAsked = quitAsked_;
        }
        if (window) {
            applyIcon(NIM_ADD);
        }
        if (onReady) onReady();
        if (window && !quitAsked) {
            MSG message;
            while (GetMessageW(&message, nullptr, 0, 0) > 0) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        } else if (!window) {
            // No window station to show an icon in (a service session): the loop is only
            // the wait for quit().
            std::unique_lock lock(mutex_);
            quitCv_.wait(lock, [this] { return quitAsked_; });
        }
        {
            std::lock_guard lock(mutex_);
            window_ = nullptr;
        }
        if (onExit) onExit();
    }

    void quit() override {
        std::lock_guard lock(mutex_);
        quitAsked_ = true;
        if (window_) {
            // The icon goes at once, from this thread: the process may end before the loop
            // has seen the close.
            NOTIFYICONDATAW data = iconData(window_);
            Shell_NotifyIconW(NIM_DELETE, &data);
            PostMessageW(window_, WM_CLOSE, 0, 0);
        }
        quitCv_.notify_all();
    }

    void setIcon(std::string_view icoBytes) override {
        std::lock_guard lock(mutex_);
        icoBytes_.assign(icoBytes);
        iconChanged_ = true;
        postUpdateLocked();
    }

    void setTooltip(const std::string& text) override {
        std::lock_guard lock(mutex_);
        tooltip_ = toWide(text);
        postUpdateLocked();
    }

    int addMenuItem(const std::string& title, const std::string& tooltip) override {
        std::lock_guard lock(mutex_);
        items_.push_back({toWide(title), tooltip});
        return static_cast<int>(items_.size()) - 1;
    }

    std::optional<int> waitClick(std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        if (!clicked_.wait(lock, stop, [this] { return !clicks_.empty(); })) return std::nullopt;
        const int id = clicks_.front();
        clicks_.pop_front();
        return id;
    }

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!self) return DefWindowProcW(window, message, wParam, lParam);
        return self->handle(window, message, wParam, lParam);
    }

    LRESULT handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == taskbarCreated_ && taskbarCreated_ != 0) {
            applyIcon(NIM_ADD);  // the taskbar restarted: the icon is gone with it
            return 0;
        }
        switch (message) {
            case kUpdateMessage:
                applyIcon(NIM_MODIFY);
                return 0;
            case kIconMessage:
                if (LOWORD(lParam) == WM_LBUTTONUP || LOWORD(lParam) == WM_RBUTTONUP || LOWORD(lParam) == WM_CONTEXTMENU)
                    showMenu(window);
                return 0;
            case WM_CLOSE:
                DestroyWindow(window);
                return 0;
            case WM_DESTROY: {
                NOTIFYICONDATAW data = iconData(window);
                Shell_NotifyIconW(NIM_DELETE, &data);
                PostQuitMessage(0);
                return 0;
            }
            default:
                return DefWindowProcW(window, message, wParam, lParam);
        }
    }

    static NOTIFYICONDATAW iconData(HWND window) {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = window;
        data.uID = kIconId;
        return data;
    }

    // On the window's thread: the icon as it now stands, added or modified.
    void applyIcon(DWORD operation) {
        HWND window = nullptr;
        std::string ico;
        std::wstring tooltip;
        bool iconChanged = false;
        {
            std::lock_guard lock(mutex_);
            window = window_;
            iconChanged = std::exchange(iconChanged_, false);
            if (iconChanged) ico = icoBytes_;
            tooltip = tooltip_;
        }
        if (!window) return;
        if (iconChanged) {
            if (HICON made = iconFromIco(ico, GetSystemMetrics(SM_CXSMICON))) {
                if (icon_) DestroyIcon(icon_);
                icon_ = made;
            }
        }
        NOTIFYICONDATAW data = iconData(window);
        data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        data.uCallbackMessage = kIconMessage;
        // Until the client hands its icon over: the program's own (resource 1).
        data.hIcon = icon_ ? icon_ : LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
        if (!data.hIcon) data.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
        wcsncpy(data.szTip, tooltip.c_str(), std::size(data.szTip) - 1);
        if (!Shell_NotifyIconW(operation, &data) && operation == NIM_MODIFY) Shell_NotifyIconW(NIM_ADD, &data);
    }

    void showMenu(HWND window) {
        std::vector<std::wstring> titles;
        {
            std::lock_guard lock(mutex_);
            for (const auto& item : items_) titles.push_back(item.title);
        }
        if (titles.empty()) return;
        HMENU menu = CreatePopupMenu();
        if (!menu) return;
        for (size_t i = 0; i < titles.size(); ++i) AppendMenuW(menu, MF_STRING, i + 1, titles[i].c_str());
        POINT at{};
        GetCursorPos(&at);
        // The menu closes when the user clicks elsewhere only if the window is in front.
        SetForegroundWindow(window);
        const int chosen = static_cast<int>(
            TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr));
        PostMessageW(window, WM_NULL, 0, 0);
        DestroyMenu(menu);
        if (chosen > 0) click(chosen - 1);
    }

    void click(int id) {
        {
            std::lock_guard lock(mutex_);
            if (clicks_.size() >= kMaxPendingClicks) return;
            clicks_.push_back(id);
        }
        clicked_.notify_all();
    }

    void postUpdateLocked() {
        if (window_) PostMessageW(window_, kUpdateMessage, 0, 0);
    }

    UINT taskbarCreated_ = 0;  // set before the window exists, read on its thread
    HICON icon_ = nullptr;     // used on the window's thread only

    std::mutex mutex_;  // guards the fields below
    std::condition_variable quitCv_;
    std::condition_variable_any clicked_;
    HWND window_ = nullptr;
    bool quitAsked_ = false;
    std::string icoBytes_;
    bool iconChanged_ = false;
    std::wstring tooltip_;
    std::vector<MenuItem> items_;
    std::deque<int> clicks_;
};

}  // namespace

std::unique_ptr<Tray> makeWin32Tray() { return std::make_unique<Win32Tray>(); }

// The notification-area icon; the stand-in's test hook does not exist here.
TrayOptions TrayOptions::fromEnvironment() { return {}; }
std::unique_ptr<Tray> makeTray(TrayOptions) { return makeWin32Tray(); }

}  // namespace velmo
