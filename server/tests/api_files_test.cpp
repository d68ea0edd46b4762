#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/permissions.hpp"
#include "core/src/uploads.hpp"
#include "server/src/api/files.hpp"
#include "server/src/app/open_state.hpp"
#include "server/src/files/blob_handover.hpp"
#include "server/src/files/blob_store.hpp"
#include "server/src/files/release.hpp"
#include "server/src/net/blocking.hpp"
#include "server/src/persist/load.hpp"
#include "server/tests/accounts_world.hpp"
#include "server/tests/failing_syncs.hpp"
#include "server/tests/image_samples.hpp"
#include "server/tests/lane_gate.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server {
namespace {

using core::Permissions;
using testing::AccountsWorld;
using testing::error_json;
using testing::HttpReply;
using testing::Release;
using testing::SignedIn;
using testing::TempDir;

constexpr core::ChannelId kTextChannel = 4;  // "allgemein" of the seed

std::shared_ptr<AppState> opened_state(const std::filesystem::path& data_dir) {
    Config config;
    config.data_dir = data_dir;
    auto state = open_app_state(config);
    EXPECT_TRUE(state.has_value()) << (state ? "" : state.error());
    return state ? state.value() : nullptr;
}

// An owner (who holds every right) and two plain members, with the blob store in a temporary
// data directory.
class FilesWorld : public ::testing::Test {
protected:
    FilesWorld() : FilesWorld(false) {}
    // Saved: the state is opened from the data directory, and saves write its database there.
    explicit FilesWorld(bool saved)
        : world_(saved ? opened_state(data_.path())
                       : testing::seeded_state(core::JoinPolicy::open, std::nullopt, data_.path())) {
        world_.set_policy(core::JoinPolicy::open);
        owner_ = world_.register_owner("owner");
        anna_ = world_.register_member("anna");
        ben_ = world_.register_member("ben");
    }

    AppState& state() { return world_.state(); }
    std::filesystem::path blobs() const { return data_.path() / "files"; }

    HttpReply upload(const SignedIn& who, const std::string& body, std::optional<std::string> name = std::nullopt) {
        std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + who.token}};
        if (name) headers.emplace_back("x-filename", *name);
        return world_.server().send("POST", "/api/v1/files", std::move(headers), body).value_or(HttpReply{});
    }
    // The id of a successful upload.
    core::FileId upload_ok(const SignedIn& who, const std::string& body, std::string name = "f.bin") {
        auto reply = upload(who, body, name);
        EXPECT_EQ(reply.status, 201u) << reply.body;
        const auto at = reply.body.find(':');
        return at == std::string::npos ? 0 : std::stoull(reply.body.substr(at + 1));
    }
    HttpReply call(std::string_view method, std::string_view path, const SignedIn& who) {
        return world_.call(method, path, {}, who.token);
    }
    HttpReply download(const SignedIn& who, core::FileId id) { return call("GET", "/files/" + std::to_string(id), who); }

    template <class F>
    void with_community(F f) {
        std::scoped_lock lock{state().community_mutex};
        f(state().community);
    }
    void set_upload(std::uint64_t max_file_size, std::optional<std::uint64_t> max_storage = std::nullopt,
                    std::optional<std::uint64_t> max_user_storage = std::nullopt,
                    std::vector<std::string> allowed = {}) {
        with_community([&](core::Community& c) {
            c.settings.upload.max_file_size = max_file_size;
            c.settings.upload.max_storage = max_storage;
            c.settings.upload.max_user_storage = max_user_storage;
            c.settings.upload.allowed_types = std::move(allowed);
        });
    }
    std::string digest_of(core::FileId id) {
        std::string digest;
        with_community([&](core::Community& c) { digest = c.files.at(id).sha256; });
        return digest;
    }
    bool blob_exists(const std::string& digest) { return std::filesystem::exists(blobs() / digest); }
    // Blobs on disk that no file record names: nothing would ever delete them.
    std::vector<std::string> unnamed_blobs() {
        std::vector<std::string> unnamed;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(blobs(), ec)) {
            const std::string name = entry.path().filename().string();
            with_community([&](core::Community& c) {
                if (!core::has_blob(c, name)) unnamed.push_back(name);
            });
        }
        return unnamed;
    }

    TempDir data_;
    AccountsWorld world_;
    SignedIn owner_, anna_, ben_;
};

