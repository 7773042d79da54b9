#include "music/journal.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include "build/builder.h"
#include "build/tools.h"
#include "music/import.h"
#include "music/music_cache.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/plain_file.h"

namespace launcher {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Whether a journal's "file" is a name the import gives a staged song: decimal digits and ".WMA".
bool IsStagedName(const std::string& name) {
    if (name.size() < 5 || name.size() > 24 || name.compare(name.size() - 4, 4, ".WMA") != 0) return false;
    return std::all_of(name.begin(), name.end() - 4, [](char c) { return c >= '0' && c <= '9'; });
}

// Whether every member of `songs` is a song entry of the journal's form.
bool AllSongEntries(const json& songs) {
    for (const auto& item : songs.items()) {
        CacheEntry entry;
        if (!FindCacheEntry(songs, item.key(), entry) || !IsStagedName(entry.file)) return false;
    }
    return true;
}

// Reads the journal in `file`.
JournalForm ReadJournal(const fs::path& file, Journal& journal) {
    if (!EntryExists(file)) return JournalForm::kMissing;
    std::string text;
    if (!ReadWholeFile(file, text)) return JournalForm::kUnknown;
    return ReadJournalText(text, journal);
}

// A staged song of the journal that still waits in the work folder, and the place the cache names for the
// very conversion (the same size and time). Only names of the import's own forms are taken, each place
// once, so nothing outside the soundtrack folder can be touched by a damaged file.
struct WaitingSong {
    std::string key;
    fs::path staged;
    fs::path place;
};

std::vector<WaitingSong> WaitingSongs(const fs::path& music, const fs::path& staging, const json& songs,
                                      const json& cache) {
    std::vector<WaitingSong> out;
    std::set<std::string> taken;
    for (const auto& item : songs.items()) {
        CacheEntry moved;
        CacheEntry entry;
        if (!FindCacheEntry(songs, item.key(), moved) || !IsStagedName(moved.file)) continue;
        const fs::path staged = staging / moved.file;
        std::error_code ec;
        if (IsLink(staged) || !fs::is_regular_file(staged, ec)) continue;
        if (!FindCacheEntry(cache, item.key(), entry) || entry.size != moved.size || entry.time != moved.time ||
            !IsSongFileName(entry.file) || !taken.insert(entry.file).second) {
            continue;
        }
        out.push_back(WaitingSong{item.key(), staged, music / Utf8Path(entry.file)});
    }
    return out;
}

// Moves a song into its place, whose folder is made when missing; a file already there is replaced. The
// move is on the disk once the folder is flushed (see FlushFolders).
bool PlaceSong(const fs::path& staged, const fs::path& place, std::string& err) {
    // A song folder that is a link (one that could not be removed) would lead the song elsewhere.
    if (IsLink(place.parent_path())) {
        err = "the folder is a link that could not be removed";
        return false;
    }
    std::error_code ec;
    fs::create_directories(place.parent_path(), ec);
    return RenameFinished(staged, place, err);
}

// Puts on the disk the songs moved into these folders, and the folders themselves in the soundtrack folder.
void FlushFolders(const std::set<fs::path>& folders, const fs::path& music) {
    std::string ignored;
    for (const fs::path& folder : folders) FlushFolder(folder, ignored);
    FlushFolder(music, ignored);
}

// Undoes a run that did not get to placing: its kept songs go back where the cache on disk, still the old
// one, names them. A place that is taken keeps what it holds: that song was never moved away. Gives how
// many were put back; `failed` counts those that could not be.
size_t PutBackKept(const fs::path& music, const fs::path& staging, const json& songs, size_t& failed) {
    size_t back = 0;
    failed = 0;
    std::set<fs::path> folders;
    for (const WaitingSong& song : WaitingSongs(music, staging, songs, ReadCache(music / kCacheName))) {
        if (EntryExists(song.place)) continue;
        std::string ignored;
        if (PlaceSong(song.staged, song.place, ignored)) {
            folders.insert(song.place.parent_path());
            ++back;
        } else {
            ++failed;
        }
    }
    if (back > 0) FlushFolders(folders, music);
    return back;
}

// Whether the work folder holds a song file.
bool HoldsSongs(const fs::path& staging) {
    std::error_code ec;
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
        if (IsStagedName(PathUtf8(it->path().filename()))) return true;
    }
    return false;
}

