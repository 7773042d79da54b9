/*
 * Windows versions of the shell helpers: the common file dialog picks the game's copy,
 * ShellExecuteW opens things, GetDiskFreeSpaceExW measures free space, MultiByteToWideChar
 * produces UTF-16 text and a message box shows start-up errors. Failures surface as an empty path,
 * an empty text, 0 or no effect, never as an error report.
 */
#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>

#include "app/shell.h"

namespace launcher {

std::filesystem::path PickPath(void* owner, bool folderMode, const WideText* title) {
    IFileOpenDialog* dialog = nullptr;
    // CoCreateInstance needs COM initialized on the calling thread; without it the picker returns
    // an empty path.
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog)))) {
        return {};
    }
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    // Only file-system items may be picked, so SIGDN_FILESYSPATH below yields a real path.
    options |= FOS_FORCEFILESYSTEM;
    if (folderMode) options |= FOS_PICKFOLDERS;
    dialog->SetOptions(options);
    if (folderMode) {
        dialog->SetTitle(title != nullptr ? title->c_str() : L"Choose the folder with the game's files");
    } else {
        const COMDLG_FILTERSPEC filters[] = {
            {L"Xbox disc image or default.xbe", L"*.iso;default.xbe"},
            {L"All files", L"*.*"},
        };
        dialog->SetFileTypes(2, filters);
        dialog->SetTitle(L"Choose the game's disc image");
    }
    std::filesystem::path result;
    // Show fails when the user cancels, which leaves the result empty.
    if (SUCCEEDED(dialog->Show(static_cast<HWND>(owner)))) {
        IShellItem* item = nullptr;
        if (SUCCEEDED(dialog->GetResult(&item))) {
            PWSTR name = nullptr;
            if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &name))) {
                result = std::filesystem::path(name);
                // The display name is COM-allocated and is freed once it has been copied into the
                // path.
                CoTaskMemFree(name);
            }
            item->Release();
        }
    }
    dialog->Release();
    return result;
}

void OpenInShell(const std::string& utf8) {
    WideText wide = WidenUtf8(utf8);
    ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void OpenPathInShell(const std::filesystem::path& path) {
    // The path's native wide text goes straight to the call, with no UTF-8 round trip.
    ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

uint64_t FreeSpaceOf(const std::filesystem::path& path) {
    std::filesystem::path p = path;
    // Climbs to the nearest ancestor that exists, because free space cannot be asked of a missing
    // folder.
    while (!p.empty() && GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES) {
        std::filesystem::path parent = p.parent_path();
        // The root of a missing drive is its own parent: stop there instead of looping.
        if (parent == p) break;
        p = parent;
    }
    ULARGE_INTEGER available{};
    if (p.empty() || !GetDiskFreeSpaceExW(p.c_str(), &available, nullptr, nullptr)) return 0;
    return available.QuadPart;
}

WideText WidenUtf8(const std::string& utf8) {
    if (utf8.empty()) return {};
    // The first call measures the UTF-16 length; the second fills a buffer of exactly that size.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    WideText out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

void ShowStartupError(const std::string& caption, const std::string& text) {
    MessageBoxW(nullptr, WidenUtf8(text).c_str(), WidenUtf8(caption).c_str(), MB_ICONERROR);
}

}  // namespace launcher
