#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/file_ops.h"
#include "platform/handle_path_win.h"
#include "platform/nt_calls_win.h"
#include "platform/plain_file.h"
#include "platform/process.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr int kTries = 5;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Our own codes beside the system's (bit 29 marks codes that are no system's).
constexpr DWORD kFollowedLinkCode = 0x20000101;
constexpr DWORD kFolderCode = 0x20000102;

std::string Reason(DWORD code) {
    if (code == kFollowedLinkCode) return "a link stands there that cannot be removed as itself";
    if (code == kFolderCode) return "a folder stands there";
    return SystemReason(code);
}

// An entry: a path, or the name `name` in the open folder `folder`.
struct At {
    const fs::path* path = nullptr;
    HANDLE folder = nullptr;
    std::wstring name;
};

At ByPath(const fs::path& path) {
    At at;
    at.path = &path;
    return at;
}

// The entry `name` of a held folder; false with the reason when it is not one plain name of a folder
// that is held and still stands at its path (Wine looks the folder's handle up again by that path).
bool InHeld(const HeldFolder& folder, const fs::path& name, At& at, std::string& err) {
    const std::wstring& text = name.native();
    if (text.empty() || text == L"." || text == L".." || text.find_first_of(L"\\/:") != std::wstring::npos) {
        err = Reason(ERROR_INVALID_NAME);
        return false;
    }
    if (!folder.StillInPlace()) {
        err = "its folder was moved or replaced";
        return false;
    }
    at.folder = reinterpret_cast<HANDLE>(folder.Handle());
    at.name = text;
    return true;
}

// Opens the entry as itself (a link there is opened, not followed, where the system can), or makes it new
// when `create`; INVALID_HANDLE_VALUE with `code` set when it cannot.
HANDLE OpenAt(const At& at, DWORD access, DWORD share, bool create, DWORD& code) {
    HANDLE h = INVALID_HANDLE_VALUE;
    if (at.path != nullptr) {
        h = CreateFileW(at.path->c_str(), access, share, nullptr, create ? CREATE_NEW : OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) code = GetLastError();
        return h;
    }
    const NTSTATUS status = nt::OpenRelative(at.folder, at.name, access, share, create ? nt::kFileCreate : nt::kFileOpen,
                                             nt::kFileOpenForBackupIntent | (create ? nt::kFileNonDirectoryFile : 0), h);
    if (!NT_SUCCESS(status)) code = nt::DosError(status);
    return h;
}

bool Missing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Whether the handle is on the entry itself rather than on what a link there leads to. Windows opens
// the link itself when asked (its attributes then say so), Wine opens the host link's target: the
// handle's own path then is not the folder's path and the name.
bool OnTheNameItself(HANDLE h, const At& at) {
    if (at.path == nullptr) return OnItsName(h, HandlePath(at.folder), at.name);
    const fs::path folder = at.path->has_parent_path() ? at.path->parent_path() : fs::path(L".");
    HANDLE parent = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (parent == INVALID_HANDLE_VALUE) return false;
    const std::wstring expected = HandlePath(parent);
    CloseHandle(parent);
    return OnItsName(h, expected, at.path->filename().native());
}

enum class Standing { kPlain, kReplace, kRefuse };

// What the open handle shows: a plain file of one name to keep; a link on Windows, a second name of a
// file or another kind of entry to replace; a folder, or a link Wine followed, to refuse.
Standing Look(HANDLE h, const At& at, DWORD& code) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
        !GetFileInformationByHandle(h, &info)) {
        code = GetLastError();
        return Standing::kRefuse;
    }
    if (IsLinkReparsePoint(tag.FileAttributes, tag.ReparseTag)) return Standing::kReplace;
    if (!OnTheNameItself(h, at)) {
        code = kFollowedLinkCode;
        return Standing::kRefuse;
    }
    if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        code = kFolderCode;
        return Standing::kRefuse;
    }
    return info.nNumberOfLinks > 1 ? Standing::kReplace : Standing::kPlain;
}

// Removes the entry itself through a handle opened on it; 0 when nothing stands there now.
DWORD Remove(const At& at) {
    DWORD code = 0;
    HANDLE h = OpenAt(at, DELETE | FILE_READ_ATTRIBUTES, kShareAll, false, code);
    if (h == INVALID_HANDLE_VALUE) return Missing(code) ? 0 : code;
    if (Look(h, at, code) != Standing::kRefuse) {
        FILE_DISPOSITION_INFO dispose{TRUE};
        if (!SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose)) code = GetLastError();
    }
    CloseHandle(h);
    return code;
}

