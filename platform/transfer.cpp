#include "platform/transfer.h"

#include <algorithm>
#include <chrono>

#include "platform/ascii.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/plain_file.h"
#include "platform/sha.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr int kFetchAttempts = 3;
constexpr int kDownloadAttempts = 5;
constexpr uint64_t kRecordMostBytes = 65536;  // no record of ours is this long

bool Stopped(const std::atomic<bool>* stop) { return stop && stop->load(); }

// What a partial file belongs to, one per line: the address it came from, the size the caller expected,
// and the validator (ETag or Last-Modified) of the answer its bytes came with. Without it a stopped
// download of one resource would be carried on with the bytes of another.
std::string SourceRecord(const std::string& url, uint64_t size, const std::string& validator) {
    return url + "\n" + std::to_string(size) + "\n" + validator + "\n";
}

// Whether `text` records this address and size; `validator` then receives its validator (empty in a
// record of a launcher that noted none).
bool RecordFor(const std::string& text, const std::string& url, uint64_t size, std::string& validator) {
    const std::string head = url + "\n" + std::to_string(size) + "\n";
    if (text.compare(0, head.size(), head) != 0) return false;
    const std::string rest = text.substr(head.size());
    if (rest.empty()) {
        validator.clear();
        return true;
    }
    if (rest.find('\n') != rest.size() - 1) return false;
    validator = rest.substr(0, rest.size() - 1);
    return true;
}

// The SHA-256 of the plain file `name` of `folder`; empty when no plain file stands there (nothing behind
// a link, in a FIFO or a device is read), it cannot be read, or a stop came while it was read.
std::string DigestOf(const HeldFolder& folder, const fs::path& name, const std::atomic<bool>* stop) {
    Sha256 state;
    Init(state);
    std::string why;
    const bool read = ReadPlainFileInPieces(folder, name, [&](const char* data, size_t size) {
        if (Stopped(stop)) return false;
        Update(state, data, size);
        return true;
    }, why);
    return read ? FinalHex(state) : std::string();
}

}  // namespace

bool FetchText(Http& http, const std::string& url, uint64_t most, std::string& out, std::string& err,
               const std::atomic<bool>* stop) {
    for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
        out.clear();
        uint64_t total = 0;
        bool tooLarge = false;
        // The bound holds as the bytes come: an answer that announces more ends at its first chunk, one
        // that sends more at the chunk that would pass it, and the text never grows past it. Room for an
        // announced text is made once, so it is never copied as it grows.
        ChunkSink sink = [&](const char* data, uint64_t size) {
            if (total > most || size > most - out.size()) {
                tooLarge = true;
                return false;
            }
            const uint64_t needed = out.size() + size;
            if (needed > out.capacity()) {
                const uint64_t room = total >= needed ? total : std::max(needed, 2 * uint64_t{out.capacity()});
                out.reserve(static_cast<size_t>(std::min(most, room)));
            }
            out.append(data, static_cast<size_t>(size));
            return true;
        };
        HttpExchange exchange;
        const bool got = http.Get(url, 0, sink, &total, err, stop, &exchange);
        if (Stopped(stop)) {
            err = "cancelled";
            return false;
        }
        if (tooLarge) {
            std::string().swap(out);
            err = url + " is larger than " + std::to_string(most >> 20) + " MB";
            return false;
        }
        if (got) return true;
        // Asking a server below the low-speed limit again would only make the wait longer.
        if (exchange.tooSlow) return false;
    }
    return false;
}

