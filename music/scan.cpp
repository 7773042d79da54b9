#include "music/scan.h"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "platform/ascii.h"
#include "platform/file_id.h"
#include "platform/file_ops.h"
#include "platform/paths.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

std::string FileNameUtf8(const fs::path& path) {
    return PathUtf8(path.filename());
}

// Names that only differ in case keep one order from run to run, so the songs keep their numbers.
void SortByName(std::vector<fs::path>& paths) {
    std::vector<std::pair<std::string, std::string>> keys;
    keys.reserve(paths.size());
    for (const fs::path& path : paths) {
        std::string name = FileNameUtf8(path);
        keys.emplace_back(LowerAscii(name), std::move(name));
    }
    std::vector<size_t> order(paths.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    std::vector<fs::path> sorted;
    sorted.reserve(paths.size());
    for (size_t i : order) sorted.push_back(std::move(paths[i]));
    paths = std::move(sorted);
}

struct Listing {
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
};

bool IsSet(const std::atomic<bool>* stop) {
    return stop != nullptr && stop->load(std::memory_order_relaxed);
}

// A folder's audio files and sub-folders, links followed, each sorted by name. What cannot be listed or
// looked at is left out; a listing that breaks off (or that a stop ends) keeps what came before.
Listing ListFolder(const fs::path& folder, const std::atomic<bool>* stop) {
    Listing out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end && !IsSet(stop); it.increment(ec)) {
        std::error_code statusError;
        const fs::file_status status = it->status(statusError);
        if (statusError) continue;
        if (fs::is_directory(status)) {
            out.folders.push_back(it->path());
        } else if (fs::is_regular_file(status) && IsAudioFile(it->path())) {
            out.files.push_back(it->path());
        }
    }
    SortByName(out.files);
    SortByName(out.folders);
    return out;
}

// The non-empty components of where `folder` really lies, links resolved, ASCII case folded (Windows
// ignores case). A folder that does not exist yet is placed below its nearest ancestor that does.
std::vector<std::string> ResolvedParts(const fs::path& folder) {
    std::error_code ec;
    fs::path full = fs::absolute(folder, ec);
    if (ec) full = folder;
    full = full.lexically_normal();
    fs::path rest;
    fs::path resolved;
    for (fs::path at = full; !ResolvePath(at, resolved);) {
        const fs::path up = at.parent_path();
        if (up == at || up.empty()) {
            resolved = full;
            rest.clear();
            break;
        }
        rest = rest.empty() ? at.filename() : at.filename() / rest;
        at = up;
    }
    std::vector<std::string> parts;
    for (const fs::path& part : resolved / rest) {
        std::string text = LowerAscii(PathUtf8(part));
        if (!text.empty() && text != ".") parts.push_back(std::move(text));
    }
    return parts;
}

// What identifies a folder the walk meets.
struct Seen {
    std::optional<FileId> id;  // none where the volume numbers no files
    bool mountRoot = false;
};

Seen Look(const fs::path& folder) {
    FileId id;
    bool mountRoot = false;
    const bool known = IdentifyFolder(folder, id, mountRoot);
    return Seen{known ? std::optional<FileId>(id) : std::nullopt, mountRoot};
}

struct IdLess {
    bool operator()(const FileId& a, const FileId& b) const {
        return a.volume != b.volume ? a.volume < b.volume : a.index < b.index;
    }
};
using IdSet = std::set<FileId, IdLess>;

// Adds the identity of every folder below `top` (links and mounts inside it are not the launcher's, and
// are not entered). Ends early, with what it has, once `stop` is set.
void AddFoldersBelow(const fs::path& top, IdSet& ids, const std::atomic<bool>* stop) {
    std::vector<fs::path> pending{top};
    while (!pending.empty()) {
        const fs::path at = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        for (fs::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) {
            if (IsSet(stop)) return;
            std::error_code typeError;
            if (!it->is_directory(typeError) || IsLink(it->path())) continue;
            const Seen seen = Look(it->path());
            if (seen.mountRoot) continue;
            if (seen.id) ids.insert(*seen.id);
            pending.push_back(it->path());
        }
    }
}