class SavedFilesWorld : public FilesWorld {
protected:
    SavedFilesWorld() : FilesWorld(true) {}

    // The file records as the last save left them, each with its content if that is on disk:
    // what a crash now would bring back.
    using Files = std::map<core::FileId, std::optional<std::string>>;
    Files saved_files() {
        Files saved;
        auto loaded = persist::load(data_.path());
        EXPECT_TRUE(loaded.has_value() && loaded->state.has_value());
        if (!loaded || !loaded->state) return saved;
        for (const auto& [id, file] : loaded->state->community.files) {
            auto content = blobs::read(blobs(), file.sha256);
            saved[id] = content ? std::optional<std::string>{content.value()} : std::nullopt;
        }
        return saved;
    }
    void save() {
        auto saved = files::save_state(state());
        ASSERT_TRUE(saved.has_value()) << saved.error().message;
    }
};

TEST_F(FilesWorld, UploadedFileIsListedDownloadedWithProtectiveHeadersAndDeleted) {
    const auto id = upload_ok(anna_, "\x89PNG\r\n\x1A\nrest", "bild%20eins.png");
    const std::string digest = blobs::sha256_hex("\x89PNG\r\n\x1A\nrest");
    EXPECT_TRUE(blob_exists(digest));

    auto listed = call("GET", "/files", anna_);
    ASSERT_EQ(listed.status, 200u);
    std::string created_ms;
    with_community([&](core::Community& c) { created_ms = std::to_string(c.files.at(id).created_ms); });
    EXPECT_EQ(listed.body, "[{\"id\":" + std::to_string(id) + ",\"uploader\":" + std::to_string(anna_.user) +
                               ",\"name\":\"bild eins.png\",\"content_type\":\"image/png\",\"size\":12,\"sha256\":\"" +
                               digest + "\",\"created_ms\":" + created_ms + ",\"usages\":[]}]");

    auto got = download(anna_, id);
    ASSERT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, "\x89PNG\r\n\x1A\nrest");
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& header : got.headers) {
        if (header.first != "Content-Length" && header.first != "Connection") headers.push_back(header);
    }
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Content-Type", "image/png"},
        {"X-Content-Type-Options", "nosniff"},
        {"Content-Security-Policy", "default-src 'none'; sandbox"},
        {"Cache-Control", "private, max-age=31536000, immutable"},
        {"Content-Disposition", "inline; filename*=UTF-8''bild%20eins.png"},
    };
    EXPECT_EQ(headers, expected);

    EXPECT_EQ(call("DELETE", "/files/" + std::to_string(id), anna_).status, 204u);
    EXPECT_FALSE(blob_exists(digest));
    EXPECT_EQ(download(anna_, id).body, error_json("not_found", "Datei nicht gefunden"));
    EXPECT_EQ(call("GET", "/files", anna_).body, "[]");
}

TEST_F(FilesWorld, BodyIsReadAgainstTheInstanceLimit) {
    set_upload(8);
    EXPECT_EQ(upload(anna_, "12345678").status, 201u);  // exactly the limit
    auto over = upload(anna_, "123456789");
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(over.body, error_json("file_too_large", "Datei ist größer als 8 Bytes"));

    // Chunked: no length announced, the budget stops the read at the chunk that overdraws it.
    const std::string head = "POST /api/v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + anna_.token +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n";
    auto chunked_ok = world_.server().raw(head + "4\r\nabcd\r\n4\r\nefgh\r\n0\r\n\r\n");
    ASSERT_TRUE(chunked_ok);
    EXPECT_EQ(chunked_ok->status, 201u);
    auto chunked_over = world_.server().raw(head + "4\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n");
    ASSERT_TRUE(chunked_over);
    EXPECT_EQ(chunked_over->status, 413u);

    // A body that breaks off in its framing is no upload either.
    auto broken = world_.server().raw(head + "zz\r\nabcd\r\n0\r\n\r\n");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 400u);
    EXPECT_TRUE(testing::message_of(*broken).starts_with("Upload abgebrochen: ")) << broken->body;

    // An empty body spends no id; a refused one past the size check does.
    const auto before = state().next_id.load();
    auto empty = upload(anna_, "");
    EXPECT_EQ(empty.body, error_json("invalid_input", "leere Datei"));
    EXPECT_EQ(state().next_id.load(), before);
    set_upload(8, /*max_storage=*/1);
    EXPECT_EQ(upload(anna_, "zz").status, 507u);
    EXPECT_EQ(state().next_id.load(), before + 1);

    // Signed out: refused before the body is looked at.
    auto anonymous = world_.server().send("POST", "/api/v1/files", {}, "data");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 401u);
}

