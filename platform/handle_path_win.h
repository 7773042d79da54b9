#pragma once

// Where an open handle is, by the path the system gives for it. Wine opens what a host's link leads to
// even when asked for the link itself, and shows the handle as no link: only that path tells. Windows only.

#include <windows.h>

#include <string>

namespace launcher {

// The path of the entry the handle is open on, in its "\\?\" form; empty when the system gives none.
inline std::wstring HandlePath(HANDLE handle) {
    std::wstring path(MAX_PATH, L'\0');
    for (int i = 0; i < 2; ++i) {
        const DWORD n = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(n + 1);
    }
    return {};
}

// Whether `path` (a HandlePath) is that of the entry `name` of the folder whose HandlePath is `folder`.
inline bool IsEntryPath(const std::wstring& path, std::wstring folder, const std::wstring& name) {
    if (folder.empty() || path.empty()) return false;
    if (folder.back() != L'\\') folder += L'\\';
    folder += name;
    return CompareStringOrdinal(path.c_str(), static_cast<int>(path.size()), folder.c_str(),
                                static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

// Whether `handle` is open on the entry `name` of the folder whose HandlePath is `folder` itself, rather
// than on what a link there leads to. False when either path is unknown.
inline bool OnItsName(HANDLE handle, const std::wstring& folder, const std::wstring& name) {
    return IsEntryPath(HandlePath(handle), folder, name);
}

}  // namespace launcher