// A folder of the launcher's own: its identity, and where it really lies.
struct LeftOut {
    fs::path folder;
    std::optional<FileId> id;
    std::vector<std::string> parts;
};

// What the walk has seen. Every folder is walked once: folders that links share, however many links lead
// to them, and links back up the walk, which would make it endless. Folders that cannot be identified are
// walked each time they are met, down to the depth limit.
class Walk {
public:
    Walk(const std::vector<fs::path>& leaveOut, std::vector<std::string>* warnings, const std::atomic<bool>* stop)
        : warnings_(warnings), stop_(stop) {
        for (const fs::path& folder : leaveOut) {
            leaveOut_.push_back(LeftOut{folder, Look(folder).id, ResolvedParts(folder)});
        }
    }

    bool Stopped() const { return IsSet(stop_); }
    const std::atomic<bool>* stop() const { return stop_; }

    // A sub-folder of the music folder is walked as its own soundtrack, never as part of another. Gives
    // what identifies it, for Enter.
    Seen Reserve(const fs::path& folder) {
        Seen seen = Look(folder);
        if (seen.id) reserved_.insert(*seen.id);
        return seen;
    }

    // Whether `folder`, at `level` below the music folder, is to be walked; it then counts as walked.
    // `reached` says how: the music folder itself, a soundtrack's own folder, or a folder inside one.
    // `known` is what Reserve gave for it, if it was reserved.
    enum class Reached { kTop, kSoundtrack, kInside };
    bool Enter(const fs::path& folder, int level, Reached reached, const Seen* known = nullptr) {
        if (Stopped()) return false;
        const Seen seen = known != nullptr ? *known : Look(folder);
        const std::optional<FileId>& id = seen.id;
        if (id && walked_.count(*id) != 0) return false;
        if (id && reached == Reached::kInside && reserved_.count(*id) != 0) return false;
        if (IsLeftOut(folder, seen, reached == Reached::kTop)) {
            Warn("\"" + PathUtf8(folder) + "\" left out: it holds the launcher's own files");
            if (id) walked_.insert(*id);
            return false;
        }
        if (level >= kMaxScanDepth) {
            Warn("\"" + PathUtf8(folder) + "\" left out: the scan goes " + std::to_string(kMaxScanDepth) +
                 " folders deep");
            return false;
        }
        if (id) walked_.insert(*id);
        return true;
    }

private:
    // A folder that is one of the launcher's own, or lies inside one. Only a link or the root of a mount
    // (and the music folder, wherever it is) can lead somewhere else than below the folder it was listed
    // in, which is not inside one of them, or it would not have been walked; so the others are told by
    // their identity alone, where they have one. Those that lead elsewhere are the launcher's when they are
    // one of its folders by identity (a bind mount has no path of its own to tell), or when they really
    // lie inside one.
    bool IsLeftOut(const fs::path& folder, const Seen& seen, bool top) {
        if (leaveOut_.empty()) return false;
        const std::optional<FileId>& id = seen.id;
        for (const LeftOut& out : leaveOut_) {
            if (id && out.id && *id == *out.id) return true;
        }
        const bool link = IsLink(folder);
        if (id && (link || seen.mountRoot) && OwnFolders().count(*id) != 0) return true;
        if (!top && id && !link) return false;
        const std::vector<std::string> parts = ResolvedParts(folder);
        for (const LeftOut& out : leaveOut_) {
            if (!out.parts.empty() && parts.size() >= out.parts.size() &&
                std::equal(out.parts.begin(), out.parts.end(), parts.begin())) {
                return true;
            }
        }
        return false;
    }

    // The identities of every folder inside the launcher's own, gathered once, when the first folder
    // that leads elsewhere is met: most music folders have none.
    const IdSet& OwnFolders() {
        if (!ownFolders_) {
            ownFolders_.emplace();
            for (const LeftOut& out : leaveOut_) {
                // One inside another (the soundtrack folder inside the data folder) is walked with it.
                if (!out.id || ownFolders_->count(*out.id) == 0) AddFoldersBelow(out.folder, *ownFolders_, stop_);
            }
        }
        return *ownFolders_;
    }

