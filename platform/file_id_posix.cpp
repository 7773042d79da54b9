#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdlib>

#include "platform/file_id.h"

namespace launcher {

namespace {

bool IdOf(const struct stat& st, FileId& id) {
    id.volume = static_cast<uint64_t>(st.st_dev);
    id.index = static_cast<uint64_t>(st.st_ino);
    return IsKnownFileIndex(id.index);
}

}  // namespace

bool IdentifyFile(const std::filesystem::path& path, FileId& id) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    return IdOf(st, id);
}

bool IdentifyFolder(const std::filesystem::path& path, FileId& id, bool& mountRoot) {
    mountRoot = false;
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO, &sx) == 0) {
        // The volume as stat gives it, so that both identify a file alike.
        id.volume = static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
        id.index = sx.stx_ino;
        if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
            mountRoot = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
        } else {
            // A kernel before 5.8 tells no mount root: another file system at least shows by its volume.
            struct stat up;
            mountRoot = ::stat((path / "..").c_str(), &up) == 0 && static_cast<uint64_t>(up.st_dev) != id.volume;
        }
        return IsKnownFileIndex(id.index);
    }
    if (errno != ENOSYS) return false;
    return IdentifyFile(path, id);
}

bool ResolvePath(const std::filesystem::path& path, std::filesystem::path& resolved) {
    char* full = ::realpath(path.c_str(), nullptr);
    if (full == nullptr) return false;
    resolved = full;
    std::free(full);
    return true;
}

}  // namespace launcher
