#pragma once

// The import's own files in the soundtrack folder, and the cache that tells which conversion of which
// song may be reused ("launcher-music.json"). Shared by the steps of the import.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace launcher {

constexpr char kCacheName[] = "launcher-music.json";
constexpr char kDbName[] = "ST.DB";
// The work folder inside the soundtrack folder: the run's songs wait there until they are placed.
constexpr char kStagingName[] = ".staging";

// An entry of a cache (or of the journal, which has the same form) that may be used: the members present
// have the types the import writes.
struct CacheEntry {
    uint64_t size = 0;
    int64_t time = 0;
    std::string file;
    std::optional<std::string> name;
    uint32_t ms = 0;
};

// The entry under `key`; false when there is none or it is not of the import's form.
bool FindCacheEntry(const nlohmann::json& cache, const std::string& key, CacheEntry& entry);

// The cache in `file`; an empty object when it cannot be read or is not one.
nlohmann::json ReadCache(const std::filesystem::path& file);

// The full form of `path`, for a folder named to children that run elsewhere; the path as it is when the
// system gives none.
std::filesystem::path FullPath(const std::filesystem::path& path);

// The cache file's bytes: its text (see DumpMusicCache) with the system's line ends, as a text file has them.
std::string CacheFileBytes(const nlohmann::json& cache);

}  // namespace launcher