TEST_F(FilesWorld, QuotasCountEachContentOnceAndTypesFollowTheAllowList) {
    set_upload(100, /*max_storage=*/10, /*max_user_storage=*/std::nullopt);
    upload_ok(anna_, "12345678");
    upload_ok(ben_, "12345678");  // the same content adds nothing to the instance total
    auto full = upload(anna_, "abc");
    EXPECT_EQ(full.body, error_json("storage_full", "Speicher der Instanz ist voll"));
    // The refused upload's blob was never written.
    EXPECT_FALSE(blob_exists(blobs::sha256_hex("abc")));

    set_upload(100, std::nullopt, /*max_user_storage=*/10);
    upload_ok(anna_, "12345678");  // her own copy again: nothing added to her total
    EXPECT_EQ(upload(anna_, "abc").body, error_json("user_storage_full", "Eigener Speicherplatz ist aufgebraucht"));
    EXPECT_EQ(upload(ben_, "ab").status, 201u);  // his own total is 8 + 2

    set_upload(100, std::nullopt, std::nullopt, {"image/*", "application/pdf"});
    EXPECT_EQ(upload(anna_, "\x89PNG\r\n\x1A\n").status, 201u);
    EXPECT_EQ(upload(anna_, "%PDF-1.4").status, 201u);
    EXPECT_EQ(upload(anna_, "plain words").body,
              error_json("file_type_not_allowed", "Dateityp text/plain ist nicht erlaubt"));
    // The request's own Content-Type is never believed.
    auto claimed = world_.server().send("POST", "/api/v1/files",
                                        {{"Authorization", "Bearer " + anna_.token}, {"Content-Type", "image/png"}},
                                        "plain words");
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->status, 415u);
}

TEST_F(FilesWorld, DownloadFollowsUseAndChannelRightsAndHidesWhatItRefuses) {
    const auto attached = upload_ok(ben_, "attached");
    const auto unused = upload_ok(ben_, "unused");
    const auto hidden_avatar = upload_ok(ben_, "avatar");
    with_community([&](core::Community& c) {
        c.attachments[attached] = core::AttachmentRef{kTextChannel, 77};
        c.attachments[hidden_avatar] = core::AttachmentRef{kTextChannel, 78};
        c.members.at(ben_.user).profile.avatar = hidden_avatar;
    });
    const std::string not_found = error_json("not_found", "Datei nicht gefunden");

    EXPECT_EQ(download(anna_, attached).status, 200u);  // readable channel
    EXPECT_EQ(download(anna_, unused).body, not_found);
    EXPECT_EQ(download(owner_, unused).status, 200u);   // MANAGE_FILES
    EXPECT_EQ(download(ben_, unused).status, 200u);     // the uploader
    EXPECT_EQ(download(anna_, 999999).body, not_found);

    // Viewing without history is not enough; an avatar stays visible to all members.
    with_community([&](core::Community& c) {
        c.channels.at(kTextChannel)
            .overrides.push_back(core::Override{core::OverrideTarget::everyone(), Permissions::none(),
                                                Permissions::READ_HISTORY});
    });
    EXPECT_EQ(download(anna_, attached).body, not_found);
    EXPECT_EQ(download(anna_, hidden_avatar).status, 200u);

    // Someone who is no member learns nothing, not even of their own uploads.
    with_community([&](core::Community& c) { c.members.erase(ben_.user); });
    EXPECT_EQ(download(ben_, unused).body, not_found);
    EXPECT_EQ(call("GET", "/files", ben_).body, error_json("forbidden", "kein Mitglied dieser Community"));
}

