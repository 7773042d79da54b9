#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/process.h"
#include "platform/text.h"

namespace launcher {

namespace {

// Tells the watchdog that the child has ended, or that a stop came, without making it sleep out its
// interval.
struct Watch {
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    // The read sent the session its SIGTERM already.
    std::atomic<bool> termSent{false};
};

// ---- The processes of a session ---------------------------------------------------------------------
//
// A child leads a session of its own, and everything it starts stays in that session unless it makes one
// of its own: ninja, and a shell with `set -m`, give their children process groups of their own, so the
// child's group alone is not what it started. The system lists no session's members, so they are
// found in /proc. What follows allocates nothing and makes only plain system calls: the keeper runs it
// in the copy of the launcher that fork made.

struct LinuxDirent64 {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// The state and the session of process `pid` (its name under /proc, digits only); false when it is gone.
bool ReadStat(int proc, const char* pid, char& state, long& session) {
    char path[64];
    std::size_t n = 0;
    for (; pid[n] != '\0' && n < 40; ++n) path[n] = pid[n];
    for (const char c : {'/', 's', 't', 'a', 't', '\0'}) path[n++] = c;
    const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // "pid (name) state ppid pgrp session ...": the name is at most 15 bytes, so the fields needed lie
    // well within the first 256, and nothing after the name holds a ')'.
    char text[256];
    ssize_t got;
    while ((got = ::read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    const char* p = nullptr;
    for (ssize_t i = got - 1; i >= 0; --i) {
        if (text[i] == ')') {
            p = text + i;
            break;
        }
    }
    if (p == nullptr || p[1] != ' ' || p[2] == '\0') return false;
    state = p[2];
    p += 3;
    long fields[3] = {0, 0, 0};  // ppid, pgrp, session
    for (long& field : fields) {
        if (*p != ' ') return false;
        ++p;
        bool negative = *p == '-';
        if (negative) ++p;
        if (*p < '0' || *p > '9') return false;
        long value = 0;
        while (*p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
        field = negative ? -value : value;
    }
    session = fields[2];
    return true;
}

bool Lives(char state) { return state != 'Z' && state != 'X' && state != 'x'; }

bool InSessions(long session, const int32_t* sessions, int count) {
    for (int i = 0; i < count; ++i) {
        if (sessions[i] > 0 && sessions[i] == session) return true;
    }
    return false;
}

// Sends `sig` to every live process of the sessions `sessions` (ids of their leaders) and returns how
// many it found; `sig` 0 only counts them. A process is signalled through a pidfd opened before its
// session is read again, so a process that ended meanwhile and whose id was taken by another is never hit.
// Without /proc only each leader's own group can be reached.
int SignalSessions(const int32_t* sessions, int count, int sig) {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) {
        for (int i = 0; i < count; ++i) {
            if (sessions[i] > 0) ::kill(-sessions[i], sig);
        }
        return 0;
    }
    const pid_t self = ::getpid();
    int found = 0;
    alignas(8) char entries[8192];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            const LinuxDirent64* entry = reinterpret_cast<const LinuxDirent64*>(entries + at);
            at += entry->reclen;
            const char* name = entry->name;
            if (*name < '1' || *name > '9') continue;
            long pid = 0;
            for (const char* c = name; pid >= 0 && *c != '\0'; ++c) pid = *c >= '0' && *c <= '9' ? pid * 10 + (*c - '0') : -1;
            if (pid <= 0 || pid > INT32_MAX || pid == self) continue;
            char state = 0;
            long session = 0;
            if (!ReadStat(proc, name, state, session) || !Lives(state) || !InSessions(session, sessions, count)) continue;
            ++found;
            if (sig == 0) continue;
            const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
            if (pidfd < 0 && errno != ENOSYS) continue;  // gone
            // The id now stands for the process the pidfd holds, if that still lives.
            if (ReadStat(proc, name, state, session) && Lives(state) && InSessions(session, sessions, count)) {
                if (pidfd >= 0) {
                    ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
                } else {
                    ::kill(static_cast<pid_t>(pid), sig);
                }
            }
            if (pidfd >= 0) ::close(pidfd);
        }
    }
    ::close(proc);
    return found;
}

void SleepMs(long ms) {
    timespec wait{ms / 1000, (ms % 1000) * 1000000};
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

long NowMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// How long what a child started has to end by itself after SIGTERM: ninja and cmake end their own
// children then, and a compiler removes its half-written output.
constexpr long kGraceMs = 2000;

// Ends every process of the sessions: SIGTERM first (unless `termSent`), SIGKILL for what is left after
// the grace.
void EndSessions(const int32_t* sessions, int count, bool termSent = false) {
    if (SignalSessions(sessions, count, termSent ? 0 : SIGTERM) == 0) return;
    const long until = NowMs() + kGraceMs;
    while (NowMs() < until) {
        SleepMs(10);
        if (SignalSessions(sessions, count, 0) == 0) return;
    }
    // A process the kill has not finished yet is still found; one more round reaches what was started
    // meanwhile.
    for (int round = 0; round < 200; ++round) {
        if (SignalSessions(sessions, count, SIGKILL) == 0) return;
        SleepMs(10);
    }
}

void EndSession(pid_t leader, bool termSent = false) {
    const int32_t session = static_cast<int32_t>(leader);
    EndSessions(&session, 1, termSent);
}

// Polls every 100 ms until the child is done. A stop ends the child's whole session; so does the child's
// end, because what it left there would otherwise keep the output pipe open and the read waiting. The
// child is not reaped here, so its id (the session's) stays taken.
void SessionWatchdog(Watch& watch, pid_t leader, const std::atomic<bool>* stop) {
    std::unique_lock lock(watch.mutex);
    while (!watch.done) {
        if (stop != nullptr && stop->load()) {
            EndSession(leader, watch.termSent.load());
            return;
        }
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
            EndSession(leader, watch.termSent.load());
            return;
        }
        watch.wake.wait_for(lock, std::chrono::milliseconds(100));
    }
}

// Each child leads a session of its own, which a launcher that is killed or crashes would leave
// running: a git that goes on writing into the checkout the next start works on, a compiler beside the
// one the next start runs. A small process of the launcher's own, made once, ends the sessions that still
// run when the launcher is gone, as a Windows job object ends with the launcher. It learns of the end from
// its socket, which only the launcher holds (close-on-exec, so no child keeps it), and of the sessions
// from a table in memory it shares with the launcher: a child's start costs the launcher no more than a
// write there, and wakes no one.
class SessionKeeper {
public:
    // After the child started; and after its session was ended, before the child is reaped, so that its
    // id (the session's) cannot be taken by another process while the table still holds it.
    void Add(pid_t leader) {
        std::lock_guard lock(mutex_);
        if (!Running() && !Start()) return;
        for (std::atomic<int32_t>& slot : table_->sessions) {
            int32_t none = 0;
            if (slot.compare_exchange_strong(none, static_cast<int32_t>(leader))) return;
        }
    }
    void Remove(pid_t leader) {
        if (table_ == nullptr) return;
        for (std::atomic<int32_t>& slot : table_->sessions) {
            int32_t id = static_cast<int32_t>(leader);
            if (slot.compare_exchange_strong(id, 0)) return;
        }
    }

private:
    static constexpr int kMostSessions = 256;
    struct Table {
        std::atomic<int32_t> sessions[kMostSessions];
    };
    static_assert(std::atomic<int32_t>::is_always_lock_free, "the table is shared between processes");

