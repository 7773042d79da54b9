/*
 * Makes the special file on POSIX with mkfifo, mknod or a link, and keeps strerror's reason when
 * that fails. For a FIFO it starts a thread that, after three seconds, tries a non-blocking
 * write-open every 50 ms until the destructor sets done_ and joins it. That open releases a reader
 * stuck in its own open. The thread uses at_ and done_ through this, so the object must outlive
 * it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/links.h"
#include "support/special_file.h"

namespace launcher::test {

namespace fs = std::filesystem;

SpecialFile::SpecialFile(Special kind, const fs::path& at) : at_(at) {
    std::error_code ec;
    fs::create_directories(at.parent_path(), ec);
    int made = -1;
    switch (kind) {
    case Special::kFifo:
        made = ::mkfifo(at.c_str(), 0600);
        break;
    case Special::kDevice:
        made = ::mknod(at.c_str(), S_IFCHR | 0600, ::makedev(1, 5));  // /dev/zero's numbers
        break;
    case Special::kLinkToZero:
        made = MakeLink(at, "/dev/zero") ? 0 : -1;
        break;
    }
    made_ = made == 0;
    if (!made_) why_ = std::string("cannot make ") + NameOf(kind) + " here: " + std::strerror(errno);
    if (!made_ || kind != Special::kFifo) return;
    releaser_ = std::thread([this] {
        const auto start = std::chrono::steady_clock::now();
        while (!done_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) continue;
            // Opens only while a reader waits there; closing it ends that reader's wait.
            const int fd = ::open(at_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    });
}

SpecialFile::~SpecialFile() {
    // Set before the join, so the loop ends within one 50 ms sleep.
    done_ = true;
    if (releaser_.joinable()) releaser_.join();
}

}  // namespace launcher::test
