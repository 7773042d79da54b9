#pragma once

// The import's journal in its work folder, the placing of a run's songs, and the recovery of a run cut
// short (RecoverMusicImport, in import.h).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace launcher {

class Builder;

// In the work folder: which source each staged song was converted from, and how far the run got. A run
// that ends abnormally leaves it, and the next start finishes or undoes the run by it.
constexpr char kJournalName[] = "launcher-staged.json";

// The journal: which source each staged song was converted from, in the cache's form with the staged name
// as "file", and whether the run got past the point where the old songs give way ("placing"): from there
// on it can only be finished, before that only undone.
struct Journal {
    nlohmann::json songs = nlohmann::json::object();
    bool placing = false;
};

enum class JournalForm {
    kMissing,  // there is none
    kKnown,    // this launcher's, or an older one's (its songs alone, from before placing was noted)
    kUnknown,  // one that cannot be read, or of a form this launcher does not know (another version's, or edited)
};

// Reads a journal's text. Of a known form, `journal` is what it says, and every one of its songs has an
// entry of the journal's form. Of an unknown one, `journal.songs` keeps what may still name songs (its
// "songs" when that is an object, else the journal itself) and `journal.placing` is false: such a
// journal never says that a run got to placing.
JournalForm ReadJournalText(const std::string& text, Journal& journal);

// A journal entry for the song staged as `staged`.
nlohmann::json JournalEntry(uint64_t size, int64_t time, const std::filesystem::path& staged);

// Writes the journal whole, on the disk before it replaces the last one (a run killed or a power cut
// meanwhile leaves the old journal). False with the sentence in `err`.
bool WriteJournal(const std::filesystem::path& file, const Journal& journal, std::string& err);

// The steps of a run past the point where the old songs give way: the old song folders go, the new
// cache, the songs and the new database take their places, and the work folder goes. What the work folder
// still holds tells which steps are done, so a run cut short anywhere here is finished the same way from
// its journal's songs. False when the cache or the database could not be put in place; the work folder
// then stays for the next try. `placed` counts the songs moved.
bool FinishPlacing(Builder& builder, const std::filesystem::path& music, const std::filesystem::path& staging,
                   const nlohmann::json& songs, size_t& placed, std::string& err);

}  // namespace launcher
