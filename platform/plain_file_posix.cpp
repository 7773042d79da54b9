#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "platform/file_ops.h"
#include "platform/plain_file.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// A name that keeps being taken between our removal and our exclusive create is given up on.
constexpr int kTries = 5;

std::string Reason(int code) {
    return std::error_code(code, std::generic_category()).message();
}

// An entry: `name` in the open folder `dir`, or a path (dir AT_FDCWD).
struct At {
    int dir;
    const char* name;
};

At ByPath(const fs::path& path) {
    return At{AT_FDCWD, path.c_str()};
}

// The entry `name` of a held folder; false with the reason when it is not one plain name of a folder
// that is held and still stands at its path.
bool InHeld(const HeldFolder& folder, const fs::path& name, At& at, std::string& err) {
    const std::string& text = name.native();
    if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos) {
        err = Reason(EINVAL);
        return false;
    }
    if (!folder.StillInPlace()) {
        err = "its folder was moved or replaced";
        return false;
    }
    at = At{static_cast<int>(folder.Handle()), text.c_str()};
    return true;
}

// Our own name for what stands there, unless it is a folder: the file or link it names stays as it is.
bool Unlink(At at, std::string& err) {
    if (::unlinkat(at.dir, at.name, 0) == 0 || errno == ENOENT) return true;
    err = Reason(errno);
    return false;
}

// A new file, never through anything at the name: O_EXCL fails on anything there, a dangling link too.
int CreateExclusive(At at, int flags, std::string& err) {
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (!Unlink(at, err)) return -1;
        const int fd = ::openat(at.dir, at.name, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) {
            err = Reason(errno);
            return -1;
        }
    }
    err = Reason(EEXIST);
    return -1;
}

// The plain file at `at` opened with `flags`, or -1 with the reason. Nothing but a plain file is opened
// at all: a device may act on being opened, and a FIFO would wait for a writer. O_NOFOLLOW and
// O_NONBLOCK guard the moment between the look and the open.
int OpenPlain(At at, int flags, struct stat& st, std::string& err, bool* missing) {
    if (::fstatat(at.dir, at.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int code = errno;
        if (code == ENOENT && missing != nullptr) *missing = true;
        err = Reason(code);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        err = S_ISLNK(st.st_mode) ? "a link stands there"
              : S_ISDIR(st.st_mode) ? "a folder stands there"
                                    : "it is not a plain file";
        return -1;
    }
    const int fd = ::openat(at.dir, at.name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOENT && missing != nullptr) *missing = true;
        err = code == ELOOP ? "a link stands there" : Reason(code);
        return -1;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
        ::close(fd);
        err = "it changed while it was opened";
        return -1;
    }
    st = opened;
    return fd;
}

bool OpenForAppendAt(At at, intptr_t& handle, uint64_t& size, std::string& err) {
    struct stat st {};
    if (::fstatat(at.dir, at.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            err = Reason(errno);
            return false;
        }
    } else if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
        const int fd = ::openat(at.dir, at.name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT && errno != ELOOP && errno != ENXIO) {
            err = Reason(errno);
            return false;
        }
        struct stat opened {};
        if (fd >= 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink == 1 &&
            opened.st_dev == st.st_dev && opened.st_ino == st.st_ino) {
            ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
            handle = fd;
            size = static_cast<uint64_t>(opened.st_size);
            return true;
        }
        if (fd >= 0) ::close(fd);
    }
    // Nothing there, a second name of a file (a hard link), or no plain file at all: made anew.
    const int fresh = CreateExclusive(at, O_WRONLY | O_APPEND, err);
    if (fresh < 0) return false;
    handle = fresh;
    size = 0;
    return true;
}

bool CreateAt(At at, intptr_t& handle, std::string& err) {
    const int fd = CreateExclusive(at, O_WRONLY, err);
    if (fd < 0) return false;
    handle = fd;
    return true;
}

bool ReadInPieces(At at, const std::function<bool(const char*, size_t)>& piece, std::string& err, bool* missing,
                  uint64_t most) {
    struct stat st {};
    const int fd = OpenPlain(at, O_RDONLY, st, err, missing);
    if (fd < 0) return false;
    if (static_cast<uint64_t>(st.st_size) > most) {
        ::close(fd);
        err = LargerThan(most);
        return false;
    }
    constexpr size_t kPiece = size_t{1} << 20;
    const std::unique_ptr<char[]> buffer(new char[kPiece]);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get(), kPiece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = Reason(errno);
            ok = false;
        } else if (n > 0 && !piece(buffer.get(), static_cast<size_t>(n))) {
            err.clear();
            ok = false;
        }
        if (n <= 0 || !ok) break;
    }
    ::close(fd);
    return ok;
}

}  // namespace

