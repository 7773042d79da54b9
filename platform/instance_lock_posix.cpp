#include "platform/instance_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

enum class Hold { Held, Free, Unknown };

// Whether any process has the file with this device and inode open, by its descriptors in /proc.
Hold HeldByAnyProcess(dev_t device, ino_t inode) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return Hold::Unknown;
    Hold hold = Hold::Free;
    while (dirent* entry = ::readdir(proc)) {
        const char* pid = entry->d_name;
        if (*pid < '0' || *pid > '9') continue;
        const std::string fdDir = std::string("/proc/") + pid + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (fds == nullptr) {
            // Gone meanwhile, or another user's.
            if (errno == EACCES || errno == EPERM) hold = Hold::Unknown;
            continue;
        }
        while (dirent* fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            struct stat st;
            if (::stat((fdDir + "/" + fd->d_name).c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) {
                hold = Hold::Held;
                break;
            }
        }
        ::closedir(fds);
        if (hold == Hold::Held) break;
    }
    ::closedir(proc);
    return hold;
}

}  // namespace

InstanceLock::~InstanceLock() {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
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
    // Close-on-exec: a child the launcher starts must not keep the folder locked after it is gone. Never
    // blocking: a FIFO there is no reason to wait.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        const int code = errno;
        struct stat st;
        if (::lstat(file.c_str(), &st) != 0) {
            err = SystemErrorText("launcher.lock cannot be made there", code);
            return Result::CannotMake;
        }
        // Something stands there that cannot be opened for writing: a link, a folder, or a file that is
        // read-only to this user or on a read-only disk. flock holds a read-only descriptor as well. A link
        // is held at what it leads to, but only at a plain file or a folder: opening a device or a FIFO
        // could do something.
        struct stat target;
        if (::stat(file.c_str(), &target) != 0) {
            err = errno == ENOENT ? "launcher.lock there is a link that leads nowhere"
                                  : SystemErrorText("launcher.lock there cannot be opened", errno);
            return Result::CannotHold;
        }
        if (!S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode)) {
            err = "launcher.lock there is neither a file nor a folder";
            return Result::CannotHold;
        }
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        struct stat opened;
        if (fd < 0) {
            err = SystemErrorText("launcher.lock there cannot be opened", errno);
            return Result::CannotHold;
        }
        if (::fstat(fd, &opened) != 0 || opened.st_dev != target.st_dev || opened.st_ino != target.st_ino) {
            ::close(fd);
            err = "launcher.lock there changed while it was opened";
            return Result::CannotHold;
        }
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) return Result::HeldElsewhere;
        err = SystemErrorText("launcher.lock there cannot be locked", code);
        return Result::CannotHold;
    }
    handle_ = fd;
    return Result::Taken;
}

bool HeldOpen(const fs::path& file) {
    struct stat st;
    return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && HeldByAnyProcess(st.st_dev, st.st_ino) == Hold::Held;
}

bool RemoveUnlessHeld(const fs::path& file, bool whenUnknown) {
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const Hold hold = HeldByAnyProcess(st.st_dev, st.st_ino);
    if (hold == Hold::Held || (hold == Hold::Unknown && !whenUnknown)) return false;
    return ::unlink(file.c_str()) == 0;
}

}  // namespace launcher
