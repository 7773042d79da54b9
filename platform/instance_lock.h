#pragma once

// One launcher at a time in a data folder, and the lock files of programs that may have died.

#include <cstdint>
#include <filesystem>
#include <string>

namespace launcher {

// The data folder's lock: whatever stands at the name "launcher.lock" in it, held open and locked (flock on
// POSIX, opened without sharing on Windows) from Take until the object goes or the process ends, however it
// ends, so a crash never leaves it behind. What cannot be opened for writing (a file that is read-only to
// this user, a folder, a link) is held read-only, and nothing in it changes; a POSIX link is held at the
// file or folder it leads to, never written through.
class InstanceLock {
public:
    enum class Result {
        Taken,
        HeldElsewhere,
        // The folder itself is missing and cannot be made; `err` holds the system's reason alone
        // ("(13: Permission denied)").
        CannotMakeFolder,
        // Nothing stands at the name and no lock file could be made there.
        CannotMake,
        // Something stands at the name that cannot be held.
        CannotHold,
    };

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Makes `folder` when it is missing and takes its lock. HeldElsewhere when another process holds it;
    // CannotMakeFolder, CannotMake and CannotHold with why in `err` ("launcher.lock cannot be made there
    // (13: Permission denied)").
    Result Take(const std::filesystem::path& folder, std::string& err);
    bool Held() const { return handle_ != -1; }

private:
    intptr_t handle_ = -1;  // a file descriptor, or a Windows file handle
};

// Whether a running program is known to hold `file` open: on POSIX by the descriptors in /proc (Linux hides
// other users' programs, which then count as not holding it), on Windows by any open handle.
bool HeldOpen(const std::filesystem::path& file);

// Removes the file `file` unless a running process holds it open. Where that cannot be told (Linux
// hides other users' processes from this one), it is removed only when `whenUnknown`. True when it was
// removed.
bool RemoveUnlessHeld(const std::filesystem::path& file, bool whenUnknown);

}  // namespace launcher
