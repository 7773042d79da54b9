#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace launcher {

class HeldFolder;

// The small files and partial downloads the launcher writes under names of its own ("x.part", "x.new")
// are written as themselves, never through what stands at the name: a link there (or a second name of
// another file) is removed as itself, never followed, and a new file is made in its place, created
// exclusively. Where a link cannot be removed as itself (Wine acts on what a host's link leads to, even
// when asked for the link itself), the open fails and the file the link leads to is left alone.
class PlainFile {
public:
    PlainFile() = default;
    ~PlainFile();
    PlainFile(const PlainFile&) = delete;
    PlainFile& operator=(const PlainFile&) = delete;

    // Opens `path` to write at its end. A plain file there is kept and `size` receives its length; when
    // nothing or a link stands there, a new empty file is made (size 0). On failure `err` holds the
    // system's reason.
    bool OpenForAppend(const std::filesystem::path& path, uint64_t& size, std::string& err);
    // The same for the entry `name` (one plain name) of a held folder, relative to the folder as it was
    // opened; refused once that folder no longer stands at its path.
    bool OpenForAppend(const HeldFolder& folder, const std::filesystem::path& name, uint64_t& size,
                       std::string& err);

    // Makes `path` a new empty file in place of whatever file or link stands there.
    bool Create(const std::filesystem::path& path, std::string& err);
    bool Create(const HeldFolder& folder, const std::filesystem::path& name, std::string& err);
    bool Write(const char* data, size_t size, std::string& err);
    // Waits until what was written is on the disk, not only in the system's cache.
    bool Flush(std::string& err);
    // Drops everything the file holds; later writes start at 0.
    bool Truncate(std::string& err);
    // Closes the file; false when the last writes could not be completed.
    bool Close(std::string& err);
    bool IsOpen() const { return handle_ != kNone; }

private:
    static constexpr intptr_t kNone = -1;
    intptr_t handle_ = kNone;
};

// Writes `bytes` as a new file at `path` (see PlainFile::Create), on the disk when this returns, so that
// a file renamed into place afterwards never names bytes that a power cut lost. On failure a cut file may
// stay.
bool WritePlainFile(const std::filesystem::path& path, const std::string& bytes, std::string& err);

// Writes `bytes` to `file` whole or not at all: as a new file at `file` + `suffix` (see WritePlainFile),
// then renamed over `file` (see RenameFinished), its folder flushed, so that a run killed or a power cut
// meanwhile leaves the old file or the new one. The temporary file goes again on failure.
bool ReplaceFileWhole(const std::filesystem::path& file, const std::string& bytes, const char* suffix,
                      std::string& err);

// Reads the plain file at `path` whole when it holds at most `limit` bytes. A link at the name is never
// followed, and a FIFO or device there never blocks: anything but a plain file is refused, as is a larger
// file. On failure `err` holds why, and `missing` (when given) tells that nothing stands at the name.
bool ReadPlainFile(const std::filesystem::path& path, uint64_t limit, std::string& out, std::string& err,
                   bool* missing = nullptr);

// Reads the plain file at `path` as ReadPlainFile takes it (never through a link, never blocking, nothing
// but a plain file) from its start to its end in pieces of up to 1 MiB, each handed to `piece`. Ends at
// once, false with `err` empty, when `piece` returns false. A file already larger than `most` as it is
// opened is refused before a byte of it is read, with LargerThan(most).
bool ReadPlainFileInPieces(const std::filesystem::path& path,
                           const std::function<bool(const char* data, size_t size)>& piece, std::string& err,
                           bool* missing = nullptr, uint64_t most = UINT64_MAX);

// Why a file past a read's limit is refused: "it is larger than <limit> bytes".
std::string LargerThan(uint64_t limit);

// Waits until the bytes of the finished file at `path` are on the disk. The file is opened as itself: a
// link standing there is not followed.
bool FlushFile(const std::filesystem::path& path, std::string& err);

// Renames the finished file `from` over `to` in the same volume (whatever file or link stands at `to` is
// replaced, never followed). Windows writes the rename through to the disk before it returns; on POSIX it
// is on the disk once the folder of `to` is flushed (FlushFolder), which a caller that places many files
// does once for all of them.
bool RenameFinished(const std::filesystem::path& from, const std::filesystem::path& to, std::string& err);

// Waits until the entries of `folder` (names made, renamed or removed in it) are on the disk. Windows
// has nothing to do here: its renames are written through.
bool FlushFolder(const std::filesystem::path& folder, std::string& err);

// Removes the file or link at `path` as itself, never what a link leads to; nothing there counts as
// removed. A folder is not removed. On failure `err` holds the system's reason.
bool RemovePlainFile(const std::filesystem::path& path, std::string& err);

// The entries of the launcher's own names in a held folder (see HeldFolder), worked on relative to the
// folder as it was opened, each as the function of the same name does it by path. Each is refused once
// the folder no longer stands at its path: where the system looks a folder's handle up again by its
// path (Wine), that would reach what took its place.
bool ReadPlainFile(const HeldFolder& folder, const std::filesystem::path& name, uint64_t limit, std::string& out,
                   std::string& err, bool* missing = nullptr);
bool ReadPlainFileInPieces(const HeldFolder& folder, const std::filesystem::path& name,
                           const std::function<bool(const char* data, size_t size)>& piece, std::string& err,
                           bool* missing = nullptr, uint64_t most = UINT64_MAX);
bool WritePlainFile(const HeldFolder& folder, const std::filesystem::path& name, const std::string& bytes,
                    std::string& err);
bool RemovePlainFile(const HeldFolder& folder, const std::filesystem::path& name, std::string& err);
// Renames the plain file `from` to `to` in the held folder, replacing whatever file or link stands at
// `to` (never following it); a folder there is not replaced.
bool RenamePlainFile(const HeldFolder& folder, const std::filesystem::path& from, const std::filesystem::path& to,
                     std::string& err);

}  // namespace launcher
