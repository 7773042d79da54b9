#include "platform/plain_file.h"

namespace launcher {

bool WritePlainFile(const std::filesystem::path& path, const std::string& bytes, std::string& err) {
    PlainFile file;
    return file.Create(path, err) && file.Write(bytes.data(), bytes.size(), err) && file.Flush(err) &&
           file.Close(err);
}

bool ReadPlainFile(const std::filesystem::path& path, uint64_t limit, std::string& out, std::string& err,
                   bool* missing) {
    const std::string larger = "it is larger than " + std::to_string(limit) + " bytes";
    // A plain file already past the limit is not read at all. What stands there may change before the
    // read opens it, which then refuses or bounds it as it finds it.
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    if (!ec && std::filesystem::is_regular_file(status)) {
        const uintmax_t size = std::filesystem::file_size(path, ec);
        if (!ec && size > limit) {
            if (missing != nullptr) *missing = false;
            err = larger;
            return false;
        }
    }
    std::string bytes;
    bool tooLarge = false;
    // The file may grow while it is read: no more than the limit is ever held.
    const bool ok = ReadPlainFileInPieces(path, [&](const char* data, size_t size) {
        tooLarge = size > limit - bytes.size();
        if (!tooLarge) bytes.append(data, size);
        return !tooLarge;
    }, err, missing);
    if (tooLarge) err = larger;
    if (ok) out = std::move(bytes);
    return ok;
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
