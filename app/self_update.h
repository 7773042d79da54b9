#pragma once

#include <filesystem>
#include <string>

namespace launcher {

struct App;
struct Release;

// Downloads the release's launcher beside the running one ("<own path>.new") and swaps the two by
// renames, keeping the running one as "<own path>.old". True means the new executable stands at the
// own path and the App's relaunch flag is set; on every failure a working launcher stays at the own path.
bool UpdateLauncher(App& app, const Release& release, std::string& err);

// After each frame: once a self-update has put a new executable in place and no job runs, starts the one
// at `exePath`, the path this launcher was started from. True when it started and the frame loop should
// end; a failure is shown as the App's error and not retried.
bool RelaunchIfAsked(App& app, const std::filesystem::path& exePath);

// At start-up: removes "<exePath>.old", the executable a self-update replaced; errors are ignored.
void RemoveReplacedLauncher(const std::filesystem::path& exePath);

}  // namespace launcher
