#include "music/conversion.h"

#include <charconv>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/ascii.h"
#include "platform/paths.h"
#include "platform/plain_file.h"
#include "platform/platform.h"

namespace launcher {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// What a child printed, as far as telling "it never started" needs.
struct RunLines {
    size_t count = 0;
    std::string first;
    void See(const std::string& line) {
        if (count++ == 0) first = line;
    }
};

// The platform tells a child that never ran by -1 and one "cannot start ... (code: message)" line; a
// stopped child gives -1 too, but then the stop flag is set. Empty when the program ran.
std::string NotStarted(const std::string& program, int code, const RunLines& lines, const std::atomic<bool>* stop) {
    const bool stopped = stop != nullptr && stop->load();
    if (code != -1 || stopped || lines.count != 1 || lines.first.rfind("cannot start ", 0) != 0) return "";
    const std::string& line = lines.first;
    const size_t open = line.rfind(" (");
    if (open == std::string::npos || line.back() != ')') return "Could not start " + program;
    return "Could not start " + program + line.substr(open);
}

// What a loader status says, for a program that printed nothing about it.
std::string LoaderFailureText(int code) {
    switch (static_cast<uint32_t>(code)) {
        case 126: return "it cannot be executed (exit code 126)";
        case 127: return "a library or program it needs is missing (exit code 127)";
        case 0xC0000135u: return "a DLL it needs is missing (0xC0000135)";
        case 0xC000007Bu: return "a DLL it needs is not made for this system (0xC000007B)";
        case 0xC0000139u: return "a DLL it needs lacks a function it uses (0xC0000139)";
        case 0xC0000142u: return "a DLL it needs could not start (0xC0000142)";
        default: return "it ended with exit code " + std::to_string(code);
    }
}

std::string CannotRun(const std::string& program, int code, const std::string& lastLine) {
    return "Could not run " + program + ": " + (lastLine.empty() ? LoaderFailureText(code) : lastLine);
}

// The members "title" and "artist" of a tags object, keys in any case; a later one replaces the value.
void ReadTags(const ordered_json& holder, ProbeResult& probe) {
    const auto tags = holder.find("tags");
    if (tags == holder.end() || !tags->is_object()) return;
    for (const auto& [key, value] : tags->items()) {
        if (!value.is_string()) continue;
        const std::string name = LowerAscii(key);
        if (name == "title") probe.title = value.get<std::string>();
        if (name == "artist") probe.artist = value.get<std::string>();
    }
}

}  // namespace

ProbeResult ReadProbeAnswer(const std::vector<std::string>& lines) {
    ProbeResult probe;
    // ffprobe's JSON writer gives the object's braces lines of their own; its errors come as lines around it.
    size_t begin = lines.size();
    size_t end = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (begin == lines.size() && lines[i] == "{") begin = i;
        if (begin != lines.size() && lines[i] == "}") end = i;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        if ((i < begin || i > end || end == lines.size()) && !lines[i].empty()) probe.message = lines[i];
    }
    if (end == lines.size()) return probe;
    std::string text;
    for (size_t i = begin; i <= end; ++i) text += lines[i] + "\n";
    // A tag that is no UTF-8 must not cost the song its length.
    const ordered_json answer = ordered_json::parse(ValidUtf8(text), nullptr, false);
    if (!answer.is_object()) return probe;
    if (const auto streams = answer.find("streams"); streams != answer.end() && streams->is_array()) {
        for (const ordered_json& stream : *streams) {
            if (stream.is_object()) ReadTags(stream, probe);
        }
    }
    const auto format = answer.find("format");
    if (format == answer.end() || !format->is_object()) return probe;
    ReadTags(*format, probe);
    if (const auto duration = format->find("duration"); duration != format->end()) {
        if (duration->is_number()) {
            probe.seconds = duration->get<double>();
        } else if (duration->is_string()) {
            const std::string value = duration->get<std::string>();
            double seconds = 0;
            const std::from_chars_result read = std::from_chars(value.data(), value.data() + value.size(), seconds);
            probe.seconds = read.ec == std::errc() ? seconds : 0;  // "N/A" and the like
        }
    }
    return probe;
}

bool IsLoaderFailure(int exitCode) {
    switch (static_cast<uint32_t>(exitCode)) {
        case 126:
        case 127:
        case 0xC0000135u:  // STATUS_DLL_NOT_FOUND
        case 0xC000007Bu:  // STATUS_INVALID_IMAGE_FORMAT
        case 0xC0000139u:  // STATUS_ENTRYPOINT_NOT_FOUND
        case 0xC0000142u:  // STATUS_DLL_INIT_FAILED
            return true;
        default:
            return false;
    }
}

