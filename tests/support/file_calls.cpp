/*
 * Helpers for tests that watch a child's file calls under strace on Linux. A test locates strace
 * with FindStrace, runs it with FileCallNoteArgs ahead of the child's command line and
 * OptionsWithoutLeakCheck in the child's sanitizer settings, then parses the notes file with
 * ReadFileCalls into flushes and renames in the order they appear.
 */
#include "support/file_calls.h"

#include <cstdlib>
#include <system_error>

namespace launcher::test {

namespace fs = std::filesystem;

// Returns the first of the three folders holding strace. A failed existence check counts as
// absent, and an empty path means none was found.
fs::path FindStrace() {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        std::error_code ec;
        if (fs::exists(fs::path(dir) / "strace", ec)) return fs::path(dir) / "strace";
    }
    return {};
}

std::vector<std::string> FileCallNoteArgs(const fs::path& notes) {
    // -f follows every child, -qq silences attach messages, -y shows each descriptor's path in
    // <...>, -o writes the notes file, and "--" ends strace's own options.
    return {"-f", "-qq", "-y", "-o", notes.string(), "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", "--"};
}

std::vector<FileCall> ReadFileCalls(const std::string& notes) {
    std::vector<FileCall> calls;
    for (size_t at = 0; at < notes.size();) {
        size_t end = notes.find('\n', at);
        if (end == std::string::npos) end = notes.size();
        const std::string line = notes.substr(at, end - at);
        at = end + 1;
        // Only lines that report a zero result or were cut off by another thread's call are kept;
        // failed calls are skipped.
        if (line.find(" = 0") == std::string::npos && line.find("<unfinished ...>") == std::string::npos) continue;
        // The paths in "..." (a rename's) or <...> (what a descriptor has open), in their order.
        std::vector<std::string> quoted;
        for (size_t q = 0; q < line.size(); ++q) {
            // For "fsync(3</d/f>) = 0" this yields quoted = {"/d/f"}. An opener with no closer
            // ends the scan of that line.
            const char close = line[q] == '"' ? '"' : line[q] == '<' ? '>' : '\0';
            if (close == '\0') continue;
            const size_t stop = line.find(close, q + 1);
            if (stop == std::string::npos) break;
            quoted.push_back(line.substr(q + 1, stop - q - 1));
            q = stop;
        }
        if (line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos) {
            if (!quoted.empty()) calls.push_back(FileCall{false, quoted[0], ""});
        } else if (line.find("rename") != std::string::npos && quoted.size() >= 2) {
            calls.push_back(FileCall{true, quoted[0], quoted[1]});
        }
    }
    return calls;
}

// For example, "halt_on_error=1" becomes "halt_on_error=1:detect_leaks=0". When the variable is
// unset or empty, the result is just "detect_leaks=0".
std::string OptionsWithoutLeakCheck() {
    const char* options = std::getenv("ASAN_OPTIONS");
    return std::string(options != nullptr && *options != '\0' ? std::string(options) + ":" : "") + "detect_leaks=0";
}

}  // namespace launcher::test
