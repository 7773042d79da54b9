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
    std::vector<Soundtrack> soundtracks =
        ScanMusicFolder(folder, warnings, {FullPath(builder.root), music}, &builder.stop);
    if (builder.stop) {
        err = "cancelled";
        return false;
    }
    for (const std::string& warning : warnings) builder.Log("music: " + warning);
    size_t n = 0;
    for (const Soundtrack& soundtrack : soundtracks) n += soundtrack.songs.size();
    if (n == 0) {
        err = "No music found in " + folderText + " (MP3, FLAC, OGG, Opus, M4A, AAC, WAV, WMA or AIFF files)";
        return false;
    }

    const json oldCache = ReadCache(music / kCacheName);

    // Without a work folder every conversion would fail, and the run would then empty the soundtracks.
    const fs::path staging = music / kStagingName;
    std::error_code ec;
    if (std::string removeErr; !RemoveTree(staging, removeErr)) {
        err = "Could not clear " + PathUtf8(staging) + ": " + removeErr;
        return false;
    }
    fs::create_directories(staging, ec);
    // Made here, as a folder of its own: nothing of the run may land where a link put in its place leads.
    if (ec || IsLink(staging) || !fs::is_directory(staging, ec)) {
        err = "Could not create " + PathUtf8(staging) + ": " + ec.message();
        return false;
    }
    const fs::path journalFile = staging / kJournalName;

    std::vector<KeptFileMove> keptMoves;
    // Puts every kept song back; the old song folders may be gone by then. A song that cannot be put back
    // stays in the work folder, from where the next start puts it back.
    auto undo = [&](const std::string& why) {
        bool allBack = true;
        for (const KeptFileMove& move : keptMoves) {
            std::error_code dirError;
            fs::create_directories(move.from.parent_path(), dirError);
            std::string ignored;
            if (!MoveReplacing(move.staged, move.from, ignored)) allBack = false;
        }
        std::string ignored;
        if (allBack) {
            RemoveTree(staging, ignored);
        } else {
            builder.Log("music: some songs of the last import could not be put back yet; the next start does it");
        }
        err = why;
        return false;
    };

    // First the songs the cache still holds are found, noted in the journal and moved into the work
    // folder; the rest are converted, several at a time when `jobs` allows, while the results are taken
    // in song order below.
    std::vector<SongRun> runs;
    runs.reserve(n);
    std::vector<fs::path> reusable(n);  // where a song's conversion lies, when it may be reused
    Journal journal;
    for (size_t s = 0; s < soundtracks.size(); ++s) {
        for (size_t i = 0; i < soundtracks[s].songs.size(); ++i) {
            if (builder.stop) return undo("cancelled");
            Song& song = soundtracks[s].songs[i];
            SongRun run;
            run.soundtrack = s;
            run.index = i;
            run.key = MusicCacheKey(PathUtf8(song.source));
            run.staged = staging / (std::to_string(runs.size()) + ".WMA");
            run.size = fs::file_size(song.source, ec);
            if (ec) run.size = std::numeric_limits<uint64_t>::max();
            if (!LastWriteTicks(song.source, run.time)) run.time = std::numeric_limits<int64_t>::min();

            CacheEntry entry;
            if (FindCacheEntry(oldCache, run.key, entry) && entry.size == run.size && entry.time == run.time &&
                IsSongFileName(entry.file)) {
                const fs::path placed = music / Utf8Path(entry.file);
                if (!IsLink(placed) && !IsLink(placed.parent_path()) && fs::is_regular_file(placed, ec)) {
                    song.title = entry.name.value_or(song.title);
                    song.ms = entry.ms;
                    reusable[runs.size()] = placed;
                    journal.songs[run.key] = JournalEntry(run.size, run.time, run.staged);
                }
            }
            runs.push_back(std::move(run));
        }
    }
    // Noted before anything moves, so that whatever comes, every kept song finds its way back. A song whose
    // move fails stays noted: its place is then taken, which keeps it from being put back over.
    if (std::string why; !WriteJournal(journalFile, journal, why)) return undo(why);
    for (size_t k = 0; k < runs.size(); ++k) {
        if (reusable[k].empty()) continue;
        if (builder.stop) return undo("cancelled");
        std::string moveErr;
        if (MoveReplacing(reusable[k], runs[k].staged, moveErr)) {
            keptMoves.push_back(KeptFileMove{runs[k].staged, reusable[k]});
            runs[k].kept = true;
        }
    }

    std::vector<Conversion> conversions;
    for (SongRun& run : runs) {
        if (run.kept) continue;
        run.conversion = conversions.size();
        Conversion c;
        c.source = soundtracks[run.soundtrack].songs[run.index].source;
        c.staged = run.staged;
        conversions.push_back(std::move(c));
    }
    const unsigned threads = jobs > 1 ? static_cast<unsigned>(std::min<size_t>(jobs, conversions.size())) : 0;
    Platform& platform = *builder.platform;
    Converter converter(
        conversions, threads,
        [&](Conversion& c) { Convert(platform, programs, folder, &builder.stop, c); }, builder.stop);
    auto stopped = [&](const std::string& why) {
        converter.Finish();
        return undo(why);
    };

    std::vector<std::vector<Song>> placedSongs(soundtracks.size());
    std::vector<const SongRun*> staged;
    json cache = json::object();
    size_t kept = 0;
    size_t converted = 0;
    size_t failed = 0;
    RunCheck probeCheck(platform, programs.ffprobe, folder, &builder.stop);
    RunCheck convertCheck(platform, programs.ffmpeg, folder, &builder.stop);
    for (size_t i = 0; i < runs.size(); ++i) {
        const SongRun& run = runs[i];
        Song& song = soundtracks[run.soundtrack].songs[run.index];
        if (builder.stop) return stopped("cancelled");
        builder.Report("Converting your music",
                       std::to_string(i + 1) + " of " + std::to_string(n) + ": " + PathUtf8(song.source.filename()),
                       static_cast<double>(i) / static_cast<double>(n));
        if (run.kept) {
            ++kept;
        } else {
            converter.Wait(run.conversion);
            const Conversion& c = conversions[run.conversion];
            // Without its programs no song converts: the import ends with the last one's songs in place.
            if (!c.notStarted.empty()) return stopped(c.notStarted);
            // A song that fails is skipped, wherever it lies and however many do; only evidence about the
            // program itself ends the import.
            const bool ok = c.exitCode == 0 && c.produced;
            if (!ok && builder.stop) return stopped("cancelled");
            if (std::string why = probeCheck.See(c.probeCode != 0, c.probeCode, c.probe.message); !why.empty()) {
                return stopped(why);
            }
            if (std::string why = convertCheck.See(!ok, c.exitCode, c.lastLine); !why.empty()) return stopped(why);
            if (builder.stop) return stopped("cancelled");  // a check's own run may have been stopped
            song.ms = DurationMs(c.probe.seconds);
            song.title = SongTitle(c.probe, song.title);
            if (!ok) {
                builder.Log("music: " + PathUtf8(song.source) + " could not be converted" +
                            (c.lastLine.empty() ? "" : ": " + c.lastLine));
                ++failed;
                continue;
            }
            ++converted;
        }
        // The cache keeps valid UTF-8 only; the database gets the same title, so a kept song reads as it did.
        song.title = ValidUtf8(song.title);
        staged.push_back(&run);
        cache[run.key] = json{{"size", run.size}, {"time", run.time}, {"file", ""}, {"name", song.title},
                              {"ms", song.ms}};
        placedSongs[run.soundtrack].push_back(song);
    }
    converter.Finish();

    for (size_t s = 0; s < soundtracks.size(); ++s) soundtracks[s].songs = std::move(placedSongs[s]);
    soundtracks.erase(std::remove_if(soundtracks.begin(), soundtracks.end(),
                                     [](const Soundtrack& soundtrack) { return soundtrack.songs.empty(); }),
                      soundtracks.end());

    size_t placedCount = 0;
    for (size_t s = 0; s < soundtracks.size(); ++s) {
        for (size_t i = 0; i < soundtracks[s].songs.size(); ++i) {
            cache[staged[placedCount++]->key]["file"] =
                SongFileName(static_cast<uint32_t>(s + 1), static_cast<uint32_t>(i));
        }
    }

    // The database and the cache are written in full before the old songs go, so that a full disk ends
    // the run with nothing lost.
    const fs::path dbFile = music / kDbName;
    const fs::path cacheFile = music / kCacheName;
    std::string reason;
    if (!WritePlainFile(staging / kDbName, BuildSoundtrackDb(soundtracks), reason)) {
        return undo("Could not write " + PathUtf8(dbFile) + ": " + reason);
    }
    if (!WritePlainFile(staging / kCacheName, CacheFileBytes(cache), reason)) {
        return undo("Could not write " + PathUtf8(cacheFile) + ": " + reason);
    }
    // Each converted song was flushed as it was made; the names in the work folder (the kept songs moved
    // there among them) are on the disk before the journal marks them as songs to place.
    if (std::string why; !FlushFolder(staging, why)) return undo("Could not write " + PathUtf8(staging) + ": " + why);
    // The point of no return: from here on the journal names every staged song, converted ones too, and a
    // run cut short is finished from it.
    journal.songs = json::object();
    for (const SongRun* run : staged) journal.songs[run->key] = JournalEntry(run->size, run->time, run->staged);
    journal.placing = true;
    if (std::string why; !WriteJournal(journalFile, journal, why)) return undo(why);
    if (size_t placed = 0; !FinishPlacing(builder, music, staging, journal.songs, placed, err)) return false;
    builder.SetSetting("music", folderText);

    summary = std::to_string(staged.size()) + " songs in " + std::to_string(soundtracks.size()) + " soundtracks";
    if (failed > 0) summary += " (" + std::to_string(failed) + " could not be converted: see launcher.log)";
    builder.Log("music: " + summary + ", " + std::to_string(converted) + " converted, " + std::to_string(kept) +
                " kept from last time, from " + folderText);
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
