/*
 * Tests the zip unpacking routines: a table of entry names for IsSafeEntryPath, the join of an
 * entry name under a folder, and a fixture that drives ExtractZip over archives built with
 * test::WriteZipOrFail. Each ExtractZip test writes an archive into a temporary folder and may
 * pass an EntryMapper that sees every stored name with '/' separators and may rename or skip it, a
 * ProgressSink that records (done, total) pairs, and a stop flag. It then checks the files below
 * the destination and the exact error text. Several tests put links, hard links or swapped folders
 * in the destination and check that nothing outside it changes. Branches cover Wine, where host
 * links act differently, and POSIX-only checks for execute bits and file-size limits.
 */
#include <gtest/gtest.h>

#include <fstream>
#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/zip.h"
#include "support/folder_swap.h"
#include "support/links.h"
#include "support/test_platform.h"
#include "support/test_support.h"
#include "support/zip_writer.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::FilesBelow;
using test::ZipEntry;

// Keeps every (done, total) pair in call order, so a test can compare the whole sequence at once;
// the sink captures this, so the Progress must outlive any ExtractZip call given its sink.
struct Progress {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    ProgressSink sink() {
        return [this](uint64_t done, uint64_t total) { calls.emplace_back(done, total); };
    }
};

// Groups: names that climb out, absolute and drive-relative names, a stream colon, parts ending in
// dots or blanks, and device names; a device name is refused only as a whole part before its first
// dot, so "con_fig", "console.txt" and "com10" pass while "CON.txt" and "nul .txt" fail.
TEST(IsSafeEntryPath, Table) {
    struct Case {
        const char* name;
        bool safe;
    } cases[] = {
        {"", false},
        {"/etc/passwd", false},
        {"\\windows\\x.dll", false},
        {"C:/x.txt", false},
        {"C:x.txt", false},
        {"a/file.txt:stream", false},
        {"..", false},
        {"../x", false},
        {"..\\x", false},
        {"a/../b", false},
        {"a\\..\\b", false},
        {"a/b/..", false},
        {"a/..", false},
        {"a/b/../", false},
        // Windows drops trailing dots and blanks, so these climb out there too...
        {".. /x", false},
        {"a/.../b", false},
        {"a/..  /b", false},
        // ...and these land on another entry's file.
        {"dir./x", false},
        {"x /y", false},
        {"a/b..", false},
        {"a/ /b", false},
        {"a/file.", false},
        // Device names, in any case and with any extension.
        {"con", false},
        {"CON.txt", false},
        {"aux.h", false},
        {"com1", false},
        {"lpt9.log", false},
        {"data/Nul.tar.gz", false},
        {"prn/x", false},
        {"nul .txt", false},
        {"COM0", false},
        {"lpt\xC2\xB9.txt", false},
        {"console.txt", true},
        {"con_fig", true},
        {"a.b", true},
        {"com10", true},
        {"lpt", true},
        {"a/connection/aux_data.bin", true},
        {"file.txt", true},
        {"bin/game.dll", true},
        {"./bin/x", true},
        {"a/./b", true},
        {"a..b/c", true},
        {"..a/b", true},
        {"a/.hidden", true},
        {"dir/", true},
        {"Spiel/\xC3\x9C" "ber.txt", true},
    };
    // The name is quoted in the failure message so that the empty case and the cases with blanks
    // can be told apart.
    for (const Case& c : cases) EXPECT_EQ(IsSafeEntryPath(c.name), c.safe) << '"' << c.name << '"';
}

// '/' in the entry name becomes a path step, and a UTF-8 name comes back byte for byte through
// PathUtf8.
TEST(JoinEntryPath, JoinsUnderTheFolderWithUtf8Names) {
    fs::path dir = fs::path("base") / "dest";
    EXPECT_EQ(JoinEntryPath(dir, "a/b.txt"), dir / "a" / "b.txt");
    fs::path joined = JoinEntryPath(dir, "\xC3\x9C" "ber.txt");
    EXPECT_EQ(PathUtf8(joined.filename()), "\xC3\x9C" "ber.txt");
}

// dest lies two levels under a folder that does not exist yet, so ExtractZip has to make the
// parents; err starts as "untouched" so a test can check that success never writes to it.
struct ExtractZipTest : ::testing::Test {
    test::TempDir tmp;
    fs::path zip = tmp / "archive.zip";
    fs::path dest = tmp / "out" / "deeper";
    std::string err = "untouched";
    Progress progress;
};

