#include <windows.h>

#include "platform/file_ops.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace launcher {

namespace fs = std::filesystem;

InstanceLock::~InstanceLock() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

InstanceLock::Result InstanceLock::Take(const fs::path& folder, std::string& err) {
    // What keeps the folder from being made (no right to write beside the launcher, a read-only disk) is
    // the reason to tell: the lock file's own failure would only say that its folder is missing.
    std::string why;
    if (!MakeFolders(folder, why)) {
        err = "(" + why + ")";
        return Result::CannotMakeFolder;
    }
    const fs::path file = folder / "launcher.lock";
    // Opened for reading without sharing: a second open fails until this process ends, whichever way it
    // ends. Reading is all it needs, so a read-only file or a folder there holds as well, and a link is
    // held as itself. Not inheritable, so no child keeps it. What stands there is opened first and a file
    // made only where nothing stands: nothing is ever made through a link that leads nowhere.
    for (int attempt = 0; attempt < 3; ++attempt) {
        HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        DWORD code = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (code == ERROR_FILE_NOT_FOUND) {
            h = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            code = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
            // Made by another launcher meanwhile: what stands there now is opened.
            if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
            if (code != 0 && code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION) {
                SetLastError(code);
                err = SystemErrorText("launcher.lock cannot be made there");
                return Result::CannotMake;
            }
        }
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return Result::HeldElsewhere;
        if (code == ERROR_PATH_NOT_FOUND) {
            SetLastError(code);
            err = SystemErrorText("launcher.lock cannot be made there");
            return Result::CannotMake;
        }
        if (code != 0) {
            SetLastError(code);
            err = SystemErrorText("launcher.lock there cannot be opened");
            return Result::CannotHold;
        }
        handle_ = reinterpret_cast<intptr_t>(h);
        return Result::Taken;
    }
    err = "launcher.lock there cannot be opened, nor made";
    return Result::CannotHold;
}

bool HeldOpen(const fs::path& file) {
    // Any handle another program holds refuses an open without sharing.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(h);
    return false;
}

bool RemoveUnlessHeld(const fs::path& file, bool) {
    // Opened for deletion without sharing, which fails while any other handle is open (a git that holds
    // its lock), and deleted as it is closed: nothing can open it between the look and the removal.
    HANDLE h = CreateFileW(file.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

}  // namespace launcher
