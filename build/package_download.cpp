/*
 * Downloads the game's release package into `downloads`, checked against the digest its
 * description gives. DownloadPackage chooses a tag (the launcher's own version tag, otherwise the
 * latest release), builds the release address with ReleaseDownloadBase, and reads "<name>.json"
 * for the sha256 and size. It skips the download when a stamp in the play folder or its ".next"
 * folder already names that digest. A "cancelled" reason is passed on unchanged rather than
 * wrapped in a sentence.
 */
#include <nlohmann/json.hpp>

#include "app/release.h"
#include "build/package.h"
#include "build/tools.h"
#include "platform/json_fields.h"
#include "platform/paths.h"
#include "platform/transfer.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDownloadTitle = "Downloading the game's package";
// A package's description is a digest and a size.
constexpr uint64_t kDescriptionMostBytes = uint64_t{4} << 20;

}  // namespace

std::string ReleaseDownloadBase(const std::string& repo, const std::string& tag) {
    std::string base = repo;
    // Drops a trailing ".git": "x/game.git" with tag "v2" gives "x/game/releases/download/v2/".
    // The size check of 5 keeps a name that is only ".git" whole.
    if (base.size() >= 5 && base.compare(base.size() - 4, 4, ".git") == 0) base.resize(base.size() - 4);
    return base + "/releases/download/" + tag + "/";
}

bool Builder::DownloadPackage(const std::string& name, std::string& err, std::string& sha256,
                              const fs::path& downloads, fs::path& package) {
    // A release launcher takes the package of its own release; a development build the latest one.
    std::string tag = game.version;
    if (!IsVersionTag(tag)) {
        Release latest;
        std::string why;
        if (!FetchLatestRelease(*http, game, latest, why, &stop)) {
            err = why == "cancelled" ? why : "Could not find the game's package: " + why;
            return false;
        }
        tag = latest.tag_name;
    }
    const std::string base = ReleaseDownloadBase(game.repo, tag);

    std::string text;
    std::string why;
    if (!FetchText(*http, base + name + ".json", kDescriptionMostBytes, text, why, &stop)) {
        err = why == "cancelled" ? why : "Could not find the game's package for " + tag + ": " + why;
        return false;
    }
    // Text that is too large or not JSON becomes a null value, which the check below rejects like
    // a missing digest.
    nlohmann::json description =
        JsonWithinBounds(text, "", why) ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
    // Without a digest the download would be taken unchecked, whatever arrived.
    auto digest = description.is_object() ? description.find("sha256") : description.end();
    if (!description.is_object() || digest == description.end() || !digest->is_string() ||
        digest->get<std::string>().empty()) {
        err = "The package's description for " + tag + " could not be read.";
        return false;
    }
    sha256 = digest->get<std::string>();
    uint64_t size = 0;
    auto sizeValue = description.find("size");
    // A size that is missing or not an unsigned number stays 0, and progress then reports -1 for
    // an unknown fraction.
    if (sizeValue != description.end() && sizeValue->is_number_unsigned()) size = sizeValue->get<uint64_t>();

    std::error_code ec;
    // `package` is set before the early returns, so a caller has its path even when nothing is
    // downloaded.
    fs::create_directories(downloads, ec);
    package = downloads / Utf8Path(name);

    // No download for a package that is already unpacked, or already installed and complete.
    std::string stamp;
    if (ReadWholeFile(PlayDir() / ".next" / kStampName, stamp) && stamp == sha256) return true;
    // The play folder's stamp counts only while the game is also installed; the ".next" stamp
    // counts on its own.
    if (ReadWholeFile(PlayDir() / kStampName, stamp) && stamp == sha256 && IsInstalled()) return true;

    Report(kDownloadTitle, "", 0);
    ProgressSink progress = [this, size](uint64_t done, uint64_t) {
        Report(kDownloadTitle, FormatSize(done) + " of " + FormatSize(size),
               size > 0 ? static_cast<double>(done) / static_cast<double>(size) : -1);
    };
    return Download(*http, base + name, package, sha256, size, progress, &stop, err);
}

}  // namespace launcher
