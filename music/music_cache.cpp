/*
 * Checks and shapes the music cache's data. FindCacheEntry reads one member of a parsed cache (or
 * journal) into a CacheEntry only when every member present has the type the import writes, and
 * ReadCache turns an unreadable or non-object file into an empty object. IsSongFileName accepts
 * only the import's own placed-song names. One UTF-8 scanner, Utf8SequenceAt, underlies
 * IsValidUtf8, ValidUtf8 and MusicCacheKey, so all three agree on which bytes are broken.
 * CacheFileBytes and DumpMusicCache give the text written to disk.
 */
#include "music/music_cache.h"

#include <limits>
#include <system_error>

#include "build/tools.h"
#include "music/import.h"

namespace launcher {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool IsLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The length of the valid UTF-8 sequence at `at`, or 0 when none starts there.
size_t Utf8SequenceAt(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    size_t length = 0;
    // For lead 0xE0 the second byte must be at least 0xA0, so E0 80 80 (an overlong form) gives 0;
    // 0xED caps it at 0x9F, 0xF0 raises it to 0x90, and 0xF4 caps it at 0x8F.
    unsigned char low = 0x80;  // the range of the first continuation byte, which rules out overlong forms,
    unsigned char high = 0xBF;  // surrogates and code points past U+10FFFF
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The length is checked before any continuation byte is read, so a sequence cut off by the end
    // of the text gives 0 without reading past it.
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

bool FindCacheEntry(const json& cache, const std::string& key, CacheEntry& entry) {
    auto it = cache.find(key);
    if (it == cache.end() || !it->is_object()) return false;
    const json& member = *it;
    // Members missing from the entry keep CacheEntry's defaults, and `entry` is only written once
    // every present member passes, so a rejected entry leaves it as it was.
    CacheEntry out;
    if (auto m = member.find("size"); m != member.end()) {
        if (!m->is_number_unsigned()) return false;
        out.size = m->get<uint64_t>();
    }
    if (auto m = member.find("time"); m != member.end()) {
        // The parser keeps non-negative numbers as unsigned.
        if (m->is_number_unsigned()) {
            const uint64_t value = m->get<uint64_t>();
            if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
            out.time = static_cast<int64_t>(value);
        } else if (m->is_number_integer()) {
            out.time = m->get<int64_t>();
        } else {
            return false;
        }
    }
    if (auto m = member.find("file"); m != member.end()) {
        if (!m->is_string()) return false;
        out.file = m->get<std::string>();
    }
    if (auto m = member.find("name"); m != member.end()) {
        if (!m->is_string()) return false;
        out.name = m->get<std::string>();
    }
    if (auto m = member.find("ms"); m != member.end()) {
        // A value above 32 bits, or one that is negative or not an integer, rejects the whole
        // entry.
        if (!m->is_number_unsigned() || m->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) return false;
        out.ms = static_cast<uint32_t>(m->get<uint64_t>());
    }
    entry = std::move(out);
    return true;
}

json ReadCache(const fs::path& file) {
    std::string text;
    if (!ReadWholeFile(file, text)) return json::object();
    json cache = json::parse(text, nullptr, false);
    // Parsing with exceptions off gives a discarded value for broken text, which is not an object,
    // so that case also ends as the empty object.
    return cache.is_object() ? cache : json::object();
}

fs::path FullPath(const fs::path& path) {
    std::error_code ec;
    fs::path full = fs::absolute(path, ec);
    return ec ? path : full;
}

std::string CacheFileBytes(const json& cache) {
    std::string text = DumpMusicCache(cache);
#ifdef _WIN32
    std::string lines;
    // The extra eighth is only a guess at the added carriage returns; the string still grows if
    // there are more.
    lines.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        if (c == '\n') lines += '\r';
        lines += c;
    }
    text = std::move(lines);
#endif
    return text;
}

bool IsSongFileName(const std::string& file) {
    // Example: "0a1f/0a1f0003.WMA" has 17 characters, '/' at 4, ".WMA" from 13 and lowercase hex
    // elsewhere, and its first four characters match characters 5 to 8.
    if (file.size() != 17 || file[4] != '/' || file.compare(13, 4, ".WMA") != 0) return false;
    for (size_t i = 0; i < 13; ++i) {
        if (i != 4 && !IsLowerHex(file[i])) return false;
    }
    // The folder is the soundtrack id, which the song id starts with.
    return file.compare(0, 4, file, 5, 4) == 0;
}

std::string DumpMusicCache(const json& cache) {
    // One space of indent; the replace handler substitutes bytes that are not UTF-8 instead of
    // throwing while dumping.
    return cache.dump(1, ' ', false, json::error_handler_t::replace);
}

bool IsValidUtf8(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        const size_t length = Utf8SequenceAt(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string ValidUtf8(const std::string& text) {
    if (IsValidUtf8(text)) return text;
    std::string out;
    bool inBroken = false;  // one replacement for a run of bytes that are no UTF-8
    for (size_t at = 0; at < text.size();) {
        const size_t length = Utf8SequenceAt(text, at);
        if (length == 0) {
            // Example: two broken bytes in a row give a single replacement character's three
            // bytes, not two.
            if (!inBroken) out += "\xEF\xBF\xBD";
            inBroken = true;
            ++at;
        } else {
            inBroken = false;
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

std::string MusicCacheKey(const std::string& path) {
    // A key kept as the path never starts with '%', so every encoded key, which always does, stays
    // apart from it.
    if (IsValidUtf8(path) && path.rfind('%', 0) != 0) return path;
    static const char kHex[] = "0123456789ABCDEF";
    std::string key = "%";
    for (size_t at = 0; at < path.size();) {
        // Each '%' is escaped as well, so no escape can be confused with a '%' of the path: "%x"
        // becomes "%%25x", and a stray byte 0xFF becomes %FF.
        const size_t length = path[at] == '%' ? 0 : Utf8SequenceAt(path, at);
        if (length == 0) {
            const auto byte = static_cast<unsigned char>(path[at]);
            key += '%';
            key += kHex[byte >> 4];
            key += kHex[byte & 15];
            ++at;
        } else {
            key.append(path, at, length);
            at += length;
        }
    }
    return key;
}

}  // namespace launcher