TEST_F(ExtractZipTest, WritesEveryEntryUnderItsNameAndReportsProgressPerEntry) {
    // Every seventh byte gets a letter from the cycle, so the 300000-byte body is not one repeated
    // byte.
    std::string big(300000, 'x');
    for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
    test::WriteZipOrFail(zip, {
                                  {"top.txt", "top"},
                                  {"bin/game.dll", big},
                                  {"a..b/c.txt", "dots inside a name", true},
                                  {"win\\style\\name.txt", "backslashes"},
                                  {"Spiel/\xC3\x9C" "ber.txt", "utf-8"},
                                  {"empty.txt", ""},
                              });
    std::vector<std::string> seen;
    EntryMapper map = [&](const std::string& name) {
        seen.push_back(name);
        return name;
    };
    // The mapper returns each name unchanged; it is here only to record the names ExtractZip hands
    // it.
    ASSERT_TRUE(ExtractZip(zip, dest, map, progress.sink(), nullptr, err)) << err;
    EXPECT_EQ(err, "untouched");

    // The expected list is in byte order, which puts "Spiel/..." before "a..b/..." because
    // capitals sort before small letters.
    EXPECT_EQ(FilesBelow(dest), (std::vector<std::string>{"Spiel/\xC3\x9C" "ber.txt", "a..b/c.txt", "bin/game.dll",
                                                          "empty.txt", "top.txt", "win/style/name.txt"}));
    EXPECT_EQ(test::ReadFile(dest / "bin" / "game.dll"), big);
    EXPECT_EQ(test::ReadFile(dest / "win" / "style" / "name.txt"), "backslashes");
    EXPECT_EQ(test::ReadFile(dest / "a..b" / "c.txt"), "dots inside a name");
    // seen[3] is the fourth entry, stored with backslashes but handed to the mapper with '/'.
    EXPECT_EQ(seen[3], "win/style/name.txt");  // the mapper only ever sees '/'

    // Sizes are 3, 300000, 18 ("dots inside a name"), 11 ("backslashes"), 5 ("utf-8") and 0, so
    // total is 300037.
    const uint64_t total = 3 + big.size() + 18 + 11 + 5;
    // One call per entry with the running sum: 3, 300003, 300021, 300032, 300037, and the empty
    // entry repeats 300037 because it adds nothing.
    std::vector<std::pair<uint64_t, uint64_t>> expected = {
        {3, total}, {3 + big.size(), total}, {21 + big.size(), total},
        {32 + big.size(), total}, {total, total}, {total, total}};
    EXPECT_EQ(progress.calls, expected);
}

TEST_F(ExtractZipTest, MapperRenamesAndSkipsAndFoldersAreNeverMadeOnTheirOwn) {
    test::WriteZipOrFail(zip, {
                                  {"pkg/keep/a.txt", "aaaa"},
                                  {"pkg/skip/b.txt", "bbbbbbbb"},
                                  ZipEntry::Folder("pkg/empty-folder/"),
                                  {"pkg/keep/c.txt", "cc"},
                              });
    std::vector<std::string> seen;
    // An empty returned name skips the entry; any other result is the name written under dest.
    EntryMapper map = [&](const std::string& name) -> std::string {
        seen.push_back(name);
        if (name.rfind("pkg/skip/", 0) == 0) return "";
        // substr(4) drops "pkg/", so "pkg/keep/a.txt" becomes "keep/a.txt".
        return name.substr(4);  // drop the top folder; the folder entry maps to "empty-folder/"
    };
    ASSERT_TRUE(ExtractZip(zip, dest, map, progress.sink(), nullptr, err)) << err;
    EXPECT_EQ(FilesBelow(dest), (std::vector<std::string>{"keep/a.txt", "keep/c.txt"}));
    EXPECT_FALSE(fs::exists(dest / "empty-folder"));
    EXPECT_FALSE(fs::exists(dest / "skip"));
    EXPECT_EQ(seen.size(), 4u);  // the folder entry reaches the mapper too
    // Skipped entries count in the total but never in what is done.
    ASSERT_EQ(progress.calls.size(), 2u);
    // Total is 4 + 8 + 0 + 2 = 14, while done reaches only 4 + 2 = 6; the skipped file and the
    // folder entry add no call, which leaves two.
    EXPECT_EQ(progress.calls.back(), (std::pair<uint64_t, uint64_t>{6, 14}));
}

