#include "support/special_file.h"

namespace launcher::test {

// Windows has no FIFOs or devices, and Wine shows neither a host's device nor a link to one: there is
// nothing of the kind for a Windows program to open.
SpecialFile::SpecialFile(Special, const std::filesystem::path& at)
    : at_(at), why_("Windows has no FIFOs or devices") {}

SpecialFile::~SpecialFile() = default;

}  // namespace launcher::test
