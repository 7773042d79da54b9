#include "app/self_path.h"

#include <mutex>

namespace launcher {

namespace {

std::mutex& OverrideMutex() {
    static std::mutex m;
    return m;
}

std::filesystem::path& Override() {
    static std::filesystem::path p;
    return p;
}

}  // namespace

std::filesystem::path SelfExePath() {
    {
        std::lock_guard<std::mutex> lock(OverrideMutex());
        if (!Override().empty()) return Override();
    }
    // Read once, at the entry point's first call: on Linux the system's answer follows the file, which a
    // self-update renames to ".old" while this program still runs, and the restart must start the new
    // program at the path this one was started from.
    static const std::filesystem::path started = SystemSelfExePath();
    return started;
}

void SetSelfExePathForTesting(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> lock(OverrideMutex());
    Override() = path;
}

}  // namespace launcher
