/*
 * Tests the device, key-package and end-to-end conversation routes by sending HTTP requests
 * through MessagesWorld as different people, then checking status codes, the German error texts
 * and, where needed, the app state itself. Local row structs and their json forms let replies be
 * read back as typed values. Small helpers build request bodies and read replies, and a shared
 * World fixture gives each test three fresh members. Tests that look at community or data state
 * take the matching mutex from state() first, and the last test reopens a saved data directory to
 * check what persists.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/forms/message_json.hpp"
#include "server/src/app/open_state.hpp"
#include "server/src/base/config.hpp"
#include "server/tests/messages_world.hpp"
#include "server/tests/temp_dir.hpp"

namespace corvane::server {
namespace {

using testing::b64;
using testing::id_of;
using testing::kGeneral;
using testing::message_text;
using testing::MessagesWorld;
using testing::Person;

// One entry of a device list reply. key_packages is optional because the list another member sees
// leaves that field out, and the row must still parse.
struct DeviceRow {
    std::uint64_t id = 0;
    std::uint64_t user = 0;
    std::string signature_key;
    std::uint64_t created_ms = 0;
    std::optional<std::uint64_t> key_packages;
};
// One entry of a claim reply, naming the user and device whose key package was handed out.
struct ClaimedRow {
    std::uint64_t user = 0;
    std::uint64_t device = 0;
    std::string key_package;
};

}  // namespace
}  // namespace corvane::server

namespace corvane::json {
// Maps JSON field names to DeviceRow members so json::read_json can read device lists into typed
// rows.
template <>
inline constexpr auto form<corvane::server::DeviceRow> = record<corvane::server::DeviceRow>(
    "DeviceRow", field("id", &corvane::server::DeviceRow::id), field("user", &corvane::server::DeviceRow::user),
    field("signature_key", &corvane::server::DeviceRow::signature_key),
    field("created_ms", &corvane::server::DeviceRow::created_ms),
    field("key_packages", &corvane::server::DeviceRow::key_packages));
// Maps JSON field names to ClaimedRow members for reading claim replies.
template <>
inline constexpr auto form<corvane::server::ClaimedRow> = record<corvane::server::ClaimedRow>(
    "ClaimedRow", field("user", &corvane::server::ClaimedRow::user),
    field("device", &corvane::server::ClaimedRow::device),
    field("key_package", &corvane::server::ClaimedRow::key_package));
}  // namespace corvane::json

namespace corvane::server {
namespace {

// Records a failure for a non-200 status or an unparsable body but still returns an empty vector,
// so the calling test continues and reports its own expectations too.
std::vector<DeviceRow> devices_in(const testing::HttpReply& reply) {
    EXPECT_EQ(reply.status, 200u) << reply.body;
    auto read = json::read_json<std::vector<DeviceRow>>(reply.body);
    EXPECT_TRUE(read.has_value()) << reply.body;
    return read ? read.value() : std::vector<DeviceRow>{};
}

// Posts devices, a raw JSON array text such as "[3,3]", as the claim list and keeps only the
// key_package strings, in reply order. A failed parse yields an empty list.
std::vector<std::string> claim(MessagesWorld& world, const std::string& devices, const Person& who) {
    auto reply = world.post("/key-packages/claim", "{\"devices\":" + devices + "}", who);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    auto read = json::read_json<std::vector<ClaimedRow>>(reply.body);
    std::vector<std::string> packages;
    if (read) {
        for (const auto& row : read.value()) packages.push_back(row.key_package);
    }
    return packages;
}

// Builds a JSON array of count copies of one base64 package made of bytes raw 'k' bytes. For
// example, count 2 and bytes 1 give two identical entries of b64("k").
std::string packages_json(std::size_t count, std::size_t bytes) {
    std::string out = "[";
    const std::string package = b64(std::string(bytes, 'k'));
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        out += '"' + package + '"';
    }
    return out + "]";
}

// Members are initialised in declaration order, so world exists before the three person calls that
// register owner, anna and ben in it.
struct World {
    MessagesWorld world;
    Person owner = world.person("owner");
    Person anna = world.person("anna");
    Person ben = world.person("ben");
};

// ---------------------------------------------------------------- devices

TEST(Devices, RegistrationLimits) {
    // Each case posts one registration for anna, which shows how the size, count and null limits
    // sit on both sides of each bound.
    World w;
    struct Case {
        std::string_view name;
        std::string body;
        unsigned status;
        std::string message;
    };
    // A one-byte signature key, valid and reused by every case that is about packages.
    const std::string sig = b64("s");
    const Case cases[] = {
        {"no packages key", "{\"signature_key\":\"" + sig + "\"}", 201, ""},
        {"empty package list", "{\"signature_key\":\"" + sig + "\",\"key_packages\":[]}", 201, ""},
        {"key of 256 bytes", "{\"signature_key\":\"" + b64(std::string(256, 's')) + "\"}", 201, ""},
        {"key of 257 bytes", "{\"signature_key\":\"" + b64(std::string(257, 's')) + "\"}", 400,
         "ungültiger Signaturschlüssel"},
        {"empty key", R"({"signature_key":""})", 400, "ungültiger Signaturschlüssel"},
        {"100 packages", "{\"signature_key\":\"" + sig + "\",\"key_packages\":" + packages_json(100, 8) + "}", 201, ""},
        {"101 packages", "{\"signature_key\":\"" + sig + "\",\"key_packages\":" + packages_json(101, 8) + "}", 400,
         "höchstens 100 Key Packages je Gerät"},
        {"package of 16384 bytes", "{\"signature_key\":\"" + sig + "\",\"key_packages\":" + packages_json(1, 16384) + "}",
         201, ""},
        {"package of 16385 bytes", "{\"signature_key\":\"" + sig + "\",\"key_packages\":" + packages_json(1, 16385) + "}",
         400, "ungültiges Key Package"},
        {"empty package", "{\"signature_key\":\"" + sig + "\",\"key_packages\":[\"\"]}", 400, "ungültiges Key Package"},
        {"key null", R"({"signature_key":null})", 400, "Failed to deserialize the JSON body into the target type"},
        {"packages null", "{\"signature_key\":\"" + sig + "\",\"key_packages\":null}", 400,
         "Failed to deserialize the JSON body into the target type"},
    };
    // Cases run in sequence on the same account, so the six accepted registrations together stay
    // under the ten-device limit checked in the next test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = w.world.post("/devices", c.body, w.anna);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // Only refusals carry a message, and it is matched as a prefix so that deserialization
        // errors can carry extra detail after the fixed text.
        if (c.status != 201) {
            EXPECT_TRUE(message_text(reply).starts_with(c.message)) << reply.body;
        }
    }
}

TEST(Devices, TenPerAccountAndARefusedRegistrationUsesItsId) {
    World w;
    // Fills anna's account to ten devices, so the next registration has to be refused.
    for (int i = 0; i < 10; ++i) w.world.device(w.anna);
    auto refused = w.world.post("/devices", "{\"signature_key\":\"" + b64("s") + "\"}", w.anna);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(message_text(refused), "höchstens 10 Geräte je Konto");
    // The id of anna's newest device. Ben's next device getting last + 2 shows that the refused
    // registration used up an id.
    const auto last = devices_in(w.world.get("/devices", w.anna)).back().id;
    EXPECT_EQ(w.world.device(w.ben), last + 2);
}

TEST(Devices, UploadsAreAllOrNothingAndOnlyToOwnDevices) {
    World w;
    const auto device = w.world.device(w.anna);
    // 95 packages are accepted first, so a batch of 6 would make 101 and must be refused as a
    // whole.
    const auto path = "/devices/" + std::to_string(device) + "/key-packages";
    EXPECT_EQ(w.world.post(path, "{\"key_packages\":" + packages_json(95, 4) + "}", w.anna).status, 204u);
    auto refused = w.world.post(path, "{\"key_packages\":" + packages_json(6, 4) + "}", w.anna);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(message_text(refused), "höchstens 100 Key Packages je Gerät");
    // A batch with one valid and one empty package is refused entirely. The count read next is
    // still 95, not 96.
    auto bad = w.world.post(path, "{\"key_packages\":[\"" + b64("a") + "\",\"\"]}", w.anna);
    EXPECT_EQ(message_text(bad), "ungültiges Key Package");
    EXPECT_EQ(devices_in(w.world.get("/devices", w.anna))[0].key_packages, 95u);
    // 95 + 5 reaches exactly 100, which is allowed, and an empty batch at the limit is still
    // accepted.
    EXPECT_EQ(w.world.post(path, "{\"key_packages\":" + packages_json(5, 4) + "}", w.anna).status, 204u);
    EXPECT_EQ(w.world.post(path, R"({"key_packages":[]})", w.anna).status, 204u);
    EXPECT_EQ(devices_in(w.world.get("/devices", w.anna))[0].key_packages, 100u);

    // Ben posting to anna's device gets the same body as a device id that does not exist, so the
    // reply does not tell another account's device apart from a missing one.
    auto foreign = w.world.post(path, R"({"key_packages":[]})", w.ben);
    auto missing = w.world.post("/devices/999999/key-packages", R"({"key_packages":[]})", w.ben);
    EXPECT_EQ(foreign.status, 404u);
    EXPECT_EQ(foreign.body, missing.body);
    EXPECT_EQ(message_text(foreign), "Gerät nicht gefunden");
}

TEST(Devices, ClaimsPopTheNewestPackagePerListedOccurrence) {
    World w;
    // This device holds packages A, B, C, which are uploaded in that order. The second device
    // holds none.
    const auto device = w.world.device(w.anna, {"A", "B", "C"});
    const auto empty = w.world.device(w.anna);
    const auto id = std::to_string(device);
    // Each listed occurrence pops the newest remaining package: the first id gives C and the
    // second gives B. 999999 and the empty device add nothing, the fifth entry gives A, and the
    // sixth finds the device exhausted.
    EXPECT_EQ(claim(w.world, "[" + id + "," + id + ",999999," + std::to_string(empty) + "," + id + "," + id + "]", w.ben),
              (std::vector<std::string>{b64("C"), b64("B"), b64("A")}));
    EXPECT_EQ(claim(w.world, "[" + id + "]", w.ben), std::vector<std::string>{});

    // The raw body of a claim that finds nothing is exactly an empty array.
    auto raw = w.world.post("/key-packages/claim", "{\"devices\":[" + id + "]}", w.ben);
    EXPECT_EQ(raw.body, "[]");
    std::string many = "[";
    // Builds a list of 101 entries; the repeated device id does not matter, because the list size
    // alone is refused.
    for (int i = 0; i < 101; ++i) many += (i ? ",1" : "1");
    auto refused = w.world.post("/key-packages/claim", "{\"devices\":" + many + "]}", w.ben);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(message_text(refused), "zu viele Geräte");
}

TEST(Devices, ListsShowCountsToTheOwnerOnlyAndBotsMayNotRegister) {
    World w;
    const auto device = w.world.device(w.anna, {"A"});
    auto own = w.world.get("/devices", w.anna);
    // The owner sees the same body through the member route as through their own device list.
    auto as_member = w.world.get("/members/" + std::to_string(w.anna.user) + "/devices", w.anna);
    EXPECT_EQ(own.body, as_member.body);
    auto rows = devices_in(own);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, device);
    // The world's device helper registers with signature key "sig".
    EXPECT_EQ(rows[0].signature_key, b64("sig"));
    EXPECT_EQ(rows[0].key_packages, 1u);
    auto seen_by_ben = w.world.get("/members/" + std::to_string(w.anna.user) + "/devices", w.ben);
    // Another member's view omits the package count, while the row itself is still listed.
    EXPECT_EQ(seen_by_ben.body.find("key_packages"), std::string::npos) << seen_by_ben.body;
    EXPECT_EQ(devices_in(seen_by_ben).size(), 1u);

    auto stranger = w.world.get("/members/999999/devices", w.ben);
    EXPECT_EQ(stranger.status, 404u);
    EXPECT_EQ(message_text(stranger), "Mitglied nicht gefunden");

    // The second argument of person marks the member as a bot.
    const Person bot = w.world.person("robo", /*bot=*/true);
    // Both registering a device and claiming are refused for bots with one shared message.
    for (auto reply : {w.world.post("/devices", "{\"signature_key\":\"" + b64("s") + "\"}", bot),
                       w.world.post("/key-packages/claim", R"({"devices":[]})", bot)}) {
        EXPECT_EQ(reply.status, 403u);
        EXPECT_EQ(message_text(reply), "Bots können nicht an Unterhaltungen teilnehmen");
    }
    // Listing devices stays open to bots; only taking part is refused.
    EXPECT_EQ(w.world.get("/devices", bot).status, 200u);

    // A member who leaves takes their devices along.
    w.world.commit({core::MemberLeft{w.anna.user}});
    // After MemberLeft, anna is no longer a member and her device no longer yields packages to
    // claims.
    EXPECT_EQ(w.world.get("/members/" + std::to_string(w.anna.user) + "/devices", w.ben).status, 404u);
    EXPECT_EQ(claim(w.world, "[" + std::to_string(device) + "]", w.ben), std::vector<std::string>{});
}

