#include "platform/plain_file.h"

namespace launcher {

std::string LargerThan(uint64_t limit) {
    return "it is larger than " + std::to_string(limit) + " bytes";
}

bool WritePlainFile(const std::filesystem::path& path, const std::string& bytes, std::string& err) {
    PlainFile file;
    return file.Create(path, err) && file.Write(bytes.data(), bytes.size(), err) && file.Flush(err) &&
           file.Close(err);
}

namespace {

// Takes the pieces `read` hands over whole when they come to at most `limit` bytes. A plain file already
// past the limit is refused by `read` before a byte of it is read (it is told the limit); one that grows
// while it is read is cut off there: no more than the limit is ever held.
template <class Read>
bool ReadWithin(uint64_t limit, std::string& out, std::string& err, Read&& read) {
    std::string bytes;
    bool tooLarge = false;
    const bool ok = read([&](const char* data, size_t size) {
        tooLarge = size > limit - bytes.size();
        if (!tooLarge) bytes.append(data, size);
        return !tooLarge;
    });
    if (tooLarge) err = LargerThan(limit);
    if (ok) out = std::move(bytes);
    return ok;
}

}  // namespace

bool ReadPlainFile(const std::filesystem::path& path, uint64_t limit, std::string& out, std::string& err,
                   bool* missing) {
    return ReadWithin(limit, out, err, [&](const auto& piece) {
        return ReadPlainFileInPieces(path, piece, err, missing, limit);
    });
}

bool ReadPlainFile(const HeldFolder& folder, const std::filesystem::path& name, uint64_t limit, std::string& out,
                   std::string& err, bool* missing) {
    return ReadWithin(limit, out, err, [&](const auto& piece) {
        return ReadPlainFileInPieces(folder, name, piece, err, missing, limit);
    });
}

bool WritePlainFile(const HeldFolder& folder, const std::filesystem::path& name, const std::string& bytes,
                    std::string& err) {
    PlainFile file;
    return file.Create(folder, name, err) && file.Write(bytes.data(), bytes.size(), err) && file.Flush(err) &&
           file.Close(err);
}

bool ReplaceFileWhole(const std::filesystem::path& file, const std::string& bytes, const char* suffix,
                      std::string& err) {
    std::filesystem::path temporary = file;
    temporary += suffix;
    if (WritePlainFile(temporary, bytes, err) && RenameFinished(temporary, file, err)) {
        // The file is in place either way; a folder that cannot be flushed only leaves the rename to the
        // system's own time.
        std::string ignored;
        FlushFolder(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."), ignored);
        return true;
    }
    std::string ignored;
    RemovePlainFile(temporary, ignored);
    return false;
}

}  // namespace launcher
