// Interface states: real frames of DrawUI on a headless Dear ImGui context (no window, no renderer), with
// what each frame submits recorded through the library's test-engine hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/frame.h"
#include "app/launcher.h"
#include "app/theme.h"
#include "imgui_internal.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/sha.h"
#include "support/git_repo.h"
#include "support/http_server.h"
#include "support/imgui_recorder.h"
#include "support/pinned.h"
#include "support/source_world.h"
#include "support/test_platform.h"
#include "support/test_support.h"
#include "support/xdvdfs_writer.h"
#include "support/zip_writer.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::ImGuiRecorder;
using test::RecordedItem;

// The package-mode Game page's intro sentence. The state tables match it word for word, both where
// it must show and where it must not, so a change to the page's wording has to be copied here.
constexpr const char* kReadyText =
    "The program comes ready to go, and your PC builds the game's code from your own disc, once. Nothing is "
    "installed in Windows, and it all stays in one folder.";
// Shown in place of kReadyText when only an earlier version's executable is installed and idle.
// Once that install's own job runs, the page goes back to kReadyText with the stop hint.
constexpr const char* kFasterText =
    "This version comes ready-made: your PC only builds the game's own code, in a minute or two, with no build "
    "tools to download. Your saves, settings and music are kept, and the game you have keeps working until the "
    "new one is ready.";
// The muted hint under a running package job. The music-import case expects it absent even though
// busy is set, so it belongs to the install's own job only.
constexpr const char* kStopHint =
    "You can stop at any time: it carries on from there next time. Your saves and music are not touched.";
// The build-mode counterpart of kStopHint. The build-mode table expects it during a build and also
// during a music import.
constexpr const char* kWorkingHint = "Working: see the bar below. It carries on from there next time if you stop it.";

// One headless GUI context with the launcher's theme and the built-in font, and an App on a temporary data
// folder with the built-in game description.
class UiFrames : public ::testing::Test {
public:
    // Order matters: the context first, then style and fonts on it, and the recorder last on the
    // finished context. Because Frame clears the recorder, it only ever holds one frame's items.
    void SetUp() override {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // A null IniFilename keeps Dear ImGui from reading or writing a layout file, so no frame
        // depends on an earlier run or leaves a file behind.
        io.IniFilename = nullptr;
        // Tall enough that no page item is clipped away (clipped items report no label).
        io.DisplaySize = ImVec2(900, 1600);
        // Every frame advances by the same sixtieth of a second, so anything the library times
        // behaves the same in every run.
        io.DeltaTime = 1.0f / 60.0f;
        ApplyStyle(1.0f);
        // An empty folder path for the font files. Whatever LoadFonts returns for it is kept in
        // bold_ and passed to DrawUI on every frame.
        bold_ = LoadFonts(fs::path(), 1.0f);
        recorder_ = std::make_unique<ImGuiRecorder>(context_);

        std::string err;
        // An ASSERT inside SetUp stops the test before any frame is drawn if the built-in
        // description fails to load; err carries the reason.
        ASSERT_TRUE(LoadGameDefinition(BuiltinGameJson(), app_.game, err)) << err;
        // Pinned to the launcher's own version, which the header, update texts and Manage table
        // print as v2.0.11.
        app_.game.version = kLauncherVersion;
        // No per-user settings folder: taking a game in must not write into this machine's home.
        app_.platform = std::make_unique<test::TestPlatform>();
        // The data folder lies inside the per-test temporary folder, so Install, SetBuilt and
        // every job write only there.
        MakeBuilder(dir_ / "StarblazeOnline");
    }

    void TearDown() override {
        // Any job a click started is ended before the App goes. The recorder is released before
        // DestroyContext, so it never outlives the context it was made on.
        StopWorker(app_);
        recorder_.reset();
        ImGui::DestroyContext(context_);
    }

    void MakeBuilder(const fs::path& dataDir) {
        // dataDir is set before the Builder is made from it. Later paths such as PlayDir and
        // GameExePath come from the builder, so a new folder always needs this method.
        app_.dataDir = dataDir;
        // Made from app_.game as it is now, so any change to the description or folder needs a
        // fresh call. The table loops call it once per case with a new folder.
        app_.builder = std::make_unique<Builder>(app_.game, app_.dataDir, app_.http.get(), app_.platform.get());
        // The sinks carry the builder's status and log lines into the App, where the pages read
        // them under app_.mutex.
        app_.builder->statusSink = MakeStatusSink(app_);
        app_.builder->logSink = MakeLogSink(app_);
    }

    void BuildMode() {
        // Clearing both package fields puts the game in build mode. The Game page then offers
        // Build with the licence checkbox, and the Manage page drops its package-only buttons.
        app_.game.package.clear();
        app_.game.packages.clear();
        // The builder is made again so it is built from the build-mode description.
        MakeBuilder(app_.dataDir);
    }

    void ChooseUsableCopy() {
        // Only the selection is filled in: nothing exists at game.iso. That is why the package run
        // started in PressingTheInstallButtonClearsTheFlagsAndStartsTheJob ends in an error.
        app_.selected.ok = true;
        app_.selected.isImage = true;
        app_.selected.release = "PAL (Europe)";
        app_.selected.path = dir_ / "game.iso";
    }

    // The files that make the game count as installed (package mode also needs the code library).
    void Install(bool withCode = true) {
        // The executable's content is plain text, so Play on it must fail, which
        // FailedPlayShowsItsErrorFromTheNextFrame relies on.
        test::WriteFile(app_.builder->GameExePath(), "not a program");
        // Without the library, package mode sees an earlier version's executable and offers Update
        // with kFasterText. Build mode counts the executable alone as an installed game.
        if (withCode) test::WriteFile(app_.builder->PlayDir() / (app_.game.exe + ".dll"), "code");
    }

    void SetBuilt(const std::string& version) {
        // Writes launcher.json with only the "built" key. The update sentence and the Manage table
        // then name this version as the user's, for example "yours: v2.0.9".
        test::WriteFile(app_.dataDir / "launcher.json", "{\n  \"built\": \"" + version + "\"\n}");
    }

    void Busy(const std::string& title = "", const std::string& detail = "", double progress = -1.0) {
        // busy is set outside the lock and the status under it, the same mutex the pages take to
        // read the status.
        app_.busy = true;
        std::lock_guard<std::mutex> lock(app_.mutex);
        // With an empty title the footer shows "Starting...". A progress of -1.0 is the default
        // used wherever a test passes none.
        app_.status = Status{title, detail, progress};
    }

    // One frame; the recorder then holds what this frame submitted.
    void Frame() {
        // Cleared before NewFrame so the recorder holds only this frame's items. Checks made right
        // after Click therefore see the release frame.
        recorder_->Clear();
        ImGui::NewFrame();
        // No window handle is passed; the bold font from SetUp goes in with every frame.
        DrawUI(app_, nullptr, bold_);
        // Render closes the frame. Nothing is ever drawn to a screen; only the recorder's record
        // is read.
        ImGui::Render();
    }

