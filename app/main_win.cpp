// The Windows program: one UI thread with a Win32 window, a Direct3D 11 swap chain (hardware, else WARP)
// and Dear ImGui's Win32 and Direct3D 11 backends.
#include <windows.h>
#include <d3d11.h>
#include <dwmapi.h>
#include <objbase.h>

#include <memory>
#include <string>

#include "app/app.h"
#include "app/frame.h"
#include "app/frame_loop.h"
#include "app/launcher.h"
#include "app/self_path.h"
#include "app/self_update.h"
#include "app/shell.h"
#include "imgui_impl_dx11.h"
#include "imgui_impl_win32.h"

// Declared by hand so WndProc can pass each message to ImGui's Win32 backend first.
extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

namespace {

using namespace launcher;

// The client size of the last resize, applied by the frame loop; 0 when none is pending (UI thread only).
UINT gPendingWidth = 0;
UINT gPendingHeight = 0;

// The Windows folder plus Fonts. The path is empty when the call fails or the path does not fit in
// MAX_PATH, and SetUpGui then gets the empty folder.
std::filesystem::path FontsFolder() {
    wchar_t buffer[MAX_PATH];
    UINT n = GetWindowsDirectoryW(buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    return std::filesystem::path(std::wstring(buffer, n)) / L"Fonts";
}

// Three outcomes: success; a lost device (removed or reset), which callers treat apart from other
// failures; and any other failure.
DeviceResult ResultOf(HRESULT hr) {
    if (SUCCEEDED(hr)) return DeviceResult::Ok;
    if (hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET) return DeviceResult::Lost;
    return DeviceResult::Failed;
}

// Holds one window's Direct3D 11 device, context, swap chain and render target view as raw COM
// pointers that Release gives back. The overrides let the frame loop rebuild the view, resize the
// buffers or recreate everything. guiReady tracks whether ImGui's DX11 backend runs on the current
// device, so that it is shut down only then.
struct Device final : FrameDevice {
    HWND window = nullptr;
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;
    IDXGISwapChain* swapChain = nullptr;
    ID3D11RenderTargetView* target = nullptr;
    bool guiReady = false;  // the GUI's Direct3D 11 backend runs on this device

    bool Create(HWND outputWindow) {
        window = outputWindow;
        DXGI_SWAP_CHAIN_DESC desc{};
        // A width and height of 0 take the size of the output window's client area.
        desc.BufferCount = 2;
        desc.BufferDesc.Width = 0;
        desc.BufferDesc.Height = 0;
        desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        desc.BufferDesc.RefreshRate.Numerator = 0;
        desc.BufferDesc.RefreshRate.Denominator = 0;
        desc.SampleDesc.Count = 1;
        desc.SampleDesc.Quality = 0;
        desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
        desc.OutputWindow = window;
        desc.Windowed = TRUE;
        desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
        desc.Flags = 0;
        // Feature level 11_0 is tried before 10_0, and `got` receives the one taken.
        const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_0};
        D3D_FEATURE_LEVEL got{};
        // Hardware comes first. WARP, the software rasteriser, is used when hardware fails or its
        // view cannot be made.
        for (D3D_DRIVER_TYPE driver : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}) {
            HRESULT hr = D3D11CreateDeviceAndSwapChain(nullptr, driver, nullptr, 0, levels, 2, D3D11_SDK_VERSION,
                                                       &desc, &swapChain, &device, &got, &context);
            if (SUCCEEDED(hr)) {
                if (CreateTarget() == DeviceResult::Ok) return true;
                // A device whose view failed is released before WARP is tried, so no half-made
                // pointers stay behind.
                Release();
            }
        }
        return false;
    }

    DeviceResult CreateTarget() override {
        // Releasing first keeps a repeated call from leaking the old view.
        ReleaseTarget();
        ID3D11Texture2D* buffer = nullptr;
        HRESULT hr = swapChain->GetBuffer(0, IID_PPV_ARGS(&buffer));
        if (FAILED(hr)) return ResultOf(hr);
        hr = device->CreateRenderTargetView(buffer, nullptr, &target);
        // The buffer's reference is dropped at once, because the view holds its own.
        buffer->Release();
        // A failed view leaves target null for ReleaseTarget.
        if (FAILED(hr)) target = nullptr;
        return ResultOf(hr);
    }