// A new file in place of what stands at the entry; created exclusively, so nothing there is ever opened
// through.
HANDLE CreateFresh(const At& at, DWORD& code) {
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if ((code = Remove(at)) != 0) return INVALID_HANDLE_VALUE;
        HANDLE h = OpenAt(at, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, true, code);
        if (h != INVALID_HANDLE_VALUE) return h;
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return INVALID_HANDLE_VALUE;
    }
    // Something stands there that no call opens or removes: under Wine, a host link to nothing.
    code = kFollowedLinkCode;
    return INVALID_HANDLE_VALUE;
}

bool OpenForAppendAt(const At& at, intptr_t& handle, uint64_t& size, std::string& err) {
    // Opening an existing entry writes nothing to it, so a link Wine follows here costs nothing.
    DWORD code = 0;
    HANDLE h = OpenAt(at, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, false, code);
    if (h != INVALID_HANDLE_VALUE) {
        const Standing standing = Look(h, at, code);
        LARGE_INTEGER length{};
        if (standing == Standing::kPlain && GetFileSizeEx(h, &length) &&
            SetFilePointerEx(h, LARGE_INTEGER{}, nullptr, FILE_END)) {
            handle = reinterpret_cast<intptr_t>(h);
            size = static_cast<uint64_t>(length.QuadPart);
            return true;
        }
        CloseHandle(h);
        if (standing == Standing::kRefuse) {
            err = Reason(code);
            return false;
        }
    }
    h = CreateFresh(at, code);
    if (h == INVALID_HANDLE_VALUE) {
        err = Reason(code);
        return false;
    }
    handle = reinterpret_cast<intptr_t>(h);
    size = 0;
    return true;
}

bool CreateAt(const At& at, intptr_t& handle, std::string& err) {
    DWORD code = 0;
    HANDLE h = CreateFresh(at, code);
    if (h == INVALID_HANDLE_VALUE) {
        err = Reason(code);
        return false;
    }
    handle = reinterpret_cast<intptr_t>(h);
    return true;
}

bool ReadInPieces(const At& at, const std::function<bool(const char*, size_t)>& piece, std::string& err,
                  bool* missing, uint64_t most) {
    DWORD code = 0;
    HANDLE h = OpenAt(at, GENERIC_READ | FILE_READ_ATTRIBUTES, kShareAll, false, code);
    if (h == INVALID_HANDLE_VALUE) {
        if (Missing(code) && missing != nullptr) *missing = true;
        err = Reason(code);
        return false;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    bool ok = false;
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
        err = Reason(GetLastError());
    } else if (IsLinkReparsePoint(tag.FileAttributes, tag.ReparseTag) || !OnTheNameItself(h, at)) {
        err = "a link stands there";
    } else if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        err = Reason(kFolderCode);
    } else if (GetFileType(h) != FILE_TYPE_DISK) {
        err = "it is not a plain file";
    } else if (LARGE_INTEGER length{}; GetFileSizeEx(h, &length) && static_cast<uint64_t>(length.QuadPart) > most) {
        err = LargerThan(most);
    } else {
        ok = true;
    }
    constexpr DWORD kPiece = DWORD{1} << 20;
    const std::unique_ptr<char[]> buffer(ok ? new char[kPiece] : nullptr);
    while (ok) {
        DWORD got = 0;
        if (!ReadFile(h, buffer.get(), kPiece, &got, nullptr)) {
            err = Reason(GetLastError());
            ok = false;
        } else if (got == 0) {
            break;
        } else if (!piece(buffer.get(), got)) {
            err.clear();
            ok = false;
        }
    }
    CloseHandle(h);
    return ok;
}

}  // namespace