// Whether every song the cache on disk names lies in its place: then nothing of the last import waits
// elsewhere. An unreadable cache names nothing for certain, so it counts as not whole.
bool CacheSongsInPlace(const fs::path& music) {
    std::string text;
    if (!ReadWholeFile(music / kCacheName, text)) return !EntryExists(music / kDbName);
    const json cache = json::parse(text, nullptr, false);
    if (!cache.is_object()) return false;
    for (const auto& item : cache.items()) {
        CacheEntry entry;
        if (FindCacheEntry(cache, item.key(), entry) && IsSongFileName(entry.file) &&
            !EntryExists(music / Utf8Path(entry.file))) {
            return false;
        }
    }
    return true;
}

bool ClearStaging(const fs::path& staging, std::string& err) {
    std::string removeErr;
    if (RemoveTree(staging, removeErr)) return true;
    err = "Could not clear " + PathUtf8(staging) + ": " + removeErr;
    return false;
}

}  // namespace

JournalForm ReadJournalText(const std::string& text, Journal& journal) {
    journal = Journal{};
    json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_object()) return JournalForm::kUnknown;
    const auto songs = parsed.find("songs");
    if (songs == parsed.end()) {
        const bool older = AllSongEntries(parsed);
        journal.songs = std::move(parsed);
        return older ? JournalForm::kKnown : JournalForm::kUnknown;
    }
    if (!songs->is_object()) return JournalForm::kUnknown;
    journal.songs = *songs;
    const auto placing = parsed.find("placing");
    if (parsed.size() != 2 || placing == parsed.end() || !placing->is_boolean() || !AllSongEntries(*songs)) {
        return JournalForm::kUnknown;
    }
    journal.placing = placing->get<bool>();
    return JournalForm::kKnown;
}

json JournalEntry(uint64_t size, int64_t time, const fs::path& staged) {
    return json{{"size", size}, {"time", time}, {"file", PathUtf8(staged.filename())}};
}

bool WriteJournal(const fs::path& file, const Journal& journal, std::string& err) {
    const std::string text = json{{"placing", journal.placing}, {"songs", journal.songs}}.dump();
    std::string reason;
    if (ReplaceFileWhole(file, text, ".new", reason)) return true;
    err = "Could not write " + PathUtf8(file) + ": " + reason;
    return false;
}

