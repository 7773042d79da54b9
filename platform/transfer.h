#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/http.h"
#include "platform/platform.h"

namespace launcher {

// A small resource into memory, with up to three attempts. A text past `most` bytes (a whole number of
// MiB, fitted by the caller to what it reads) is refused as it comes ("<url> is larger than N MB"), so no
// more is ever held, and nothing of it is left to parse. A set `stop` ends it with "cancelled".
bool FetchText(Http& http, const std::string& url, uint64_t most, std::string& out, std::string& err,
               const std::atomic<bool>* stop);

// Brings `url` to `file` through "<file>.part" and gives it its final name only once it matches `sha256`
// (lower- or upper-case hex; empty: not compared) and `size` (0: not known). A file already at `file` is
// taken as it is only when its digest is the one given. A partial file is carried on only where a change
// of the resource since would be noticed: by the digest, else by the server, which is sent the partial's
// validator and must answer with it. Gives up after five attempts that bring nothing new. A set `stop`
// ends it with "cancelled", a server below the low-speed limit (or silent) with a sentence that says so;
// the partial file is kept for the next call in both.
bool Download(Http& http, const std::string& url, const std::filesystem::path& file, const std::string& sha256,
              uint64_t size, const ProgressSink& progress, const std::atomic<bool>* stop, std::string& err);

}  // namespace launcher