// ---------------------------------------------------------------- conversations

std::string create_body(const std::vector<core::UserId>& members, std::uint64_t device, std::string_view extra = {}) {
    // The members array is written through a json::Writer bound to body; then the device and the
    // raw extra fragment, which must begin with a comma, are appended before the closing brace.
    std::string body = "{\"members\":";
    json::Writer w{body};
    json::write(w, members);
    body += ",\"device\":" + std::to_string(device);
    body += extra;
    return body + "}";
}

// The commit payload depends on the epoch, for example epoch 3 gives b64("c3"), so every commit in
// a log is distinct.
std::string commit_body(std::uint64_t device, std::uint64_t epoch, std::string_view extra = {}) {
    return "{\"device\":" + std::to_string(device) + ",\"epoch\":" + std::to_string(epoch) + ",\"commit\":\"" +
           b64("c" + std::to_string(epoch)) + "\"" + std::string{extra} + "}";
}

std::string commits_path(core::ConversationId id) { return "/conversations/" + std::to_string(id) + "/commits"; }

// Reads a conversation's commit log as who, with an optional query such as "?from=2". A non-200
// status or a bad body yields an empty log after the failure is recorded.
std::vector<core::CommitEntry> log_of(MessagesWorld& world, core::ConversationId id, const Person& who,
                                      std::string_view query = {}) {
    auto reply = world.get(commits_path(id) + std::string{query}, who);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    auto read = json::read_json<std::vector<core::CommitEntry>>(reply.body);
    return read ? read.value() : std::vector<core::CommitEntry>{};
}