TEST_F(ExtractZipTest, AnArchiveWithoutEntriesSucceedsWithoutProgress) {
    test::WriteZipOrFail(zip, {});
    // A default-constructed EntryMapper is accepted; other tests with {} show names are then used
    // as stored.
    ASSERT_TRUE(ExtractZip(zip, dest, {}, progress.sink(), nullptr, err)) << err;
    EXPECT_TRUE(progress.calls.empty());
    EXPECT_EQ(err, "untouched");
}

// The old content is longer than the new, so a leftover tail would show if the file were not
// replaced whole.
TEST_F(ExtractZipTest, AnExistingFileIsOverwrittenWhole) {
    test::WriteFile(dest / "a.txt", "a much longer old content");
    test::WriteZipOrFail(zip, {{"a.txt", "new"}});
    ASSERT_TRUE(ExtractZip(zip, dest, {}, {}, nullptr, err)) << err;
    EXPECT_EQ(test::ReadFile(dest / "a.txt"), "new");
}

// The user's files outside the destination, reached by links and hard links that stand in it.
struct Outside {
    fs::path dir;
    // Snapshot of the outside tree taken at construction, compared after extraction to prove that
    // nothing was written there.
    std::map<std::string, std::string> before;

    explicit Outside(const fs::path& at) : dir(at) {
        test::WriteFile(dir / "hard.txt", "hard-linked, keep me");
        test::WriteFile(dir / "linked.txt", "linked, keep me");
        test::WriteFile(dir / "folder" / "inside.txt", "inside, keep me");
        before = test::TreeContents(dir);
    }
};

TEST_F(ExtractZipTest, LinksStandingWhereFilesGoAreReplacedNeverWrittenThrough) {
    Outside outside(tmp / "outside");
    fs::create_directories(dest / "sub");
    // The hard link shares its data with outside/hard.txt, so writing into it in place would
    // change the user's file.
    fs::create_hard_link(outside.dir / "hard.txt", dest / "hard.txt");
    // Wine shows a host link to a file as a plain file whose data lies elsewhere, as the hard link is.
    if (!test::RunningUnderWine()) {
        ASSERT_TRUE(test::MakeLink(dest / "linked.txt", outside.dir / "linked.txt"));
    }
    test::WriteZipOrFail(zip, {{"hard.txt", "new hard"}, {"linked.txt", "new linked"}});
    ASSERT_TRUE(ExtractZip(zip, dest, {}, {}, nullptr, err)) << err;
    const std::map<std::string, std::string> written = {
        {"hard.txt", "new hard"}, {"linked.txt", "new linked"}, {"sub", "<folder>"}};
    // dest must hold the new contents and the untouched "sub" folder, while the outside snapshot
    // is unchanged: the links were replaced, not written through.
    EXPECT_EQ(test::TreeContents(dest), written);
    EXPECT_EQ(test::TreeContents(outside.dir), outside.before);
}

// A link to a folder where a file goes is removed itself, and the file put there. No Windows call under
// Wine removes a host link to a folder: there the file cannot be written, and still nothing outside changes.
TEST_F(ExtractZipTest, ALinkToAFolderWhereAFileGoesIsReplaced) {
    Outside outside(tmp / "outside");
    fs::create_directories(dest);
    ASSERT_TRUE(test::MakeLink(dest / "folder", outside.dir / "folder"));
    test::WriteZipOrFail(zip, {{"folder", "new file"}});
    if (test::RunningUnderWine()) {
        EXPECT_FALSE(ExtractZip(zip, dest, {}, {}, nullptr, err));
        // Only the prefix is compared, via rfind at position 0, because the system's reason after
        // ": " is not fixed here.
        EXPECT_EQ(err.rfind("cannot write " + PathUtf8(dest / "folder") + " from " + PathUtf8(zip) + ": ", 0), 0u)
            << err;
        EXPECT_EQ(test::TreeContents(dest), (std::map<std::string, std::string>{{"folder", "<link>"}}));
    } else {
        ASSERT_TRUE(ExtractZip(zip, dest, {}, {}, nullptr, err)) << err;
        EXPECT_EQ(test::TreeContents(dest), (std::map<std::string, std::string>{{"folder", "new file"}}));
    }
    EXPECT_EQ(test::TreeContents(outside.dir), outside.before);
}