TEST_F(FilesWorld, DispositionAndNameEncoding) {
    struct Case {
        std::string_view type, name, expected;
    } cases[] = {
        {"image/png", "a b.png", "inline; filename*=UTF-8''a%20b.png"},
        {"audio/ogg", "file", "inline; filename*=UTF-8''file"},
        {"video/mp4", "Ä.mp4", "inline; filename*=UTF-8''%C3%84.mp4"},
        {"image/svg+xml", "x.svg", "attachment; filename*=UTF-8''x.svg"},
        {"text/plain", "a-b_c~d.txt", "attachment; filename*=UTF-8''a-b_c~d.txt"},
        {"application/pdf", "\"q\";%.pdf", "attachment; filename*=UTF-8''%22q%22%3B%25.pdf"},
        {"Image/PNG", "x", "attachment; filename*=UTF-8''x"},
        {"text/plain", "", "attachment; filename*=UTF-8''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(api::files::content_disposition(c.type, c.name), c.expected);
    }
}

TEST(FileName, CleanedInItsOrder) {
    const std::string long_name(300, 'x');
    struct Case {
        std::string header, expected;
    } cases[] = {
        {"", "file"},
        {"   ", "file"},
        {"report.pdf", "report.pdf"},
        {"C%3A%5CUsers%5Cbob%5Creport.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"dir/", "file"},
        {"a%0Ab.txt", "ab.txt"},
        {"100%", "100%"},
        {"50%zz.txt", "50%zz.txt"},
        {"%4", "%4"},
        {"a+b", "a+b"},
        {"%2541", "%41"},
        {"%FF.txt", "\xEF\xBF\xBD.txt"},
        {"%E2%82.txt", "\xEF\xBF\xBD.txt"},
        {"%C3%A4", "ä"},
        {"  name.txt\xE3\x80\x80", "name.txt"},
        {long_name, std::string(255, 'x')},
        {" " + long_name, std::string(254, 'x')},  // cut first, then trimmed
        {"\xC2\x85x", "x"},                        // U+0085 is a control character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(api::files::clean_file_name(c.header), c.expected);
    }
}

TEST_F(FilesWorld, ListingUsesAndStorageUsage) {
    const auto icon = upload_ok(anna_, "shared");
    const auto copy = upload_ok(ben_, "shared");
    upload_ok(ben_, "12345");
    with_community([&](core::Community& c) {
        c.settings.icon = icon;
        c.members.at(anna_.user).profile.avatar = icon;
    });
    // Without MANAGE_FILES only her own, with its uses: the icon before the avatar.
    auto own = call("GET", "/files", anna_);
    ASSERT_EQ(own.status, 200u);
    EXPECT_NE(own.body.find(R"("usages":[{"type":"server_icon"},{"type":"avatar","user":)" +
                            std::to_string(anna_.user) + "}]"),
              std::string::npos)
        << own.body;
    EXPECT_EQ(own.body.find("\"id\":" + std::to_string(copy)), std::string::npos);
    auto all = call("GET", "/files", owner_);
    EXPECT_LT(all.body.find("\"id\":" + std::to_string(icon)), all.body.find("\"id\":" + std::to_string(copy)));

    EXPECT_EQ(call("GET", "/files/usage", owner_).body, R"({"used_bytes":11,"max_storage":null})");
    set_upload(1000, 5000);
    EXPECT_EQ(call("GET", "/files/usage", owner_).body, R"({"used_bytes":11,"max_storage":5000})");
    EXPECT_EQ(call("GET", "/files/usage", anna_).status, 403u);
}

TEST_F(FilesWorld, DeletionKeepsSharedBlobsAndClearsUses) {
    const auto mine = upload_ok(anna_, "same");
    const auto theirs = upload_ok(ben_, "same");
    const std::string digest = digest_of(mine);
    with_community([&](core::Community& c) { c.members.at(anna_.user).profile.avatar = mine; });

    // Another member's file without MANAGE_FILES looks like none at all.
    EXPECT_EQ(call("DELETE", "/files/" + std::to_string(theirs), anna_).body,
              error_json("not_found", "Datei nicht gefunden"));
    EXPECT_EQ(call("DELETE", "/files/abc", anna_).status, 400u);

    EXPECT_EQ(call("DELETE", "/files/" + std::to_string(mine), anna_).status, 204u);  // in use: allowed
    with_community([&](core::Community& c) {
        EXPECT_FALSE(c.members.at(anna_.user).profile.avatar.has_value());
        EXPECT_FALSE(c.files.contains(mine));
    });
    EXPECT_TRUE(blob_exists(digest));  // the other record still names it
    EXPECT_EQ(call("DELETE", "/files/" + std::to_string(theirs), owner_).status, 204u);
    EXPECT_FALSE(blob_exists(digest));
}

TEST_F(FilesWorld, LostBlobAnswersUnavailableNotMissing) {
    const auto id = upload_ok(anna_, "gone soon");
    std::filesystem::remove(blobs() / digest_of(id));
    EXPECT_EQ(download(anna_, id).body, error_json("internal", "Dateiablage nicht verfügbar"));
}

// A stop that gives up on an upload while its blob is being stored answers it at once; the store,
// finishing later, leaves no blob that no record names. Content an earlier record names stays.
// Given up while the new name is being synced (slow under write load), the blob is collected
// before the sync ends: a process that ends meanwhile leaves nothing behind.
TEST_F(FilesWorld, UploadGivenUpWhileStoringLeavesNoUnnamedBlob) {
    struct Case {
        const char* name;
        bool named_before;
        bool held_in_sync;
    };
    const Case cases[] = {{"new content", false, false},
                          {"content an earlier upload names", true, false},
                          {"new content, given up while its name is synced", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = std::string{"inhalt: "} + c.name;
        if (c.named_before) upload_ok(ben_, content);

        auto stored = std::make_shared<std::promise<void>>();
        auto storing = stored->get_future();
        Release release;
        auto hold = [stored, held = release.future(), once = std::make_shared<std::once_flag>()] {
            std::call_once(*once, [&] { stored->set_value(); });
            held.wait();
        };
        if (c.held_in_sync) {
            blobs::directory_synced = [hold](const std::filesystem::path&) { hold(); };
        } else {
            state().upload_stored_probe = hold;
        }
        auto reply = std::async(std::launch::async, [&] { return upload(anna_, content); });
        ASSERT_EQ(storing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        world_.server().abandon_blocking({net::Lane::files});
        EXPECT_EQ(reply.get().body, error_json("internal", "interner Fehler"));
        if (c.held_in_sync) {
            EXPECT_EQ(unnamed_blobs(), std::vector<std::string>{}) << "while the store still runs";
        }
        release.open();
        net::wait_until_blocking_idle();
        state().upload_stored_probe = nullptr;
        blobs::directory_synced = nullptr;

        EXPECT_EQ(blob_exists(blobs::sha256_hex(content)), c.named_before);
        EXPECT_EQ(unnamed_blobs(), std::vector<std::string>{});
    }
}

// Watches the syncs of the blob directory while it lives: how many, and (when `lock_watched`) how
// many ran while the community lock was held. Made and ended only while no store runs.
class SyncWatch {
public:
    SyncWatch(AppState& state, std::filesystem::path dir, bool lock_watched = true) {
        blobs::directory_synced = [this, &state, dir = std::move(dir),
                                   lock_watched](const std::filesystem::path& synced) {
            if (synced != dir) return;
            std::optional<std::shared_future<void>> hold;
            {
                std::scoped_lock lock{mutex_};
                if (++syncs_ == 1) hold = hold_first_;
            }
            if (hold) {
                first_held_.set_value();
                hold->wait();
                return;
            }
            if (!lock_watched) return;
            // Taken on another thread, as this one may hold it; nothing else in these tests holds
            // it for long.
            auto taker = std::async(std::launch::async, [&state] { std::scoped_lock taken{state.community_mutex}; });
            const bool free = taker.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
            std::scoped_lock lock{mutex_};
            if (!free) ++under_lock_;
            takers_.push_back(std::move(taker));
        };
    }
    ~SyncWatch() { blobs::directory_synced = nullptr; }
    SyncWatch(const SyncWatch&) = delete;
    SyncWatch& operator=(const SyncWatch&) = delete;

    // The first sync waits for `release` (declared after whatever waits for that sync).
    void hold_first(std::shared_future<void> release) {
        std::scoped_lock lock{mutex_};
        hold_first_ = std::move(release);
    }
    bool first_held() { return first_held_future_.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
    // The syncs so far, and those of them under the community lock.
    std::pair<int, int> syncs() {
        std::scoped_lock lock{mutex_};
        return {syncs_, under_lock_};
    }

private:
    std::mutex mutex_;
    int syncs_ = 0;
    int under_lock_ = 0;
    std::vector<std::future<void>> takers_;
    std::optional<std::shared_future<void>> hold_first_;
    std::promise<void> first_held_;
    std::future<void> first_held_future_ = first_held_.get_future();
};

// Two uploads of the same new content, the first held in the directory sync after its rename: the
// second syncs the name itself and answers, each only after a sync that covers the name. The
// second's store under the community lock trusts the name its first store made durable: a sync
// under that lock would hold up every request behind a slow device.
TEST_F(FilesWorld, AnUploadNeverSyncsUnderTheCommunityLockWhileAnotherSyncsTheSameName) {
    const std::string content = "zweimal zugleich";
    SyncWatch watch{state(), blobs()};
    std::future<HttpReply> first, second;
    Release release;
    watch.hold_first(release.future());

    first = std::async(std::launch::async, [&] { return upload(anna_, content); });
    ASSERT_TRUE(watch.first_held());
    second = std::async(std::launch::async, [&] { return upload(ben_, content); });
    ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(second.get().status, 201u);
    EXPECT_EQ(watch.syncs(), std::pair(2, 0)) << "the second's own sync, begun after it found the name, and no other";
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "its sync has not ended";

    release.open();
    EXPECT_EQ(first.get().status, 201u);
    EXPECT_EQ(watch.syncs(), std::pair(2, 0));
    const std::string digest = blobs::sha256_hex(content);
    with_community([&](core::Community& c) {
        EXPECT_EQ(std::count_if(c.files.begin(), c.files.end(), [&](const auto& f) { return f.second.sha256 == digest; }),
                  2);
    });
}

// A clean-up between the upload's store and the community lock may delete the blob, and a store of
// the same content may put it back and still be in its sync: the upload stores again on the lane,
// with the lock released, until its blob stands under a durable name under the lock. Only when
// every such store lost its blob does it store under the lock, as the last resort.
TEST_F(FilesWorld, AnUploadWhoseBlobWentBeforeTheLockStoresItAgainWithoutTheLock) {
    struct Case {
        const char* name;
        int deletions;  // of the blob, each right after one of the upload's stores on the lane named it
        bool put_back;  // after the first deletion, by a store held in its sync till the upload answered
        int syncs;      // of the blob directory, none of them under the community lock
        bool last_resort = false;  // the last sync is, and the lock is not watched
    };
    const Case cases[] = {
        {"deleted once", 1, false, 2},
        {"deleted and put back by a store still in its sync", 1, true, 3},
        {"deleted after every store on the lane", 4, false, 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = std::string{"inhalt: "} + c.name;
        const std::string digest = blobs::sha256_hex(content);
        SyncWatch watch{state(), blobs(), /*lock_watched=*/!c.last_resort};
        std::thread putting_back;
        Release release;
        if (c.put_back) watch.hold_first(release.future());
        int deletions = c.deletions;
        state().upload_stored_probe = [&] {
            if (deletions-- <= 0) return;
            EXPECT_TRUE(blobs::remove(blobs(), digest));  // as a clean-up may: no record names it yet
            if (!c.put_back || putting_back.joinable()) return;
            putting_back = std::thread{[&] { EXPECT_TRUE(blobs::store(blobs(), content)); }};
            EXPECT_TRUE(watch.first_held());
        };
        const auto id = upload_ok(anna_, content);
        state().upload_stored_probe = nullptr;
        EXPECT_EQ(watch.syncs(), std::pair(c.syncs, 0));
        release.open();
        if (putting_back.joinable()) putting_back.join();

        EXPECT_EQ(digest_of(id), digest);
        auto stored = blobs::read(blobs(), digest);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored.value(), content);
        EXPECT_EQ(unnamed_blobs(), std::vector<std::string>{});
    }
}

// On a device that fails the syncs of the blob directory no new name becomes durable: the request
// answers that the file store is unavailable, and the blob renamed into place before the sync
// failed goes, the upload's first store's as a later one's, and a converted picture's. Nothing is
// left waiting for a sync then. Content an earlier record names stays: lost since and put back by
// the failed upload, it is that file's content again, on a name that waits for a sync until the
// next store of that content that syncs.
TEST_F(FilesWorld, AFailedSyncAnswersUnavailableAndLeavesNoUnnamedBlob) {
    struct Case {
        const char* name;
        bool avatar;        // made from an earlier upload by the profile's change, not uploaded
        bool named_before;  // by an earlier upload whose blob was lost since
    };
    const Case cases[] = {
        {"new content", false, false},
        {"content an earlier upload names", false, true},
        {"an avatar converted from an upload", true, false},
    };
    const std::string picture = testing::png_from_samples(40, 30, 3, std::vector<std::uint8_t>(40 * 30 * 3, 200));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = c.avatar ? picture : std::string{"inhalt: "} + c.name;
        const auto earlier = c.avatar || c.named_before ? upload_ok(ben_, content) : 0;
        if (c.named_before) std::filesystem::remove(blobs() / digest_of(earlier));
        HttpReply reply;
        {
            testing::FailingSyncs failing{blobs()};
            reply = c.avatar ? world_.call("PATCH", "/users/@me", R"({"avatar":)" + std::to_string(earlier) + "}",
                                           ben_.token)
                             : upload(anna_, content);
        }
        EXPECT_EQ(reply.status, 500u);
        EXPECT_EQ(reply.body, error_json("internal", "Dateiablage nicht verfügbar"));
        EXPECT_EQ(unnamed_blobs(), std::vector<std::string>{});
        EXPECT_EQ(blobs::uncovered_names(), c.named_before ? 1u : 0u);
        if (c.named_before) {
            EXPECT_EQ(download(ben_, earlier).body, content);
            EXPECT_FALSE(blobs::is_durable(blobs(), digest_of(earlier)));
            upload_ok(anna_, content);
            EXPECT_TRUE(blobs::is_durable(blobs(), digest_of(earlier)));
            EXPECT_EQ(blobs::uncovered_names(), 0u);
        }
        if (c.avatar) {
            with_community([&](core::Community& community) {
                EXPECT_FALSE(community.members.at(ben_.user).profile.avatar.has_value());
                EXPECT_TRUE(community.files.contains(earlier));
            });
        }
    }
}

// Whichever of the store and the giving up comes last collects the blob; a request that took the
// result keeps the duty, and its blob, whatever follows.
TEST_F(FilesWorld, HandoverCollectsABlobOnlyWhenTheRequestGaveUpOnIt) {
    enum class Step { stored, taken, given_up };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool kept;
    };
    const Case cases[] = {
        {"stored, then given up", {Step::stored, Step::given_up}, false},
        {"given up, then stored", {Step::given_up, Step::stored}, false},
        {"stored and taken, then the request ends", {Step::stored, Step::taken, Step::given_up}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = std::string{"inhalt: "} + c.name;
        auto digest = blobs::store(blobs(), content);
        ASSERT_TRUE(digest.has_value());
        files::BlobHandover handover{world_.server().shared_state()};
        for (const Step step : c.steps) {
            switch (step) {
                case Step::stored: handover.stored(digest.value()); break;
                case Step::taken: handover.take(); break;
                case Step::given_up: handover.give_up(); break;
            }
        }
        EXPECT_EQ(blob_exists(digest.value()), c.kept);
    }
}

TEST_F(FilesWorld, ReleaseDeletesOnlyUnusedRecordsAndTheirBlobsOnce) {
    const auto avatar = upload_ok(anna_, "avatar");
    const auto a = upload_ok(anna_, "twin");
    const auto b = upload_ok(ben_, "twin");
    const auto kept = upload_ok(ben_, "kept");
    const auto kept_twin = upload_ok(anna_, "kept");
    with_community([&](core::Community& c) { c.members.at(anna_.user).profile.avatar = avatar; });
    const auto twin_digest = digest_of(a);
    const auto kept_digest = digest_of(kept);

    state().community_dirty = false;
    const auto seq = state().next_seq.load();
    files::release_files(state(), anna_.user, {});
    files::release_files(state(), anna_.user, {424242});
    EXPECT_FALSE(state().community_dirty.load());

    files::release_files(state(), anna_.user, {avatar, a, b, a, kept});
    EXPECT_EQ(state().next_seq.load(), seq + 3);  // a, b and kept; the avatar is in use, a repeats
    with_community([&](core::Community& c) {
        EXPECT_TRUE(c.files.contains(avatar));
        EXPECT_FALSE(c.files.contains(a) || c.files.contains(b) || c.files.contains(kept));
        EXPECT_TRUE(c.files.contains(kept_twin));
    });
    EXPECT_TRUE(state().community_dirty.load());
    EXPECT_FALSE(blob_exists(twin_digest));
    EXPECT_TRUE(blob_exists(kept_digest));
    EXPECT_TRUE(blob_exists(digest_of(avatar)));
}

// Deleted, a file's content stays until a save has written the deletion: a crash before that brings
// the record back, with its content. A failed save removes nothing.
TEST_F(SavedFilesWorld, ContentStaysUntilTheDeletionIsSaved) {
    const auto id = upload_ok(anna_, "bis zum Speichern");
    const auto digest = digest_of(id);
    save();
    EXPECT_EQ(call("DELETE", "/files/" + std::to_string(id), anna_).status, 204u);
    EXPECT_EQ(saved_files(), (Files{{id, "bis zum Speichern"}}));

    state().save_probe = [](SaveStep step) {
        if (step == SaveStep::texts_made) throw std::runtime_error{"Platte voll"};
    };
    EXPECT_THROW((void)files::save_state(state()), std::runtime_error);
    state().save_probe = nullptr;
    EXPECT_TRUE(blob_exists(digest));

    save();
    EXPECT_EQ(saved_files(), Files{});
    EXPECT_FALSE(blob_exists(digest));
}

// A save removes only what the state it wrote no longer names: a deletion made after it took its
// copy waits for the next save, and a record made since keeps the blob.
TEST_F(SavedFilesWorld, RemovalFollowsTheStateTheSaveWrote) {
    struct Case {
        const char* name;
        bool deleted_before_the_save;
        bool kept_after_the_next_save;
    };
    const Case cases[] = {
        {"deleted after the save took its copy", false, false},
        {"deleted before, uploaded again after the copy", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = std::string{"inhalt: "} + c.name;
        const auto id = upload_ok(anna_, content);
        const auto digest = digest_of(id);
        save();
        const std::string path = "/files/" + std::to_string(id);
        if (c.deleted_before_the_save) {
            EXPECT_EQ(call("DELETE", path, anna_).status, 204u);
        }
        state().community_dirty = true;  // something for the save to write either way
        state().save_probe = [&, done = false](SaveStep step) mutable {
            if (step != SaveStep::copied || std::exchange(done, true)) return;
            if (c.deleted_before_the_save) {
                upload_ok(ben_, content);
            } else {
                EXPECT_EQ(call("DELETE", path, anna_).status, 204u);
            }
        };
        save();
        state().save_probe = nullptr;
        EXPECT_TRUE(blob_exists(digest));
        EXPECT_EQ(saved_files().contains(id), !c.deleted_before_the_save);

        save();
        EXPECT_EQ(blob_exists(digest), c.kept_after_the_next_save);
        EXPECT_EQ(unnamed_blobs(), std::vector<std::string>{});
    }
}

// A blob nobody took from its store goes at once while the state on disk is the one in memory, as
// after the final save at a stop; with changes unsaved it waits for the save that writes them.
TEST_F(SavedFilesWorld, HandedOverBlobGoesAtOnceOnlyWhenNothingIsUnsaved) {
    for (const bool unsaved : {false, true}) {
        SCOPED_TRACE(unsaved ? "changes unsaved" : "nothing unsaved");
        save();
        state().community_dirty = unsaved;
        const std::string content = unsaved ? "ungespeichert" : "gespeichert";
        auto digest = blobs::store(blobs(), content);
        ASSERT_TRUE(digest.has_value());
        files::BlobHandover handover{world_.server().shared_state()};
        handover.stored(digest.value());
        handover.give_up();
        EXPECT_EQ(blob_exists(digest.value()), unsaved);
        save();
        EXPECT_FALSE(blob_exists(digest.value()));
    }
}

// Given up while a save writes, as when a stop's last stores finish during a periodic save: the
// blob waits for that write, and goes when it ends with nothing committed since, without waiting
// for another save that, at a stop, never comes.
TEST_F(SavedFilesWorld, BlobGivenUpWhileASaveWritesGoesWhenThatSaveEnds) {
    save();
    state().community_dirty = true;  // the save below writes
    auto copied = std::make_shared<std::promise<void>>();
    auto at_copy = copied->get_future();
    Release release;
    state().save_probe = [copied, held = release.future()](SaveStep step) {
        if (step != SaveStep::copied) return;
        copied->set_value();
        held.wait();
    };
    auto saving = std::async(std::launch::async, [&] { return files::save_state(state()); });
    ASSERT_EQ(at_copy.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    auto digest = blobs::store(blobs(), "während des Speicherns aufgegeben");
    ASSERT_TRUE(digest.has_value());
    files::BlobHandover handover{world_.server().shared_state()};
    handover.stored(digest.value());
    handover.give_up();
    EXPECT_TRUE(blob_exists(digest.value())) << "the write has not ended";

    release.open();
    EXPECT_TRUE(saving.get().has_value());
    state().save_probe = nullptr;
    EXPECT_FALSE(blob_exists(digest.value()));
}

}  // namespace
}  // namespace corvane::server