bool Download(Http& http, const std::string& url, const fs::path& file, const std::string& sha256, uint64_t size,
              const ProgressSink& progress, const std::atomic<bool>* stop, std::string& err) {
    const std::string expected = LowerAscii(sha256);
    const std::string cancelled = "cancelled";
    std::error_code ec;
    const fs::path whole = file.has_parent_path() ? file : fs::absolute(file, ec);
    const fs::path place = whole.parent_path();
    const fs::path fileName = whole.filename();
    fs::path partName = fileName;
    partName += ".part";
    fs::path sourceName = partName;
    sourceName += ".source";
    fs::path partial = file;
    partial += ".part";
    const std::string cannotWrite = "cannot write " + PathUtf8(partial) + ": ";
    const uint64_t askedSize = size;
    std::string why;

    // The folder is opened once, without following a link at its name, and the partial file, its record
    // and the file itself are made, read, renamed and removed relative to what was opened. A folder that
    // another program moves away meanwhile, putting a link to a folder of the user's in its place, is
    // never written through; the download ends with a sentence that says so, and nothing it made lands
    // at the path.
    fs::create_directories(place, ec);  // a failure shows when the folder cannot be held
    const HeldFolder folder(place);
    if (folder.found() != HeldFolder::Found::Folder) {
        err = cannotWrite + (folder.found() == HeldFolder::Found::Link ? "a link stands in its way"
                             : ec                                       ? ec.message()
                                                                        : "its folder cannot be opened");
        return false;
    }
    const std::string moved = "the folder " + PathUtf8(place) + " was moved or replaced during the download";
    // What went wrong, unless the folder went: then that.
    const auto fail = [&](const std::string& text) {
        err = folder.StillInPlace() ? text : moved;
        return false;
    };

    // A file already complete at its destination needs no network at all; only its digest tells so.
    // Without one nothing tells the published file from an older one of that name (a launcher left by an
    // update that could not rename itself), so it is fetched again.
    if (!expected.empty()) {
        const bool same = DigestOf(folder, fileName, stop) == expected;
        if (Stopped(stop)) {
            err = cancelled;
            return false;
        }
        if (same) return true;
    }

    // A partial file is carried on only when it is known to be part of this very resource, and only where
    // a resource that changed since would be noticed: by the digest, or else by the server, which is sent
    // the validator of the partial's bytes (If-Range) and must answer with it. One left by a launcher that
    // kept no record (or beside a record that is no plain file) is trusted only when the digest will
    // check the result.
    std::string recorded;
    std::string validator;
    const bool hasRecord = ReadPlainFile(folder, sourceName, kRecordMostBytes, recorded, why);
    const bool ours = hasRecord && RecordFor(recorded, url, askedSize, validator);
    if (!ours) validator.clear();
    const bool carryOn = hasRecord ? ours && (!validator.empty() || !expected.empty()) : !expected.empty();
    if (!carryOn && !RemovePlainFile(folder, partName, why)) return fail(cannotWrite + why);
    std::string noted = ours ? recorded : std::string();  // the record on disk

    const std::string name = PathUtf8(fileName);
    PlainFile out;
    uint64_t most = 0;  // the most the partial file held in this call; an attempt that brings more is no failure
    int failures = 0;
    bool wholeChecked = false;
    bool startedOver = false;  // after a 416 to a resume
    bool fromZero = false;     // the partial file's bytes are of no use: the next attempt starts afresh
    bool complete = false;
    while (!complete && failures < kDownloadAttempts) {
        uint64_t offset = 0;
        if (!out.OpenForAppend(folder, partName, offset, why)) return fail(cannotWrite + why);
        // Without a validator and a digest nothing would notice a resource that changed since; and a
        // partial file longer than the resource is not part of it.
        if (offset > 0 && (fromZero || (validator.empty() && expected.empty()) || (size != 0 && offset > size))) {
            if (!out.Truncate(why)) return fail(cannotWrite + why);
            offset = 0;
        }
        fromZero = false;

        uint64_t count = offset;
        bool progressed = false;
        if (size == 0 || offset != size) {
            HttpExchange exchange;
            // With a digest the rest is asked for as it is, and the digest tells a resource that changed
            // (a farm of servers may send another ETag with every answer); without one the server must.
            if (offset > 0 && expected.empty()) exchange.ifRange = validator;
            uint64_t total = size;
            bool first = true;
            bool writeFailed = false;
            bool folderMoved = false;
            auto looked = std::chrono::steady_clock::now();
            ChunkSink sink = [&](const char* data, uint64_t n) {
                if (Stopped(stop)) return false;
                // The bytes go to the open file wherever its folder went; a folder that went ends the
                // transfer within a second instead of at its end.
                const auto now = std::chrono::steady_clock::now();
                if (now - looked >= std::chrono::seconds(1)) {
                    looked = now;
                    folderMoved = !folder.StillInPlace();
                    if (folderMoved) return false;
                }
                if (first) {
                    first = false;
                    // The server sends the resource whole (it changed, or the server takes no ranges).
                    if (exchange.start == 0 && count > 0) {
                        if (!out.Truncate(why)) {
                            writeFailed = true;
                            return false;
                        }
                        count = 0;
                    }
                    // Noted before the first byte lands, so a partial file never holds bytes that its
                    // record does not name. A note that cannot be written only costs the resume.
                    validator = exchange.validator;
                    const std::string record = SourceRecord(url, askedSize, validator);
                    if (record != noted) {
                        noted = WritePlainFile(folder, sourceName, record, why) ? record : std::string();
                    }
                }
                if (!out.Write(data, static_cast<size_t>(n), why)) {
                    writeFailed = true;
                    return false;
                }
                count += n;
                if (progress) progress(count, total != 0 ? total : count);
                return true;
            };
            const bool got = http.Get(url, offset, sink, &total, err, stop, &exchange);
            std::string closeWhy;
            const bool closed = out.Close(closeWhy);
            if (Stopped(stop)) {
                err = cancelled;
                return false;
            }
            if (folderMoved || !folder.StillInPlace()) {
                err = moved;
                return false;
            }
            // A full disk does not get better by asking again; "stopped" would hide the cause.
            if (writeFailed || (got && !closed)) return fail(cannotWrite + (writeFailed ? why : closeWhy));
            // Asking again would only make the wait longer; the partial file stays for a later call.
            if (exchange.tooSlow) return false;
            progressed = count > std::max(most, offset);
            most = std::max(most, count);
            if (!got) {
                // A part of another version than the partial file's (the server ignores If-Range): the
                // partial file goes and the resource comes whole. The attempt from 0 that follows counts
                // as progress only once it brings more than this call already had.
                if (exchange.changed) {
                    fromZero = true;
                    continue;
                }
                // Nothing past the partial file's end. Without a known size it may hold the whole resource
                // already (a stop or an end of the program just before the rename), which the digest
                // tells; otherwise it is longer than the resource or of another version, and goes, once.
                if (exchange.status == 416 && offset > 0) {
                    if (size == 0 && !expected.empty() && !wholeChecked) {
                        wholeChecked = true;
                        complete = DigestOf(folder, partName, stop) == expected;
                        if (Stopped(stop)) {
                            err = cancelled;
                            return false;
                        }
                        if (complete) continue;
                    }
                    if (startedOver) {
                        RemovePlainFile(folder, partName, why);
                        RemovePlainFile(folder, sourceName, why);
                        err = "the server answered 416 for " + url + " also after the download started over";
                        return false;
                    }
                    startedOver = true;
                    fromZero = true;
                    continue;
                }
                if (!progressed) ++failures;
                continue;
            }
            if (size == 0) size = total;
        } else {
            out.Close(why);
        }

        // An answer that ends before the resource does (a part of it, or a connection closed cleanly) is
        // progress: the next attempt asks for the rest.
        if (size != 0 && count < size) {
            err = "the server sent only " + std::to_string(count) + " of the " + std::to_string(size) + " bytes of " +
                  name;
            if (!progressed) ++failures;
            continue;
        }
        bool damaged = size != 0 && count > size;
        if (!expected.empty()) {
            damaged = DigestOf(folder, partName, stop) != expected;
            if (Stopped(stop)) {
                err = cancelled;
                return false;
            }
            // A partial file that could not be read for its folder went is no damage.
            if (damaged && !folder.StillInPlace()) {
                err = moved;
                return false;
            }
        }
        if (damaged) {
            // Complete and wrong: these bytes are no use to any later attempt.
            err = "the download of " + name + (expected.empty() ? " is damaged (size)" : " is damaged (checksum)");
            RemovePlainFile(folder, partName, why);
            most = 0;
            ++failures;
            continue;
        }
        complete = true;
    }
    if (!complete) {
        if (err.empty()) err = "the download of " + url + " failed";
        err += "; gave up after " + std::to_string(kDownloadAttempts) + " failed attempts";
        return false;
    }

    if (!RenamePlainFile(folder, partName, fileName, why)) {
        return fail("cannot rename " + PathUtf8(partial) + ": " + why);
    }
    // A folder that went just now took the file with it: it is not at the path.
    if (!folder.StillInPlace()) {
        err = moved;
        return false;
    }
    RemovePlainFile(folder, sourceName, why);
    return true;
}

}  // namespace launcher
