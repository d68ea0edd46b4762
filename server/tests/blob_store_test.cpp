#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "server/src/files/blob_store.hpp"
#include "server/tests/failing_syncs.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server::blobs {
namespace {

using persist::IoErrorKind;
using testing::TempDir;

constexpr std::string_view kHelloDigest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

TEST(BlobStore, StoresOnceUnderTheDigestAndReadsBack) {
    TempDir data;
    const auto dir = blob_dir(data.path());
    EXPECT_EQ(dir, data.path() / "files");

    auto missing = read(dir, kHelloDigest);  // no directory yet
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoErrorKind::not_found);

    auto first = store(dir, "hello");
    ASSERT_TRUE(first);
    EXPECT_EQ(first.value(), kHelloDigest);
    const auto written = std::filesystem::last_write_time(dir / kHelloDigest);
    auto second = store(dir, "hello");
    ASSERT_TRUE(second);
    EXPECT_EQ(second.value(), kHelloDigest);
    EXPECT_EQ(entries(dir), std::vector<std::string>{std::string{kHelloDigest}});  // no temporary file left
    EXPECT_EQ(std::filesystem::last_write_time(dir / kHelloDigest), written);

    auto content = read(dir, kHelloDigest);
    ASSERT_TRUE(content);
    EXPECT_EQ(content.value(), "hello");

    ASSERT_TRUE(remove(dir, kHelloDigest));
    EXPECT_TRUE(entries(dir).empty());
    EXPECT_TRUE(remove(dir, kHelloDigest));  // already gone: no error
}

TEST(BlobStore, RefusesNamesThatAreNoDigestBeforeTouchingTheDisk) {
    TempDir data;
    const auto dir = data.path() / "files";
    const std::string valid(kHelloDigest);
    const std::string names[] = {valid.substr(1), valid + "0", "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824",
                                 valid.substr(0, 63) + "g", "../" + valid.substr(3), ""};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(is_blob_name(name));
        auto content = read(dir, name);  // the directory does not exist: a disk access would say not_found
        ASSERT_FALSE(content);
        EXPECT_EQ(content.error().kind, IoErrorKind::invalid_input);
        EXPECT_EQ(content.error().message, "kein SHA-256");
        auto removed = remove(dir, name);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().message, "kein SHA-256");
    }
    EXPECT_TRUE(is_blob_name(valid));
}

TEST(BlobStore, AnEntryOfTheBlobNameIsTrustedAsIs) {
    TempDir data;
    const auto dir = blob_dir(data.path());
    std::filesystem::create_directories(dir / kHelloDigest);
    auto stored = store(dir, "hello");
    ASSERT_TRUE(stored);
    EXPECT_FALSE(read(dir, kHelloDigest));
}

// A new blob's name is synced in its directory before the store returns, and the directories the
// store creates are synced in their parents before that; content already stored syncs nothing.
TEST(BlobStore, NewNamesAreDurableBeforeTheStoreReturns) {
    TempDir data;
    const auto root = data.path() / "data";  // the data directory does not exist either
    const auto dir = blob_dir(root);
    // Each sync as the directory and the names it held at that moment.
    std::vector<std::string> synced;
    directory_synced = [&](const std::filesystem::path& d) {
        auto names = entries(d);
        std::sort(names.begin(), names.end());
        std::string line = d.string() + ":";
        for (const auto& name : names) line += " " + name;
        synced.push_back(std::move(line));
    };
    const auto hello = store(dir, "hello");
    const auto again = store(dir, "hello");
    const auto other = store(dir, "x");
    directory_synced = nullptr;
    ASSERT_TRUE(hello && again && other);

    const std::string hello_digest{kHelloDigest};
    const std::vector<std::string> expected = {
        root.string() + ": files",
        data.path().string() + ": data",
        dir.string() + ": " + hello_digest,  // after the rename, not before
        dir.string() + ": " + hello_digest + " " + sha256_hex("x"),
    };
    EXPECT_EQ(synced, expected);
}

