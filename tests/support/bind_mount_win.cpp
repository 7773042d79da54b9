/*
 * On Windows no mount is ever made; the object only keeps the reason, and undoing does nothing.
 */
#include "support/bind_mount.h"

namespace launcher::test {

BindMount::BindMount(const std::filesystem::path&, const std::filesystem::path& target) : target_(target) {
    why_ = "Windows has no bind mounts (its mount points are links, which the link cases cover)";
}

BindMount::~BindMount() = default;

}  // namespace launcher::test