uint32_t DurationMs(double seconds) {
    const double ms = seconds * 1000.0;
    // Outside the 64-bit range (and for NaN) the conversion would be undefined.
    if (!(ms >= -9223372036854775808.0 && ms < 9223372036854775808.0)) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(ms)));
}

std::string SongTitle(const ProbeResult& probe, const std::string& current) {
    if (probe.title.empty()) return current;
    return probe.artist.empty() ? probe.title : probe.artist + " / " + probe.title;
}

void Convert(Platform& platform, const MusicPrograms& programs, const fs::path& workDir,
             const std::atomic<bool>* stop, Conversion& c) {
    const std::string source = PathUtf8(c.source);
    RunLines probeLines;
    std::vector<std::string> answer;
    // Ogg and Opus keep their tags on the audio stream; the format's win where both are there. Streams
    // other than audio are left out, so the caption of a cover picture never becomes a title. JSON holds
    // each value whole, whatever lines a tag's text has.
    c.probeCode = platform.Run(
        {programs.ffprobe, "-v", "error", "-select_streams", "a", "-show_entries",
         "format=duration:format_tags=title,artist:stream_tags=title,artist", "-of", "json", source},
        workDir, {},
        [&](const std::string& line) {
            probeLines.See(line);
            answer.push_back(line);
        },
        stop);
    c.probe = ReadProbeAnswer(answer);
    c.notStarted = NotStarted(programs.ffprobe, c.probeCode, probeLines, stop);
    if (!c.notStarted.empty() || IsLoaderFailure(c.probeCode)) return;
    RunLines convertLines;
    c.exitCode = platform.Run({programs.ffmpeg, "-nostdin", "-y", "-v", "error", "-i", source, "-vn", "-map_metadata",
                               "-1", "-ac", "2", "-ar", "44100", "-c:a", "wmav2", "-b:a", "160k", PathUtf8(c.staged)},
                              workDir, {},
                              [&](const std::string& line) {
                                  convertLines.See(line);
                                  c.lastLine = line;
                              },
                              stop);
    c.notStarted = NotStarted(programs.ffmpeg, c.exitCode, convertLines, stop);
    std::error_code ec;
    c.produced = fs::exists(c.staged, ec) && !ec;
    // On the disk before the journal names it as a song to place: here, while other songs convert.
    if (c.exitCode == 0 && c.produced) {
        if (std::string why; !FlushFile(c.staged, why)) {
            c.produced = false;
            c.lastLine = "the converted song could not be written to the disk: " + why;
        }
    }
}

RunCheck::RunCheck(Platform& platform, std::string program, fs::path workDir, const std::atomic<bool>* stop)
    : platform_(platform), program_(std::move(program)), workDir_(std::move(workDir)), stop_(stop) {}

std::string RunCheck::See(bool failed, int code, const std::string& lastLine) {
    if (!failed) {
        known_ = Known::kRuns;
        return "";
    }
    if (IsLoaderFailure(code)) return CannotRun(program_, code, lastLine);
    if (known_ == Known::kNotYet) TryWithoutInput();
    return known_ == Known::kCannotRun ? sentence_ : "";
}

void RunCheck::TryWithoutInput() {
    RunLines lines;
    std::string last;
    const int code = platform_.Run({program_, "-version"}, workDir_, {},
                                   [&](const std::string& line) {
                                       lines.See(line);
                                       if (!line.empty()) last = line;
                                   },
                                   stop_);
    if (stop_ != nullptr && stop_->load()) return;
    if (code == 0) {
        known_ = Known::kRuns;
        return;
    }
    known_ = Known::kCannotRun;
    sentence_ = NotStarted(program_, code, lines, stop_);
    if (sentence_.empty()) sentence_ = CannotRun(program_, code, last);
}

Converter::Converter(std::vector<Conversion>& work, unsigned threads, std::function<void(Conversion&)> convert,
                     const std::atomic<bool>& stop)
    : work_(work), convert_(std::move(convert)), stop_(stop), done_(work.size(), false) {
    // A thread that cannot be made leaves the work to the others, or, with none, to the waiter.
    try {
        for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
    }
}

void Converter::Wait(size_t k) {
    if (threads_.empty()) {
        if (!done_[k]) convert_(work_[k]);
        done_[k] = true;
        return;
    }
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return done_[k]; });
}

void Converter::Finish() {
    closing_ = true;
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

void Converter::Work() {
    for (;;) {
        const size_t k = next_++;
        if (k >= work_.size()) return;
        if (!closing_ && !stop_) convert_(work_[k]);
        {
            std::lock_guard lock(mutex_);
            done_[k] = true;
        }
        finished_.notify_all();
    }
}

}  // namespace launcher