TEST(Conversations, CreationRefusalsAndTheirOrder) {
    World w;
    const auto device = w.world.device(w.anna);
    const auto bens = w.world.device(w.ben);
    const auto owners = w.world.device(w.owner);
    const Person bot = w.world.person("robo", true);
    std::vector<core::UserId> eleven;
    // Ten other people plus anna as creator make eleven participants, one over the limit.
    for (int i = 0; i < 10; ++i) eleven.push_back(w.world.person("p" + std::to_string(i)).user);
    const std::string added_ben = ",\"added\":[" + std::to_string(bens) + "]";
    struct Case {
        std::string_view name;
        std::string body;
        unsigned status;
        std::string message;
    };
    // The order of the cases and the inputs they mix show which check runs first. Anna's own
    // device with an unknown member and a bot fails on whichever member comes first in the list.
    // An over-long commit or a commit with added but no welcome fails with the message-length
    // text.
    const Case cases[] = {
        {"someone else's device", create_body({w.ben.user}, bens), 404, "Gerät nicht gefunden"},
        {"added device of an outsider", create_body({w.ben.user}, device, ",\"added\":[" + std::to_string(owners) + "]"),
         400, "Gerät " + std::to_string(owners) + " gehört nicht dazu"},
        {"only the creator", create_body({w.anna.user}, device), 400, "Unterhaltungen haben 2 bis 10 Teilnehmer"},
        {"eleven participants", create_body(eleven, device), 400, "Unterhaltungen haben 2 bis 10 Teilnehmer"},
        {"not a member first", create_body({999999, bot.user}, device), 404, "Benutzer 999999 ist kein Mitglied"},
        {"a bot first", create_body({bot.user, 999999}, device), 403, "Bots können nicht an Unterhaltungen teilnehmen"},
        {"long title", create_body({w.ben.user}, device, ",\"title\":\"" + std::string(65, 't') + "\""), 400,
         "Name muss 1 bis 64 Zeichen ohne Steuerzeichen haben"},
        {"added without commit", create_body({w.ben.user}, device, added_ben), 400, "Welcome nur mit Commit"},
        {"welcome without commit", create_body({w.ben.user}, device, ",\"welcome\":\"" + b64("w") + "\""), 400,
         "Welcome nur mit Commit"},
        {"commit too long", create_body({w.ben.user}, device, ",\"commit\":\"" + b64(std::string(262145, 'c')) + "\""),
         400, "Nachricht muss 1 bis 4000 Zeichen haben"},
        {"added without welcome", create_body({w.ben.user}, device, ",\"commit\":\"" + b64("c") + "\"" + added_ben),
         400, "Nachricht muss 1 bis 4000 Zeichen haben"},
        {"device missing", R"({"members":[1]})", 400, "Failed to deserialize the JSON body into the target type"},
    };
    // All cases are sent by anna, who owns device, so a case fails only on the property it names.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = w.world.post("/conversations", c.body, w.anna);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_TRUE(message_text(reply).starts_with(c.message)) << reply.body;
    }
    // None of the refused requests left a conversation behind in community state.
    std::scoped_lock lock{w.world.state().community_mutex};
    EXPECT_TRUE(w.world.state().community.conversations.empty());
}

