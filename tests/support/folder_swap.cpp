/*
 * Sets up the folder-swap race of the extraction tests: a fixed list of archive entries, the swaps
 * to try against them, and SwapRace, which fills a user's folder below the scratch folder with
 * files of the same names and snapshots its contents. A test calls SwapBefore or
 * SwapDestinationBefore with each entry. At the matching entry, the folder is moved to
 * scratch/moved and a link to the user's folder takes its place. Afterwards, Says checks the error
 * text, and UsersUntouched or ExpectDestinationOutcome compare the user's folder with the
 * snapshot.
 */
#include "support/folder_swap.h"

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "support/links.h"
#include "support/test_platform.h"
#include "support/test_support.h"
#include "support/zip_writer.h"

namespace launcher::test {

namespace fs = std::filesystem;

namespace {
// Fragments that Says and ExpectDestinationOutcome look for inside the extraction's error text.
const char* const kMoved = "was moved or replaced while the archive was unpacked";
const char* const kLink = ": a link stands in its way";
}  // namespace

const std::vector<std::string>& FolderSwapEntries() {
    // The order matters: "other/d.txt" sits between the "sub" entries, so "sub" has been left
    // before "sub/e.txt" and has to be opened anew.
    static const std::vector<std::string> entries = {"sub/a.txt",        "sub/b.txt",   "sub/deeper/c.txt",
                                                     "sub/deeper/f.txt", "other/d.txt", "sub/e.txt"};
    return entries;
}

std::vector<FolderSwap> FolderSwaps() {
    return {
        {"the folder being written into", "sub", "sub/b.txt", kMoved},
        {"the parent of a folder to come", "sub", "sub/deeper/c.txt", kMoved},
        {"a folder below the one being written into", "sub/deeper", "sub/deeper/f.txt", kMoved},
        {"a folder left before", "sub", "sub/e.txt", kLink},
    };
}

// Each entry contributes a file named by its last part, so "sub/deeper/c.txt" gives users/c.txt.
SwapRace::SwapRace(const fs::path& scratch, const std::vector<std::string>& more)
    : scratch_(scratch), users_(scratch / "users") {
    for (const std::vector<std::string>* names : {&FolderSwapEntries(), &more}) {
        for (const std::string& name : *names) WriteFile(users_ / Utf8Path(name).filename(), "mine");
    }
    // A "deeper" folder is added as well, so that a link swapped in for "sub" still leads to a
    // deeper/c.txt and deeper/f.txt.
    WriteFile(users_ / "deeper" / "c.txt", "mine");
    WriteFile(users_ / "deeper" / "f.txt", "mine");
    before_ = TreeContents(users_);
}

void SwapRace::SwapBefore(const std::string& entry, const FolderSwap& swap, const fs::path& out) {
    if (entry != swap.before) return;
    // The folder has to be renamed first, because the link takes the very same path.
    fs::rename(out / swap.swapped, scratch_ / "moved");
    EXPECT_TRUE(MakeLink(out / swap.swapped, users_));
}

void SwapRace::SwapDestinationBefore(const std::string& entry, const std::string& before, const fs::path& out) {
    if (entry != before) return;
    fs::rename(out, scratch_ / "moved");
    EXPECT_TRUE(MakeLink(out, users_));
}

void SwapRace::ExpectDestinationOutcome(bool unpacked, const std::string& err, const std::string& before,
                                        const fs::path& out, const std::string& content) const {
    EXPECT_TRUE(UsersUntouched());
    // An empty `before` means no swap happened, so the extraction has to have finished.
    if (before.empty()) {
        EXPECT_TRUE(unpacked) << err;
        EXPECT_EQ(ReadFile(out / "sub" / "deeper" / "f.txt"), content);
    } else {
        EXPECT_FALSE(unpacked);
        EXPECT_NE(err.find("the folder " + PathUtf8(out) + " " + kMoved), std::string::npos) << err;
    }
}

bool SwapRace::Says(const std::string& err, const FolderSwap& swap) {
    // Wine looks a handle's folder up again by the name it was opened with: there a folder moved while it
    // was held shows as the link that took its place, when the next folder is opened in it.
    if (RunningUnderWine() && (err.find(kMoved) != std::string::npos || err.find(kLink) != std::string::npos)) {
        return true;
    }
    // Outside that case, only the reason this particular swap calls for counts.
    return err.find(swap.reason) != std::string::npos;
}

bool SwapRace::UsersUntouched() const {
    return TreeContents(users_) == before_;
}

}  // namespace launcher::test