    // The keeper's whole life, in the copy of the launcher that fork made. Other threads of the launcher
    // may have held locks at that moment (the allocator's among them), so only plain system calls are made
    // here, and nothing is allocated.
    [[noreturn]] static void Keep(int socket, Table* table) {
        // A session of its own: a terminal's signals to the launcher do not end it first.
        ::setsid();
        // Nothing of the launcher's stays open here: a child's output pipe would not end with the child,
        // and the data folder's lock is the launcher's.
        if (socket != 3) {
            ::dup2(socket, 3);
            socket = 3;
        }
        if (::close_range(4, ~0U, 0) != 0) {
            struct rlimit most {};
            const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &most) == 0 ? most.rlim_cur : 1024;
            for (rlim_t fd = 4; fd < last; ++fd) ::close(static_cast<int>(fd));
        }
        for (int fd = 0; fd < 3; ++fd) ::close(fd);
        for (;;) {
            char byte;
            const ssize_t got = ::recv(socket, &byte, 1, 0);
            if (got == 0) break;  // the launcher is gone
            if (got < 0 && errno != EINTR) ::_exit(1);
        }
        int32_t sessions[kMostSessions];
        int count = 0;
        for (std::atomic<int32_t>& slot : table->sessions) {
            const int32_t leader = slot.load();
            if (leader > 0) sessions[count++] = leader;
        }
        if (count > 0) EndSessions(sessions, count);
        ::_exit(0);
    }

    // Whether the keeper still runs: its end of the socket is open. With `mutex_` held.
    bool Running() const {
        if (socket_ == -1) return false;
        pollfd end{socket_, 0, 0};
        return ::poll(&end, 1, 0) == 0;
    }

    // Starts the keeper; with `mutex_` held.
    bool Start() {
        if (table_ == nullptr) {
            void* shared = ::mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
            if (shared == MAP_FAILED) return false;
            table_ = new (shared) Table{};
        }
        if (socket_ != -1) {
            ::close(socket_);
            socket_ = -1;
        }
        // A keeper that ended for some reason is not left a zombie.
        if (pid_ > 0) ::waitpid(pid_, nullptr, WNOHANG);
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
        const pid_t pid = ::fork();
        if (pid == 0) Keep(ends[1], table_);
        ::close(ends[1]);
        if (pid < 0) {
            ::close(ends[0]);
            return false;
        }
        socket_ = ends[0];
        pid_ = pid;
        return true;
    }