TEST_F(ExtractZipTest, ALinkOnTheWayIsRefused) {
    Outside outside(tmp / "outside");
    fs::create_directories(dest);
    ASSERT_TRUE(test::MakeLink(dest / "link", outside.dir / "folder"));
    // The first entry is written before the refusal; the third is never reached because extraction
    // stops at the first failure.
    test::WriteZipOrFail(zip, {{"first.txt", "first"}, {"link/evil.txt", "evil"}, {"link/inside.txt", "evil"}});
    EXPECT_FALSE(ExtractZip(zip, dest, {}, {}, nullptr, err));
    EXPECT_EQ(err, "cannot write " + PathUtf8(dest / "link" / "evil.txt") + " from " + PathUtf8(zip) +
                       ": a link stands in its way");
    EXPECT_EQ(test::TreeContents(outside.dir), outside.before);
    EXPECT_EQ(test::ReadFile(dest / "first.txt"), "first");
    // The refused link is left standing rather than removed.
    EXPECT_TRUE(IsLink(dest / "link"));
}

// Only folders on the way count: a link at the file's own place is replaced.
TEST_F(ExtractZipTest, OnlyLinksOnTheWayFailTheFile) {
    struct Case {
        const char* name;
        bool written;
    } cases[] = {
        {"file.txt", true},
        {"link", true},
        {"plain/deeper/file.txt", true},
        {"new/folders/file.txt", true},
        {"./plain/./file.txt", true},
        {"link/file.txt", false},
        {"plain/inner-link/file.txt", false},
        {"plain/inner-link/new/file.txt", false},
        {"./link/file.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh scratch folder per case, since a case that replaces "link" would change the
        // setup for the next one.
        test::TempDir scratch;
        const fs::path dir = scratch / "dest";
        const fs::path elsewhere = scratch / "elsewhere";
        fs::create_directories(dir / "plain" / "deeper");
        fs::create_directories(elsewhere);
        ASSERT_TRUE(test::MakeLink(dir / "link", elsewhere));
        ASSERT_TRUE(test::MakeLink(dir / "plain" / "inner-link", elsewhere));
        test::WriteZipOrFail(zip, {{c.name, "x"}});
        err.clear();
        // Under Wine no Windows call removes a host link to a folder: one at the file's place stays.
        const bool replaced = c.written && !(test::RunningUnderWine() && std::string(c.name) == "link");
        // Outcome per case: true only when the file may be written and, under Wine, is not the
        // folder link itself.
        EXPECT_EQ(ExtractZip(zip, dir, {}, {}, nullptr, err), replaced) << err;
        if (!c.written) {
            EXPECT_NE(err.find(": a link stands in its way"), std::string::npos) << err;
        }
        // Whatever the outcome, nothing may appear in the folder the links point to.
        EXPECT_EQ(FilesBelow(elsewhere), std::vector<std::string>{});
    }
}

// Another program swaps a folder below the destination for a link to the user's folder between two
// entries: the files go only where the folders were opened, never through the link, and the run fails.
TEST_F(ExtractZipTest, AFolderSwappedForALinkBetweenEntriesIsNeverWrittenInto) {
    std::vector<ZipEntry> zipped;
    // The same archive is reused for every swap; each swap gets its own scratch folder and race.
    for (const std::string& entry : test::FolderSwapEntries()) zipped.emplace_back(entry, "from the archive");
    test::WriteZipOrFail(zip, zipped);
    for (const test::FolderSwap& swap : test::FolderSwaps()) {
        SCOPED_TRACE(swap.name);
        test::TempDir scratch;
        test::SwapRace race(scratch.path());
        const fs::path out = scratch / "out";
        // The mapper runs once per entry before it is written, so SwapBefore can change the tree
        // between two entries.
        EntryMapper map = [&](const std::string& name) {
            race.SwapBefore(name, swap, out);
            return name;
        };
        err.clear();
        EXPECT_FALSE(ExtractZip(zip, out, map, {}, nullptr, err));
        EXPECT_TRUE(test::SwapRace::Says(err, swap)) << err;
        EXPECT_TRUE(race.UsersUntouched());
    }
}

// Unpacked into a held folder, which another program swaps for a link to the user's folder between two
// entries: nothing goes through the link, and the run says that the folder went.
TEST_F(ExtractZipTest, AHeldDestinationSwappedForALinkIsNeverWrittenInto) {
    std::vector<ZipEntry> zipped;
    for (const std::string& entry : test::FolderSwapEntries()) zipped.emplace_back(entry, "from the archive");
    test::WriteZipOrFail(zip, zipped);
    // Three cases: no swap at all, and a swap just before "sub/b.txt" or before "other/d.txt" is
    // named.
    for (const std::string& before : {std::string(), std::string("sub/b.txt"), std::string("other/d.txt")}) {
        SCOPED_TRACE("swapped before " + (before.empty() ? std::string("nothing") : before));
        test::TempDir scratch;
        test::SwapRace race(scratch.path());
        const fs::path out = scratch / "out";
        fs::create_directories(out);
        // The destination is opened and held before extraction, and that held folder, not a path,
        // is passed to ExtractZip.
        const HeldFolder held(out);
        ASSERT_EQ(held.found(), HeldFolder::Found::Folder);
        EntryMapper map = [&](const std::string& name) {
            race.SwapDestinationBefore(name, before, out);
            return name;
        };
        err.clear();
        const bool unpacked = ExtractZip(zip, held, map, {}, nullptr, err);
        // The race checks the result and the error against the swap point, since the outcome
        // differs when nothing is swapped.
        race.ExpectDestinationOutcome(unpacked, err, before, out, "from the archive");
        // Cleanup asserts, so a destination that cannot be removed stops the loop instead of
        // leaking into the next case.
        ASSERT_TRUE(test::RemoveWithHostTools(out));
    }
}

TEST_F(ExtractZipTest, UnixProgramsStayRunnable) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows files have no execute bit";
#else
    test::WriteFile(tmp / "tool", "#!/bin/sh\necho run\n");
    test::WriteZipOrFail(zip, {ZipEntry::Program("bin/tool", tmp / "tool"), {"bin/data", "plain"}});
    ASSERT_TRUE(ExtractZip(zip, dest, {}, {}, nullptr, err)) << err;
    auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    // The program entry must come out with all three execute bits set, and the plain entry with
    // none.
    EXPECT_EQ(fs::status(dest / "bin" / "tool").permissions() & exec, exec);
    EXPECT_EQ(fs::status(dest / "bin" / "data").permissions() & exec, fs::perms::none);
#endif
}

