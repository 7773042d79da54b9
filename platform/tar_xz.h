#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/file_copy.h"
#include "platform/platform.h"
#include "platform/zip.h"

namespace launcher {

// Unpacks the tar archive inside the xz file `archive` into `dir` (created as needed), streaming: the
// file is read in 1 MiB chunks and decoded on a thread of its own (on all cores for a file of several
// blocks) a few buffers ahead of the tar reader, which writes the files on the calling thread, where `map`
// and `progress` and `log` are called too. `map` decides each entry's relative path ("" skips it; empty
// keeps every name). Links become copies, no link is ever made: the archive is unpacked as tar would
// unpack it, and then each symbolic link is a copy of what it finally leads to (a file, or the files below
// a folder) and a hard link a copy of its file as it was when the link came (as it was last, for one to
// a later member). A member written through a link to a folder goes into that folder; a later member
// under a link's name replaces it. Link copies together may write no more than the archive's files hold
// (at least 16 MiB), else the run fails; a symbolic link that leads nowhere (outside the archive, to
// nothing, round in a circle) is left out and told to `log`, a hard link that cannot be made fails the
// run. Files are written through an UnpackTree: relative to the folders of their way, opened without
// following links, and new where nothing stands at their place, else renamed over it; a link on the way
// fails the run. Each header's checksum is checked. Concatenated xz streams are read one after the other.
// Progress is compressed bytes read against the file's size, after every read. A set `stop` ends the run
// with "cancelled" before the next decoding step or buffer, before each link's copy and inside it. True
// when the last xz stream ended with the tar data whole (TarEnd); on failure `err` holds one lower-case
// phrase, what was written stays and no temporary file is left.
bool ExtractTarXz(const std::filesystem::path& archive, const std::filesystem::path& dir, const EntryMapper& map,
                  const ProgressSink& progress, const std::atomic<bool>* stop, std::string& err,
                  const LineSink& log = {});
// The same into a held folder, worked on relative to its handle, never looked up by its path: the run
// fails when the folder no longer stands at its path before the first file or at the end.
bool ExtractTarXz(const std::filesystem::path& archive, const HeldFolder& dir, const EntryMapper& map,
                  const ProgressSink& progress, const std::atomic<bool>* stop, std::string& err,
                  const LineSink& log = {});

// Lexical normalisation of a '/'-separated path: no empty or "." components, ".." removes the component
// before it (and is dropped at the start), no leading or trailing '/'.
std::string NormalizeEntryPath(const std::string& path);

// The tar reader of ExtractTarXz: fed the decoded bytes in runs of any size, one 512-byte block after
// another. A plain record; TarFeed and TarFinishEntry work on it.
struct TarState {
    std::filesystem::path destination;
    EntryMapper mapper;
    unsigned char header[512] = {};
    uint64_t headerFill = 0;
    bool inEntry = false;
    bool keepData = false;  // the entry's data goes to `output` or, for metadata, to `metadataBuffer`
    bool metadata = false;
    char typeFlag = 0;
    uint64_t remaining = 0;  // data bytes of the entry still to come
    uint64_t padding = 0;    // after the entry's data, up to the next 512-byte boundary
    uint64_t paddingLeft = 0;
    UnpackTree output;  // where the files go (rooted at `destination` when the first one is written)
    uint32_t mode = 0;  // its permission bits
    std::string entryName;  // the current entry's name in the archive, for messages
    uint64_t entrySize = 0;
    std::string mappedName;
    std::string metadataBuffer;
    std::string pendingLongName;  // GNU 'L', for the next header
    std::string pendingLongLink;  // GNU 'K' or pax "linkpath=", for the next header
    std::string pendingPaxPath;   // pax "path=", for the next header
    bool hasPendingPaxSize = false;
    uint64_t pendingPaxSize = 0;  // pax "size=", for the next header
    bool pendingSparse = false;   // pax "GNU.sparse.*" records: the next entry is a sparse file
    std::string pendingSparseName;  // pax "GNU.sparse.name=", that file's real name
    bool awaitingEntry = false;  // a long name or pax header has been read, its entry's header not yet
    uint64_t zeroBlocks = 0;     // zero blocks read since the last header; two end the archive
    uint64_t offset = 0;         // bytes of tar data read, for messages
    const std::atomic<bool>* stop = nullptr;  // when set, link copies end with "cancelled"
    LineSink log;                             // told of each link left out

    // The archive's names as tar would have left them so far: archive names after long-name substitution,
    // before mapping, normalised ("./a" and "a" are one member), with the links on their way followed.
    struct Written {
        std::string mapped;  // where the file is
        uint64_t size = 0;
    };
    std::map<std::string, Written> written;  // files written, where link copies copy from
    struct Link {
        std::string target;  // the name it leads to, normalised, from the archive's top
        std::string mapped;  // where its copy goes; "" for none (skipped, or an unsafe name)
        bool hard = false;   // a hard link to what had not come yet
        uint64_t order = 0;  // links are made in the archive's order
    };
    std::map<std::string, Link> links;  // symbolic links, and hard links to later members: made at the end
    std::set<std::string> seen;         // every member's name, skipped ones included
    uint64_t held = 0;        // the regular members' bytes, each with its 512-byte header
    uint64_t copied = 0;      // what link copies wrote, counted alike
    uint64_t linkCount = 0;
    uint64_t toldLeftOut = 0;  // links told as left out
};

// Parses `n` more bytes of the tar stream; false with `err` set when the archive cannot be unpacked.
bool TarFeed(TarState& state, const unsigned char* data, size_t n, std::string& err);

// Ends the current entry: puts its file in place, or applies the metadata it carried. False with `err`
// set when the file's data could not all be written.
bool TarFinishEntry(TarState& state, std::string& err);

// At the end of the tar data: false with `err` set when it ends inside an entry's data or its last block,
// inside a header, or between a long name or pax header and its entry. Ending on a block boundary without
// the two zero blocks that close an archive is accepted, as tar accepts it. Then makes the links, in the
// archive's order (false on a stop, when the copies would pass what the archive holds, or on a hard link
// to a member the archive does not hold, to a folder or round in a circle), and lets go of the
// destination's folders (false when one was moved or swapped meanwhile).
bool TarEnd(TarState& state, std::string& err);

}  // namespace launcher
