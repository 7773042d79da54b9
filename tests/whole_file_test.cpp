// The files the launcher replaces whole (the install's record, the tools' files, the music journal, the
// settings) are on the disk before they are renamed into place, and the rename once it is done: a power
// cut leaves the old file or the new one, never a name for bytes that never reached the disk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "game/settings.h"
#include "platform/file_id.h"
#include "platform/paths.h"
#include "platform/plain_file.h"
#include "support/file_calls.h"
#include "support/git_repo.h"
#include "support/spawn.h"
#include "support/test_support.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

TEST(WholeFile, IsOnTheDiskBeforeItsRename) {
#ifdef _WIN32
    GTEST_SKIP() << "strace notes a child's system calls; Windows has nothing like it here";
#else
    const fs::path strace = test::FindStrace();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
    test::TempDir dir;
    fs::path folder;
    ASSERT_TRUE(ResolvePath(dir.path(), folder));
    test::WriteFile(folder / "tools.json", "old");
    test::WriteFile(folder / "launcher.json", "{\"game\": \"x\"}");
    const fs::path notes = folder / "calls.txt";
    {
        test::ScopedEnv task("LAUNCHER_WHOLE_FILE_CHILD", PathUtf8(folder));
        test::ScopedEnv noLeakCheck("ASAN_OPTIONS", test::OptionsWithoutLeakCheck());
        std::vector<std::string> args = test::FileCallNoteArgs(notes);
        args.insert(args.end(), {PathUtf8(test::TestProgram("launcher_tests")),
                                 "--gtest_filter=WholeFileChild.DISABLED_ReplacesFiles", "--gtest_also_run_disabled_tests",
                                 "--gtest_brief=1"});
        test::Spawned child(strace, args);
        ASSERT_TRUE(child.started());
        ASSERT_EQ(child.Wait(), 0);
    }
    EXPECT_EQ(test::ReadFile(folder / "tools.json"), "new");
    EXPECT_NE(test::ReadFile(folder / "launcher.json").find("\"music\": \"M\""), std::string::npos);

    const std::string at = PathUtf8(folder);
    const std::vector<test::FileCall> calls = test::ReadFileCalls(test::ReadFile(notes));
    for (const char* name : {"tools.json", "launcher.json"}) {
        SCOPED_TRACE(name);
        const std::string file = at + "/" + name;
        bool flushedFirst = false;
        bool renamed = false;
        bool flushedAfter = false;
        for (const test::FileCall& call : calls) {
            if (call.rename && call.path == file + ".new" && call.to == file) {
                renamed = true;
            } else if (!call.rename && !renamed && call.path == file + ".new") {
                flushedFirst = true;
            } else if (!call.rename && renamed && call.path == at) {
                flushedAfter = true;
            }
        }
        EXPECT_TRUE(renamed);
        EXPECT_TRUE(flushedFirst) << "renamed into place before it was on the disk";
        EXPECT_TRUE(flushedAfter) << "the rename was never put on the disk";
    }
#endif
}

// The far end of the test above, run as its child under strace.
TEST(WholeFileChild, DISABLED_ReplacesFiles) {
    const char* folder = std::getenv("LAUNCHER_WHOLE_FILE_CHILD");
    if (folder == nullptr) GTEST_SKIP() << "WholeFile.IsOnTheDiskBeforeItsRename runs it";
    const fs::path at = Utf8Path(folder);
    std::string err;
    EXPECT_TRUE(ReplaceFileWhole(at / "tools.json", "new", ".new", err)) << err;
    EXPECT_TRUE(UpdateSettingsFile(at / "launcher.json", "music", "M", err)) << err;
}

}  // namespace
}  // namespace launcher
