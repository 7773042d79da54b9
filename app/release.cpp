/*
 * Finds the newest published launcher release for a game and orders version tags.
 * FetchLatestRelease turns the game's repository address into the host's REST address for its
 * latest release. It fetches at most 4 MiB of answer text and hands it to ReadLatestRelease, which
 * keeps the tag, name, notes and page address, plus the download address, size and SHA-256 of the
 * asset named for this system. ParseVersionTag turns tags such as "v1.10.3" into number groups,
 * which CompareVersionTags orders. Both host prefixes come from one shared CodeHost, which tests
 * can repoint before fetching.
 */
#include "app/release.h"

#include <nlohmann/json.hpp>

#include "game/game_definition.h"
#include "platform/json_fields.h"
#include "platform/transfer.h"

namespace launcher {

namespace {

// A release answer is kilobytes: its notes and a handful of assets.
constexpr uint64_t kReleaseAnswerMostBytes = uint64_t{4} << 20;

}  // namespace

// One instance for the process, returned by reference so callers can change both addresses; each
// URL built later reads whatever it holds at that moment.
CodeHost& CodeHostConfig() {
    static CodeHost host;
    return host;
}

std::vector<uint32_t> ParseVersionTag(const std::string& tag) {
    // A tag must start with 'v' or 'V' and then a digit, so "v", "1.2" and "v.1" give an empty
    // result, which callers read as not a version.
    if (tag.size() < 2 || (tag[0] != 'v' && tag[0] != 'V') || tag[1] < '0' || tag[1] > '9') return {};
    std::vector<uint32_t> numbers;
    uint64_t value = 0;
    bool inGroup = false;
    for (size_t i = 1; i < tag.size(); ++i) {
        const char c = tag[i];
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<uint64_t>(c - '0');
            // A group past 32 bits cannot be a version number of ours; wrapping would misorder it.
            if (value > UINT32_MAX) return {};
            inGroup = true;
        } else if (c == '.' && inGroup) {
            numbers.push_back(static_cast<uint32_t>(value));
            value = 0;
            inGroup = false;
        } else {
            return {};
        }
    }
    // A trailing dot leaves no open group, so "v1.2." is rejected; "v1.10.3" arrives here holding
    // {1, 10} and pushes 3.
    if (!inGroup) return {};
    numbers.push_back(static_cast<uint32_t>(value));
    return numbers;
}

bool IsVersionTag(const std::string& tag) { return !ParseVersionTag(tag).empty(); }

int CompareVersionTags(const std::string& a, const std::string& b) {
    const std::vector<uint32_t> x = ParseVersionTag(a);
    const std::vector<uint32_t> y = ParseVersionTag(b);
    // A tag that cannot be parsed sorts below any version tag, and two such tags compare equal;
    // for example ("v1", "main") gives 1 - 0 = 1.
    if (x.empty() || y.empty()) return static_cast<int>(!x.empty()) - static_cast<int>(!y.empty());
    // The shorter tag is padded with zeros, so "v1.2" equals "v1.2.0"; groups compare as numbers,
    // so "v1.10" is above "v1.9".
    const size_t n = x.size() > y.size() ? x.size() : y.size();
    for (size_t i = 0; i < n; ++i) {
        const uint32_t p = i < x.size() ? x[i] : 0;
        const uint32_t q = i < y.size() ? y[i] : 0;
        if (p != q) return p < q ? -1 : 1;
    }
    return 0;
}

std::string LatestReleaseApiUrl(const std::string& repository) {
    const CodeHost& host = CodeHostConfig();
    // Only addresses under the configured web prefix map to an API address; any other address
    // yields an empty text.
    if (repository.compare(0, host.web.size(), host.web) != 0) return {};
    std::string path = repository.substr(host.web.size());
    if (path.size() >= 5 && path.compare(path.size() - 4, 4, ".git") == 0) path.resize(path.size() - 4);
    while (!path.empty() && path.back() == '/') path.pop_back();
    // An owner with no repository part has no release address.
    if (path.empty() || path.find('/') == std::string::npos) return {};
    return host.api + "/repos/" + path + "/releases/latest";
}

std::string StringOrEmpty(const nlohmann::json& json, const std::string& key) {
    if (!json.is_object()) return {};
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::string LauncherAssetName(const GameDefinition& game) {
#ifdef _WIN32
    return game.shortName + "Launcher.exe";
#else
    // The releases publish the Windows program only: downloaded here it would replace this launcher with
    // one that cannot run.
    (void)game;
    return {};
#endif
}

bool ReadLatestRelease(const std::string& text, const std::string& assetName, Release& release, std::string& err) {
    if (!JsonWithinBounds(text, "the latest release's answer", err)) return false;
    // Parsing runs without exceptions: malformed text gives a discarded value, which is not an
    // object and so reports "no published release".
    const nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
    if (!answer.is_object() || !answer.contains("tag_name")) {
        err = "no published release";
        return false;
    }

    Release found;
    found.tag_name = StringOrEmpty(answer, "tag_name");
    found.name = StringOrEmpty(answer, "name");
    found.body = StringOrEmpty(answer, "body");
    found.html_url = StringOrEmpty(answer, "html_url");

    auto assets = answer.find("assets");
    // With an empty asset name no asset is examined and the download address stays empty; the loop
    // does not stop at the first asset whose name matches.
    if (!assetName.empty() && assets != answer.end() && assets->is_array()) {
        for (const nlohmann::json& asset : *assets) {
            if (!asset.is_object() || StringOrEmpty(asset, "name") != assetName) continue;
            found.download_url = StringOrEmpty(asset, "browser_download_url");
            found.size = 0;
            auto size = asset.find("size");
            // The size comes only from a non-negative JSON integer; a missing, negative or
            // fractional size leaves 0.
            if (size != asset.end() && size->is_number_unsigned()) {
                found.size = size->get<uint64_t>();
            } else if (size != asset.end() && size->is_number_integer() && size->get<int64_t>() >= 0) {
                found.size = static_cast<uint64_t>(size->get<int64_t>());
            }
            const std::string digest = StringOrEmpty(asset, "digest");
            // Only a digest of the form "sha256:<hex>" is recorded, with the prefix removed; any
            // other form sets no hash.
            if (digest.size() >= 7 && digest.compare(0, 7, "sha256:") == 0) found.sha256 = digest.substr(7);
        }
    }

    // A release without a usable tag cannot be compared with ours, so it is no release to offer.
    if (found.tag_name.empty()) {
        err = "no published release";
        return false;
    }
    // The caller's Release changes only on success.
    release = std::move(found);
    return true;
}

bool FetchLatestRelease(Http& http, const GameDefinition& game, Release& release, std::string& err,
                        const std::atomic<bool>* stop) {
    const std::string url = LatestReleaseApiUrl(game.repo);
    if (url.empty()) {
        err = "the game's repository is not on GitHub";
        return false;
    }
    std::string text;
    // The answer is capped at kReleaseAnswerMostBytes (4 MiB), and the fetch's own error text is
    // passed through.
    if (!FetchText(http, url, kReleaseAnswerMostBytes, text, err, stop)) return false;
    // Outside Windows the asset name is empty, so the release has a tag but no download address.
    return ReadLatestRelease(text, LauncherAssetName(game), release, err);
}

}  // namespace launcher
