/*
 * Tests persist::open_state alone. It creates missing directory levels and state.db, and it hands
 * back the stored sections only for an existing instance. Counters without a community still count
 * as a new instance. A community makes every stored section come back, names it does not know
 * included. A data directory that cannot be created fails with an error kind other than
 * invalid_data.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "server/src/persist/open.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server::persist {
namespace {

using testing::TempDir;

TEST(PersistOpenState, EmptyOrMissingDataDirectoryIsANewInstance) {
    TempDir dir;
    const auto data_dir = dir.path() / "a" / "b" / "c";  // several missing levels
    {
        auto opened = open_state(data_dir);
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        EXPECT_FALSE(opened->sections.has_value());
        // A new instance also has no remembered section digests, so its first write stores every
        // section.
        EXPECT_EQ(opened->store.remembered_sections(), 0u);
    }
    EXPECT_TRUE(std::filesystem::exists(data_dir / "state.db"));

    // Counters without a community are leftovers of an interrupted first start: still new.
    {
        auto opened = open_state(data_dir);
        ASSERT_TRUE(opened.has_value());
        // Only the two counters are written, as a first start stopped before the community was
        // stored would leave them.
        WriteBatch counters;
        counters.sections = {{"next_id", "5"}, {"next_seq", "3"}};
        ASSERT_TRUE(opened->store.write(counters).has_value());
    }
    auto reopened = open_state(data_dir);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_FALSE(reopened->sections.has_value());
}

TEST(PersistOpenState, ExistingInstanceHandsBackEverySection) {
    TempDir dir;
    {
        auto opened = open_state(dir.path());
        ASSERT_TRUE(opened.has_value());
        WriteBatch batch;
        // "unknown" is handed back too: open_state does not filter section names.
        batch.sections = {{"next_id", "5"}, {"next_seq", "3"}, {"community", "{}"}, {"unknown", "[]"}};
        ASSERT_TRUE(opened->store.write(batch).has_value());
    }
    auto opened = open_state(dir.path());
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(opened->sections.has_value());
    EXPECT_EQ(*opened->sections, (SectionMap{{"next_id", "5"}, {"next_seq", "3"}, {"community", "{}"},
                                             {"unknown", "[]"}}));
}

TEST(PersistOpenState, UnusableDataDirectory) {
    TempDir dir;
    const auto file = dir.path() / "plain-file";
    { std::ofstream{file} << "x"; }
    // The parent of "sub" is a regular file, so the directory cannot be made; the error is about
    // the file system, not the data.
    auto opened = open_state(file / "sub");
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().kind, IoErrorKind::invalid_data);
}

}  // namespace
}  // namespace corvane::server::persist
