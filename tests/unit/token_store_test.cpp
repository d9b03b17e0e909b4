#include "account/token_store.h"

#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "tests/doubles/temp_dir.h"

namespace velmo {
namespace {

using testing::TempDir;

TEST(TokenStore, SaveWritesCompactPairWithOwnerOnlyMode) {
    TempDir tmp;
    // The test does not create this subdirectory, so saving has to work without it being there
    // beforehand.
    AppDir dir(tmp / "app");
    TokenStore store(dir);
    store.saveTokens("a.b.c", "d.e.f");
    EXPECT_EQ(readFile(store.path()).value(), R"({"access":"a.b.c","refresh":"d.e.f"})");
    struct stat st {};
    ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(store.loadTokens(), (TokenPair{"a.b.c", "d.e.f"}));
}

TEST(TokenStore, FilledCacheIsNotReadAgain) {
    TempDir tmp;
    AppDir dir(tmp.path());
    ASSERT_TRUE(writeFileAtomic(dir.file("tokens.json"), R"({"access":"A1","refresh":"R1"})"));
    TokenStore store(dir);
    EXPECT_EQ(store.loadTokens(), (TokenPair{"A1", "R1"}));
    ASSERT_TRUE(writeFileAtomic(dir.file("tokens.json"), R"({"access":"A2","refresh":"R2"})"));
    // The file now holds A2, so A1 can only have come from memory.
    EXPECT_EQ(store.loadTokens(), (TokenPair{"A1", "R1"}));
}

TEST(TokenStore, FileWithEmptyAccessIsReadOnEveryCall) {
    TempDir tmp;
    AppDir dir(tmp.path());
    ASSERT_TRUE(writeFileAtomic(dir.file("tokens.json"), R"({"access":"","refresh":"R1"})"));
    TokenStore store(dir);
    EXPECT_EQ(store.loadTokens(), (TokenPair{"", "R1"}));
    ASSERT_TRUE(writeFileAtomic(dir.file("tokens.json"), R"({"ACCESS":"A2","Refresh":"R2","other":1})"));
    // The earlier result with an empty access token did not fill the cache. Keys match without
    // regard to case, and unknown ones are ignored.
    EXPECT_EQ(store.loadTokens(), (TokenPair{"A2", "R2"}));
}

TEST(TokenStore, UnreadableOrUndecodableFiles) {
    struct Case {
        const char* content;  // nullptr: no file
        TokenPair expected;
    };
    for (const Case& c :
         {Case{nullptr, {}}, Case{"", {}}, Case{"{\"access\":", {}}, Case{"[1]", {}},
          Case{R"({"access":5,"refresh":"R"})", {"", "R"}}, Case{R"({"access":"A","refresh":false})", {"A", ""}},
          Case{R"({"access":"A","refresh":"R"} trailing)", {"A", "R"}}}) {
        TempDir tmp;
        AppDir dir(tmp.path());
        if (c.content) {
            ASSERT_TRUE(writeFileAtomic(dir.file("tokens.json"), c.content));
        }
        TokenStore store(dir);
        EXPECT_EQ(store.loadTokens(), c.expected) << (c.content ? c.content : "(no file)");
    }
}

TEST(TokenStore, FailedWriteStillUpdatesTheCache) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "app" / "tokens.json");  // the file cannot be written
    AppDir dir(tmp / "app");
    TokenStore store(dir);
    store.saveTokens("A", "R");
    // With a directory in the file's place, this pair can only come from memory.
    EXPECT_EQ(store.loadTokens(), (TokenPair{"A", "R"}));
}

TEST(TokenStore, ConcurrentSavesLeaveFileAndCacheAgreeing) {
    TempDir tmp;
    AppDir dir(tmp.path());
    TokenStore store(dir);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 20; ++i) {
                std::string n = std::to_string(t) + "-" + std::to_string(i);
                store.saveTokens("A" + n, "R" + n);
                (void)store.loadTokens();
            }
        });
    // Destroying the jthreads joins them, so no save is still running when the results are
    // compared.
    threads.clear();
    TokenPair cached = store.loadTokens();
    // A new store has nothing cached and must read the file. Which save came last is left open;
    // file and cache only have to agree on it.
    EXPECT_EQ(TokenStore(dir).loadTokens(), cached);
}

}  // namespace
}  // namespace velmo