TEST(Conversations, CreationWithAndWithoutCommit) {
    World w;
    const auto device = w.world.device(w.anna);
    const auto bens = w.world.device(w.ben);

    // Ben is listed twice and the title is only spaces. The reply checked below shows a single ben
    // with anna first, and no title at all.
    auto plain = w.world.post("/conversations",
                              create_body({w.ben.user, w.ben.user}, device, ",\"title\":\"   \""), w.anna);
    ASSERT_EQ(plain.status, 201u) << plain.body;
    const auto first = id_of(plain);
    EXPECT_EQ(plain.body, "{\"id\":" + std::to_string(first) + "}");

    // A commit of 262144 bytes is accepted, one byte under the refused 262145. The title " Team "
    // is stored trimmed.
    auto with_commit = w.world.post(
        "/conversations",
        create_body({w.ben.user}, device,
                    ",\"title\":\" Team \",\"commit\":\"" + b64(std::string(262144, 'c')) + "\",\"welcome\":\"" +
                        b64("w") + "\",\"added\":[" + std::to_string(bens) + "]"),
        w.anna);
    ASSERT_EQ(with_commit.status, 201u) << with_commit.body;
    const auto second = id_of(with_commit);
    // A commit without welcome or added is enough to create a conversation.
    auto bare = w.world.post("/conversations", create_body({w.ben.user}, device, ",\"commit\":\"" + b64("c") + "\""),
                             w.anna);
    ASSERT_EQ(bare.status, 201u);
    const auto third = id_of(bare);
    {
        std::scoped_lock lock{w.world.state().community_mutex};
        const auto& conversations = w.world.state().community.conversations;
        EXPECT_EQ(conversations.at(first).members, (std::vector<core::UserId>{w.anna.user, w.ben.user}));
        EXPECT_EQ(conversations.at(first).title, std::nullopt);
        // Without a commit the epoch stays 0, and a creation commit moves it to 1, logged as epoch
        // 0.
        EXPECT_EQ(conversations.at(first).epoch, 0u);
        EXPECT_EQ(conversations.at(second).title, "Team");
        EXPECT_EQ(conversations.at(second).epoch, 1u);
    }
    EXPECT_TRUE(log_of(w.world, first, w.ben).empty());
    auto log = log_of(w.world, second, w.ben);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].epoch, 0u);
    EXPECT_EQ(log[0].device, device);
    EXPECT_EQ(log[0].added, std::vector<core::DeviceId>{bens});
    // Without welcome and added, their keys are left out.
    EXPECT_EQ(w.world.get(commits_path(third), w.ben).body,
              "[{\"epoch\":0,\"sender\":" + std::to_string(w.anna.user) + ",\"device\":" + std::to_string(device) +
                  ",\"commit\":\"" + b64("c") + "\"}]");
}