// Two uploads of the same content at once: the first store has renamed its blob into place and
// not yet synced the directory. The second finds the name and must not answer before the name is
// durable, or its record could be saved naming a blob that a power loss takes away.
TEST(BlobStore, AStoreThatFindsTheNameOfAnUnsyncedStoreReturnsOnlyOnceItIsDurable) {
    TempDir data;
    const auto dir = blob_dir(data.path());
    ASSERT_TRUE(store(dir, "schon da"));  // the directory exists, so only the name's sync is left
    std::mutex mutex;
    std::condition_variable changed;
    int syncs = 0;
    bool renamed = false;
    bool release = false;
    directory_synced = [&](const std::filesystem::path& d) {
        std::scoped_lock lock{mutex};
        if (d == dir) ++syncs;
    };
    // Held between its rename and its sync: `named` runs right there.
    std::thread first{[&] {
        auto stored = store(dir, "hello", [&](const std::string&) {
            std::unique_lock lock{mutex};
            renamed = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        });
        EXPECT_TRUE(stored);
    }};
    {
        std::unique_lock lock{mutex};
        changed.wait(lock, [&] { return renamed; });
    }

    auto second = store(dir, "hello");
    int synced_before_return = 0;
    {
        std::scoped_lock lock{mutex};
        synced_before_return = syncs;
        release = true;
    }
    changed.notify_all();
    first.join();
    // Content stored long ago, as the common case: no sync.
    auto again = store(dir, "hello");
    int syncs_at_end = 0;
    {
        std::scoped_lock lock{mutex};
        syncs_at_end = syncs;
    }
    directory_synced = nullptr;

    ASSERT_TRUE(second);
    EXPECT_EQ(second.value(), kHelloDigest);
    EXPECT_EQ(synced_before_return, 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(syncs_at_end, 2);  // the second's and the first's own
}

// Reached by a thread that then waits until opened; a thread that ends without reaching it (its
// store failed early) counts as having reached it.
class Gate {
public:
    void reach_and_wait() {
        std::unique_lock lock{mutex_};
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void reach() {
        std::scoped_lock lock{mutex_};
        reached_ = true;
        changed_.notify_all();
    }
    void wait_reached() {
        std::unique_lock lock{mutex_};
        changed_.wait(lock, [&] { return reached_; });
    }
    void open() {
        std::scoped_lock lock{mutex_};
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool open_ = false;
};

// The gate the directory sync of this thread's store waits at, if any.
thread_local Gate* held_sync = nullptr;

// A store on a thread of its own, held until released: where `named` runs (its name renamed, or
// found, and not yet synced), or right after its directory sync, before it marks what that sync
// covered. Made, it is held there.
class HeldStore {
public:
    enum class At { naming, sync };
    HeldStore(const std::filesystem::path& dir, std::string bytes, At at)
        : thread_{[this, dir, bytes = std::move(bytes), at] {
              if (at == At::sync) held_sync = &gate_;
              stored_ = store(dir, bytes, [&](const std::string&) {
                  if (at == At::naming) gate_.reach_and_wait();
              });
              gate_.reach();
          }} {
        gate_.wait_reached();
    }
    ~HeldStore() { release(); }
    HeldStore(const HeldStore&) = delete;
    HeldStore& operator=(const HeldStore&) = delete;

    // Lets it finish; true when it stored.
    bool release() {
        gate_.open();
        if (thread_.joinable()) thread_.join();
        return stored_ && stored_->has_value();
    }

private:
    Gate gate_;
    std::optional<core::Result<std::string, IoError>> stored_;
    std::thread thread_;
};

// Only a directory sync that began after the latest rename of a name, and has completed, makes the
// name durable: the check under the upload's community lock trusts what such a sync covered, even
// while an earlier store is still in its own sync, and never a name renamed anew since.
TEST(BlobStore, ANameIsDurableOnceASyncBegunAfterItsLatestRenameHasCompleted) {
    TempDir data;
    const auto dir = blob_dir(data.path());
    ASSERT_TRUE(store(dir, "schon da"));  // the directory exists, so each store syncs only the name
    EXPECT_TRUE(is_durable(dir, sha256_hex("schon da")));
    EXPECT_FALSE(is_durable(dir, kHelloDigest)) << "not there";
    std::atomic<int> syncs = 0;
    directory_synced = [&](const std::filesystem::path&) {
        ++syncs;
        if (held_sync) held_sync->reach_and_wait();
    };
    {
        HeldStore first{dir, "hello", HeldStore::At::naming};
        EXPECT_FALSE(is_durable(dir, kHelloDigest)) << "renamed, no sync yet";
        ASSERT_TRUE(store(dir, "hello"));  // finds the name and syncs
        EXPECT_EQ(syncs, 1);
        EXPECT_TRUE(is_durable(dir, kHelloDigest)) << "covered while the first still waits for its sync";
        ASSERT_TRUE(store(dir, "hello"));  // as a picture's store under the community lock
        EXPECT_EQ(syncs, 1) << "a store that finds the name covered syncs nothing";

        // A clean-up deletes it, and a store of the same content renames it anew.
        ASSERT_TRUE(remove(dir, kHelloDigest));
        HeldStore second{dir, "hello", HeldStore::At::naming};
        EXPECT_FALSE(is_durable(dir, kHelloDigest)) << "renamed again after the covering sync";

        // A sync that began before the next deletion and rename ends after them: it covers the
        // earlier rename only.
        HeldStore synced_before{dir, "hello", HeldStore::At::sync};
        ASSERT_TRUE(remove(dir, kHelloDigest));
        HeldStore third{dir, "hello", HeldStore::At::naming};
        EXPECT_TRUE(synced_before.release());
        EXPECT_FALSE(is_durable(dir, kHelloDigest)) << "renamed after that sync began";

        EXPECT_TRUE(third.release());
        EXPECT_TRUE(is_durable(dir, kHelloDigest));
        EXPECT_TRUE(second.release());  // the late ends of older syncs take nothing back
        EXPECT_TRUE(first.release());
        EXPECT_TRUE(is_durable(dir, kHelloDigest));
    }
    directory_synced = nullptr;
}

// A name whose sync failed waits for a sync to cover it, and goes on waiting when its blob is
// removed unless the removal settles it: a failing device would then grow that wait with every
// content stored and collected, for as long as the process runs. Settled, whether the unlink takes
// the blob or finds it gone; an unlink that fails settles nothing.
TEST(BlobStore, ARemovedNameNoLongerWaitsForASync) {
    TempDir data;
    const auto dir = blob_dir(data.path());
    ASSERT_TRUE(store(dir, "schon da"));  // the directory exists: only the names' syncs fail
    ASSERT_EQ(uncovered_names(), 0u);
    enum class Before { nothing, store_again, lose_blob, put_directory };
    struct Case {
        const char* name;
        Before before;  // what comes between the failed store and the removal
    };
    const Case cases[] = {
        {"removed", Before::nothing},
        {"found present while uncovered by a store whose sync fails too", Before::store_again},
        {"already gone when removed", Before::lose_blob},
        {"the unlink fails", Before::put_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = std::string{"inhalt: "} + c.name;
        const std::string digest = sha256_hex(content);
        {
            testing::FailingSyncs failing{dir};
            EXPECT_FALSE(store(dir, content));
            if (c.before == Before::store_again) {
                EXPECT_FALSE(store(dir, content));
            }
        }
        EXPECT_TRUE(std::filesystem::exists(dir / digest)) << "renamed before its sync failed";
        EXPECT_FALSE(is_durable(dir, digest));
        EXPECT_EQ(uncovered_names(), 1u);

        if (c.before == Before::lose_blob) std::filesystem::remove(dir / digest);
        if (c.before == Before::put_directory) {
            std::filesystem::remove(dir / digest);
            std::filesystem::create_directories(dir / digest / "inhalt");
        }
        const bool removed = remove(dir, digest).has_value();
        EXPECT_EQ(removed, c.before != Before::put_directory);
        if (!removed) {
            EXPECT_EQ(uncovered_names(), 1u) << "whatever stands under the name is still not durable";
            EXPECT_FALSE(is_durable(dir, digest));
            std::filesystem::remove_all(dir / digest);
            ASSERT_TRUE(remove(dir, digest));
        }
        EXPECT_EQ(uncovered_names(), 0u);
    }
}

TEST(BlobStore, AFailedWriteLeavesNoTemporaryFile) {
    TempDir data;
    const auto dir = blob_dir(data.path());
    ASSERT_TRUE(store(dir, "x"));
    // A file size limit makes the write fail part-way, as a full disk would.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto stored = store(dir, std::string(64 * 1024, 'a'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    ASSERT_FALSE(stored);
    EXPECT_EQ(entries(dir), std::vector<std::string>{sha256_hex("x")});
}

}  // namespace
}  // namespace corvane::server::blobs
