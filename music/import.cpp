#include "music/import.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "build/builder.h"
#include "build/tools.h"
#include "game/settings.h"
#include "music/conversion.h"
#include "music/journal.h"
#include "music/music_cache.h"
#include "music/scan.h"
#include "music/soundtrack_db.h"
#include "platform/ascii.h"
#include "platform/file_ops.h"
#include "platform/file_time.h"
#include "platform/paths.h"
#include "platform/plain_file.h"

namespace launcher {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Enough to keep any desktop busy; each conversion is one process.
constexpr unsigned kMaxJobs = 16;

// An existence that cannot be determined counts as absence.
bool Exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

// The non-empty components of the path's full form, links resolved where the system can, ASCII case
// folded (Windows ignores case).
std::vector<std::string> Components(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) resolved = FullPath(path).lexically_normal();
    std::vector<std::string> parts;
    for (const fs::path& part : resolved) {
        std::string text = LowerAscii(PathUtf8(part));
        if (!text.empty()) parts.push_back(std::move(text));
    }
    return parts;
}

// Whether `path` is `folder` or lies below it.
bool IsWithin(const fs::path& path, const fs::path& folder) {
    const std::vector<std::string> inner = Components(path);
    const std::vector<std::string> outer = Components(folder);
    return !outer.empty() && inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// Where one song of the run stands.
struct SongRun {
    size_t soundtrack = 0;
    size_t index = 0;
    std::string key;
    uint64_t size = 0;
    int64_t time = 0;
    fs::path staged;
    bool kept = false;
    size_t conversion = 0;  // when not kept
};

struct KeptFileMove {
    fs::path staged;
    fs::path from;
};

// The checks before anything is touched, then the scan. False with the sentence in `err`.
bool FindSongs(Builder& builder, const fs::path& folder, const std::string& folderText, const fs::path& music,
               std::vector<Soundtrack>& soundtracks, std::string& err) {
    // Every sub-folder of the soundtrack folder is the import's and goes at the end.
    if (IsWithin(folder, music)) {
        err = "The music folder lies inside the game's own soundtrack folder, which every import empties: " +
              folderText + ". Choose a folder outside " + PathUtf8(music) + ".";
        return false;
    }
    if (Exists(music / kDbName) && !Exists(music / kCacheName)) {
        err = "The game's music folder holds soundtracks not made here (copied from an Xbox?): " + PathUtf8(music) +
              ". Move them away to use a folder of your own music.";
        return false;
    }
    // A launcher kept in the music folder has its converted songs there too: they are not the user's.
    std::vector<std::string> warnings;
    soundtracks = ScanMusicFolder(folder, warnings, {FullPath(builder.root), music}, &builder.stop);
    if (builder.stop) {
        err = "cancelled";
        return false;
    }
    for (const std::string& warning : warnings) builder.Log("music: " + warning);
    if (std::all_of(soundtracks.begin(), soundtracks.end(),
                    [](const Soundtrack& soundtrack) { return soundtrack.songs.empty(); })) {
        err = "No music found in " + folderText + " (MP3, FLAC, OGG, Opus, M4A, AAC, WAV, WMA or AIFF files)";
        return false;
    }
    return true;
}

// One run of the import past its checks, step by step: the work folder is made, the songs the cache still
// holds are moved into it, the others are converted into it, and then the database, the cache and the
// songs are put in place. A step that fails before the placing undoes the run (every kept song goes
// back), with the sentence in `err`.
class MusicRun {
public:
    MusicRun(Builder& builder, const fs::path& music, std::vector<Soundtrack>& soundtracks, std::string& err)
        : builder_(builder),
          music_(music),
          staging_(music / kStagingName),
          journalFile_(staging_ / kJournalName),
          soundtracks_(soundtracks),
          err_(err) {}

    // Without a work folder every conversion would fail, and the run would then empty the soundtracks.
    bool OpenWorkFolder() {
        if (std::string removeErr; !RemoveTree(staging_, removeErr)) {
            err_ = "Could not clear " + PathUtf8(staging_) + ": " + removeErr;
            return false;
        }
        std::error_code ec;
        fs::create_directories(staging_, ec);
        // Made here, as a folder of its own: nothing of the run may land where a link put in its place leads.
        if (ec || IsLink(staging_) || !fs::is_directory(staging_, ec)) {
            err_ = "Could not create " + PathUtf8(staging_) + ": " + ec.message();
            return false;
        }
        return true;
    }

    // The songs whose conversion the cache still holds are noted in the journal and moved into the work
    // folder.
    bool StageKeptSongs() {
        const json oldCache = ReadCache(music_ / kCacheName);
        std::vector<fs::path> reusable;  // where a song's conversion lies, when it may be reused
        std::error_code ec;
        for (size_t s = 0; s < soundtracks_.size(); ++s) {
            for (size_t i = 0; i < soundtracks_[s].songs.size(); ++i) {
                if (builder_.stop) return Undo("cancelled");
                Song& song = soundtracks_[s].songs[i];
                SongRun run;
                run.soundtrack = s;
                run.index = i;
                run.key = MusicCacheKey(PathUtf8(song.source));
                run.staged = staging_ / (std::to_string(runs_.size()) + ".WMA");
                run.size = fs::file_size(song.source, ec);
                if (ec) run.size = std::numeric_limits<uint64_t>::max();
                if (!LastWriteTicks(song.source, run.time)) run.time = std::numeric_limits<int64_t>::min();
                reusable.emplace_back();
                CacheEntry entry;
                if (FindCacheEntry(oldCache, run.key, entry) && entry.size == run.size && entry.time == run.time &&
                    IsSongFileName(entry.file)) {
                    const fs::path placed = music_ / Utf8Path(entry.file);
                    if (!IsLink(placed) && !IsLink(placed.parent_path()) && fs::is_regular_file(placed, ec)) {
                        song.title = entry.name.value_or(song.title);
                        song.ms = entry.ms;
                        reusable.back() = placed;
                        journal_.songs[run.key] = JournalEntry(run.size, run.time, run.staged);
                    }
                }
                runs_.push_back(std::move(run));
            }
        }
        // Noted before anything moves, so that whatever comes, every kept song finds its way back. A song
        // whose move fails stays noted: its place is then taken, which keeps it from being put back over.
        if (std::string why; !WriteJournal(journalFile_, journal_, why)) return Undo(why);
        for (size_t k = 0; k < runs_.size(); ++k) {
            if (reusable[k].empty()) continue;
            if (builder_.stop) return Undo("cancelled");
            std::string moveErr;
            if (MoveReplacing(reusable[k], runs_[k].staged, moveErr)) {
                keptMoves_.push_back(KeptFileMove{runs_[k].staged, reusable[k]});
                runs_[k].kept = true;
            }
        }
        return true;
    }

    // The other songs are converted, several at a time when `jobs` allows, while their results are taken
    // in song order. A song that fails is skipped, wherever it lies and however many do; only evidence
    // about a program itself (see RunCheck) ends the run.
    bool ConvertTheOthers(const MusicPrograms& programs, const fs::path& folder, unsigned jobs) {
        std::vector<Conversion> conversions;
        for (SongRun& run : runs_) {
            if (run.kept) continue;
            run.conversion = conversions.size();
            Conversion c;
            c.source = soundtracks_[run.soundtrack].songs[run.index].source;
            c.staged = run.staged;
            conversions.push_back(std::move(c));
        }
        const unsigned threads = jobs > 1 ? static_cast<unsigned>(std::min<size_t>(jobs, conversions.size())) : 0;
        Platform& platform = *builder_.platform;
        Converter converter(
            conversions, threads, [&](Conversion& c) { Convert(platform, programs, folder, &builder_.stop, c); },
            builder_.stop);
        auto stopped = [&](const std::string& why) {
            converter.Finish();
            return Undo(why);
        };
        RunCheck probeCheck(platform, programs.ffprobe, folder, &builder_.stop);
        RunCheck convertCheck(platform, programs.ffmpeg, folder, &builder_.stop);
        std::vector<std::vector<Song>> placedSongs(soundtracks_.size());
        for (size_t i = 0; i < runs_.size(); ++i) {
            const SongRun& run = runs_[i];
            Song& song = soundtracks_[run.soundtrack].songs[run.index];
            if (builder_.stop) return stopped("cancelled");
            builder_.Report("Converting your music",
                            std::to_string(i + 1) + " of " + std::to_string(runs_.size()) + ": " +
                                PathUtf8(song.source.filename()),
                            static_cast<double>(i) / static_cast<double>(runs_.size()));
            if (run.kept) {
                ++kept_;
            } else {
                converter.Wait(run.conversion);
                const Conversion& c = conversions[run.conversion];
                // Without its programs no song converts: the import ends with the last one's songs in place.
                if (!c.notStarted.empty()) return stopped(c.notStarted);
                const bool ok = c.exitCode == 0 && c.produced;
                if (!ok && builder_.stop) return stopped("cancelled");
                if (std::string why = probeCheck.See(c.probeCode != 0, c.probeCode, c.probe.message); !why.empty()) {
                    return stopped(why);
                }
                if (std::string why = convertCheck.See(!ok, c.exitCode, c.lastLine); !why.empty()) {
                    return stopped(why);
                }
                if (builder_.stop) return stopped("cancelled");  // a check's own run may have been stopped
                song.ms = DurationMs(c.probe.seconds);
                song.title = SongTitle(c.probe, song.title);
                if (!ok) {
                    builder_.Log("music: " + PathUtf8(song.source) + " could not be converted" +
                                 (c.lastLine.empty() ? "" : ": " + c.lastLine));
                    ++failed_;
                    continue;
                }
                ++converted_;
            }
            // The cache keeps valid UTF-8 only; the database gets the same title, so a kept song reads as it
            // did.
            song.title = ValidUtf8(song.title);
            staged_.push_back(&run);
            cache_[run.key] = json{{"size", run.size}, {"time", run.time}, {"file", ""}, {"name", song.title},
                                   {"ms", song.ms}};
            placedSongs[run.soundtrack].push_back(song);
        }
        converter.Finish();

        for (size_t s = 0; s < soundtracks_.size(); ++s) soundtracks_[s].songs = std::move(placedSongs[s]);
        soundtracks_.erase(std::remove_if(soundtracks_.begin(), soundtracks_.end(),
                                          [](const Soundtrack& soundtrack) { return soundtrack.songs.empty(); }),
                           soundtracks_.end());
        size_t placedCount = 0;
        for (size_t s = 0; s < soundtracks_.size(); ++s) {
            for (size_t i = 0; i < soundtracks_[s].songs.size(); ++i) {
                cache_[staged_[placedCount++]->key]["file"] =
                    SongFileName(static_cast<uint32_t>(s + 1), static_cast<uint32_t>(i));
            }
        }
        return true;
    }

    // The database and the cache are written in full before the old songs go, so that a full disk ends the
    // run with nothing lost; then the journal marks the run as placing, and the songs take their places.
    bool Place() {
        const fs::path dbFile = music_ / kDbName;
        const fs::path cacheFile = music_ / kCacheName;
        std::string reason;
        if (!WritePlainFile(staging_ / kDbName, BuildSoundtrackDb(soundtracks_), reason)) {
            return Undo("Could not write " + PathUtf8(dbFile) + ": " + reason);
        }
        if (!WritePlainFile(staging_ / kCacheName, CacheFileBytes(cache_), reason)) {
            return Undo("Could not write " + PathUtf8(cacheFile) + ": " + reason);
        }
        // Each converted song was flushed as it was made; the names in the work folder (the kept songs
        // moved there among them) are on the disk before the journal marks them as songs to place.
        if (!FlushFolder(staging_, reason)) return Undo("Could not write " + PathUtf8(staging_) + ": " + reason);
        // The point of no return: from here on the journal names every staged song, converted ones too, and
        // a run cut short is finished from it.
        journal_.songs = json::object();
        for (const SongRun* run : staged_) journal_.songs[run->key] = JournalEntry(run->size, run->time, run->staged);
        journal_.placing = true;
        if (std::string why; !WriteJournal(journalFile_, journal_, why)) return Undo(why);
        size_t placed = 0;
        return FinishPlacing(builder_, music_, staging_, journal_.songs, placed, err_);
    }

    // "N songs in M soundtracks", and how many could not be converted.
    std::string Summary() const {
        std::string summary =
            std::to_string(staged_.size()) + " songs in " + std::to_string(soundtracks_.size()) + " soundtracks";
        if (failed_ > 0) summary += " (" + std::to_string(failed_) + " could not be converted: see launcher.log)";
        return summary;
    }

    std::string Counts() const {
        return std::to_string(converted_) + " converted, " + std::to_string(kept_) + " kept from last time";
    }

private:
    // Puts every kept song back; the old song folders may be gone by then. A song that cannot be put back
    // stays in the work folder, from where the next start puts it back.
    bool Undo(const std::string& why) {
        bool allBack = true;
        for (const KeptFileMove& move : keptMoves_) {
            std::error_code dirError;
            fs::create_directories(move.from.parent_path(), dirError);
            std::string ignored;
            if (!MoveReplacing(move.staged, move.from, ignored)) allBack = false;
        }
        std::string ignored;
        if (allBack) {
            RemoveTree(staging_, ignored);
        } else {
            builder_.Log("music: some songs of the last import could not be put back yet; the next start does it");
        }
        err_ = why;
        return false;
    }

    Builder& builder_;
    const fs::path music_;
    const fs::path staging_;
    const fs::path journalFile_;
    std::vector<Soundtrack>& soundtracks_;
    std::string& err_;
    std::vector<SongRun> runs_;
    Journal journal_;
    std::vector<KeptFileMove> keptMoves_;
    std::vector<const SongRun*> staged_;  // in the order of the database
    json cache_ = json::object();
    size_t kept_ = 0;
    size_t converted_ = 0;
    size_t failed_ = 0;
};

}  // namespace

