// The Linux stand-ins: zenity for the picker, xdg-open for opening, statvfs for free space.
#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/shell.h"
#include "platform/paths.h"

// The process's environment, handed unchanged to every program RunCapture starts.
extern char** environ;

namespace launcher {

namespace {

// Runs `argv` (looked up in PATH) with stdin from /dev/null and stdout captured; false when it cannot be
// started or does not exit with 0.
bool RunCapture(const std::vector<std::string>& args, std::string& out) {
    // fds[0] is the read end that this process keeps; fds[1] becomes the child's stdout.
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // The child closes both pipe ends after the dup2, so only its stdout refers to the pipe.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH for argv[0]; the argv entries point into `args`, which outlives
    // the call.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The write end has to be closed here: while this process still holds it, read would never see
    // end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    char buffer[4096];
    // Reads until end of file, which comes once every process holding the pipe as stdout has
    // closed it; an interrupted read is retried, and any other error ends the loop.
    for (;;) {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that exits nonzero or is killed by a signal counts as a failure, whatever it
    // printed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string NarrowUtf16(const WideText& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // A high surrogate followed by a low one forms one code point; for example D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Any other unit goes to AppendUtf8 as it is.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        AppendUtf8(out, c);
    }
    return out;
}

}  // namespace

std::filesystem::path PickPath(void* /*owner*/, bool folderMode, const WideText* title) {
    std::vector<std::string> args = {"zenity", "--file-selection"};
    if (folderMode) {
        args.push_back("--directory");
        args.push_back("--title=" + (title != nullptr ? NarrowUtf16(*title)
                                                       : std::string("Choose the folder with the game's files")));
    } else {
        args.push_back("--title=Choose the game's disc image");
        args.push_back("--file-filter=Xbox disc image or default.xbe | *.iso default.xbe");
        args.push_back("--file-filter=All files | *");
    }
    std::string out;
    // zenity exits nonzero when the dialog is cancelled, and fails to start when it is absent;
    // both give the empty path.
    if (!RunCapture(args, out)) return {};
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (out.empty()) return {};
    return Utf8Path(out);
}

void OpenInShell(const std::string& utf8) {
    // The shell puts xdg-open in the background and ends at once, so nothing is left to wait for.
    std::string ignored;
    // The address travels as $1 rather than inside the script, so the shell never parses it; the
    // redirections stop xdg-open from holding RunCapture's pipe open.
    RunCapture({"/bin/sh", "-c", "xdg-open \"$1\" >/dev/null 2>&1 </dev/null &", "sh", utf8}, ignored);
}

void OpenPathInShell(const std::filesystem::path& path) {
    OpenInShell(PathUtf8(path));
}

uint64_t FreeSpaceOf(const std::filesystem::path& path) {
    std::filesystem::path p = path;
    std::error_code ec;
    while (!p.empty()) {
        // Climbs from a path not yet created to its nearest existing ancestor, for example from
        // "/home/u/Games/New/Sub" to "/home/u/Games" when only that exists.
        if (std::filesystem::status(p, ec).type() != std::filesystem::file_type::not_found && !ec) break;
        std::filesystem::path parent = p.parent_path();
        if (parent == p) break;  // a root that cannot be examined
        p = parent;
    }
    struct statvfs info {};
    // A relative path whose ancestors are all missing climbs to an empty path and gives 0.
    if (p.empty() || statvfs(p.c_str(), &info) != 0) return 0;
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize bytes.
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

void ShowStartupError(const std::string& caption, const std::string& text) {
    // A launcher started from the desktop has no terminal to show stderr: the same sentence in a dialog.
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // Without an X11 or Wayland display zenity could show nothing, so it is not started.
    if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return;
    std::string ignored;
    RunCapture({"zenity", "--error", "--no-markup", "--title=" + caption, "--text=" + text}, ignored);
}

WideText WidenUtf8(const std::string& utf8) {
    WideText out;
    size_t i = 0;
    while (i < utf8.size()) {
        unsigned char b = static_cast<unsigned char>(utf8[i]);
        uint32_t c = 0xFFFD;
        size_t len = 1;
        // The lead byte chooses the sequence length; stray continuation bytes and bytes from 0xF8
        // up keep length 1 and become U+FFFD.
        if (b < 0x80) {
            c = b;
        } else if ((b >> 5) == 0x6) {
            len = 2;
        } else if ((b >> 4) == 0xE) {
            len = 3;
        } else if ((b >> 3) == 0x1E) {
            len = 4;
        }
        if (len > 1) {
            // A sequence cut off by the end of the text becomes one U+FFFD, and decoding resumes
            // at the next byte.
            if (i + len > utf8.size()) {
                len = 1;
            } else {
                // 0x7F >> len masks the lead byte's payload as 0x1F, 0x0F or 0x07; for example C3
                // A9 gives (0x03 << 6) | 0x29 = 0xE9, "é".
                c = b & (0x7F >> len);
                for (size_t k = 1; k < len; ++k) {
                    unsigned char cont = static_cast<unsigned char>(utf8[i + k]);
                    if ((cont >> 6) != 0x2) {
                        c = 0xFFFD;
                        // A byte that is not a continuation ends the sequence with U+FFFD, and
                        // that byte is decoded again as the next lead.
                        len = k;
                        break;
                    }
                    c = (c << 6) | (cont & 0x3F);
                }
            }
        }
        i += len;
        // Code points above U+FFFF become a surrogate pair; values past U+10FFFF become U+FFFD.
        if (c >= 0x10000 && c <= 0x10FFFF) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c > 0x10FFFF ? 0xFFFD : c);
        }
    }
    return out;
}

}  // namespace launcher