    DeviceResult ResizeBuffers(uint32_t width, uint32_t height) override {
        // The view goes first, because ResizeBuffers fails while views of the buffers are still
        // held.
        ReleaseTarget();
        // A count of 0 and DXGI_FORMAT_UNKNOWN keep the existing buffer count and format.
        return ResultOf(swapChain->ResizeBuffers(0, width, height, DXGI_FORMAT_UNKNOWN, 0));
    }

    // Stops the GUI backend before its device goes, then makes a new device and swap chain for the
    // same window and starts the backend on it. False when either step fails, and guiReady stays
    // false unless the backend started.
    bool Recreate() override {
        if (guiReady) ImGui_ImplDX11_Shutdown();
        guiReady = false;
        Release();
        if (!Create(window)) return false;
        guiReady = ImGui_ImplDX11_Init(device, context);
        return guiReady;
    }

    bool StillOccluded() override {
        // A test present draws nothing; it only tells whether the window is still covered.
        return swapChain->Present(0, DXGI_PRESENT_TEST) == DXGI_STATUS_OCCLUDED;
    }

    // Draws the GUI's frame to the view and presents it with vertical sync.
    PresentResult RenderAndPresent() {
        // The view is bound again every frame and cleared to the window colour before ImGui's draw
        // data is rendered.
        context->OMSetRenderTargets(1, &target, nullptr);
        context->ClearRenderTargetView(target, kClearColor);
        ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
        // A sync interval of 1 waits for the vertical blank, which caps the frame rate at the
        // display's.
        const HRESULT hr = swapChain->Present(1, 0);
        if (hr == DXGI_STATUS_OCCLUDED) return PresentResult::Occluded;
        if (ResultOf(hr) == DeviceResult::Lost) return PresentResult::Lost;
        return PresentResult::Shown;
    }

    void ReleaseTarget() {
        if (target != nullptr) {
            target->Release();
            target = nullptr;
        }
    }

    // Releases the view, swap chain, context and device in that order and nulls each pointer, so a
    // second call does nothing.
    void Release() {
        ReleaseTarget();
        if (swapChain != nullptr) swapChain->Release();
        if (context != nullptr) context->Release();
        if (device != nullptr) device->Release();
        swapChain = nullptr;
        context = nullptr;
        device = nullptr;
    }
};

