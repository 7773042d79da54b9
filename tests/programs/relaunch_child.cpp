// Stands in for the launcher through its self-updates: copied to where a launcher would lie, it updates
// itself from a release and restarts as the launcher does, with the launcher's own code and the system's
// answer for its own path.
//   relaunch_child update   downloads RELAUNCH_URL (RELAUNCH_SHA256, RELAUNCH_SIZE) over itself and
//                           restarts the program at its own path
//   relaunch_child          (as restarted) appends "<own path> new|old" to RELAUNCH_RECORD, "new" when its
//                           own file ends with RELAUNCH_MARK; removes the replaced launcher as the start-up
//                           does; updates and restarts again while RELAUNCH_RECORD holds fewer than
//                           RELAUNCH_ROUNDS lines
// Exits 0 after a restart, 1 when the update or the restart failed (the reason on stderr).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "app/app.h"
#include "app/self_path.h"
#include "app/self_update.h"
#include "platform/paths.h"

namespace {

using namespace launcher;

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int UpdateAndRestart() {
    App app;
    Release release;
    release.tag_name = "v9.0.0";
    release.download_url = Env("RELAUNCH_URL");
    release.sha256 = Env("RELAUNCH_SHA256");
    release.size = std::strtoull(Env("RELAUNCH_SIZE").c_str(), nullptr, 10);
    std::string err;
    if (!UpdateLauncher(app, release, err)) {
        std::fprintf(stderr, "update: %s\n", err.c_str());
        return 1;
    }
    if (!RelaunchIfAsked(app, SelfExePath())) {
        std::lock_guard<std::mutex> lock(app.mutex);
        std::fprintf(stderr, "restart: %s\n", app.error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Taken first, as the entry points do.
    const std::filesystem::path self = SelfExePath();
    if (argc >= 2 && std::string(argv[1]) == "update") return UpdateAndRestart();

    const std::filesystem::path record = Utf8Path(Env("RELAUNCH_RECORD"));
    const std::string mark = Env("RELAUNCH_MARK");
    const std::string own = ReadAll(SystemSelfExePath());
    const bool isNew = !mark.empty() && own.size() >= mark.size() &&
                       own.compare(own.size() - mark.size(), mark.size(), mark) == 0;
    {
        std::ofstream out(record, std::ios::binary | std::ios::app);
        out << PathUtf8(SystemSelfExePath()) << (isNew ? " new" : " old") << "\n";
    }
    RemoveReplacedLauncher(self);
    const std::string lines = ReadAll(record);
    const long rounds = std::strtol(Env("RELAUNCH_ROUNDS").c_str(), nullptr, 10);
    long seen = 0;
    for (char c : lines) seen += c == '\n';
    if (seen < rounds) return UpdateAndRestart();
    return 0;
}