PlainFile::~PlainFile() {
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

bool PlainFile::OpenForAppend(const fs::path& path, uint64_t& size, std::string& err) {
    if (handle_ != kNone) Close(err);
    return OpenForAppendAt(ByPath(path), handle_, size, err);
}

bool PlainFile::OpenForAppend(const HeldFolder& folder, const fs::path& name, uint64_t& size, std::string& err) {
    if (handle_ != kNone) Close(err);
    At at{};
    return InHeld(folder, name, at, err) && OpenForAppendAt(at, handle_, size, err);
}

bool PlainFile::Create(const fs::path& path, std::string& err) {
    if (handle_ != kNone) Close(err);
    return CreateAt(ByPath(path), handle_, err);
}

bool PlainFile::Create(const HeldFolder& folder, const fs::path& name, std::string& err) {
    if (handle_ != kNone) Close(err);
    At at{};
    return InHeld(folder, name, at, err) && CreateAt(at, handle_, err);
}

bool PlainFile::Write(const char* data, size_t size, std::string& err) {
    const int fd = static_cast<int>(handle_);
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = Reason(n < 0 ? errno : EIO);
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool PlainFile::Flush(std::string& err) {
    if (::fsync(static_cast<int>(handle_)) == 0) return true;
    err = Reason(errno);
    return false;
}

bool PlainFile::Truncate(std::string& err) {
    if (::ftruncate(static_cast<int>(handle_), 0) == 0) return true;
    err = Reason(errno);
    return false;
}

bool PlainFile::Close(std::string& err) {
    if (handle_ == kNone) return true;
    const int fd = static_cast<int>(handle_);
    handle_ = kNone;
    if (::close(fd) == 0 || errno == EINTR) return true;
    err = Reason(errno);
    return false;
}

bool ReadPlainFileInPieces(const fs::path& path, const std::function<bool(const char*, size_t)>& piece,
                           std::string& err, bool* missing, uint64_t most) {
    if (missing != nullptr) *missing = false;
    return ReadInPieces(ByPath(path), piece, err, missing, most);
}

bool ReadPlainFileInPieces(const HeldFolder& folder, const fs::path& name,
                           const std::function<bool(const char*, size_t)>& piece, std::string& err, bool* missing,
                           uint64_t most) {
    if (missing != nullptr) *missing = false;
    At at{};
    return InHeld(folder, name, at, err) && ReadInPieces(at, piece, err, missing, most);
}

bool RemovePlainFile(const HeldFolder& folder, const fs::path& name, std::string& err) {
    At at{};
    return InHeld(folder, name, at, err) && Unlink(at, err);
}

bool RenamePlainFile(const HeldFolder& folder, const fs::path& from, const fs::path& to, std::string& err) {
    At source{};
    At target{};
    if (!InHeld(folder, from, source, err) || !InHeld(folder, to, target, err)) return false;
    struct stat st {};
    if (::fstatat(source.dir, source.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = Reason(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        err = "it is not a plain file";
        return false;
    }
    // renameat replaces what stands at `to` (a link as itself) and never follows it.
    if (::renameat(source.dir, source.name, target.dir, target.name) == 0) return true;
    err = Reason(errno);
    return false;
}

bool RemovePlainFile(const fs::path& path, std::string& err) {
    return Unlink(ByPath(path), err);
}

namespace {

// fsync of what `path` names, opened with `flags`; the descriptor is only read from.
bool Sync(const fs::path& path, int flags, std::string& err) {
    const int fd = ::open(path.c_str(), flags | O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err = Reason(errno);
        return false;
    }
    // A file system that keeps nothing of its own to flush says so with EINVAL: there is nothing to wait for.
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    if (!ok) err = Reason(errno);
    ::close(fd);
    return ok;
}

}  // namespace

bool FlushFile(const fs::path& path, std::string& err) {
    return Sync(path, O_NOFOLLOW, err);
}

bool RenameFinished(const fs::path& from, const fs::path& to, std::string& err) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    err = Reason(errno);
    return false;
}

// The folder may be reached through links: flushing it writes nothing to where they lead.
bool FlushFolder(const fs::path& folder, std::string& err) {
    return Sync(folder, O_DIRECTORY, err);
}

}  // namespace launcher