    // Moves the mouse onto the item (as the last frame placed it), presses and releases: three frames.
    void Click(const std::string& label) {
        // Looked up in the frame drawn last, so the mouse goes where that frame placed the item.
        const RecordedItem* item = recorder_->Find(label);
        ASSERT_NE(item, nullptr) << "no item " << label;
        // The centre of the item's rectangle. If the next frame lays the page out differently, the
        // press lands where the item used to be.
        ImVec2 center((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2);
        ImGuiIO& io = ImGui::GetIO();
        // First frame: the mouse only moves, so Dear ImGui knows which item is hovered before the
        // button goes down.
        io.AddMousePosEvent(center.x, center.y);
        Frame();
        // Second frame: the press over the hovered item makes it the active one.
        io.AddMouseButtonEvent(0, true);
        Frame();
        // Third frame: the release over the active item is the click. Whatever the click changes
        // is drawn in this same frame, and that frame is what the recorder then holds.
        io.AddMouseButtonEvent(0, false);
        Frame();
    }

    // Present in the last frame, whether enabled or not.
    bool HasButton(const std::string& label) { return recorder_->Find(label) != nullptr; }

    // Present and enabled (false also when it is missing).
    bool Enabled(const std::string& label) {
        // A missing item and a disabled one both give false here, so EXPECT_FALSE(Enabled(x))
        // cannot tell them apart. Disabled needs the item present.
        const RecordedItem* item = recorder_->Find(label);
        return item != nullptr && !item->disabled;
    }

    bool Disabled(const std::string& label) {
        const RecordedItem* item = recorder_->Find(label);
        return item != nullptr && item->disabled;
    }

    // An exact match on a whole text. HasTextContaining is used where only part is known, such as
    // the free-space line.
    bool HasText(const std::string& text) { return recorder_->HasText(text); }
    // Also matches the colour the text was drawn in, which is how the tests tell done, error,
    // muted and selected states apart.
    bool HasText(const std::string& text, ImU32 color) { return recorder_->HasText(text, color); }

    int SidebarRows() {
        int rows = 0;
        // Counts the sidebar's section buttons by label: 3 with music off and 4 with "Your music".
        for (const char* label : {"Game", "Your music", "Manage", "Log"}) rows += HasButton(label) ? 1 : 0;
        return rows;
    }

    // Declared first, so it is destroyed last: the App and its builder go before the temporary
    // folder object does.
    test::TempDir dir_;
    App app_;
    ImGuiContext* context_ = nullptr;
    ImFont* bold_ = nullptr;
    std::unique_ptr<ImGuiRecorder> recorder_;
};

// ---- Frame: header, sidebar, footer ----------------------------------------------------------------

TEST_F(UiFrames, HeaderShowsTitleAndVersion) {
    // One frame of a fresh App, with nothing chosen or installed.
    Frame();
    // The title in white and the version in muted text, the version taken from the pinned game
    // version.
    EXPECT_TRUE(HasText("Aurora: Starblaze Online", palette::White));
    EXPECT_TRUE(HasText("Launcher v2.0.11", palette::MutedText));
}

TEST_F(UiFrames, FooterFollowsTheJob) {
    struct Case {
        const char* name;
        bool busy;
        std::string title;
        std::string shown;
    };
    // Two busy states with no worker behind them: Busy sets only the flag and the status.
    const Case cases[] = {
        {"busy before the first report", true, "", "Starting..."},
        {"busy with a title", true, "Downloading the package", "Downloading the package"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites busy and the status, with an empty detail and a progress of -1.0.
        Busy(c.title, "", -1.0);
        Frame();
        EXPECT_TRUE(HasText(c.shown));
        // The placeholder shows exactly when the title is empty; with a title it is replaced, not
        // added to.
        EXPECT_EQ(HasText("Starting..."), c.title.empty());
        EXPECT_TRUE(Enabled("Stop"));
        // While busy, the footer's idle line is replaced by the job's status and the Stop button.
        EXPECT_FALSE(HasText("PC port launcher. Everything goes in"));
    }

    // Back to idle with nothing else changed: Stop goes, and the footer shows the idle line and
    // the data folder, both muted.
    app_.busy = false;
    Frame();
    EXPECT_FALSE(HasButton("Stop"));
    EXPECT_TRUE(HasText("PC port launcher. Everything goes in", palette::MutedText));
    EXPECT_TRUE(HasText(PathUtf8(app_.dataDir), palette::MutedText));
}

TEST_F(UiFrames, StopSetsTheBuilderStopFlagEachTime) {
    // Busy with no worker: the click can only set the builder's flag, and busy stays true because
    // nothing ends the job.
    Busy("Unpacking", "1 of 3", 0.3);
    Frame();
    Click("Stop");
    EXPECT_TRUE(app_.builder->stop);
    // The job has not ended, so the footer still offers it; a second press is harmless.
    app_.builder->stop = false;
    // The flag was put back by hand, so this second press is shown to set it again rather than
    // leaving an old value.
    Click("Stop");
    EXPECT_TRUE(app_.builder->stop);
    EXPECT_TRUE(app_.busy);
}

TEST_F(UiFrames, SidebarRowsFollowTheMusicFlag) {
    // The built-in description has music off, so there are three rows and no music row.
    Frame();
    EXPECT_EQ(SidebarRows(), 3);
    EXPECT_FALSE(HasButton("Your music"));

    // Without music a stored section 1 shows the Game page.
    app_.section = kSectionMusic;
    // section holds the music page's number while music is off: the Game page is drawn instead,
    // its "Your game" heading in accent.
    Frame();
    EXPECT_TRUE(HasText("Your game", palette::Accent));

    // Turning music on needs no new builder. The next frame shows four rows and the stored music
    // section.
    app_.game.music = true;
    Frame();
    EXPECT_EQ(SidebarRows(), 4);
    EXPECT_FALSE(HasText("Your game", palette::Accent));
    // The selected row's label is white, as "Game" is in the next test before any click.
    EXPECT_TRUE(HasText("Your music", palette::White));  // the selected row's label
}

TEST_F(UiFrames, ClickingASectionShowsItsPageInTheSameFrame) {
    // Logged before the first frame, so the Log page has exactly one line to show.
    app_.builder->Log("first line");
    Frame();
    // At start "Game" is selected (white) and "Log" unselected (text colour).
    EXPECT_TRUE(HasText("Game", palette::White));
    EXPECT_TRUE(HasText("Log", palette::Text));
    // After Click the recorder holds the release frame: the section changed and the Log page was
    // drawn in that same frame, with no further Frame call.
    Click("Log");
    EXPECT_EQ(app_.section, kSectionLog);
    EXPECT_TRUE(HasText("Log", palette::White));
    EXPECT_TRUE(HasText("first line"));
    EXPECT_FALSE(HasText("Your game"));
}

TEST_F(UiFrames, SidebarStaysUsableWhileAJobRuns) {
    // Only the flag and status are set; the sidebar must stay enabled while busy is set.
    Busy("Downloading");
    Frame();
    EXPECT_TRUE(Enabled("Manage"));
    Click("Manage");
    EXPECT_EQ(app_.section, kSectionManage);
}

// ---- The Log page ------------------------------------------------------------------------------------

class LogPageFrames : public UiFrames {
protected:
    // Each line carries a running number starting at 1, so "line N" names the N-th line ever
    // logged and can be checked after older ones drop.
    void AddLines(int n) {
        for (int i = 0; i < n; ++i) app_.builder->Log("line " + std::to_string(next_++));
    }

    // The log's scrolling region is found through a recorded item whose label contains "/log_",
    // looked up as a window by that item's id. It returns null when the last frame drew no such
    // item.
    ImGuiWindow* LogWindow() {
        for (const RecordedItem& item : recorder_->items()) {
            if (item.label.find("/log_") != std::string::npos) return ImGui::FindWindowByID(item.id);
        }
        return nullptr;
    }

    // A scroll set in Dear ImGui takes effect on a later frame, so the tests draw a few frames
    // before reading Scroll and ScrollMax.
    void Frames(int n) {
        for (int i = 0; i < n; ++i) Frame();
    }

    int next_ = 1;
};

TEST_F(LogPageFrames, EmptyLogShowsAnEmptyWell) {
    // Two frames on the Log page with nothing logged.
    app_.section = kSectionLog;
    Frames(2);
    ASSERT_NE(LogWindow(), nullptr);
    // Something is drawn on the page even with no lines.
    EXPECT_TRUE(recorder_->texts().size() > 0);
    // No recorded text contains "line ", so no log line is drawn.
    EXPECT_FALSE(recorder_->HasTextContaining("line "));
}

TEST_F(LogPageFrames, FollowsTheBottomUnlessScrolledUp) {
    app_.section = kSectionLog;
    // kLogLines lines numbered from 1, which fill the log.
    AddLines(kLogLines);
    Frames(3);
    ImGuiWindow* log = LogWindow();
    ASSERT_NE(log, nullptr);
    // A positive ScrollMax proves the lines overflow the well, which makes following the bottom
    // something that can be checked.
    ASSERT_GT(log->ScrollMax.y, 0.0f);
    EXPECT_FLOAT_EQ(log->Scroll.y, log->ScrollMax.y);
    EXPECT_TRUE(HasText("line 1"));
    EXPECT_TRUE(HasText("line 2000"));

    // At the cap, new lines push the oldest out and the view stays at the bottom.
    AddLines(5);
    Frames(3);
    EXPECT_FALSE(HasText("line 5"));
    EXPECT_TRUE(HasText("line 2005"));
    EXPECT_FLOAT_EQ(log->Scroll.y, log->ScrollMax.y);

    // Less than a line above the bottom still follows.
    const float fs = ImGui::GetFontSize();
    // Half a font size above the bottom is less than one line, so the next line must still pull
    // the view down.
    ImGui::SetScrollY(log, log->ScrollMax.y - fs / 2);
    // One frame to apply the scroll before the new line arrives.
    Frames(1);
    AddLines(1);
    Frames(3);
    EXPECT_FLOAT_EQ(log->Scroll.y, log->ScrollMax.y);

    // A reader who scrolled up stays where they are.
    const float readerAt = std::floor(log->ScrollMax.y / 2);  // scroll positions are whole pixels
    // Half the range, which is far more than a line above the bottom: new lines must leave the
    // view where the reader put it.
    ImGui::SetScrollY(log, readerAt);
    Frames(1);
    AddLines(3);
    Frames(3);
    // An exact comparison, which only holds because readerAt was floored to whole pixels.
    EXPECT_FLOAT_EQ(log->Scroll.y, readerAt);
}

// ---- Widgets -------------------------------------------------------------------------------------------

TEST_F(UiFrames, ErrorNoteShowsTheErrorOverTheDoneText) {
    {
        // error and done are set together under the mutex, as a finished job would leave them.
        std::lock_guard<std::mutex> lock(app_.mutex);
        app_.error = "The package could not be downloaded, see launcher.log";
        app_.done = "The game is ready. Press Play.";
    }
    Frame();
    // The error wins: the done text stays hidden while error is non-empty, and the log button
    // comes with the error.
    EXPECT_TRUE(HasText("The package could not be downloaded, see launcher.log", palette::ErrorText));
    EXPECT_TRUE(Enabled("Open launcher.log"));
    EXPECT_FALSE(HasText("The game is ready. Press Play."));

    {
        std::lock_guard<std::mutex> lock(app_.mutex);
        app_.error.clear();
    }
    // With the error cleared, the same done text shows in done colour and the log button goes.
    Frame();
    EXPECT_TRUE(HasText("The game is ready. Press Play.", palette::DoneText));
    EXPECT_FALSE(HasButton("Open launcher.log"));

    // A message that belongs to the music page is not shown here.
    app_.musicMessage = true;
    // musicMessage marks the outcome as the music page's, so the Game page hides even the done
    // text.
    Frame();
    EXPECT_FALSE(HasText("The game is ready. Press Play."));
}

// ---- Game page, package mode -----------------------------------------------------------------------

// Expected outcome of one state: texts that must show, texts that must not, and buttons (label, disabled).
struct Expect {
    // Texts that must be drawn, matched whole.
    std::vector<std::string> texts;
    // Texts that must not be drawn in that frame.
    std::vector<std::string> absent;
    // Buttons that must be present, each with the disabled state it must have.
    std::vector<std::pair<std::string, bool>> buttons;
    // Labels that must not be drawn at all.
    std::vector<std::string> noButtons;
};

class GamePageStates : public UiFrames {
public:
    // Draws one frame and reports every mismatch instead of stopping at the first. A missing
    // button counts as its own failure, and its disabled check is skipped.
    void Check(const Expect& e) {
        Frame();
        for (const std::string& t : e.texts) EXPECT_TRUE(HasText(t)) << "missing text: " << t;
        for (const std::string& t : e.absent) EXPECT_FALSE(HasText(t)) << "unexpected text: " << t;
        for (const auto& [label, disabled] : e.buttons) {
            const RecordedItem* item = recorder_->Find(label);
            if (item == nullptr) {
                ADD_FAILURE() << "missing button: " << label;
                continue;
            }
            EXPECT_EQ(item->disabled, disabled) << label << (disabled ? " should be disabled" : " should be enabled");
        }
        for (const std::string& b : e.noButtons) EXPECT_FALSE(HasButton(b)) << "unexpected button: " << b;
    }

    // The step labels' colours tell their state: muted to do, white under way, text colour done.
    ImU32 StepColor(int state) { return state == 0 ? palette::MutedText : state == 1 ? palette::White : palette::Text; }
    // Each argument is a StepColor state: 0 to do, 1 under way, and any other value done. The
    // heading's colour must match for all four steps.
    void ExpectSteps(int game, int download, int unpack, int build) {
        EXPECT_TRUE(HasText("Your game", StepColor(game))) << "Your game";
        EXPECT_TRUE(HasText("Download the program", StepColor(download))) << "Download the program";
        EXPECT_TRUE(HasText("Unpack it", StepColor(unpack))) << "Unpack it";
        EXPECT_TRUE(HasText("Build the game for this PC", StepColor(build))) << "Build the game for this PC";
    }
};

TEST_F(GamePageStates, PackageModeStates) {
    struct Case {
        const char* name;
        std::function<void(GamePageStates&)> setup;
        Expect expect;
    };
    // Only the start of the line is matched, because the amount free depends on the machine.
    const std::string freeLine = "Free on this drive: ";
    const Case cases[] = {
        {"nothing chosen, nothing installed",
         [](GamePageStates&) {},
         {{"Getting the game ready", kReadyText, "not chosen yet",
           "Choose your copy of the game: a disc image (.iso) of your own disc, or a folder with the disc's files. "
           "Nothing is copied off the internet: the game comes from your disc."},
          {"Ready to play"},
          {{"Get the game ready", true}, {"Play", true}, {"Choose a disc image...", false}, {"Choose a folder...", false}},
          {"Update"}}},
        {"usable copy, nothing installed",
         [](GamePageStates& t) { t.ChooseUsableCopy(); },
         {{"Getting the game ready", "PAL (Europe)"},
          {"not chosen yet"},
          {{"Get the game ready", false}, {"Play", true}},
          {}}},
        {"installed, idle, no update",
         [](GamePageStates& t) {
             t.ChooseUsableCopy();
             t.Install();
         },
         {{"Ready to play"},
          {"Getting the game ready", kReadyText},
          {{"Play", false}},
          {"Get the game ready", "Update"}}},
        {"installed, update, release version",
         [](GamePageStates& t) {
             t.ChooseUsableCopy();
             t.Install();
             // The flag is set by hand; no network is involved in these frames.
             t.app_.gameUpdateAvailable = true;
         },
         {{"Getting the game ready",
           "Version v2.0.11 is ready to install (yours: an earlier one). Your saves, settings and music are kept."},
          {"Ready to play"},
          {{"Update", false}, {"Play", false}},
          {"Get the game ready"}}},
        {"installed, update, built setting named",
         [](GamePageStates& t) {
             t.ChooseUsableCopy();
             t.Install();
             // launcher.json names v2.0.9, which takes the place of "an earlier one" in the update
             // sentence.
             t.SetBuilt("v2.0.9");
             t.app_.gameUpdateAvailable = true;
         },
         {{"Version v2.0.11 is ready to install (yours: v2.0.9). Your saves, settings and music are kept."},
          {},
          {{"Update", false}},
          {}}},
        {"installed, update, development version",
         [](GamePageStates& t) {
             t.ChooseUsableCopy();
             t.Install();
             // With "dev" as the own version, the page names no version and only says a new one is
             // available.
             t.app_.game.version = "dev";
             t.app_.gameUpdateAvailable = true;
         },
         {{"A new version is available."}, {}, {{"Update", false}}, {}}},
        {"earlier version's executable only",
         [](GamePageStates& t) {
             t.ChooseUsableCopy();
             // The executable without the code library: package mode treats it as an earlier
             // version, offering Update with kFasterText and leaving Play enabled.
             t.Install(false);
         },
         {{"A faster way to play", kFasterText},
          {kReadyText},
          {{"Update", false}, {"Play", false}},
          {"Get the game ready"}}},
        {"earlier version's executable, own job running",
         [](GamePageStates& t) {
             t.ChooseUsableCopy();
             t.Install(false);
             t.Busy("Unpacking the program");
             // Phase 2 puts the unpack step under way. This is the install's own job, so the page
             // swaps kFasterText for kReadyText with the stop hint and disables Play and both
             // pickers.
             t.app_.builder->packagePhase = 2;
         },
         {{"A faster way to play", kReadyText, kStopHint},
          {kFasterText},
          {{"Play", true}, {"Choose a disc image...", true}, {"Choose a folder...", true}},
          {"Update", "Get the game ready"}}},
        {"music import running",
         [](GamePageStates& t) {
             t.ChooseUsableCopy();
             t.Busy("Converting songs");
             // The busy job is a music import: its error stays on the music page, the stop hint is
             // absent, and Get the game ready stays enabled even though busy is set.
             t.app_.musicMessage = true;
             std::lock_guard<std::mutex> lock(t.app_.mutex);
             t.app_.error = "ffmpeg failed";
         },
         {{kReadyText},
          {kStopHint, "ffmpeg failed"},
          {{"Get the game ready", false}, {"Play", true}},
          {"Open launcher.log"}}},
    };
    // Each case starts idle, with nothing chosen, no error or status, the own version, and a
    // builder on a new folder. Files an earlier case's Install wrote never count.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir fresh;
        app_.busy = false;
        app_.musicMessage = false;
        app_.gameUpdateAvailable = false;
        app_.selected = SelectedGame{};
        app_.game.version = kLauncherVersion;
        {
            std::lock_guard<std::mutex> lock(app_.mutex);
            app_.error.clear();
            app_.status = Status{};
        }
        // The builder moves to this case's own folder before the setup runs, so the setup's
        // Install writes there.
        MakeBuilder(fresh.path() / "StarblazeOnline");
        c.setup(*this);
        Check(c.expect);
        // Checked for every case: the free-space line shows exactly when one of the two install
        // buttons does.
        EXPECT_TRUE(recorder_->HasTextContaining(freeLine) == (HasButton("Get the game ready") || HasButton("Update")))
            << "the free-space line goes with the install button";
    }
}

TEST_F(GamePageStates, InstalledAndIdleShowsEveryStepDone) {
    ChooseUsableCopy();
    // Installed and idle with a copy chosen.
    Install();
    Frame();
    // All four headings are drawn in the done colour (the text colour).
    ExpectSteps(2, 2, 2, 2);
    EXPECT_TRUE(HasText("PAL (Europe)", palette::MutedText));  // the first step's hint
}

TEST_F(GamePageStates, StepUnderWayFollowsThePackagePhase) {
    ChooseUsableCopy();
    struct Case {
        int phase;
        int download, unpack, build;
    };
    // Phase to steps: 1 downloads; 2 unpacks after a finished download; 3 builds after both are
    // done. The game step is always done because a copy is chosen.
    for (const Case& c : {Case{1, 1, 0, 0}, Case{2, 2, 1, 0}, Case{3, 2, 2, 1}}) {
        SCOPED_TRACE(c.phase);
        // Busy again each iteration, with a detail and a progress fraction.
        Busy("Working", "12 MB of 80 MB", 0.15);
        app_.builder->packagePhase = c.phase;
        Frame();
        ExpectSteps(2, c.download, c.unpack, c.build);
        // The running detail stands on the right of the step under way, in the accent colour.
        EXPECT_TRUE(HasText("12 MB of 80 MB", palette::Accent));
        // The stop hint is muted under the steps.
        EXPECT_TRUE(HasText(kStopHint, palette::MutedText));
        // While the job runs, the install button goes away and Play is disabled.
        EXPECT_FALSE(HasButton("Get the game ready"));
        EXPECT_TRUE(Disabled("Play"));
    }

    // A failed or stopped run puts the phase back to 0: every step is to do again.
    app_.busy = false;
    // Phase 0 with busy cleared.
    app_.builder->packagePhase = 0;
    Frame();
    ExpectSteps(2, 0, 0, 0);
    // The install button comes back enabled.
    EXPECT_TRUE(Enabled("Get the game ready"));
}

TEST_F(GamePageStates, PressingTheInstallButtonClearsTheFlagsAndStartsTheJob) {
    ChooseUsableCopy();
    Install();
    // Both flags are set so the click can be shown to clear them.
    app_.gameUpdateAvailable = true;
    app_.musicMessage = true;
    Frame();
    // The click runs in the release frame. Both flags are cleared there, before anything the
    // worker does can be seen.
    Click("Update");
    EXPECT_FALSE(app_.gameUpdateAvailable);
    EXPECT_FALSE(app_.musicMessage);
    // The job ran on the worker (the package run fails here: no game was taken in).
    StopWorker(app_);
    // One frame after the worker has ended.
    Frame();
    std::lock_guard<std::mutex> lock(app_.mutex);
    // A package run with no game taken in leaves an error.
    EXPECT_FALSE(app_.error.empty());
}

TEST_F(GamePageStates, FailedPlayShowsItsErrorFromTheNextFrame) {
    ChooseUsableCopy();
    Install();
    Frame();
    ASSERT_TRUE(Enabled("Play"));
    // Play runs during the click itself: the error is already in the App when Click returns.
    Click("Play");
    std::string error;
    {
        std::lock_guard<std::mutex> lock(app_.mutex);
        error = app_.error;
    }
    ASSERT_FALSE(error.empty()) << "a file that is no program must not start";
    // The frame after the click shows the error in error colour, with the log button.
    Frame();
    EXPECT_TRUE(HasText(error, palette::ErrorText));
    EXPECT_TRUE(Enabled("Open launcher.log"));
}

TEST_F(GamePageStates, UnusableCopyShowsItsMessage) {
    // A message with ok left false, as a failed identification leaves it.
    app_.selected.message = "This is not a disc image of the game.";
    Frame();
    EXPECT_TRUE(HasText("This is not a disc image of the game.", palette::ErrorText));
}

#ifndef _WIN32

// The pickers with a stand-in zenity that "chooses" a path: the choice is identified and taken in on the UI
// thread, before the frame goes on. (On Windows the picker is the shell's modal dialog.)
class PickerFrames : public GamePageStates {
public:
    void SetUp() override {
        GamePageStates::SetUp();
        // An unset PATH is kept as an empty string. TearDown puts it back.
        const char* path = std::getenv("PATH");
        oldPath_ = path != nullptr ? path : "";
        setenv("PATH", bin_.path().c_str(), 1);
        const std::string xbe = "XBEH the picked game";
        // A disc image holding one file, default.xbe. The SHA-1 of its content is the release key
        // below. An assert stops SetUp if the image cannot be written.
        ASSERT_TRUE(test::WriteXdvdfsImage(image_, {test::XFile("default.xbe", xbe)}));
        // The release list is replaced by that single entry, so the picked image identifies as
        // "Test release".
        app_.game.releases = {{Sha1Hex(xbe.data(), xbe.size()), "Test release"}};
        // Made again because the builder is built from the game description.
        MakeBuilder(app_.dataDir);
    }
    void TearDown() override {
        setenv("PATH", oldPath_.c_str(), 1);
        GamePageStates::TearDown();
    }
    void Picker(const std::string& body) {
        // Each test writes its own script: printing a path is a choice, and a non-zero exit with
        // no output is a cancel.
        test::WriteFile(bin_ / "zenity", "#!/bin/sh\n" + body);
        // Made executable, as a program found through PATH must be.
        chmod((bin_ / "zenity").c_str(), 0755);
    }

