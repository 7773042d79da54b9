#include "support/links.h"
#include "support/special_file.h"
#include "support/test_platform.h"

namespace launcher::test {

namespace fs = std::filesystem;

// Wine shows the host's root as drive Z:.
fs::path SpecialFile::Zero() {
    return L"Z:\\dev\\zero";
}

// Only Wine has host links to make; no Windows call makes a FIFO or a device.
SpecialFile::SpecialFile(Special kind, const fs::path& at) : at_(at) {
    if (kind != Special::kLinkToZero) {
        why_ = "Windows has no FIFOs or devices";
        return;
    }
    if (!RunningUnderWine()) {
        why_ = "there is no /dev/zero outside Wine";
        return;
    }
    std::error_code ec;
    fs::create_directories(at.parent_path(), ec);
    made_ = MakeLink(at, Zero());
    if (!made_) why_ = "the host's ln made no link";
}

SpecialFile::~SpecialFile() = default;

}  // namespace launcher::test
