#pragma once

// Where an open handle is, by the path the system gives for it. Wine opens what a host's link leads to
// even when asked for the link itself, and shows the handle as no link: only that path tells. Windows only.

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/nt_calls_win.h"

namespace launcher {

// The system's full name of the entry the handle is open on ("\\Device\\HarddiskVolume1\\..." on
// Windows, "\\??\\C:\\..." under Wine); empty when it gives none. Asked of ntdll: kernel32's
// GetFinalPathNameByHandleW under Wine gives no path longer than MAX_PATH.
inline std::wstring HandlePath(HANDLE handle) {
    const nt::NtCalls& calls = nt::Nt();
    if (calls.queryObject == nullptr) return {};
    std::vector<unsigned char> buffer(2048);
    for (int attempt = 0; attempt < 3; ++attempt) {
        ULONG needed = 0;
        const NTSTATUS status = calls.queryObject(handle, static_cast<OBJECT_INFORMATION_CLASS>(1), buffer.data(),
                                                  static_cast<ULONG>(buffer.size()), &needed);
        if (NT_SUCCESS(status)) {
            const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
            if (name->Buffer == nullptr) return {};
            return std::wstring(name->Buffer, name->Length / sizeof(wchar_t));
        }
        // Too small: the size it asks for, or at most the longest name there is.
        buffer.resize(std::max<size_t>(needed, std::min<size_t>(buffer.size() * 8, 70000 * sizeof(wchar_t))));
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
