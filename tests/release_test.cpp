/*
 * Tests the release code: parsing and ordering of version tags, mapping a repository address to
 * its latest-release API address, the StringOrEmpty helper, and reading a latest-release answer
 * fetched from a loopback server. The fixture saves CodeHostConfig, points its web and API
 * addresses at the server in its constructor and restores the saved value in its destructor, so
 * every fetch in a TEST_F talks only to that server. Each case table is checked element by
 * element, with the case's input streamed into the failure message.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/release.h"
#include "game/game_definition.h"
#include "platform/http.h"
#include "support/http_server.h"

namespace launcher {
namespace {

// A tag parses only as "v" or "V" followed by dot-separated decimal parts that each fit 32 bits;
// anything else gives an empty vector. Leading zeros are read as numbers ("v01.2" gives {1, 2}),
// and 4294967295 is the largest part that parses.
TEST(VersionTagTest, Parsing) {
    struct Case {
        const char* tag;
        std::vector<uint32_t> numbers;
    };
    const Case cases[] = {
        {"v2.0.11", {2, 0, 11}},
        {"V3", {3}},
        {"V10", {10}},
        {"v01.2", {1, 2}},
        {"v4294967295", {4294967295u}},
        {"v4294967296", {}},  // past 32 bits
        {"v1.2-rc1", {}},
        {"v1.", {}},
        {"v1..2", {}},
        {"v.1", {}},
        {"v", {}},
        {"", {}},
        {"1.2", {}},
        {"dev", {}},
        {"version1", {}},
        {" v1", {}},
        {"v1 ", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseVersionTag(c.tag), c.numbers) << c.tag;
        // IsVersionTag must be true exactly when ParseVersionTag yields numbers.
        EXPECT_EQ(IsVersionTag(c.tag), !c.numbers.empty()) << c.tag;
    }
}

// Tags compare part by part as numbers, a missing trailing part counting as zero ("v2.1" equals
// "v2.1.0"). A tag that is not a version tag ranks below every version tag, and two such tags
// compare equal.
TEST(VersionTagTest, Comparison) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    };
    const Case cases[] = {
        {"v2.0.11", "v2.0.9", 1},  // numbers, not text
        {"v2.0.9", "v2.0.11", -1},
        {"v2.1", "v2.1.0", 0},
        {"v2.1.0.1", "v2.1", 1},
        {"V1.0", "v1.0", 0},
        {"v10", "v9.9.9", 1},
        {"dev", "v1.0", -1},
        {"v1.0", "dev", 1},
        {"dev", "latest", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(CompareVersionTags(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

TEST(LatestReleaseApiUrlTest, RepositoryAddresses) {
    // The public host's own addresses (the test run points the code host at a loopback server); this only
    // maps addresses, nothing is fetched.
    struct Restore {
        // Put back by the destructor when the test leaves, so later tests see the loopback
        // configuration again.
        CodeHost saved = CodeHostConfig();
        ~Restore() { CodeHostConfig() = saved; }
    } restore;
    // With a default CodeHost, github.com addresses map to api.github.com, as the cases expect.
    CodeHostConfig() = CodeHost{};
    struct Case {
        const char* repository;
        const char* url;
    };
    // One trailing ".git" and any trailing slashes are dropped, but "game.git/" keeps its ".git".
    // Only https and the lowercase host are accepted, and owner and name are both needed; every
    // other address maps to "".
    const Case cases[] = {
        {"https://github.com/owner/game", "https://api.github.com/repos/owner/game/releases/latest"},
        {"https://github.com/owner/game.git", "https://api.github.com/repos/owner/game/releases/latest"},
        {"https://github.com/owner/game/", "https://api.github.com/repos/owner/game/releases/latest"},
        {"https://github.com/owner/game//", "https://api.github.com/repos/owner/game/releases/latest"},
        {"https://github.com/owner/game.git/", "https://api.github.com/repos/owner/game.git/releases/latest"},
        {"https://github.com/owner", ""},
        {"https://github.com/owner/", ""},
        {"https://github.com/", ""},
        {"https://github.com/.git", ""},
        {"https://gitlab.com/owner/game", ""},
        {"http://github.com/owner/game", ""},
        {"https://GitHub.com/owner/game", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(LatestReleaseApiUrl(c.repository), c.url) << c.repository;
}

// Only a string member of an object yields its text; numbers, objects, null, a missing key and
// non-object values all give "".
TEST(StringOrEmptyTest, OnlyStringMembersOfObjects) {
    const nlohmann::json j = nlohmann::json::parse(R"({"a":"text","n":5,"o":{},"z":null})");
    EXPECT_EQ(StringOrEmpty(j, "a"), "text");
    EXPECT_EQ(StringOrEmpty(j, "n"), "");
    EXPECT_EQ(StringOrEmpty(j, "o"), "");
    EXPECT_EQ(StringOrEmpty(j, "z"), "");
    EXPECT_EQ(StringOrEmpty(j, "missing"), "");
    EXPECT_EQ(StringOrEmpty(nlohmann::json::array({"a"}), "a"), "");
    EXPECT_EQ(StringOrEmpty(nlohmann::json("a"), "a"), "");
}

// The code host is pointed at the loopback server for each test and set back afterwards.
class FetchLatestReleaseTest : public ::testing::Test {
protected:
    // saved is declared first, so it is copied before the body changes the config; server is
    // already built when its Url is taken.
    FetchLatestReleaseTest() : saved(CodeHostConfig()) {
        CodeHostConfig().web = server.Url("/");
        CodeHostConfig().api = server.Url("");
        game.shortName = "Kestrel";
        // The ".git" suffix is dropped when mapping, so fetches request LatestPath on the server.
        game.repo = server.Url("/owner/game.git");
    }
    ~FetchLatestReleaseTest() override { CodeHostConfig() = saved; }

    void Answer(const std::string& json) { server.ServeLatestRelease("owner", "game", json); }
    std::string LatestPath() const { return "/repos/owner/game/releases/latest"; }

    CodeHost saved;
    test::HttpServer server;
    std::unique_ptr<Http> http = MakeHttp();
    GameDefinition game;
    Release release;
    std::string err;
};

// The non-object asset and the asset of another name are skipped; the match's "sha256:" prefix is
// removed from its digest.
TEST_F(FetchLatestReleaseTest, FillsTheReleaseFromTheMatchingAsset) {
    const std::string digest(64, 'a');
    Answer(R"({"tag_name":"v2.0.11","name":"Spring","body":"notes","html_url":"https://host/rel",
        "assets":[
          {"name":"Other.exe","browser_download_url":"https://host/other","size":5,"digest":"sha256:)" +
           std::string(64, 'b') + R"("},
          "not an object",
          {"name":"KestrelLauncher.exe","browser_download_url":"https://host/launcher","size":123456,
           "digest":"sha256:)" + digest + R"("}
        ]})");
    ASSERT_TRUE(FetchLatestRelease(*http, game, release, err, nullptr)) << err;
    EXPECT_EQ(release.tag_name, "v2.0.11");
    EXPECT_EQ(release.name, "Spring");
    EXPECT_EQ(release.body, "notes");
    EXPECT_EQ(release.html_url, "https://host/rel");
#ifdef _WIN32
    EXPECT_EQ(release.download_url, "https://host/launcher");
    EXPECT_EQ(release.sha256, digest);
    EXPECT_EQ(release.size, 123456u);
#else
    // The asset is the Windows program: the Linux launcher is offered no download that would replace it.
    EXPECT_EQ(LauncherAssetName(game), "");
    EXPECT_EQ(release.download_url, "");
    EXPECT_EQ(release.sha256, "");
    EXPECT_EQ(release.size, 0u);
#endif
    // A successful fetch makes a single request.
    ASSERT_EQ(server.Requests(LatestPath()).size(), 1u);
}

// The asset's fields as the code host may give them.
TEST_F(FetchLatestReleaseTest, AssetFields) {
    struct Case {
        const char* name;
        std::string assets;
        std::string url;
        std::string sha256;
        uint64_t size;
    };
    const std::string d1(64, '1');
    const std::string d2(64, '2');
    // Names match case-sensitively; a digest counts only with a "sha256:" prefix; a size counts
    // only as a non-negative number. With two matches the later sets url and size, but its
    // unprefixed digest leaves the earlier match's sha256.
    const Case cases[] = {
        {"no assets member", "", "", "", 0},
        {"assets not an array", R"(,"assets":{})", "", "", 0},
        {"no asset of the name", R"(,"assets":[{"name":"kestrellauncher.exe","browser_download_url":"u"}])", "",
         "", 0},
        {"no digest", R"(,"assets":[{"name":"KestrelLauncher.exe","browser_download_url":"u","size":7}])", "u", "",
         7},
        {"another algorithm", R"(,"assets":[{"name":"KestrelLauncher.exe","digest":"sha512:abc","size":7}])", "", "",
         7},
        {"negative size", R"(,"assets":[{"name":"KestrelLauncher.exe","size":-4}])", "", "", 0},
        {"size as text", R"(,"assets":[{"name":"KestrelLauncher.exe","size":"12"}])", "", "", 0},
        {"later match wins, a digest without prefix keeps the earlier one",
         R"(,"assets":[{"name":"KestrelLauncher.exe","browser_download_url":"a","size":1,"digest":"sha256:)" + d1 +
             R"("},{"name":"KestrelLauncher.exe","browser_download_url":"b","size":2,"digest":")" + d2 + R"("}])",
         "b", d1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        release = Release{};
        // The "no digest" case expects "", so reading must clear sha256 rather than keep what was
        // there.
        release.sha256 = "left over";
        ASSERT_TRUE(ReadLatestRelease(R"({"tag_name":"v1.0")" + c.assets + "}", "KestrelLauncher.exe", release, err))
            << err;
        EXPECT_EQ(release.tag_name, "v1.0");
        EXPECT_EQ(release.download_url, c.url);
        EXPECT_EQ(release.sha256, c.sha256);
        EXPECT_EQ(release.size, c.size);
        // Where no launcher is published for the system, no asset is one.
        release = Release{};
        // An empty asset name matches no asset, whatever the assets hold.
        ASSERT_TRUE(ReadLatestRelease(R"({"tag_name":"v1.0")" + c.assets + "}", "", release, err)) << err;
        EXPECT_EQ(release.download_url, "");
        EXPECT_EQ(release.size, 0u);
    }
}

// Each failure must return false, give exactly the expected message and leave the release's tag as
// it was.
TEST_F(FetchLatestReleaseTest, Failures) {
    struct Case {
        const char* name;
        std::string repo;
        std::string answer;  // empty: the server answers 404
        std::string err;
    };
    const Case cases[] = {
        {"repository elsewhere", "https://example.org/owner/game", "", "the game's repository is not on GitHub"},
        {"only an owner", server.Url("/owner"), "", "the game's repository is not on GitHub"},
        {"nothing published", server.Url("/owner/game"), "",
         "the server answered 404 for " + server.Url(LatestPath())},
        {"not JSON", server.Url("/owner/game"), "<html>", "no published release"},
        {"not an object", server.Url("/owner/game"), "[1,2]", "no published release"},
        {"no tag", server.Url("/owner/game"), R"({"name":"x"})", "no published release"},
        {"empty tag", server.Url("/owner/game"), R"({"tag_name":""})", "no published release"},
        {"tag not a text", server.Url("/owner/game"), R"({"tag_name":3})", "no published release"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        game.repo = c.repo;
        // An empty answer stands for a 404 route.
        if (!c.answer.empty()) {
            Answer(c.answer);
        } else {
            test::Route none;
            none.status = 404;
            server.Serve(LatestPath(), none);
        }
        release = Release{};
        release.tag_name = "untouched";
        err.clear();
        EXPECT_FALSE(FetchLatestRelease(*http, game, release, err, nullptr));
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(release.tag_name, "untouched");
    }
}

// A release answer is kilobytes. One past its bound is refused as it comes, before anything parses it
// (megabytes of small objects take a parser a gigabyte and seconds that no stop can cut short), and no
// more than the bound is read.
TEST_F(FetchLatestReleaseTest, AnAnswerPastItsBoundIsRefusedUnparsed) {
    // Repeated 13-byte objects until the body passes 20 million bytes, five times the 4 MB bound.
    std::string objects = R"({"tag_name":"v2.0.0","assets":[)";
    while (objects.size() < 20000000) objects += R"({"name":"a"},)";
    objects += "{}]}";
    struct Case {
        const char* name;
        std::string body;
        uint64_t generated;  // instead of the body
        int64_t chunkSize;
    };
    // The same body sent whole and in 64 KiB chunks, plus an endless generated body, so the bound
    // is checked however the length arrives.
    const Case cases[] = {
        {"20 MB of small objects", objects, 0, 0},
        {"20 MB of small objects, chunked", objects, 0, 1 << 16},
        {"an endless answer", "", test::kEndless, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Route route;
        route.body = c.body;
        route.generated = c.generated;
        route.chunkSize = c.chunkSize;
        route.contentType = "application/json";
        server.Serve(LatestPath(), route);
        // Requests are cleared and the sent byte count taken per case, so counts from earlier
        // cases do not add up.
        server.ClearRequests();
        const uint64_t before = server.BodyBytesSent();
        release = Release{};
        EXPECT_FALSE(FetchLatestRelease(*http, game, release, err, nullptr));
        // The message names the address and the bound.
        EXPECT_EQ(err, server.Url(LatestPath()) + " is larger than 4 MB");
        EXPECT_EQ(release.tag_name, "");
        // An answer refused for its size is not retried.
        EXPECT_EQ(server.Requests(LatestPath()).size(), 1u);
        // What the loopback's buffers took beside what was read.
        EXPECT_LE(server.BodyBytesSent() - before, uint64_t{20} << 20);
    }
}

// A 403 answer is requested three times, and the error reports its status and address.
TEST_F(FetchLatestReleaseTest, RefusedRequestsAreTriedThreeTimes) {
    test::Route refused;
    refused.status = 403;
    server.Serve(LatestPath(), refused);
    EXPECT_FALSE(FetchLatestRelease(*http, game, release, err, nullptr));
    EXPECT_EQ(err, "the server answered 403 for " + server.Url(LatestPath()));
    EXPECT_EQ(server.Requests(LatestPath()).size(), 3u);
}

}  // namespace
}  // namespace launcher