TEST(Conversations, CommitsFollowTheEpochAndTheLogFiltersByIt) {
    World w;
    const auto device = w.world.device(w.anna);
    const auto bens = w.world.device(w.ben);
    const auto owners = w.world.device(w.owner);
    const auto id = id_of(w.world.post("/conversations", create_body({w.ben.user}, device), w.anna));
    // Epochs alternate sender: even epochs come from anna's device and odd ones from ben's,
    // leaving the conversation at epoch 5.
    for (std::uint64_t epoch = 0; epoch < 5; ++epoch) {
        auto reply = w.world.post(commits_path(id), commit_body(epoch % 2 ? bens : device, epoch),
                                  epoch % 2 ? w.ben : w.anna);
        ASSERT_EQ(reply.status, 204u) << reply.body;
    }
    struct Case {
        std::string_view name;
        std::string body;
        const Person* who;
        unsigned status;
        std::string message;
    };
    // Each case posts at epoch 5 except the stale one. Ben's device under anna fails on the device
    // before the conversation is looked at, and welcome or added on their own are refused with the
    // message-length text.
    const Case cases[] = {
        {"stale epoch", commit_body(device, 2), &w.anna, 409, "veraltete Epoche, aktuell ist 5"},
        {"someone else's device, no conversation", commit_body(bens, 5), &w.anna, 404, "Gerät nicht gefunden"},
        {"not a participant", commit_body(owners, 5), &w.owner, 404, "Unterhaltung nicht gefunden"},
        {"added outsider", commit_body(device, 5, ",\"welcome\":\"" + b64("w") + "\",\"added\":[" +
                                                     std::to_string(owners) + "]"),
         &w.anna, 400, "Gerät " + std::to_string(owners) + " gehört nicht dazu"},
        {"welcome without added", commit_body(device, 5, ",\"welcome\":\"" + b64("w") + "\""), &w.anna, 400,
         "Nachricht muss 1 bis 4000 Zeichen haben"},
        {"added without welcome", commit_body(device, 5, ",\"added\":[" + std::to_string(bens) + "]"), &w.anna, 400,
         "Nachricht muss 1 bis 4000 Zeichen haben"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = w.world.post(commits_path(id), c.body, *c.who);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(message_text(reply), c.message);
    }

    auto epochs = [&](std::string_view query) {
        std::vector<std::uint64_t> out;
        for (const auto& entry : log_of(w.world, id, w.ben, query)) out.push_back(entry.epoch);
        return out;
    };
    // from keeps entries whose epoch is at least the given value; a value past the newest epoch
    // gives an empty log.
    EXPECT_EQ(epochs(""), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(epochs("?from=2"), (std::vector<std::uint64_t>{2, 3, 4}));
    EXPECT_EQ(epochs("?from=99"), std::vector<std::uint64_t>{});
    // A non-number, a repeated parameter and a value one above the largest 64-bit number are all
    // refused while the query string is parsed.
    for (std::string_view query : {"?from=abc", "?from=1&from=2", "?from=18446744073709551616"}) {
        auto reply = w.world.get(commits_path(id) + std::string{query}, w.ben);
        EXPECT_EQ(reply.status, 400u) << query;
        EXPECT_TRUE(message_text(reply).starts_with("Failed to deserialize query string: ")) << reply.body;
    }
    auto outsider = w.world.get(commits_path(id), w.owner);
    EXPECT_EQ(outsider.status, 404u);
    EXPECT_EQ(message_text(outsider), "Unterhaltung nicht gefunden");
}

TEST(Conversations, OfTwoConcurrentCommitsForOneEpochExactlyOneWins) {
    World w;
    const auto device = w.world.device(w.anna);
    const auto bens = w.world.device(w.ben);
    const auto id = id_of(w.world.post("/conversations", create_body({w.ben.user}, device), w.anna));
    // Each round races two commits for the same epoch, which the previous round's winner produced.
    for (int round = 0; round < 10; ++round) {
        const auto epoch = static_cast<std::uint64_t>(round);
        std::atomic<int> ready{0};
        testing::HttpReply replies[2];
        // Each thread counts itself in and spins until both are ready, so the two posts start as
        // close together as the test can arrange.
        auto racer = [&](int i) {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            replies[i] = w.world.post(commits_path(id), commit_body(i == 0 ? device : bens, epoch), i == 0 ? w.anna : w.ben);
        };
        std::thread a{racer, 0};
        std::thread b{racer, 1};
        a.join();
        b.join();
        // Whichever reply succeeded, the other must be refused and name the epoch the winner moved
        // to.
        const bool first_won = replies[0].status == 204u;
        const auto& loser = replies[first_won ? 1 : 0];
        EXPECT_EQ(replies[first_won ? 0 : 1].status, 204u);
        EXPECT_EQ(loser.status, 409u);
        EXPECT_EQ(message_text(loser), "veraltete Epoche, aktuell ist " + std::to_string(epoch + 1));
    }
    // One winning commit per round leaves exactly ten log entries.
    EXPECT_EQ(log_of(w.world, id, w.anna).size(), 10u);
}

TEST(Conversations, TheLogKeepsTheNewestThousand) {
    World w;
    const auto device = w.world.device(w.anna);
    const auto id = id_of(w.world.post("/conversations", create_body({w.ben.user}, device), w.anna));
    for (std::uint64_t epoch = 0; epoch < 1000; ++epoch) {
        // The first thousand straight through the commit path; the last one by the route.
        core::ConversationCommitted e{id, w.anna.user, device, epoch, {1}, std::nullopt, {}};
        w.world.commit({e});
    }
    // The commit at epoch 1000 makes 1001 entries, so the oldest, epoch 0, drops out and 1 through
    // 1000 remain.
    ASSERT_EQ(w.world.post(commits_path(id), commit_body(device, 1000), w.anna).status, 204u);
    auto log = log_of(w.world, id, w.ben);
    ASSERT_EQ(log.size(), 1000u);
    EXPECT_EQ(log.front().epoch, 1u);
    EXPECT_EQ(log.back().epoch, 1000u);
}

TEST(Conversations, EncryptedMessagesOnlyAndNoReactions) {
    World w;
    const auto device = w.world.device(w.anna);
    const auto id = id_of(w.world.post("/conversations", create_body({w.ben.user}, device), w.anna));
    const auto path = "/channels/" + std::to_string(id) + "/messages";
    struct Case {
        std::string_view name;
        std::string body;
        const Person* who;
        unsigned status;
        std::string message;
    };
    // Plaintext content is refused outright. Ciphertext shares the message-length text with
    // content, even though the byte bound is 262144 here.
    const Case cases[] = {
        {"plaintext", R"({"content":"hallo"})", &w.anna, 400, "in Unterhaltungen nur Ende-zu-Ende-verschlüsselt"},
        {"empty ciphertext", R"({"ciphertext":""})", &w.anna, 400, "Nachricht muss 1 bis 4000 Zeichen haben"},
        {"too long", "{\"ciphertext\":\"" + b64(std::string(262145, 'x')) + "\"}", &w.anna, 400,
         "Nachricht muss 1 bis 4000 Zeichen haben"},
        {"outsider", "{\"ciphertext\":\"" + b64("x") + "\"}", &w.owner, 404, "Kanal nicht gefunden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = w.world.post(path, c.body, *c.who);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(message_text(reply), c.message);
    }
    // An empty content next to a maximal ciphertext is accepted, and the stored body is the
    // ciphertext variant with every byte kept.
    auto sent = w.world.post(path, "{\"content\":\"\",\"ciphertext\":\"" + b64(std::string(262144, 'x')) + "\"}", w.ben);
    ASSERT_EQ(sent.status, 201u) << sent.body;
    auto page = w.world.history(id, "", w.anna);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(std::get<core::MlsCiphertext>(page[0].body).data.size(), 262144u);
    // An outsider cannot read the channel either.
    EXPECT_EQ(w.world.get(path, w.owner).status, 404u);

    const auto reaction = path + "/" + std::to_string(id_of(sent)) + "/reactions/%F0%9F%91%8D";
    // Adding a reaction is refused for lack of a permission, while removing one still answers 204.
    auto refused = w.world.call("PUT", reaction, {}, w.anna);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(message_text(refused), "fehlendes Recht Permissions(ADD_REACTIONS)");
    EXPECT_EQ(w.world.call("DELETE", reaction, {}, w.anna).status, 204u);
}

TEST(Conversations, LeavingDeletesTheConversationWithItsLastParticipant) {
    World w;
    const auto device = w.world.device(w.anna);
    const auto bens = w.world.device(w.ben);
    const auto id = id_of(
        w.world.post("/conversations", create_body({w.ben.user}, device, ",\"commit\":\"" + b64("c") + "\""), w.anna));
    const auto leave = "/conversations/" + std::to_string(id) + "/members/me";
    // An outsider's leave request gets the same "does not exist" text as an id that names no
    // conversation.
    auto outsider = w.world.call("DELETE", leave, {}, w.owner);
    EXPECT_EQ(outsider.status, 404u);
    EXPECT_EQ(message_text(outsider), "Kanal " + std::to_string(id) + " existiert nicht");
    auto channel = w.world.call("DELETE", "/conversations/4/members/me", {}, w.anna);
    EXPECT_EQ(message_text(channel), "Kanal 4 existiert nicht");

    ASSERT_EQ(w.world.call("DELETE", leave, {}, w.anna).status, 204u);
    // One participant left: the conversation stays and still takes commits.
    EXPECT_EQ(w.world.post(commits_path(id), commit_body(bens, 1), w.ben).status, 204u);
    // Anna, having left, no longer sees the log.
    EXPECT_EQ(w.world.get(commits_path(id), w.anna).status, 404u);
    // Ben was the last participant, so his leave removes the conversation and its commit log.
    ASSERT_EQ(w.world.call("DELETE", leave, {}, w.ben).status, 204u);
    EXPECT_EQ(w.world.get(commits_path(id), w.ben).status, 404u);
    std::scoped_lock lock{w.world.state().community_mutex};
    EXPECT_FALSE(w.world.state().community.conversations.contains(id));
    // The community mutex is still held here, so the data mutex is taken after it.
    std::scoped_lock data_lock{w.world.state().data_mutex};
    EXPECT_FALSE(w.world.state().data.commits.contains(id));
}

// Messages and logs are saved; a conversation whose last participant left is gone from the
// store as well, so a restart does not bring it back.
TEST(Conversations, RowsSurviveARestartAndALeftConversationStaysGone) {
    // A temporary data directory lets the state be saved, dropped and opened again from disk.
    testing::TempDir dir;
    Config config;
    config.data_dir = dir.path();
    config.join_policy = core::JoinPolicy::open;
    core::ConversationId kept = 0;
    core::ConversationId left = 0;
    core::MessageId message = 0;
    {
        auto opened = open_app_state(config);
        ASSERT_TRUE(opened.has_value());
        MessagesWorld world{opened.value()};
        const Person anna = world.person("anna");
        const Person ben = world.person("ben");
        const auto device = world.device(anna);
        // The same body creates two conversations, each with one creation commit.
        const std::string body = create_body({ben.user}, device, ",\"commit\":\"" + b64("c") + "\"");
        kept = id_of(world.post("/conversations", body, anna));
        left = id_of(world.post("/conversations", body, anna));
        message = id_of(world.post("/channels/" + std::to_string(kept) + "/messages",
                                   "{\"ciphertext\":\"" + b64("geheim") + "\"}", anna));
        world.post("/channels/" + std::to_string(left) + "/messages", "{\"ciphertext\":\"" + b64("weg") + "\"}", anna);
        // A plaintext message in the general channel checks that ordinary channels persist next to
        // conversations.
        world.say(kGeneral, "hallo", ben);
        // Saves while the second conversation still exists, so its rows are on disk before the
        // leaves.
        ASSERT_TRUE(world.state().save().has_value());
        // Both leave the second one after its rows were saved.
        for (const auto* who : {&anna, &ben}) {
            ASSERT_EQ(world.call("DELETE", "/conversations/" + std::to_string(left) + "/members/me", {}, *who).status,
                      204u);
        }
        // Saves again after both leaves, so the store must drop the rows that were saved earlier.
        ASSERT_TRUE(world.state().save().has_value());
    }
    auto reopened = open_app_state(config);
    ASSERT_TRUE(reopened.has_value());
    auto& state = *reopened.value();
    EXPECT_TRUE(state.community.conversations.contains(kept));
    EXPECT_FALSE(state.community.conversations.contains(left));
    EXPECT_FALSE(state.data.messages.contains(left));
    EXPECT_FALSE(state.data.commits.contains(left));
    // The kept conversation has exactly its one encrypted message and its creation commit.
    ASSERT_EQ(state.data.messages.at(kept).size(), 1u);
    EXPECT_EQ(state.data.messages.at(kept)[0].id, message);
    EXPECT_EQ(state.data.commits.at(kept).size(), 1u);
    EXPECT_EQ(state.data.messages.at(kGeneral).size(), 1u);
    // Only anna registered a device, so exactly one is stored.
    EXPECT_EQ(state.data.devices.size(), 1u);
}

}  // namespace
}  // namespace corvane::server