unsigned DefaultMusicJobs() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxJobs);
}

bool ImportMusicWith(Builder& builder, const MusicPrograms& programs, unsigned jobs, const fs::path& folderGiven,
                     std::string& summary, std::string& err) {
    const std::string folderText = PathUtf8(folderGiven);
    // The children run in the music folder: relative paths would point elsewhere there.
    const fs::path folder = FullPath(folderGiven);
    const fs::path music = FullPath(builder.MusicDbFolder());

    // An import cut short first: until it is finished or undone, the soundtracks are neither old nor new.
    if (!RecoverMusicImport(builder, err)) return false;
    std::vector<Soundtrack> soundtracks;
    if (!FindSongs(builder, folder, folderText, music, soundtracks, err)) return false;
    MusicRun run(builder, music, soundtracks, err);
    if (!run.OpenWorkFolder() || !run.StageKeptSongs() || !run.ConvertTheOthers(programs, folder, jobs) ||
        !run.Place()) {
        return false;
    }
    builder.SetSetting("music", folderText);
    summary = run.Summary();
    builder.Log("music: " + summary + ", " + run.Counts() + ", from " + folderText);
    builder.Report("Ready", "", 1.0);
    return true;
}

fs::path Builder::LoadMusicFolder() const {
    return Utf8Path(ReadStringKey(root / "launcher.json", "music"));
}

