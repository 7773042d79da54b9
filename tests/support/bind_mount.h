#pragma once

#include <filesystem>
#include <string>

namespace launcher::test {

// A bind mount of the folder `source` on the folder `target`, undone with the object: the same folder
// under a second path that is no link. `mounted()` is false (and `why()` says why) where no mount can be
// made: on Windows, or where this process may not mount (not root, or a container that forbids it).
class BindMount {
public:
    BindMount(const std::filesystem::path& source, const std::filesystem::path& target);
    ~BindMount();
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    std::filesystem::path target_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace launcher::test
