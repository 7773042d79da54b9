#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace launcher::test {

// Where strace is, or "": it notes (and can stop) the system calls of a child (Linux).
std::filesystem::path FindStrace();

// One call on files of a child that strace noted: a flush (fsync, fdatasync) of `path`, or a rename of
// `path` to `to`. Paths as the child named them; a flushed file by the path of what it had open.
struct FileCall {
    bool rename = false;
    std::string path;
    std::string to;
};

// strace's arguments that note the flushes and renames of a program and of every process it starts into
// `notes`; the program's command line follows them.
std::vector<std::string> FileCallNoteArgs(const std::filesystem::path& notes);

// The calls in `notes` (see FileCallNoteArgs) that succeeded, in their order. A call that another
// thread's call interrupts in the notes counts from where it began.
std::vector<FileCall> ReadFileCalls(const std::string& notes);

// The sanitizer options for a child that strace follows: the leak check cannot run under it and would
// fail every program of the sanitizer build.
std::string OptionsWithoutLeakCheck();

}  // namespace launcher::test