fs::path Builder::MusicDbFolder() const {
    return PlayDir() / "hdd" / "E" / "TDATA" / "FFFE0000" / "MUSIC";
}

bool Builder::ImportMusic(const fs::path& folder, std::string& summary, std::string& err) {
    stop = false;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        err = "The music folder is not there: " + PathUtf8(folder);
        return false;
    }
    MusicPrograms programs;
    const std::string suffix = platform->ExeSuffix();
    if (!suffix.empty()) {
        if (!LookUpTools(toolchain, err, false)) return false;
        auto tool = std::find_if(toolchain.tools.begin(), toolchain.tools.end(),
                                 [](const Tool& t) { return t.id == "ffmpeg"; });
        if (tool == toolchain.tools.end()) {
            err = "toolchain.json lists no ffmpeg, which converts the music";
            return false;
        }
        if (!InstallTool(*tool, err)) return false;
        const fs::path bin = ToolDir("ffmpeg") / "bin";
        programs.ffmpeg = PathUtf8(bin / Utf8Path("ffmpeg" + suffix));
        programs.ffprobe = PathUtf8(bin / Utf8Path("ffprobe" + suffix));
    }
    return ImportMusicWith(*this, programs, DefaultMusicJobs(), folder, summary, err);
}

}  // namespace launcher