    void Warn(const std::string& text) {
        if (warnings_ != nullptr) warnings_->push_back(text);
    }

    std::vector<LeftOut> leaveOut_;
    std::optional<IdSet> ownFolders_;
    IdSet walked_;
    IdSet reserved_;
    std::vector<std::string>* warnings_ = nullptr;
    const std::atomic<bool>* stop_ = nullptr;
};

void Collect(const fs::path& folder, int level, std::vector<fs::path>& files, Walk& walk) {
    Listing listing = ListFolder(folder, walk.stop());
    files.insert(files.end(), listing.files.begin(), listing.files.end());
    for (const fs::path& sub : listing.folders) {
        if (walk.Enter(sub, level + 1, Walk::Reached::kInside)) Collect(sub, level + 1, files, walk);
    }
}

}  // namespace

bool IsAudioFile(const fs::path& path) {
    static const char* const kExtensions[] = {".mp3", ".flac", ".ogg", ".opus", ".m4a",
                                              ".aac", ".wav",  ".wma", ".aiff", ".aif"};
    const std::string name = FileNameUtf8(path);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string extension = LowerAscii(name.substr(dot));
    for (const char* known : kExtensions) {
        if (extension == known) return true;
    }
    return false;
}

bool CompareByName(const fs::path& a, const fs::path& b) {
    // std::string compares its bytes as unsigned char.
    return LowerAscii(FileNameUtf8(a)) < LowerAscii(FileNameUtf8(b));
}

void AddSoundtrack(std::vector<Soundtrack>& soundtracks, std::vector<std::string>& warnings, const std::string& name,
                   const std::vector<fs::path>& files) {
    if (files.empty()) return;
    if (soundtracks.size() >= kMaxSoundtracks) {
        warnings.push_back("\"" + name + "\" left out: an Xbox holds " + std::to_string(kMaxSoundtracks) +
                           " soundtracks");
        return;
    }
    Soundtrack soundtrack;
    soundtrack.name = name;
    for (const fs::path& file : files) {
        if (soundtrack.songs.size() >= kMaxSongsPerSoundtrack) {
            warnings.push_back("\"" + name + "\": songs past " + std::to_string(kMaxSongsPerSoundtrack) +
                               " left out");
            break;
        }
        const std::string fileName = FileNameUtf8(file);
        soundtrack.songs.push_back(Song{file, fileName.substr(0, fileName.rfind('.')), 0});
    }
    soundtracks.push_back(std::move(soundtrack));
}

void CollectAudioFiles(const fs::path& folder, std::vector<fs::path>& files) {
    Walk walk({}, nullptr, nullptr);
    if (walk.Enter(folder, 0, Walk::Reached::kTop)) Collect(folder, 0, files, walk);
}

std::vector<Soundtrack> ScanMusicFolder(const fs::path& folder, std::vector<std::string>& warnings,
                                        const std::vector<fs::path>& leaveOut, const std::atomic<bool>* stop) {
    std::vector<Soundtrack> soundtracks;
    Walk walk(leaveOut, &warnings, stop);
    if (!walk.Enter(folder, 0, Walk::Reached::kTop)) return soundtracks;
    // The music folder's own entries may be many: the stop is looked at for each of them too.
    Listing listing = ListFolder(folder, stop);
    if (walk.Stopped()) return soundtracks;
    AddSoundtrack(soundtracks, warnings, FileNameUtf8(folder), listing.files);
    std::vector<Seen> seen;
    seen.reserve(listing.folders.size());
    for (const fs::path& sub : listing.folders) {
        if (walk.Stopped()) return soundtracks;
        seen.push_back(walk.Reserve(sub));
    }
    for (size_t k = 0; k < listing.folders.size(); ++k) {
        const fs::path& sub = listing.folders[k];
        if (!walk.Enter(sub, 1, Walk::Reached::kSoundtrack, &seen[k])) continue;
        std::vector<fs::path> files;
        Collect(sub, 1, files, walk);
        AddSoundtrack(soundtracks, warnings, FileNameUtf8(sub), files);
    }
    return soundtracks;
}

}  // namespace launcher