bool FinishPlacing(Builder& builder, const fs::path& music, const fs::path& staging, const json& songs,
                   size_t& placed, std::string& err) {
    placed = 0;
    const fs::path cacheFile = music / kCacheName;
    const fs::path dbFile = music / kDbName;
    const fs::path newCache = staging / kCacheName;
    const fs::path newDb = staging / kDbName;
    std::string reason;
    // While the new cache waits, no song is placed yet, so every song folder is one of the old import's.
    // Loose files in the soundtrack folder are not the import's.
    if (EntryExists(newCache)) {
        std::vector<fs::path> oldFolders;
        std::error_code ec;
        for (fs::directory_iterator it(music, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            if (it->path().filename() != kStagingName && it->is_directory(typeError)) oldFolders.push_back(it->path());
        }
        for (const fs::path& old : oldFolders) {
            std::string removeErr;
            if (!RemoveTree(old, removeErr)) {
                builder.Log("music: could not remove " + PathUtf8(old) + ": " + removeErr);
            }
        }
        // The new cache goes first: the old one would name places that the new songs are about to take,
        // and the launcher never leaves a database of its own without a cache beside it.
        if (!RenameFinished(newCache, cacheFile, reason)) {
            err = "Could not write " + PathUtf8(cacheFile) + ": " + reason;
            return false;
        }
    }
    json cache = ReadCache(cacheFile);
    bool cacheChanged = false;
    std::set<fs::path> folders;
    for (const WaitingSong& song : WaitingSongs(music, staging, songs, cache)) {
        std::string placeErr;
        if (PlaceSong(song.staged, song.place, placeErr)) {
            folders.insert(song.place.parent_path());
            ++placed;
            continue;
        }
        builder.Log("music: could not place " + PathUtf8(song.place) + ": " + placeErr);
        // Whatever lies there is not this song: the next import converts it again.
        cache.erase(song.key);
        cacheChanged = true;
    }
    // Not under the new cache's name in the work folder, which says that no song is placed yet.
    if (cacheChanged) {
        const fs::path corrected = staging / (std::string(kCacheName) + ".placed");
        if (!WritePlainFile(corrected, CacheFileBytes(cache), reason) || !RenameFinished(corrected, cacheFile, reason)) {
            builder.Log("music: could not write " + PathUtf8(cacheFile) + ": " + reason);
        }
    }
    if (EntryExists(newDb) && !RenameFinished(newDb, dbFile, reason)) {
        err = "Could not write " + PathUtf8(dbFile) + ": " + reason;
        builder.Log("music: the new " + std::string(kDbName) + " waits in " + PathUtf8(staging) +
                    "; the next start of the launcher puts it in place");
        return false;
    }
    // Everything moved is on the disk before the work folder goes: until then its journal finishes the run
    // after a power cut, whichever of the moves the disk kept.
    FlushFolders(folders, music);
    if (std::string removeErr; !RemoveTree(staging, removeErr)) {
        builder.Log("music: could not remove " + PathUtf8(staging) + ": " + removeErr);
    }
    return true;
}

bool RecoverMusicImport(Builder& builder, std::string& err) {
    const fs::path music = FullPath(builder.MusicDbFolder());
    const fs::path staging = music / kStagingName;
    if (!EntryExists(staging)) return true;
    // No import makes its work folder a link: what it leads to is not the import's, and nothing is taken
    // from there. The link itself goes.
    if (IsLink(staging)) {
        builder.Log("music: " + PathUtf8(staging) + " is a link, which no import makes; it is removed, and " +
                    "nothing is taken from where it leads");
        return ClearStaging(staging, err);
    }
    Journal journal;
    const JournalForm form = ReadJournal(staging / kJournalName, journal);
    if (form == JournalForm::kKnown && journal.placing) {
        size_t placed = 0;
        const bool done = FinishPlacing(builder, music, staging, journal.songs, placed, err);
        if (done) {
            builder.Log("music: the import cut short last time is finished: " + std::to_string(placed) +
                        " songs placed");
        }
        return done;
    }
    // Undone: every kept song the journal can tell goes back.
    size_t failed = 0;
    if (const size_t back = PutBackKept(music, staging, journal.songs, failed); back > 0) {
        builder.Log("music: " + std::to_string(back) + " songs put back that an unfinished import had moved");
    }
    if (form == JournalForm::kKnown) {
        if (failed > 0) {
            err = "Could not put back " + std::to_string(failed) + " songs that an unfinished import moved into " +
                  PathUtf8(staging) + "; the next start of the launcher tries again";
            return false;
        }
    } else if (HoldsSongs(staging) && !CacheSongsInPlace(music)) {
        // Songs that the last import took out of their places may wait here, and nothing tells which.
        err = "The last import was cut short and left songs in " + PathUtf8(staging) +
              (form == JournalForm::kMissing ? std::string(" without ") + kJournalName
                                             : std::string(" with a ") + kJournalName + " this launcher cannot read") +
              ", which says where they belong. Move that folder out of " + PathUtf8(music) +
              " (its songs will be converted again), then import again.";
        return false;
    }
    return ClearStaging(staging, err);
}

}  // namespace launcher
