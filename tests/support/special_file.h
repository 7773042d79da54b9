// What another program may leave at one of the launcher's own names that is no plain file: a FIFO, whose
// open waits for a writer for ever; a device, which may act on being opened and never ends when read; a
// link to "/dev/zero", which never ends either.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace launcher::test {

enum class Special { kFifo, kDevice, kLinkToZero };

inline const char* NameOf(Special kind) {
    switch (kind) {
    case Special::kFifo:
        return "a FIFO";
    case Special::kDevice:
        return "a device";
    case Special::kLinkToZero:
        return "a link to /dev/zero";
    }
    return "";
}

class SpecialFile {
public:
    // Makes `kind` at `at` (its folder too). A FIFO gets a writer now and then once three seconds have
    // passed, for as long as the object lives: a reader blocked in its open is let go, so that a test of
    // one fails by its time instead of hanging.
    SpecialFile(Special kind, const std::filesystem::path& at);
    ~SpecialFile();
    SpecialFile(const SpecialFile&) = delete;
    SpecialFile& operator=(const SpecialFile&) = delete;

    // False with why() when this system or user cannot make it (Windows has no FIFOs or devices, a device
    // needs root's rights).
    bool made() const { return made_; }
    const std::string& why() const { return why_; }

private:
    std::filesystem::path at_;
    bool made_ = false;
    std::string why_;
    std::atomic<bool> done_{false};
    std::thread releaser_;
};

}  // namespace launcher::test
