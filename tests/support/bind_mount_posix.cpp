#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "support/bind_mount.h"

namespace launcher::test {

BindMount::BindMount(const std::filesystem::path& source, const std::filesystem::path& target) : target_(target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) {
        mounted_ = true;
    } else {
        why_ = std::string("a bind mount is refused here: ") + std::strerror(errno);
    }
}

BindMount::~BindMount() {
    // Detached, so that a file still open below it never keeps the test's folder from going.
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
}

}  // namespace launcher::test