    std::mutex mutex_;
    Table* table_ = nullptr;  // shared with the keeper, never unmapped
    int socket_ = -1;
    pid_t pid_ = -1;
};

// Never destroyed: children may still be started while the process ends.
SessionKeeper& Keeper() {
    static SessionKeeper* keeper = new SessionKeeper;
    return *keeper;
}

// Owns the spawn attributes and file actions for one start.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Starts the child; returns 0 or the errno of the failed start (the exec's included).
int Spawn(const std::vector<std::string>& args, const std::filesystem::path& workDir, const EnvMap& overrides,
          int outFd, pid_t& pid) {
    SpawnSetup setup;
    // Nothing to read: a child that would ask (git for a password, ssh for a host key) gets an end of input.
    int rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, outFd, STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, outFd, STDERR_FILENO);
    if (rc == 0 && !workDir.empty()) rc = posix_spawn_file_actions_addchdir_np(&setup.actions, workDir.c_str());
    if (rc != 0) return rc;

    // Its own session, so that a stop reaches everything it starts, and no terminal: a program that would
    // read or set up the one the launcher was started from is never stopped for it. A clean signal state.
    sigset_t mask;
    sigemptyset(&mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    if (rc != 0) return rc;

    std::vector<std::string> inherited;
    for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) inherited.emplace_back(*e);
    std::vector<std::string> env = OverlayEnvironment(inherited, overrides);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStore(args);
    std::vector<char*> argv;
    argv.reserve(argStore.size() + 1);
    for (std::string& arg : argStore) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // glibc's posix_spawn reports a failed exec (or chdir) as its result.
    return posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data());
}

int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 0;
}

}  // namespace

std::string SystemErrorText(const std::string& what, int code) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be in the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    std::string out = what + " (" + std::to_string(code);
    if (text != nullptr && *text != '\0') out += std::string(": ") + text;
    out += ")";
    return out;
}

bool MayStartOnRetry(int error) {
    // A program written a moment ago is still open for writing while a child that another thread started
    // at that moment holds the descriptor; or no process could be made for the moment.
    return error == ETXTBSY || error == EAGAIN;
}

int RunProcess(const std::vector<std::string>& args, const std::filesystem::path& workDir, const EnvMap& overrides,
               const LineSink& sink, const std::atomic<bool>* stop) {
    auto cannotStart = [&](int code) {
        if (sink) sink(SystemErrorText("cannot start " + JoinCommandLine(args), code));
        return -1;
    };
    if (args.empty()) return cannotStart(EINVAL);

    // Close-on-exec, so that children started by other threads at the same moment do not hold our pipe.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return cannotStart(errno);

    // A start refused for a moment (see MayStartOnRetry) is tried again a few times within about a second.
    pid_t pid = -1;
    int spawned = 0;
    for (int delayMs : {50, 100, 250, 500, 0}) {
        spawned = Spawn(args, workDir, overrides, fds[1], pid);
        if (spawned == 0 || delayMs == 0 || !MayStartOnRetry(spawned)) break;
        if (stop != nullptr && stop->load()) break;
        const std::string why = SystemErrorText("cannot start " + JoinCommandLine(args), spawned);
        std::fprintf(stderr, "%s; trying again in %d ms\n", why.c_str(), delayMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return cannotStart(spawned);
    }

    Keeper().Add(pid);
    Watch watch;
    std::thread watchdog(SessionWatchdog, std::ref(watch), pid, stop);

    LineCutter cutter(sink);
    char block[4096];
    bool ended = false;
    for (;;) {
        const ssize_t got = ::read(fds[0], block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        cutter.Feed(block, static_cast<std::size_t>(got));
        // A stop that a line asked for is carried out at once, before the child can go on (git would
        // ask a silent server again), not at the watchdog's next look; the watchdog gives the grace.
        if (!ended && stop != nullptr && stop->load()) {
            const int32_t session = static_cast<int32_t>(pid);
            SignalSessions(&session, 1, SIGTERM);
            watch.termSent = true;
            ended = true;
        }
    }
    cutter.Finish();
    ::close(fds[0]);

    // Wait for the end without reaping, so the session's id cannot be taken by a new process before what
    // is left of the session is ended below.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
        std::lock_guard lock(watch.mutex);
        watch.done = true;
    }
    watch.wake.notify_all();
    watchdog.join();
    EndSession(pid, watch.termSent.load());
    Keeper().Remove(pid);

    int status = 0;
    int exitCode = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped == pid) exitCode = ExitCodeOf(status);

    if (stop != nullptr && stop->load()) return -1;
    return exitCode;
}

}  // namespace launcher