PlainFile::~PlainFile() {
    if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool PlainFile::OpenForAppend(const fs::path& path, uint64_t& size, std::string& err) {
    if (handle_ != kNone) Close(err);
    return OpenForAppendAt(ByPath(path), handle_, size, err);
}

bool PlainFile::OpenForAppend(const HeldFolder& folder, const fs::path& name, uint64_t& size, std::string& err) {
    if (handle_ != kNone) Close(err);
    At at;
    return InHeld(folder, name, at, err) && OpenForAppendAt(at, handle_, size, err);
}

bool PlainFile::Create(const fs::path& path, std::string& err) {
    if (handle_ != kNone) Close(err);
    return CreateAt(ByPath(path), handle_, err);
}

bool PlainFile::Create(const HeldFolder& folder, const fs::path& name, std::string& err) {
    if (handle_ != kNone) Close(err);
    At at;
    return InHeld(folder, name, at, err) && CreateAt(at, handle_, err);
}

bool PlainFile::Write(const char* data, size_t size, std::string& err) {
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    while (size > 0) {
        const DWORD piece = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(h, data, piece, &written, nullptr) || written == 0) {
            err = Reason(GetLastError());
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

bool PlainFile::Flush(std::string& err) {
    if (FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) return true;
    err = Reason(GetLastError());
    return false;
}

bool PlainFile::Truncate(std::string& err) {
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    if (SetFilePointerEx(h, LARGE_INTEGER{}, nullptr, FILE_BEGIN) && SetEndOfFile(h)) return true;
    err = Reason(GetLastError());
    return false;
}

bool PlainFile::Close(std::string& err) {
    if (handle_ == kNone) return true;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    handle_ = kNone;
    if (CloseHandle(h)) return true;
    err = Reason(GetLastError());
    return false;
}

bool ReadPlainFileInPieces(const fs::path& path, const std::function<bool(const char*, size_t)>& piece,
                           std::string& err, bool* missing, uint64_t most) {
    if (missing != nullptr) *missing = false;
    return ReadInPieces(ByPath(path), piece, err, missing, most);
}

bool ReadPlainFileInPieces(const HeldFolder& folder, const fs::path& name,
                           const std::function<bool(const char*, size_t)>& piece, std::string& err, bool* missing,
                           uint64_t most) {
    if (missing != nullptr) *missing = false;
    At at;
    return InHeld(folder, name, at, err) && ReadInPieces(at, piece, err, missing, most);
}

bool RemovePlainFile(const HeldFolder& folder, const fs::path& name, std::string& err) {
    At at;
    if (!InHeld(folder, name, at, err)) return false;
    const DWORD code = Remove(at);
    if (code == 0) return true;
    err = Reason(code);
    return false;
}

bool RenamePlainFile(const HeldFolder& folder, const fs::path& from, const fs::path& to, std::string& err) {
    At source;
    At target;
    if (!InHeld(folder, from, source, err) || !InHeld(folder, to, target, err)) return false;
    DWORD code = 0;
    HANDLE h = OpenAt(source, DELETE | FILE_READ_ATTRIBUTES, kShareAll, false, code);
    if (h != INVALID_HANDLE_VALUE && Look(h, source, code) == Standing::kRefuse) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    if (h == INVALID_HANDLE_VALUE) {
        err = Reason(code);
        return false;
    }
    // Renamed through its own handle into the folder's: kernel32's rename takes no folder handle under
    // Wine, ntdll's does on both.
    const nt::NtCalls& calls = nt::Nt();
    const std::wstring& name = target.name;
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = target.folder;
    rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), rename->FileName);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = calls.setInformation == nullptr
                                ? nt::kStatusNotImplemented
                                : calls.setInformation(h, &io, rename, static_cast<ULONG>(buffer.size()),
                                                       nt::kRenameInformation);
    CloseHandle(h);
    if (NT_SUCCESS(status)) return true;
    err = Reason(nt::DosError(status));
    return false;
}

bool RemovePlainFile(const fs::path& path, std::string& err) {
    const DWORD code = Remove(ByPath(path));
    if (code == 0) return true;
    err = Reason(code);
    return false;
}

bool FlushFile(const fs::path& path, std::string& err) {
    // Flushing needs a handle that may write; nothing is written through it.
    HANDLE h = CreateFileW(LongPathForm(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        err = Reason(GetLastError());
        return false;
    }
    const bool ok = FlushFileBuffers(h) != 0;
    if (!ok) err = Reason(GetLastError());
    CloseHandle(h);
    return ok;
}

bool RenameFinished(const fs::path& from, const fs::path& to, std::string& err) {
    if (MoveFileExW(LongPathForm(from).c_str(), LongPathForm(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    err = Reason(GetLastError());
    return false;
}

bool FlushFolder(const fs::path&, std::string&) {
    return true;
}

}  // namespace launcher
