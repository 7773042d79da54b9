#pragma once

// The conversion of the songs: ffprobe's answer and ffmpeg's run for each song, several at a time, and
// the check that tells a program that cannot run from songs that cannot be converted.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "music/import.h"

namespace launcher {

class Platform;

// One song that ffprobe and ffmpeg work on.
struct Conversion {
    std::filesystem::path source;
    std::filesystem::path staged;
    ProbeResult probe;
    int probeCode = -1;
    int exitCode = -1;
    std::string lastLine;  // ffmpeg's, or why the converted song could not be kept
    bool produced = false;  // the converted song is there, on the disk
    std::string notStarted;  // the sentence when ffprobe or ffmpeg could not be started at all
};

// Probes and converts one song into `c.staged`, running the programs in `workDir`; a set `stop` ends them.
void Convert(Platform& platform, const MusicPrograms& programs, const std::filesystem::path& workDir,
             const std::atomic<bool>* stop, Conversion& c);

// Tells a program that starts but cannot run from songs that it cannot convert, by the results of the
// songs in their order. A song's failure is the song's own (a cut copy, a film under a music name, a
// format no decoder knows, whatever line the program prints about it) unless there is evidence about the
// program itself: a loader's exit code, or the program failing on no input at all (its "-version", run
// once, when the first song fails). One song that works shows that the program runs.
class RunCheck {
public:
    RunCheck(Platform& platform, std::string program, std::filesystem::path workDir, const std::atomic<bool>* stop);

    // For one song's run of the program: the sentence that ends the import, or "".
    std::string See(bool failed, int code, const std::string& lastLine);

private:
    enum class Known { kNotYet, kRuns, kCannotRun };
    // Runs the program on no input; a run that a stop ends tells nothing.
    void TryWithoutInput();

    Platform& platform_;
    std::string program_;
    std::filesystem::path workDir_;
    const std::atomic<bool>* stop_;
    Known known_ = Known::kNotYet;
    std::string sentence_;  // when it cannot run
};

// Converts the list on a few threads, in list order, while the import takes the results in the same
// order. With no threads each conversion runs when it is waited for, on the waiting thread.
class Converter {
public:
    Converter(std::vector<Conversion>& work, unsigned threads, std::function<void(Conversion&)> convert,
              const std::atomic<bool>& stop);
    ~Converter() { Finish(); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Returns once conversion k is done (or given up after a stop).
    void Wait(size_t k);

    // Lets the running conversions end (a stop ends their programs), starts no more, joins the threads.
    void Finish();

private:
    void Work();

    std::vector<Conversion>& work_;
    std::function<void(Conversion&)> convert_;
    const std::atomic<bool>& stop_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> closing_{false};
    std::mutex mutex_;
    std::condition_variable finished_;
    std::vector<bool> done_;  // under mutex_ while threads run
    std::vector<std::thread> threads_;
};

}  // namespace launcher