LRESULT WINAPI WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Messages that ImGui takes end here with 1; all others go on to the cases below.
    if (ImGui_ImplWin32_WndProcHandler(hwnd, msg, wParam, lParam)) return 1;
    switch (msg) {
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_SIZE:
        // A minimise reports a size of 0, so it is skipped and the last real size stays pending
        // for the frame loop.
        if (wParam != SIZE_MINIMIZED) {
            gPendingWidth = LOWORD(lParam);
            gPendingHeight = HIWORD(lParam);
        }
        return 0;
    case WM_GETMINMAXINFO: {
        UINT dpi = GetDpiForWindow(hwnd);
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        // The minimum size is 640 × 480 at 96 DPI, scaled: at 144 DPI it is 960 × 720.
        info->ptMinTrackSize.x = static_cast<LONG>(dpi * 640u / 96u);
        info->ptMinTrackSize.y = static_cast<LONG>(dpi * 480u / 96u);
        return 0;
    }
    case WM_DPICHANGED: {
        const RECT* r = reinterpret_cast<const RECT*>(lParam);
        // The suggested rectangle is applied, so the window keeps its apparent size on a monitor
        // with another DPI.
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER);
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    // Per-monitor awareness v2 is set before any window exists, so GetDpiForWindow gives the real
    // DPI for the scale below.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    auto app = std::make_unique<App>();
    std::string err;
    // StartUp runs before any window exists. A refusal, such as another launcher on the same data
    // folder, shows its sentence and ends with 1.
    if (!StartUp(*app, SelfExePath(), BuiltinGameJson(), err)) {
        ShowStartupError("Launcher", err);
        app.reset();
        return 1;
    }
    OpenPageForScreenshot(*app);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_CLASSDC;
    wc.lpfnWndProc = WndProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    const std::wstring className = WidenUtf8(kWindowClassName);
    wc.lpszClassName = className.c_str();
    RegisterClassExW(&wc);

    const std::wstring title = WidenUtf8(WindowTitle(*app));
    HWND window = CreateWindowExW(0, className.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 100, 100, nullptr, nullptr, instance, nullptr);

    // The scale comes from the window's DPI when it is created and is fixed for the run: 144 DPI
    // gives 1.5, which makes a 1350 × 1050 window.
    const float scale = static_cast<float>(GetDpiForWindow(window)) / 96.0f;
    const int width = static_cast<int>(kWindowWidth * scale);
    const int height = static_cast<int>(kWindowHeight * scale);
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // Centres the window in the work area, which leaves out the taskbar.
    const int x = work.left + ((work.right - work.left) - width) / 2;
    const int y = work.top + ((work.bottom - work.top) - height) / 2;
    SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER);

    const BOOL dark = TRUE;
    (void)DwmSetWindowAttribute(window, 20, &dark, sizeof dark);

    Device d3d;
    if (!d3d.Create(window)) {
        MessageBoxW(window, L"Direct3D 11 could not start.", title.c_str(), MB_ICONERROR);
        // Without a device, the worker that StartUp started is stopped and joined before the
        // window, the class and COM are given back.
        StopWorker(*app);
        DestroyWindow(window);
        UnregisterClassW(className.c_str(), instance);
        CoUninitialize();
        app.reset();
        return 1;
    }
    // The window becomes visible only once the device exists.
    ShowWindow(window, SW_SHOWDEFAULT);

    ImFont* bold = SetUpGui(FontsFolder(), scale);
    ImGui_ImplWin32_Init(window);
    // guiReady records whether the DX11 backend started, so shut-down calls its Shutdown only
    // then.
    d3d.guiReady = ImGui_ImplDX11_Init(d3d.device, d3d.context);

    FrameLoop loop;
    bool ending = false;
    while (!ending) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            // Once WM_QUIT is seen, ending stays set while the rest of the queue is dispatched.
            if (msg.message == WM_QUIT) ending = true;
        }
        if (ending) break;

        // A minimised or covered window is not drawn: Present returns at once then, and drawing anyway
        // would keep a core busy for nothing.
        const WindowState shown{IsWindowVisible(window) != FALSE, IsIconic(window) != FALSE};
        // Prepare gets the window's state and the pending size. A false result skips drawing on
        // this pass.
        const bool draw = loop.Prepare(d3d, shown, gPendingWidth, gPendingHeight);
        if (draw) {
            ImGui_ImplDX11_NewFrame();
            ImGui_ImplWin32_NewFrame();
            ImGui::NewFrame();
            DrawUI(*app, window, bold);
            ImGui::Render();
            // The present's outcome is passed back to the loop.
            loop.Presented(d3d.RenderAndPresent());
        }

        // Checked on every pass, drawn or not, so a true result ends the loop even while the
        // window is hidden.
        if (RelaunchIfAsked(*app, SelfExePath())) break;
        // On a pass that does not draw, the thread sleeps until input arrives or kIdleWaitMs
        // passes, instead of spinning.
        if (!draw) MsgWaitForMultipleObjects(0, nullptr, FALSE, kIdleWaitMs, QS_ALLINPUT);
    }

    // A job that does not end in time does not keep the process, whose window is gone already (what it
    // leaves on disk is carried on or undone by the next run).
    if (!StopWorkerWithin(*app, kCloseWaitMs)) ExitProcess(0);
    // The GUI is torn down only after the worker has been joined: the backends first, then the
    // context, then the device.
    if (d3d.guiReady) ImGui_ImplDX11_Shutdown();
    ImGui_ImplWin32_Shutdown();
    ImGui::DestroyContext();
    d3d.Release();
    CoUninitialize();
    app.reset();
    return 0;
}