TEST_F(ExtractZipTest, WhatIsNotAZipCannotBeOpened) {
    // The text is long enough to hold an end record, so the refusal cannot come only from the file
    // being too short.
    test::WriteFile(tmp / "text.zip", "this is plain text, no zip at all, long enough to hold an end record");
    test::WriteFile(tmp / "nothing.zip", "");
    // A missing file, a text file and an empty file all give the same message.
    for (fs::path bad : {tmp / "missing.zip", tmp / "text.zip", tmp / "nothing.zip"}) {
        err.clear();
        EXPECT_FALSE(ExtractZip(bad, dest, {}, progress.sink(), nullptr, err));
        EXPECT_EQ(err, "cannot open " + PathUtf8(bad) + " as a zip");
    }
    // Nothing is made under the destination, not even its parent folders, and no progress is
    // reported.
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_TRUE(progress.calls.empty());
}

// Hostile names are refused before anything is written for them, and nothing lands outside the
// destination; the entries before the hostile one are already written.
TEST_F(ExtractZipTest, UnsafeNamesAreRefusedAndNothingEscapes) {
    struct Case {
        const char* stored;
        const char* reported;
    } cases[] = {
        {"../escaped.txt", "../escaped.txt"},
        {"..\\escaped.txt", "../escaped.txt"},
        {"inner/../../escaped.txt", "inner/../../escaped.txt"},
        {"inner\\..\\..\\escaped.txt", "inner/../../escaped.txt"},
        {"/tmp/escaped.txt", "/tmp/escaped.txt"},
        {"\\escaped.txt", "/escaped.txt"},
        {"C:/escaped.txt", "C:/escaped.txt"},
        {"C:\\escaped.txt", "C:/escaped.txt"},
        {"C:escaped.txt", "C:escaped.txt"},
        {"inner/.. /.. /escaped.txt", "inner/.. /.. /escaped.txt"},
        {"inner/NUL.txt", "inner/NUL.txt"},
        {"inner./escaped.txt", "inner./escaped.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        test::TempDir box;
        fs::path archive = box / "evil.zip";
        // out sits three levels under box, so "../" and "../../" still land inside box where
        // FilesBelow would see them.
        fs::path out = box / "a" / "b" / "out";
        test::WriteZipOrFail(archive, {{"first.txt", "written"},
                                       {c.stored, "escaped"},
                                       {"last.txt", "never"}});
        std::string error;
        EXPECT_FALSE(ExtractZip(archive, out, {}, {}, nullptr, error));
        EXPECT_EQ(error, "unsafe path in " + PathUtf8(archive) + ": " + c.reported);
        // Only first.txt and the archive exist in box: the hostile entry wrote nothing and
        // last.txt was never reached.
        EXPECT_EQ(FilesBelow(box.path()), (std::vector<std::string>{"a/b/out/first.txt", "evil.zip"}));
        // The absolute case would have landed outside box, so it is checked directly.
        EXPECT_FALSE(fs::exists("/tmp/escaped.txt"));
    }
}

TEST_F(ExtractZipTest, TheMappedNameIsCheckedButTheStoredNameIsReported) {
    test::WriteZipOrFail(zip, {{"harmless.txt", "x"}});
    // Every entry is mapped to a climbing name; the check runs on the mapped result.
    EntryMapper map = [](const std::string&) { return std::string("../outside.txt"); };
    EXPECT_FALSE(ExtractZip(zip, dest, map, {}, nullptr, err));
    EXPECT_EQ(err, "unsafe path in " + PathUtf8(zip) + ": harmless.txt");
    EXPECT_FALSE(fs::exists(dest.parent_path() / "outside.txt"));
}

TEST_F(ExtractZipTest, StopIsHonouredBetweenEntriesOnly) {
    test::WriteZipOrFail(zip, {{"1.txt", "one"},
                               {"2.txt", "two"},
                               {"3.txt", "three"}});
    // With stop already set, the check before the first entry cancels and writes nothing.
    std::atomic<bool> stop{true};
    EXPECT_FALSE(ExtractZip(zip, dest, {}, {}, &stop, err));
    EXPECT_EQ(err, "cancelled");
    EXPECT_TRUE(FilesBelow(dest).empty());

    // A stop after the first entry keeps what was written.
    stop = false;
    // done reaches 3 once "one" is written, so the stop is set between the first and second
    // entries.
    ProgressSink stopAfterFirst = [&](uint64_t done, uint64_t) {
        if (done == 3) stop = true;
    };
    EXPECT_FALSE(ExtractZip(zip, dest, {}, stopAfterFirst, &stop, err));
    EXPECT_EQ(err, "cancelled");
    EXPECT_EQ(FilesBelow(dest), std::vector<std::string>{"1.txt"});

    // A stop that comes while the last entry is written does not fail the call.
    stop = false;
    err = "untouched";
    // done equals total (3 + 3 + 5 = 11) only after the last entry, so no entry is left at which
    // the stop could be checked.
    ProgressSink stopAtLast = [&](uint64_t done, uint64_t total) {
        if (done == total) stop = true;
    };
    EXPECT_TRUE(ExtractZip(zip, dest, {}, stopAtLast, &stop, err));
    EXPECT_EQ(err, "untouched");
    // The three files include 1.txt from the run before, now written again.
    EXPECT_EQ(FilesBelow(dest).size(), 3u);
}

TEST_F(ExtractZipTest, ADamagedEntryCannotBeWritten) {
    std::string body(100000, '\0');
    // The multiply-and-shift fills the body with varied bytes, so the 16-byte slice searched for
    // below marks a spot inside this entry's data.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
    test::WriteZipOrFail(zip, {{"ok.txt", "fine"}, {"bad.bin", body, true}});
    // Flip bytes in the middle of the stored data: the checksum no longer matches.
    std::string bytes = test::ReadFile(zip);
    // The first match of the slice taken at offset 50000 is where the damage goes; ASSERT_NE stops
    // the test if the slice is not found as-is in the archive.
    size_t at = bytes.find(body.substr(50000, 16));
    ASSERT_NE(at, std::string::npos);
    // Inverting every bit of one byte keeps the archive's layout but breaks the entry's checksum.
    bytes[at] = static_cast<char>(~bytes[at]);
    test::WriteFile(zip, bytes);

    EXPECT_FALSE(ExtractZip(zip, dest, {}, {}, nullptr, err));
    EXPECT_EQ(err, "cannot write " + PathUtf8(dest / "bad.bin") + " from " + PathUtf8(zip) + ": CRC error");
    EXPECT_EQ(test::ReadFile(dest / "ok.txt"), "fine");
    // Nothing of the damaged file is left, neither under its own name nor under a temporary one.
    EXPECT_EQ(FilesBelow(dest), std::vector<std::string>{"ok.txt"});
}

// Each failure to write carries the system's reason.
TEST_F(ExtractZipTest, AFailedWriteSaysWhy) {
    struct Case {
        const char* name;
        // made lists what sits in the way before extraction.
        std::vector<std::string> made;  // files and (ending in '/') folders made first
        const char* entry;
        const char* reason;      // natively
        const char* wineReason;  // under Wine
    } cases[] = {
        {"a file where a folder goes", {"blocked"}, "blocked/inside.txt", "Not a directory", "Directory name invalid"},
        {"a folder where the file goes", {"taken/"}, "taken", "Is a directory", "Access denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir scratch;
        const fs::path out = scratch / "out";
        for (const std::string& made : c.made) {
            // A trailing '/' marks a folder to make; anything else becomes a file holding "in the
            // way".
            if (made.back() == '/') {
                fs::create_directories(out / made);
            } else {
                test::WriteFile(out / made, "in the way");
            }
        }
        test::WriteZipOrFail(zip, {{c.entry, "x"}});
        EXPECT_FALSE(ExtractZip(zip, out, {}, {}, nullptr, err));
        // The path in the message comes from JoinEntryPath, the same join ExtractZip uses for the
        // entry.
        EXPECT_EQ(err, "cannot write " + PathUtf8(JoinEntryPath(out, c.entry)) + " from " + PathUtf8(zip) + ": " +
                           (test::RunningUnderWine() ? c.wineReason : c.reason));
    }
#ifndef _WIN32
    // A full disk, as a file-size limit makes it: writes past 64 KiB fail with EFBIG, not SIGXFSZ.
    std::string big(256 * 1024, 'b');
    test::WriteZipOrFail(zip, {{"small.txt", "s"}, {"big.bin", big}});
    // The old limit is saved so it can be restored right after the call.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = 64 * 1024;
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the test
    // process.
    auto* oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool ok = ExtractZip(zip, tmp / "full", {}, {}, nullptr, err);
    // Limit and handler are restored before any check, so a failing expectation never leaves them
    // in place.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "cannot write " + PathUtf8(tmp / "full" / "big.bin") + " from " + PathUtf8(zip) + ": File too large");
    // small.txt stays whole, while big.bin leaves nothing behind.
    EXPECT_EQ(FilesBelow(tmp / "full"), std::vector<std::string>{"small.txt"});
#endif
}

TEST_F(ExtractZipTest, ArchivesMadeByTheZipTool) {
    // The system call checks that the zip tool runs; without it the test is skipped.
    if (std::system("zip -v > /dev/null 2>&1") != 0) GTEST_SKIP() << "the zip tool is not installed";
    test::WriteFile(tmp / "src" / "bin" / "x.txt", "from zip");
    test::WriteFile(tmp / "src" / "readme.md", "readme");
    fs::create_directories(tmp / "src" / "empty");
    // The archive is built from inside src with ".", so stored names are relative, and the empty
    // folder becomes a folder entry.
    std::string command = "cd '" + PathUtf8(tmp / "src") + "' && zip -q -r '" + PathUtf8(zip) + "' .";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(ExtractZip(zip, dest, {}, {}, nullptr, err)) << err;
    EXPECT_EQ(FilesBelow(dest), (std::vector<std::string>{"bin/x.txt", "readme.md"}));
    // The folder entry for "empty" makes no folder, as with the hand-built archive above.
    EXPECT_FALSE(fs::exists(dest / "empty"));
}

}  // namespace
}  // namespace launcher