    test::TempDir bin_;
    fs::path image_ = dir_ / "Starblaze.iso";
    std::string oldPath_;
};

TEST_F(PickerFrames, PickedImageIsIdentifiedAndTakenIn) {
    Picker("echo '" + PathUtf8(image_) + "'\n");
    Frame();
    // Picking, identifying and taking in all happen inside the click, so the selection is filled
    // when Click returns.
    Click("Choose a disc image...");
    ASSERT_TRUE(app_.selected.ok) << app_.selected.message;
    EXPECT_EQ(app_.selected.release, "Test release");
    EXPECT_TRUE(app_.selected.isImage);
    // Taken into the data folder and remembered.
    EXPECT_TRUE(fs::exists(app_.builder->PlayDir() / "assets" / "Starblaze.iso"));
    // The remembered location and the selection name the same path.
    EXPECT_EQ(app_.builder->LocateGame(), app_.selected.path);
    Frame();
    // On the next frame the release shows in done colour and its path muted, and the install
    // button is enabled.
    EXPECT_TRUE(HasText("Test release", palette::DoneText));
    EXPECT_TRUE(HasText(PathUtf8(app_.selected.path), palette::MutedText));
    EXPECT_TRUE(Enabled("Get the game ready"));
}

TEST_F(PickerFrames, AnImageCopiedAfterAStoppedJobIsCopiedWhole) {
    // The last job was stopped; its flag must not stop the copy of an image on another drive.
    app_.builder->stop = true;
    // A failing hard link makes the take-in copy the bytes, with the stop flag still set from the
    // last job.
    static_cast<test::TestPlatform&>(*app_.platform).failHardLink = true;
    // 9 << 20 is 9 MiB. resize_file pads the image with zero bytes beyond what was written.
    fs::resize_file(image_, 9 << 20);  // more than one copy chunk
    Picker("echo '" + PathUtf8(image_) + "'\n");
    Frame();
    Click("Choose a disc image...");
    ASSERT_TRUE(app_.selected.ok) << app_.selected.message;
    // Byte-for-byte equal to the source, so the copy ran to the end.
    EXPECT_EQ(test::ReadFile(app_.builder->PlayDir() / "assets" / "Starblaze.iso"), test::ReadFile(image_));
    EXPECT_EQ(app_.builder->LocateGame(), app_.selected.path);
}

TEST_F(PickerFrames, CancelledPickerChangesNothing) {
    ChooseUsableCopy();
    // The selection as it was before the cancelled pick.
    const SelectedGame before = app_.selected;
    // exit 1 with no output: the picker reports a cancel.
    Picker("exit 1\n");
    Frame();
    Click("Choose a folder...");
    // Still usable, with the same path and release.
    EXPECT_TRUE(app_.selected.ok);
    EXPECT_EQ(app_.selected.path, before.path);
    EXPECT_EQ(app_.selected.release, before.release);
}

TEST_F(PickerFrames, UnusablePickShowsWhy) {
    // A text file is not a disc image of the game.
    test::WriteFile(dir_ / "notes.txt", "not a game");
    Picker("echo '" + PathUtf8(dir_ / "notes.txt") + "'\n");
    Frame();
    Click("Choose a disc image...");
    // The failure is kept on the selection: ok is false and a message explains it.
    EXPECT_FALSE(app_.selected.ok);
    ASSERT_FALSE(app_.selected.message.empty());
    Frame();
    EXPECT_TRUE(HasText(app_.selected.message, palette::ErrorText));
    // With no usable copy, the install button is disabled.
    EXPECT_TRUE(Disabled("Get the game ready"));
}

#endif

// ---- Game page, build mode -------------------------------------------------------------------------

TEST_F(GamePageStates, BuildNeedsAUsableCopyAndConsent) {
    // Build mode for every case of this test.
    BuildMode();
    struct Case {
        bool ok;
        bool consent;
        bool disabled;
    };
    // Build is enabled only with a usable copy and consent. The other three combinations keep it
    // disabled.
    for (const Case& c : {Case{false, false, true}, Case{true, false, true}, Case{false, true, true},
                          Case{true, true, false}}) {
        SCOPED_TRACE(testing::Message() << "ok " << c.ok << ", consent " << c.consent);
        // A fresh selection each case, so the cases without a copy need nothing else.
        app_.selected = SelectedGame{};
        if (c.ok) ChooseUsableCopy();
        app_.consent = c.consent;
        Frame();
        // Build is drawn in accent whether enabled or not.
        EXPECT_TRUE(HasText("Build", palette::Accent));
        EXPECT_EQ(Disabled("Build"), c.disabled);
        const RecordedItem* box = recorder_->Find("I accept the license terms for Microsoft's C++ libraries and Windows SDK");
        ASSERT_NE(box, nullptr);
        // The checkbox shows app_.consent as it was set before the frame.
        EXPECT_EQ(box->checked, c.consent);
        EXPECT_TRUE(Enabled("Read them"));
        EXPECT_TRUE(recorder_->HasTextContaining("Free on this drive: "));
        // Play stays disabled, since nothing is installed.
        EXPECT_TRUE(Disabled("Play"));
    }
}

TEST_F(GamePageStates, TickingTheBoxGivesConsentWithoutWritingIt) {
    BuildMode();
    ChooseUsableCopy();
    Frame();
    ASSERT_TRUE(Disabled("Build"));
    // The checkbox is clicked by its own label.
    Click("I accept the license terms for Microsoft's C++ libraries and Windows SDK");
    EXPECT_TRUE(app_.consent);
    // The frame that handled the tick already draws Build enabled.
    EXPECT_TRUE(Enabled("Build"));
    // "agreed.txt" is written when the build starts, not on the tick.
    EXPECT_FALSE(fs::exists(app_.dataDir / "agreed.txt"));
}

TEST_F(GamePageStates, LongDataFolderShowsItsMessageAndKeepsBuildDisabled) {
    BuildMode();
    ChooseUsableCopy();
    app_.consent = true;
    // A folder name of 80 characters on the data path. The builder is made after the copy and
    // consent, so only the path keeps Build disabled.
    MakeBuilder(dir_ / std::string(80, 'x') / "StarblazeOnline");
    Frame();
    std::string message;
    // The builder gives the message the page shows; the test reads it instead of copying it.
    ASSERT_TRUE(app_.builder->PathTooLong(message));
    EXPECT_TRUE(HasText(message, palette::ErrorText));
    EXPECT_TRUE(Disabled("Build"));
}

TEST_F(GamePageStates, TheBuildButtonsClearTheFlagsAndStartTheBuild) {
    // The build's first stage asks this server for the list of tools; it has none.
    test::HttpServer server;
    // The tools list lives at this address on the local server, which serves nothing there.
    app_.game.toolchain = server.Url("/toolchain.json");
    // BuildMode comes after the toolchain is set, so the builder is made with that address.
    BuildMode();
    struct Case {
        const char* button;
        bool installed;
        bool update;
        bool agreed;  // "agreed.txt" is written
    } cases[] = {
        {"Build", false, true, true},
        {"Rebuild", true, false, false},
        {"Update", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        test::TempDir fresh;
        // Each button gets a new data folder and builder.
        MakeBuilder(fresh.path() / "StarblazeOnline");
        // The data folder exists before the press.
        fs::create_directories(app_.dataDir);
        ChooseUsableCopy();
        app_.consent = true;
        // In build mode the executable alone is an installed game, so Rebuild or Update shows
        // instead of Build.
        if (c.installed) Install(false);
        // Build shows for the first case even with the update flag set, because nothing is
        // installed.
        app_.gameUpdateAvailable = c.update;
        // Set so the click can be shown to clear it.
        app_.musicMessage = true;
        Frame();
        Click(c.button);
        EXPECT_FALSE(app_.gameUpdateAvailable);
        EXPECT_FALSE(app_.musicMessage);
        // Only the Build button writes agreed.txt; Rebuild and Update leave it absent.
        if (c.agreed) {
            // Exactly the address of the licence terms, with no line end.
            EXPECT_EQ(test::ReadFile(app_.dataDir / "agreed.txt"), "https://go.microsoft.com/fwlink/?LinkId=2179911");
        } else {
            EXPECT_FALSE(fs::exists(app_.dataDir / "agreed.txt"));
        }
        // Waited for, not stopped: a stop would end the build as the user's.
        while (app_.busy) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // busy is cleared before the thread has quite finished, so it is still joined.
        app_.worker.join();
        std::string error, done;
        {
            std::lock_guard<std::mutex> lock(app_.mutex);
            error = app_.error;
            done = app_.done;
        }
        // The build ran and failed at its first stage; its sentence shows on the page.
        EXPECT_FALSE(error.empty());
        // A failed build leaves the done text empty.
        EXPECT_EQ(done, "");
        ASSERT_FALSE(app_.builder->stageTimes.empty());
        // The first recorded stage is the tools list, so the run began and stopped there.
        EXPECT_EQ(app_.builder->stageTimes[0].name, "build tools list");
        // The next frame shows the build's error on the page.
        Frame();
        EXPECT_TRUE(HasText(error, palette::ErrorText));
    }
}

TEST_F(GamePageStates, ASuccessfulBuildShowsItsDoneTextAndLetsThePlayerPlay) {
    test::TempDir worldDir;
    // Git runs against a home folder inside the temporary folder.
    test::GitIsolation isolation(worldDir / "home");
    test::HttpServer server;
    // The source world serves its sources through the local server and supplies the game
    // description and the disc used below.
    test::SourceWorld world(worldDir / "world", server);
    // The test platform gets this process's PATH, so a build run through it searches the same
    // folders. With PATH unset, nothing is copied.
    if (const char* path = std::getenv("PATH")) static_cast<test::TestPlatform&>(*app_.platform).env["PATH"] = path;
    app_.game = world.game;
    MakeBuilder(worldDir / "L" / "StarblazeOnline");
    // The disc is stored as the "game" setting and chosen as the selection.
    app_.builder->SetSetting("game", PathUtf8(world.disc));
    app_.selected = ChooseGame(app_.game, world.disc);
    ASSERT_TRUE(app_.selected.ok) << app_.selected.message;
    app_.consent = true;
    Frame();
    // Not built yet: Play is disabled.
    ASSERT_TRUE(Disabled("Play"));
    Click("Build");
    bool working = false;
    // Frames are drawn about every 20 ms while the worker runs. The working hint only has to show
    // in one of them.
    while (app_.busy) {
        Frame();
        working = working || HasText(kWorkingHint, palette::MutedText);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(working);
    // The thread is joined once busy has cleared.
    app_.worker.join();
    {
        std::lock_guard<std::mutex> lock(app_.mutex);
        // ASSERT stops here on a failed build, since everything below needs a built game.
        ASSERT_EQ(app_.error, "");
        EXPECT_EQ(app_.done, "The game is built. Press Play.");
    }
    Frame();
    EXPECT_TRUE(HasText("The game is built. Press Play.", palette::DoneText));
    // "Built and ready." is the install state line, shown apart from the done note.
    EXPECT_TRUE(HasText("Built and ready.", palette::DoneText));
    EXPECT_TRUE(Enabled("Rebuild"));
    EXPECT_TRUE(Enabled("Play"));

    // A rebuild, and an update once the game moved on, end with the same text.
    auto press = [this](const char* button) {
        Click(button);
        while (app_.busy) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        app_.worker.join();
        std::lock_guard<std::mutex> lock(app_.mutex);
        EXPECT_EQ(app_.error, "");
        EXPECT_EQ(app_.done, "The game is built. Press Play.");
    };
    press("Rebuild");
    // The source world moves on and the update flag is set by hand.
    world.MoveOn(true);
    app_.gameUpdateAvailable = true;
    Frame();
    EXPECT_TRUE(Enabled("Update"));
    press("Update");
    // The Update press cleared the flag.
    EXPECT_FALSE(app_.gameUpdateAvailable);
    Frame();
    EXPECT_TRUE(HasText("The game is built. Press Play.", palette::DoneText));
    EXPECT_TRUE(HasText("Built and ready.", palette::DoneText));
    EXPECT_TRUE(Enabled("Rebuild"));
    // Only with real tools does the built output show the moved-on game; otherwise only the page
    // texts are checked.
    if (test::SourceWorld::RealTools()) {
        EXPECT_EQ(world.Built(*app_.builder), "game 2 with lib");
    }
}

TEST_F(GamePageStates, BuildModeStates) {
    // Build mode once before the loop. The loop never reloads the description, so every case stays
    // in build mode.
    BuildMode();
    struct Case {
        const char* name;
        std::function<void(GamePageStates&)> setup;
        Expect expect;
    };
    const Case cases[] = {
        {"job running",
         [](GamePageStates& t) {
             t.ChooseUsableCopy();
             t.Install();
             // A build running over an old error: the working hint shows, the error is hidden, and
             // every build button goes.
             t.Busy("Building");
             std::lock_guard<std::mutex> lock(t.app_.mutex);
             t.app_.error = "an earlier failure";
         },
         {{kWorkingHint}, {"an earlier failure", "Built and ready."}, {{"Play", true}}, {"Build", "Rebuild", "Update"}}},
        {"music import running",
         [](GamePageStates& t) {
             t.ChooseUsableCopy();
             t.Busy("Converting songs");
             // A music import: the working hint still shows, and no log button is drawn on this
             // page.
             t.app_.musicMessage = true;
         },
         {{kWorkingHint}, {}, {{"Play", true}}, {"Build", "Open launcher.log"}}},
        {"built, no update",
         [](GamePageStates& t) {
             t.ChooseUsableCopy();
             // Built with a copy and idle: Rebuild and Play are enabled, and the licence link is
             // gone.
             t.Install();
         },
         {{"Built and ready."}, {}, {{"Rebuild", false}, {"Play", false}}, {"Build", "Update", "Read them"}}},
        {"built, no copy",
         [](GamePageStates& t) { t.Install(); },
         {{"Built and ready."}, {}, {{"Rebuild", true}, {"Play", true}}, {}}},
        {"built, update",
         [](GamePageStates& t) {
             t.ChooseUsableCopy();
             t.Install();
             // The build-mode update sentence says the version is ready to build, not to install.
             t.app_.gameUpdateAvailable = true;
         },
         {{"Version v2.0.11 of the game is ready to build (yours: an earlier one). Your saves, settings and music "
           "are kept."},
          {"Built and ready."},
          {{"Update", false}, {"Play", false}},
          {"Rebuild"}}},
    };
    // The same per-case reset as the package table, with a new folder each time.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir fresh;
        app_.busy = false;
        app_.musicMessage = false;
        app_.gameUpdateAvailable = false;
        app_.selected = SelectedGame{};
        {
            std::lock_guard<std::mutex> lock(app_.mutex);
            app_.error.clear();
            app_.status = Status{};
        }
        MakeBuilder(fresh.path() / "StarblazeOnline");
        c.setup(*this);
        Check(c.expect);
    }
}

// ---- The update banner ---------------------------------------------------------------------------

TEST_F(GamePageStates, UpdateBanner) {
    // Nothing offered yet: no banner.
    Frame();
    EXPECT_FALSE(HasText("A new version"));

    // The offer flag is in the App; the latest release's fields are written under releaseMutex, a
    // lock apart from app_.mutex.
    app_.updateOffered = true;
    {
        std::lock_guard<std::mutex> lock(app_.releaseMutex);
        app_.latest.tag_name = "v2.1.0";
        app_.latest.html_url = "https://example.invalid/releases/v2.1.0";
    }
    Frame();
    EXPECT_TRUE(HasText("A new version", palette::Accent));
    // The sentence puts the release's tag beside this launcher's version.
    EXPECT_TRUE(HasText("Version v2.1.0 is out (this launcher is v2.0.11).", palette::Accent));
    EXPECT_TRUE(Enabled("What's new"));
#ifdef _WIN32
    // On Windows the banner explains the update and never shows the other systems' text.
    EXPECT_TRUE(HasText("Update the launcher, then build the game again with the new version. Your saves and "
                        "settings are kept."));
    EXPECT_FALSE(HasText(kNoLauncherForThisSystem));
    // No launcher file in the release: nothing to update with.
    EXPECT_TRUE(Disabled("Update the launcher"));

    {
        std::lock_guard<std::mutex> lock(app_.releaseMutex);
        // A download address makes the update button usable.
        app_.latest.download_url = "https://example.invalid/StarblazeOnlineLauncher.exe";
    }
    Frame();
    EXPECT_TRUE(Enabled("Update the launcher"));
    // While busy, the update button is disabled again.
    Busy("Checking");
    Frame();
    EXPECT_TRUE(Disabled("Update the launcher"));
    app_.busy = false;
#else
    // The releases publish the Windows program only: the Linux launcher says so and offers no update, even
    // for a release that names a download.
    for (const char* download : {"", "https://example.invalid/StarblazeOnlineLauncher.exe"}) {
        {
            // Both an empty and a named download address give the same banner on this system.
            std::lock_guard<std::mutex> lock(app_.releaseMutex);
            app_.latest.download_url = download;
        }
        Frame();
        EXPECT_TRUE(HasText(kNoLauncherForThisSystem));
        EXPECT_FALSE(HasText("Update the launcher, then build the game again with the new version. Your saves "
                             "and settings are kept."));
        EXPECT_FALSE(HasButton("Update the launcher"));
        EXPECT_TRUE(Enabled("What's new"));
        EXPECT_TRUE(Enabled("Later"));
    }
#endif

    // A frame first, so the Later button's position is known.
    Frame();
    Click("Later");
    // Later sets updateDismissed. The next frame has no banner, even though updateOffered is still
    // set.
    EXPECT_TRUE(app_.updateDismissed);
    Frame();
    EXPECT_FALSE(HasText("A new version"));
    EXPECT_FALSE(HasButton("Update the launcher"));
}

// ---- The Manage page -------------------------------------------------------------------------------

class ManagePageStates : public GamePageStates {
public:
    void SetUp() override {
        GamePageStates::SetUp();
        // This fixture and its subclasses start on the Manage page.
        app_.section = kSectionManage;
    }

    // A fresh start for one case of a table: the built-in game, nothing chosen, idle, a new data folder.
    void Reset(const fs::path& dataDir) {
        std::string err;
        // The description is reloaded, so music or build mode set by an earlier case does not
        // carry over.
        ASSERT_TRUE(LoadGameDefinition(BuiltinGameJson(), app_.game, err)) << err;
        app_.game.version = kLauncherVersion;
        app_.busy = false;
        app_.musicMessage = false;
        app_.gameUpdateAvailable = false;
        app_.selected = SelectedGame{};
        {
            std::lock_guard<std::mutex> lock(app_.mutex);
            app_.error.clear();
            app_.done.clear();
            app_.status = Status{};
            // Sizes zero and whole: the labels read "(0 MB)" until a case sets them.
            app_.buildFilesSize = 0;
            app_.leftoverSize = 0;
            app_.buildFilesSizeWhole = true;
            app_.leftoverSizeWhole = true;
            app_.musicFolder.clear();
            app_.musicSummary.clear();
        }
        MakeBuilder(dataDir);
    }

    // One whole flag for both sizes. With false, both labels read "at least".
    void Sizes(uint64_t buildFiles, uint64_t leftovers, bool whole = true) {
        std::lock_guard<std::mutex> lock(app_.mutex);
        app_.buildFilesSize = buildFiles;
        app_.leftoverSize = leftovers;
        app_.buildFilesSizeWhole = whole;
        app_.leftoverSizeWhole = whole;
    }

    // The value drawn right after a label of the "This install" table in the last frame.
    std::string RowValue(const std::string& label) {
        const std::vector<test::RecordedText>& texts = recorder_->texts();
        for (size_t i = 0; i + 1 < texts.size(); ++i) {
            // The table's row label is the muted one. The sidebar's "Game" is drawn white or in
            // text colour, so it is never taken for the row.
            if (texts[i].text == label && texts[i].color == palette::MutedText) return texts[i + 1].text;
        }
        ADD_FAILURE() << "no row " << label;
        // An empty value after the failure, so the caller's comparison fails as well.
        return "";
    }

    // Waits for the job a button started (without asking it to stop) and draws the next frame.
    void FinishJob() {
        // Fails if the click started no worker. join waits the job out without setting the stop
        // flag.
        ASSERT_TRUE(app_.worker.joinable()) << "no job was started";
        app_.worker.join();
        // A frame so the recorder shows the page as the job left it.
        Frame();
    }

    // Read under the mutex, as the worker writes it.
    std::string Error() {
        std::lock_guard<std::mutex> lock(app_.mutex);
        return app_.error;
    }
    std::string Done() {
        std::lock_guard<std::mutex> lock(app_.mutex);
        return app_.done;
    }
    // Sets an outcome as a finished job would, both fields under one lock.
    void SetOutcome(const std::string& error, const std::string& done) {
        std::lock_guard<std::mutex> lock(app_.mutex);
        app_.error = error;
        app_.done = done;
    }

    // The package-mode code library path, the same file Install writes.
    fs::path CodeLibrary() { return app_.builder->PlayDir() / (app_.game.exe + ".dll"); }
};

// The muted hint under the build-files button, in both modes.
constexpr const char* kFreesSpaceText =
    "Frees space once the game is built. Your saves, settings and music are not touched.";
// The leftovers button's hint when the game is installed.
constexpr const char* kToolsInstalledText =
    "The earlier versions built the game with these; this one does not need them. FFmpeg, for your music, stays.";
// The leftovers button's hint when only an earlier version's executable is there.
constexpr const char* kToolsNotInstalledText = "Once the game is updated: the earlier versions built it with these.";
// The hint under "Build the game again", shown in package mode only.
constexpr const char* kBuildAgainText = "If the game will not start. Takes a minute or two, and keeps your saves.";

TEST_F(ManagePageStates, InstallTableFollowsTheInstall) {
    struct Case {
        const char* name;
        std::function<void(ManagePageStates&)> setup;
        std::string game;
        bool copyChosen;
    };
    // Added to the Game row when package mode finds only an earlier version's executable.
    const std::string oldWay = ", built the old way: update it on Game";
    const Case cases[] = {
        {"nothing installed, nothing chosen", [](ManagePageStates&) {}, "not ready yet", false},
        {"installed, no built setting", [](ManagePageStates& t) { t.Install(); }, "ready", false},
        {"installed, built setting named",
         [](ManagePageStates& t) {
             t.Install();
             t.SetBuilt("v2.0.9");
             t.ChooseUsableCopy();
         },
         "v2.0.9", true},
        {"an earlier version's executable only", [](ManagePageStates& t) { t.Install(false); },
         "an earlier version" + oldWay, false},
        {"an earlier version's executable, built setting named",
         [](ManagePageStates& t) {
             t.Install(false);
             t.SetBuilt("v2.0.7");
             t.ChooseUsableCopy();
         },
         "v2.0.7" + oldWay, true},
        {"build mode: the executable is the whole game",
         [](ManagePageStates& t) {
             t.BuildMode();
             t.Install(false);
         },
         "ready", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir fresh;
        // The built-in description, nothing chosen, idle, and a new data folder for each case.
        Reset(fresh / "StarblazeOnline");
        c.setup(*this);
        Frame();
        EXPECT_TRUE(HasText("This install", palette::Accent));
        // The Launcher row shows the pinned version.
        EXPECT_EQ(RowValue("Launcher"), "v2.0.11");
        EXPECT_EQ(RowValue("Game"), c.game);
        // The copy row shows release and path only when a copy is chosen.
        EXPECT_EQ(RowValue("Your copy"), c.copyChosen ? "PAL (Europe), " + PathUtf8(dir_ / "game.iso") : "not chosen");
        EXPECT_EQ(RowValue("Folder"), PathUtf8(app_.dataDir));
        const std::string free = RowValue("Free on this drive");
        // Free space depends on the machine: whole megabytes, or gigabytes with one decimal, such
        // as "850 MB" or "1.5 GB".
        EXPECT_TRUE(std::regex_match(free, std::regex("[0-9]+ MB|[0-9]+\\.[0-9] GB"))) << free;
    }
}

TEST_F(ManagePageStates, ButtonsAndWhenTheyAreEnabled) {
    struct Case {
        const char* name;
        std::function<void(ManagePageStates&)> setup;
        Expect expect;
    };
    // 3 << 29 bytes is 3 × 2^29 = 1.5 × 2^30, which the button label shows as "1.5 GB".
    const uint64_t buildFiles = uint64_t{3} << 29;  // 1.5 GB
    // 850 << 20 bytes is 850 × 2^20, shown as "850 MB".
    const uint64_t leftovers = uint64_t{850} << 20;
    const Case cases[] = {
        {"nothing installed, nothing to remove",
         [](ManagePageStates&) {},
         {{kFreesSpaceText, kBuildAgainText},
          {kToolsInstalledText, kToolsNotInstalledText},
          {{"Open the game's folder", true},
           {"Open launcher.log", false},
           {"Remove the build files (0 MB)", true},
           {"Build the game again", true}},
          {"Remove the old build tools (0 MB)"}}},
        {"installed, idle, with a copy",
         [=](ManagePageStates& t) {
             // Installed and idle with a copy: every button is enabled and the installed leftovers
             // hint shows.
             t.Install();
             t.ChooseUsableCopy();
             t.Sizes(buildFiles, leftovers);
         },
         {{kToolsInstalledText},
          {kToolsNotInstalledText},
          {{"Open the game's folder", false},
           {"Open launcher.log", false},
           {"Remove the build files (1.5 GB)", false},
           {"Remove the old build tools (850 MB)", false},
           {"Build the game again", false}},
          {}}},
        {"installed, no build files yet",
         [=](ManagePageStates& t) {
             t.Install();
             t.ChooseUsableCopy();
             // A zero build-files size disables that button, while the leftovers one stays
             // enabled.
             t.Sizes(0, leftovers);
         },
         {{}, {}, {{"Remove the build files (0 MB)", true}, {"Remove the old build tools (850 MB)", false}}, {}}},
        {"installed, sizes that could not be counted whole",
         [=](ManagePageStates& t) {
             t.Install();
             t.ChooseUsableCopy();
             // Sizes not counted whole: both labels read "at least", and a zero size no longer
             // disables its button.
             t.Sizes(0, leftovers, false);
         },
         {{},
          {},
          {{"Remove the build files (at least 0 MB)", false}, {"Remove the old build tools (at least 850 MB)", false}},
          {}}},
        {"installed, no copy chosen",
         [=](ManagePageStates& t) {
             t.Install();
             // Without a copy, "Build the game again" is disabled, while removing files stays
             // possible.
             t.Sizes(buildFiles, leftovers);
         },
         {{}, {}, {{"Remove the build files (1.5 GB)", false}, {"Build the game again", true}}, {}}},
        {"installed, a job running",
         [=](ManagePageStates& t) {
             t.Install();
             t.ChooseUsableCopy();
             t.Sizes(buildFiles, leftovers);
             // Busy disables every button that starts a job. Opening the folder and the log stay
             // enabled.
             t.Busy("Downloading");
         },
         {{},
          {},
          {{"Open the game's folder", false},
           {"Open launcher.log", false},
           {"Remove the build files (1.5 GB)", true},
           {"Remove the old build tools (850 MB)", true},
           {"Build the game again", true}},
          {}}},
        {"not installed, leftovers of an earlier version",
         [=](ManagePageStates& t) {
             // Only an earlier version's executable: the game counts as not installed, so the
             // folder and every job button are disabled.
             t.Install(false);
             t.ChooseUsableCopy();
             t.Sizes(buildFiles, leftovers);
         },
         {{kToolsNotInstalledText},
          {kToolsInstalledText},
          {{"Open the game's folder", true},
           {"Remove the build files (1.5 GB)", true},
           {"Remove the old build tools (850 MB)", true},
           {"Build the game again", true}},
          {}}},
        {"build mode: no leftovers and no package run",
         [=](ManagePageStates& t) {
             // Build mode draws neither the leftovers button nor "Build the game again", whatever
             // sizes are set.
             t.BuildMode();
             t.Install();
             t.ChooseUsableCopy();
             t.Sizes(buildFiles, leftovers);
         },
         {{kFreesSpaceText},
          {kToolsInstalledText, kToolsNotInstalledText, kBuildAgainText},
          {{"Open the game's folder", false}, {"Remove the build files (1.5 GB)", false}},
          {"Remove the old build tools (850 MB)", "Build the game again"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir fresh;
        Reset(fresh / "StarblazeOnline");
        c.setup(*this);
        Check(c.expect);
        // Whichever of the four hints is drawn must be muted.
        for (const char* hint : {kFreesSpaceText, kToolsInstalledText, kToolsNotInstalledText, kBuildAgainText}) {
            if (HasText(hint)) {
                EXPECT_TRUE(HasText(hint, palette::MutedText)) << hint;
            }
        }
    }
}

TEST_F(ManagePageStates, RemovingTheBuildFilesReportsOnTheGamePage) {
    Install();
    // 3 << 20 bytes is 3 MiB, which the label shows as "(3 MB)".
    test::WriteFile(app_.builder->PlayDir() / "compiler" / "work" / "game.o", std::string(3 << 20, 'o'));
    // Measured by the builder itself, so the label matches what the removal job sees.
    Sizes(app_.builder->BuildFilesSize(), 0);
    app_.musicMessage = true;  // the last outcome was the music page's
    Frame();
    Click("Remove the build files (3 MB)");
    // The click clears musicMessage, so the outcome belongs to the Game page.
    EXPECT_FALSE(app_.musicMessage);
    FinishJob();
    EXPECT_EQ(Done(), "Build files removed. An update builds everything again.");
    EXPECT_EQ(Error(), "");
    // The work folder is gone, but the game still counts as installed.
    EXPECT_FALSE(fs::exists(app_.builder->PlayDir() / "compiler" / "work"));
    EXPECT_TRUE(app_.builder->IsInstalled());
    // The worker measured again: nothing left to remove. The outcome is not shown here but on the Game page.
    EXPECT_TRUE(Disabled("Remove the build files (0 MB)"));
    EXPECT_FALSE(HasText("Build files removed. An update builds everything again."));
    app_.section = kSectionGame;
    Frame();
    // On the Game page the outcome shows in done colour.
    EXPECT_TRUE(HasText("Build files removed. An update builds everything again.", palette::DoneText));
}

TEST_F(ManagePageStates, RemovingTheOldBuildToolsKeepsFfmpeg) {
    Install();
    const fs::path data = app_.dataDir;
    // 2 << 20 bytes is 2 MiB; the button label below reads "(2 MB)".
    test::WriteFile(data / "tools" / "llvm" / "bin" / "clang", std::string(2 << 20, 'c'));
    test::WriteFile(data / "tools" / "ffmpeg" / "bin" / "ffmpeg", "converter");
    test::WriteFile(data / "downloads" / "cmake.zip", "zip");
    // The leftovers size as the builder measures it.
    Sizes(0, app_.builder->LeftoverBuildFilesSize());
    Frame();
    Click("Remove the old build tools (2 MB)");
    FinishJob();
    EXPECT_EQ(Done(), "The old build tools are removed.");
    EXPECT_EQ(Error(), "");
    EXPECT_FALSE(fs::exists(data / "tools" / "llvm"));
    EXPECT_FALSE(fs::exists(data / "downloads"));
    // The ffmpeg file is still there with its content unchanged.
    EXPECT_EQ(test::ReadFile(data / "tools" / "ffmpeg" / "bin" / "ffmpeg"), "converter");
    EXPECT_FALSE(HasButton("Remove the old build tools (0 MB)")) << "nothing left: the button goes";
    std::lock_guard<std::mutex> lock(app_.mutex);
    // The removal is logged exactly once, with the full path.
    EXPECT_EQ(std::count(app_.log.begin(), app_.log.end(), "removed " + PathUtf8(data / "tools" / "llvm")), 1);
}

// "Build the game again" on a package install: the game's own program (the stand-in) builds the code anew.
class BuildAgainFrames : public ManagePageStates {
public:
    // Package mode with a repository on the local server, a copy chosen and stored, and an install
    // whose library reads "old code".
    void SetUp() override {
        ManagePageStates::SetUp();
        // The repository address points at the local server.
        app_.game.repo = server_.Url("/starblaze-port/starblaze.git");
        // The data folder sits inside launcherDir_, the folder where a package zip can be placed.
        MakeBuilder(launcherDir_ / "StarblazeOnline");
        ChooseUsableCopy();
        // The chosen copy is also stored as the "game" setting.
        app_.builder->SetSetting("game", PathUtf8(app_.selected.path));
        Install();
        // Overwrites the library Install wrote, so a rebuilt "code" can be told apart from the old
        // one.
        test::WriteFile(CodeLibrary(), "old code");
    }

    test::HttpServer server_;
    fs::path launcherDir_ = dir_ / "Launcher";
};

// The zip beside the launcher holds only the game's program, the fake_game test program named
// after the game with the platform's executable suffix.
TEST_F(BuildAgainFrames, BuildsTheCodeAgainAndTakesTheUpdateAlong) {
    // A package beside the launcher: no download.
    test::WriteZipOrFail(launcherDir_ / "Starblaze-package.zip",
                         {test::ZipEntry::Program("./" + app_.game.exe + app_.platform->ExeSuffix(),
                                                  test::TestProgram("fake_game"))});
    app_.gameUpdateAvailable = true;
    Frame();
    Click("Build the game again");
    // The click cleared the update flag.
    EXPECT_FALSE(app_.gameUpdateAvailable);
    FinishJob();
    EXPECT_EQ(Error(), "");
    EXPECT_EQ(Done(), "The game is ready. Press Play.");
    EXPECT_EQ(test::ReadFile(CodeLibrary()), "code") << "built again by the game's program";
    // launcher.json now names this launcher's version.
    EXPECT_EQ(app_.builder->ReadBuilt(), "v2.0.11");
    // The outcome is not drawn on the Manage page.
    EXPECT_FALSE(HasText("The game is ready. Press Play."));
    app_.section = kSectionGame;
    Frame();
    // The Game page shows "Ready to play" in accent and the done text.
    EXPECT_TRUE(HasText("Ready to play", palette::Accent));
    EXPECT_TRUE(HasText("The game is ready. Press Play.", palette::DoneText));
}

TEST_F(BuildAgainFrames, ACodeLibraryThatCannotGoStopsTheRun) {
    // The installed package is the release's own, so the package run would find the game complete while the
    // old library stays: it must not report a game it never built.
    const std::string sha256(64, 'a');
    // Served at the release's download path for this version: a checksum of 64 'a' characters and
    // a size.
    server_.ServeJson("/starblaze-port/starblaze/releases/download/v2.0.11/Starblaze-package.zip.json",
                      "{\"sha256\": \"" + sha256 + "\", \"size\": 1000}");
    // The installed stamp holds the same checksum, so the package counts as already in place.
    test::WriteFile(app_.builder->PlayDir() / "package.stamp", sha256);
    // The game, hung, still holds its library.
    test::PinnedFile pin(CodeLibrary());
    // Skipped where a file cannot be kept from deletion; why gives the reason.
    if (!pin.pinned()) GTEST_SKIP() << "no file can be kept from deletion here: " << pin.why();
    Frame();
    Click("Build the game again");
    FinishJob();
    std::string why;
    // Removing the still-pinned library again must fail and gives the reason text, which the
    // expected error is built from.
    ASSERT_FALSE(RemoveTree(CodeLibrary(), why));
    EXPECT_EQ(Error(), "Could not remove " + PathUtf8(CodeLibrary()) + ": " + why);
    EXPECT_EQ(Done(), "");
    EXPECT_EQ(test::ReadFile(CodeLibrary()), "old code");
    {
        std::lock_guard<std::mutex> lock(app_.mutex);
        ASSERT_FALSE(app_.log.empty());
        // The run's last log line names the stop with the same error.
        EXPECT_EQ(app_.log.back(), "build stopped: " + app_.error);
    }
    // The error note is the Game page's, not this page's.
    EXPECT_FALSE(HasText(Error()));
    // The Game page shows the error with the log button.
    app_.section = kSectionGame;
    Frame();
    EXPECT_TRUE(HasText(Error(), palette::ErrorText));
    EXPECT_TRUE(Enabled("Open launcher.log"));
}

// ---- The Your music page ---------------------------------------------------------------------------

constexpr const char* kMusicIntro =
    "The game plays Xbox custom soundtracks. Choose a folder of your own music: each folder in it becomes a "
    "soundtrack (MP3, FLAC, OGG, Opus, M4A, AAC, WAV, WMA, AIFF), and the songs in the folder itself one more. "
    "They are converted for the game (ffmpeg, about 90 MB, downloaded the first time; nothing is installed). In "
    "the game they are with the custom soundtracks.";
// The muted hint under "Update my music", shown only once a folder is chosen.
constexpr const char* kUpdateHint = "After adding or changing songs: only those are converted.";

class MusicPageStates : public ManagePageStates {
public:
    void SetUp() override {
        ManagePageStates::SetUp();
        // Every test here starts with music on and on the music page.
        Music();
    }
    // Called again after Reset, which reloads the built-in description with music off.
    void Music() {
        app_.game.music = true;
        app_.section = kSectionMusic;
    }
    // Written under the mutex, as the worker writes them when an import ends.
    void MusicFolder(const fs::path& folder, const std::string& summary = "") {
        std::lock_guard<std::mutex> lock(app_.mutex);
        app_.musicFolder = folder;
        app_.musicSummary = summary;
    }

    // Never created on disk; AFailedImportKeepsTheFolderAndSummaryAndShowsHere relies on that.
    fs::path myMusic_ = dir_ / "My Music";
};

TEST_F(MusicPageStates, States) {
    struct Case {
        const char* name;
        std::function<void(MusicPageStates&)> setup;
        Expect expect;
        std::vector<std::pair<std::string, ImU32>> colored;
    };
    const std::string summary = "2 soundtracks, 14 songs: 3 converted, 11 kept.";
    const Case cases[] = {
        {"no folder chosen yet",
         [](MusicPageStates&) {},
         {{kMusicIntro},
          {kUpdateHint},
          {{"Choose a music folder...", false}},
          {"Update my music", "Open launcher.log"}},
         {{"Your music", palette::Accent}}},
        {"a folder chosen before",
         [](MusicPageStates& t) { t.MusicFolder(t.myMusic_); },
         {{kMusicIntro}, {}, {{"Choose a music folder...", false}, {"Update my music", false}}, {}},
         {{"Your music: " + PathUtf8(dir_ / "My Music"), palette::MutedText}, {kUpdateHint, palette::MutedText}}},
        {"an import running",
         [](MusicPageStates& t) {
             // A running import over an old error: the error is hidden, and both buttons are
             // disabled.
             t.MusicFolder(t.myMusic_);
             t.Busy("Converting songs");
             t.app_.musicMessage = true;
             t.SetOutcome("an earlier failure", "");
         },
         {{},
          {"an earlier failure"},
          {{"Choose a music folder...", true}, {"Update my music", true}},
          {"Open launcher.log"}},
         {}},
        {"an import done, with its summary",
         [=](MusicPageStates& t) {
             t.MusicFolder(t.myMusic_, summary);
             t.app_.musicMessage = true;
             // A done import with a summary: done text and summary are one text, joined by a
             // space, so the done text alone is never drawn.
             t.SetOutcome("", "Your music is ready.");
         },
         {{}, {"Your music is ready."}, {}, {"Open launcher.log"}},
         {{"Your music is ready. " + summary, palette::DoneText}}},
        {"an import done, no summary",
         [](MusicPageStates& t) {
             t.MusicFolder(t.myMusic_);
             t.app_.musicMessage = true;
             // Without a summary the done text stands alone.
             t.SetOutcome("", "Your music is ready.");
         },
         {{}, {}, {}, {}},
         {{"Your music is ready.", palette::DoneText}}},
        {"an import failed",
         [=](MusicPageStates& t) {
             t.MusicFolder(t.myMusic_, summary);
             t.app_.musicMessage = true;
             // A failed import: the error shows with the log button, and the old summary line does
             // not.
             t.SetOutcome("Could not convert the songs, see launcher.log", "");
         },
         {{}, {"Your music is ready. " + summary}, {{"Open launcher.log", false}}, {}},
         {{"Could not convert the songs, see launcher.log", palette::ErrorText}}},
        {"the Game page's outcome stays on the Game page",
         [](MusicPageStates& t) {
             // musicMessage is false: both outcomes belong to the Game page, so neither shows
             // here.
             t.SetOutcome("The package could not be downloaded", "The game is ready. Press Play.");
         },
         {{}, {"The package could not be downloaded", "The game is ready. Press Play."}, {}, {"Open launcher.log"}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir fresh;
        Reset(fresh / "StarblazeOnline");
        // Music turned on again after Reset.
        Music();
        c.setup(*this);
        Check(c.expect);
        for (const auto& [text, color] : c.colored) EXPECT_TRUE(HasText(text, color)) << text;
        // The folder line goes with the Update button: no button, no "Your music: " line.
        if (!HasButton("Update my music")) {
            EXPECT_FALSE(recorder_->HasTextContaining("Your music: "));
        }
    }
}

TEST_F(MusicPageStates, AFailedImportKeepsTheFolderAndSummaryAndShowsHere) {
    MusicFolder(myMusic_, "old summary");  // the folder has gone since
    // An outcome from an earlier game run.
    SetOutcome("", "The game is ready. Press Play.");
    Frame();
    // The click sets musicMessage before the job ends, so the outcome moves to this page.
    Click("Update my music");
    EXPECT_TRUE(app_.musicMessage);
    FinishJob();
    const std::string error = Error();
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(Done(), "");
    {
        std::lock_guard<std::mutex> lock(app_.mutex);
        // Folder and summary are kept after the failure.
        EXPECT_EQ(app_.musicFolder, myMusic_);
        EXPECT_EQ(app_.musicSummary, "old summary");
    }
    // The recorder holds FinishJob's frame.
    EXPECT_TRUE(HasText(error, palette::ErrorText));
    EXPECT_TRUE(Enabled("Open launcher.log"));
    app_.section = kSectionGame;
    Frame();
    // On the Game page the music error and its log button are hidden.
    EXPECT_FALSE(HasText(error));
    EXPECT_FALSE(HasButton("Open launcher.log"));
}

#ifndef _WIN32

// The shell's helpers replaced by stand-ins on PATH: zenity answers the picker, xdg-open notes what it was
// asked to open. (On Windows they are the shell's dialog and ShellExecute.)
class ShellStandIns : public MusicPageStates {
public:
    void SetUp() override {
        MusicPageStates::SetUp();
        const char* path = std::getenv("PATH");
        oldPath_ = path != nullptr ? path : "";
        setenv("PATH", bin_.path().c_str(), 1);
        Tool("xdg-open", "printf '%s\\n' \"$1\" >> '" + PathUtf8(opened_) + "'\n");
    }
    void TearDown() override {
        setenv("PATH", oldPath_.c_str(), 1);
        MusicPageStates::TearDown();
    }
    void Tool(const std::string& name, const std::string& body) {
        test::WriteFile(bin_ / name, "#!/bin/sh\n" + body);
        chmod((bin_ / name).c_str(), 0755);
    }
    // What xdg-open was given, once it has run (it runs in the background).
    std::string Opened() {
        // Waits up to 500 × 10 ms, 5 seconds, for the file, since xdg-open runs in the background.
        for (int i = 0; i < 500 && !fs::exists(opened_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A short extra wait so the write is finished before reading.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string text = test::ReadFile(opened_);
        // Removed so the next call waits for a new file.
        fs::remove(opened_);
        return text;
    }

    test::TempDir bin_;
    fs::path opened_ = dir_ / "opened.txt";
    std::string oldPath_;
};

TEST_F(ShellStandIns, ManageOpensThePlayFolderAndTheLog) {
    Install();
    app_.section = kSectionManage;
    Frame();
    Click("Open the game's folder");
    // The play folder, followed by the line end printf wrote.
    EXPECT_EQ(Opened(), PathUtf8(app_.builder->PlayDir()) + "\n");
    Click("Open launcher.log");
    // The log file in the data folder.
    EXPECT_EQ(Opened(), PathUtf8(app_.dataDir / "launcher.log") + "\n");
}

TEST_F(ShellStandIns, APickedFolderThatFailsToImportIsNotKept) {
    MusicFolder(myMusic_, "old summary");
    const fs::path picked = dir_ / "Other Music";  // not there: the import fails early, without ffmpeg
    Tool("zenity", "printf '%s\\n' \"$@\" > '" + PathUtf8(dir_ / "zenity-args.txt") + "'\necho '" + PathUtf8(picked) +
                       "'\n");
    Frame();
    Click("Choose a music folder...");
    // The arguments file exists when Click returns, because the picker runs during the click.
    const std::string args = test::ReadFile(dir_ / "zenity-args.txt");
    EXPECT_NE(args.find("--directory\n"), std::string::npos) << args;
    EXPECT_NE(args.find("--title=Choose a folder of your music\n"), std::string::npos) << args;
    // The click set musicMessage, so the outcome shows on this page.
    EXPECT_TRUE(app_.musicMessage);
    FinishJob();
    // The import failed.
    EXPECT_FALSE(Error().empty());
    std::lock_guard<std::mutex> lock(app_.mutex);
    // The picked folder was not kept, and the summary is unchanged.
    EXPECT_EQ(app_.musicFolder, myMusic_);
    EXPECT_EQ(app_.musicSummary, "old summary");
}

// The whole import behind the button, with the ffmpeg and ffprobe stand-ins found on the search path as
// the bare names (on Windows the import installs its tool first: see MusicToolTest).
TEST_F(ShellStandIns, APickedFolderThatImportsIsKeptWithItsSummary) {
    for (const char* program : {"ffmpeg", "ffprobe"}) fs::copy_file(test::TestProgram(program), bin_ / program);
    const fs::path picked = dir_ / "Other Music";
    // Two songs in a subfolder make one soundtrack, and the loose file in the picked folder
    // another: three songs, two soundtracks.
    test::WriteFile(picked / "Disc" / "1.mp3", "duration=1\nTAG:title=One\n");
    test::WriteFile(picked / "Disc" / "2.mp3", "duration=2\n");
    test::WriteFile(picked / "loose.flac", "duration=3\n");
    MusicFolder(myMusic_, "old summary");
    Tool("zenity", "echo '" + PathUtf8(picked) + "'\n");
    Frame();
    Click("Choose a music folder...");
    FinishJob();
    EXPECT_EQ(Error(), "");
    EXPECT_EQ(Done(), "Your music is ready.");
    {
        std::lock_guard<std::mutex> lock(app_.mutex);
        EXPECT_EQ(app_.musicFolder, picked);
        // The summary counts songs and soundtracks.
        EXPECT_EQ(app_.musicSummary, "3 songs in 2 soundtracks");
    }
    // The done text and summary are drawn as one text in done colour.
    EXPECT_TRUE(HasText("Your music is ready. 3 songs in 2 soundtracks", palette::DoneText));
    EXPECT_TRUE(HasText("Your music: " + PathUtf8(picked), palette::MutedText));
    // The import wrote a converted file into the game's music folder.
    EXPECT_TRUE(fs::is_regular_file(app_.builder->MusicDbFolder() / "0002" / "00020001.WMA"));
}

TEST_F(ShellStandIns, ACancelledPickerStartsNothing) {
    // An outcome from the Game page before the cancel.
    SetOutcome("", "The game is ready. Press Play.");
    Tool("zenity", "exit 1\n");
    Frame();
    Click("Choose a music folder...");
    // No worker was started.
    EXPECT_FALSE(app_.worker.joinable());
    EXPECT_FALSE(app_.musicMessage);
    // The earlier outcome is untouched.
    EXPECT_EQ(Done(), "The game is ready. Press Play.");
}

#endif

// ---- Pages drawn while their jobs run (the thread sanitizer build runs these) ----------------------------

// The worker writes the sizes, the music folder and its summary when a job ends; the pages read them only
// under the App mutex, frame after frame while the job runs.
class PageJobConcurrency : public ManagePageStates {};

TEST_F(PageJobConcurrency, FramesWhileTheManageAndMusicJobsRun) {
    Install();
    // 300 files of one byte each give the removal job some work while frames are drawn; their
    // total shows as "0 MB".
    for (int i = 0; i < 300; ++i) test::WriteFile(app_.dataDir / "tools" / "llvm" / ("f" + std::to_string(i)), "x");
    Sizes(0, app_.builder->LeftoverBuildFilesSize());
    Frame();
    // Frames are drawn while busy is set, reading the pages under the mutex the worker writes
    // through.
    Click("Remove the old build tools (0 MB)");
    while (app_.busy) Frame();
    // Joined once busy has cleared.
    FinishJob();
    EXPECT_EQ(Done(), "The old build tools are removed.");

    app_.game.music = true;
    app_.section = kSectionMusic;
    {
        std::lock_guard<std::mutex> lock(app_.mutex);
        // Written under the mutex, as the pages read it.
        app_.musicFolder = dir_ / "My Music";
    }
    Frame();
    Click("Update my music");
    while (app_.busy) Frame();
    FinishJob();
    // musicMessage stays set after the import ends.
    EXPECT_TRUE(app_.musicMessage);
}

// ---- Theme and fonts -------------------------------------------------------------------------------

TEST(Theme, StyleSizesAreScaledAndTruncated) {
    // Its own context, outside the fixture.
    ImGuiContext* context = ImGui::CreateContext();
    ApplyStyle(1.5f);
    const ImGuiStyle& style = ImGui::GetStyle();
    // 15 at scale 1.5 and 10 at scale 1.0 below: a base padding of 10.
    EXPECT_EQ(style.FramePadding.x, 15.0f);
    // Sizes are truncated to whole pixels, so any base that scales to 7.x at 1.5 lands on 7.
    EXPECT_EQ(style.FramePadding.y, 7.0f);
    EXPECT_EQ(style.ItemSpacing.x, 12.0f);
    EXPECT_EQ(style.ItemSpacing.y, 9.0f);
    EXPECT_EQ(style.ItemInnerSpacing.x, 9.0f);
    EXPECT_EQ(style.ItemInnerSpacing.y, 6.0f);
    EXPECT_EQ(style.ScrollbarSize, 21.0f);
    EXPECT_EQ(style.GrabMinSize, 18.0f);
    EXPECT_EQ(style.WindowPadding.x, 0.0f);
    EXPECT_EQ(style.FrameRounding, 0.0f);
    EXPECT_EQ(style.WindowBorderSize, 1.0f);
    EXPECT_EQ(style.ChildBorderSize, 0.0f);

    const ImVec4 bg = style.Colors[ImGuiCol_WindowBg];
    // The window background as 8-bit red, green, blue and alpha.
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(bg), IM_COL32(62, 70, 55, 255));
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_CheckMark]), palette::Accent);
    // The alternate table row's alpha is set to 0.12.
    EXPECT_FLOAT_EQ(style.Colors[ImGuiCol_TableRowBgAlt].w, 0.12f);
    // Colours the theme does not name keep the dark preset's values.
    ImGuiStyle dark;
    // A separate style filled by the dark preset, to compare against.
    ImGui::StyleColorsDark(&dark);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_Tab]),
              ImGui::ColorConvertFloat4ToU32(dark.Colors[ImGuiCol_Tab]));

    // A second call starts again from the defaults instead of scaling twice.
    ApplyStyle(1.0f);
    // 10 rather than 15 × 1.0: the 1.5 scaling did not carry over.
    EXPECT_EQ(ImGui::GetStyle().FramePadding.x, 10.0f);
    ImGui::DestroyContext(context);
}

// A TrueType file the machine has, to stand in for Tahoma.
fs::path SomeTrueTypeFont() {
    // Candidate paths; the first that is a regular file serves as both the regular and the bold
    // file.
    for (const char* candidate : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/wine/fonts/tahoma.ttf",
                                  "C:\\windows\\Fonts\\tahoma.ttf"}) {
        std::error_code ec;
        // The error_code overload: a path that cannot be checked counts as absent and does not
        // throw.
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    // An empty path makes the font tests skip.
    return {};
}

TEST(Theme, LoadFontsFallsBackToTheBuiltInFont) {
    const fs::path font = SomeTrueTypeFont();
    if (font.empty()) GTEST_SKIP() << "no TrueType font on this machine to stand in for Tahoma";
    struct Case {
        const char* name;
        bool regular;
        bool bold;
        size_t fonts;
        float defaultSize;  // at scale 1.5; Dear ImGui 1.90.1 truncates font sizes to whole pixels
        bool boldIsFirst;
    };
    // At scale 1.5 with truncation, the regular file's 15 px becomes 22.5 → 22, and the built-in
    // 13 px becomes 19.5 → 19. Without a bold file only the first font loads, and the bold is that
    // font.
    const Case cases[] = {
        {"both files", true, true, 2, 22.0f, false},
        {"bold only", false, true, 2, 19.0f, false},
        {"regular only", true, false, 1, 22.0f, true},
        {"neither", false, false, 1, 19.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir fonts;
        // The same font file is copied under each name.
        if (c.regular) fs::copy_file(font, fonts / "tahoma.ttf");
        if (c.bold) fs::copy_file(font, fonts / "tahomabd.ttf");
        // A new context per case, so the atlas starts empty.
        ImGuiContext* context = ImGui::CreateContext();
        ImFont* bold = LoadFonts(fonts.path(), 1.5f);
        ImFontAtlas* atlas = ImGui::GetIO().Fonts;
        ASSERT_EQ(static_cast<size_t>(atlas->Fonts.size()), c.fonts);
        // LoadFonts leaves the atlas built.
        EXPECT_TRUE(atlas->IsBuilt());
        EXPECT_FLOAT_EQ(atlas->Fonts[0]->FontSize, c.defaultSize);
        // Without a bold file, the returned bold font is the default font.
        EXPECT_EQ(bold == atlas->Fonts[0], c.boldIsFirst);
        if (c.bold) {
            EXPECT_FLOAT_EQ(bold->FontSize, 22.0f);
        }
        ImGui::DestroyContext(context);
    }
}

// One damaged file (a truncated copy, say) is skipped alone: the other font still loads, and the font
// rasteriser never reads past the end of the damaged one.
TEST(Theme, ADamagedFontFileIsSkippedAlone) {
    const fs::path font = SomeTrueTypeFont();
    if (font.empty()) GTEST_SKIP() << "no TrueType font on this machine to stand in for Tahoma";
    const std::string whole = test::ReadFile(font);
    // Large enough that each truncation cuts inside the font data.
    ASSERT_GT(whole.size(), 1000u);
    // A table record pointing past the end: the first table's offset set to the file's size.
    std::string pastTheEnd = whole;
    const uint32_t size = static_cast<uint32_t>(whole.size());
    // A TrueType file starts with a 12-byte header, then 16-byte table records whose third
    // four-byte field is the offset. The file size goes into bytes 20 to 23, most significant byte
    // first (shifts 24, 16, 8, 0).
    for (int i = 0; i < 4; ++i) pastTheEnd[12 + 8 + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xFF);
    // Five damaged forms: two truncations, a bare 12-byte header, a table pointing past the end,
    // and bytes that are no font at all.
    struct Damage {
        const char* name;
        std::string bytes;
    } damages[] = {
        {"cut in half", whole.substr(0, whole.size() / 2)},
        {"cut near the end", whole.substr(0, whole.size() * 9 / 10)},
        {"only the header", whole.substr(0, 12)},
        {"a table past the end", pastTheEnd},
        {"no font at all", std::string(4096, 'x')},
    };
    // Each damage is tried on each file, with the other file whole.
    for (const Damage& d : damages) {
        for (bool boldDamaged : {true, false}) {
            SCOPED_TRACE(std::string(d.name) + (boldDamaged ? ", bold" : ", regular"));
            test::TempDir fonts;
            test::WriteFile(fonts / "tahoma.ttf", boldDamaged ? whole : d.bytes);
            test::WriteFile(fonts / "tahomabd.ttf", boldDamaged ? d.bytes : whole);
            ImGuiContext* context = ImGui::CreateContext();
            ImFont* bold = LoadFonts(fonts.path(), 1.0f);
            ImFontAtlas* atlas = ImGui::GetIO().Fonts;
            EXPECT_TRUE(atlas->IsBuilt());
            // A damaged bold leaves only the regular font. A damaged regular leaves the built-in
            // font plus the bold one.
            ASSERT_EQ(atlas->Fonts.size(), boldDamaged ? 1 : 2);
            if (boldDamaged) {
                // Tahoma regular stands in for the bold cut.
                EXPECT_EQ(bold, atlas->Fonts[0]);
                // At scale 1.0 the regular file's font is 15 px.
                EXPECT_FLOAT_EQ(bold->FontSize, 15.0f);
            } else {
                // The built-in font is the default, Tahoma Bold still the bold one.
                EXPECT_FLOAT_EQ(atlas->Fonts[0]->FontSize, 13.0f);
                // The bold is the second font, at 15 px.
                EXPECT_EQ(bold, atlas->Fonts[1]);
                EXPECT_FLOAT_EQ(bold->FontSize, 15.0f);
            }
            ImGui::DestroyContext(context);
        }
    }
}

TEST(Theme, FontThatCannotBeReadIsSkipped) {
    test::TempDir fonts;
    // A folder where the file should be: it exists but cannot be read as a font file.
    fs::create_directories(fonts / "tahoma.ttf");
    // Its own context, so only this load's fonts are in the atlas.
    ImGuiContext* context = ImGui::CreateContext();
    ImFont* bold = LoadFonts(fonts.path(), 1.0f);
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    // Only the built-in font, and the bold falls back to it at 13 px.
    ASSERT_EQ(atlas->Fonts.size(), 1);
    EXPECT_EQ(bold, atlas->Fonts[0]);
    EXPECT_FLOAT_EQ(bold->FontSize, 13.0f);
    ImGui::DestroyContext(context);
}

}  // namespace
}  // namespace launcher
