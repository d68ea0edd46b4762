/*
 * Tests the category, channel and permission-override routes on a StructureWorld fixture. Refusal
 * tests give expect_refusals a table of label, caller, method, path, body, expected status and
 * expected body. Whether a caller gets the not-found or the missing-right body for an unknown id
 * shows which gate runs first. Success paths commit setup events with world.commit, call a route,
 * and then compare world.events() with events_of the expected events. They also inspect
 * world.community() for positions, overrides, assignments, voice states and files.
 */
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/events.hpp"
#include "core/src/permissions.hpp"
#include "server/tests/structure_world.hpp"

namespace corvane::server::testing {
namespace {

using core::Permissions;

// The body for a missing MANAGE_CHANNEL, with the flag named as the route names it.
const std::string kNoManageChannel = error_json("forbidden", "fehlendes Recht Permissions(MANAGE_CHANNEL)");
// Used both for channels hidden from the caller and for unknown ones, so the two replies are
// indistinguishable.
const std::string kChannelHidden = error_json("not_found", "Kanal nicht gefunden");

// Error bodies that name the unknown id, e.g. unknown_category(999) mentions category 999.
std::string unknown_category(std::uint64_t id) {
    return error_json("not_found", "Kategorie " + std::to_string(id) + " existiert nicht");
}
std::string unknown_channel(std::uint64_t id) {
    return error_json("not_found", "Kanal " + std::to_string(id) + " existiert nicht");
}

// Override on a single member; deny defaults to no bits, so member_override(u, X) only allows X.
core::Override member_override(core::UserId user, Permissions allow, Permissions deny = {}) {
    return core::Override{core::OverrideTarget::member(user), allow, deny};
}

TEST(ApiCategories, RefusalsInGateOrder) {
    StructureWorld world;
    const SignedIn plain = world.register_member("plain");
    const SignedIn manager = world.member_with("manager", Permissions::MANAGE_CHANNEL, 5);
    // MANAGE_CHANNEL through a category-scoped role and a channel override: neither counts here.
    const SignedIn scoped = world.register_member("scoped");
    // scoped gets MANAGE_CHANNEL only through a role scoped to kTextCategory and a member override
    // on kGeneral.
    const auto role = world.add_role(Permissions::MANAGE_CHANNEL, 3);
    world.assign(scoped.user, role, core::Scope::category(kTextCategory));
    world.commit({core::ChannelOverridesUpdated{kGeneral, {member_override(scoped.user, Permissions::MANAGE_CHANNEL)}}});
    const SignedIn outsider = world.outsider("outsider");

    // The outsider gets the not-member body even for the unknown id 999, so membership is checked
    // before the category lookup. Only the manager, who passes the right check, reaches the 404
    // for unknown ids. A name made of spaces is blank after trimming, and 65 characters is too
    // long.
    expect_refusals(world, {
        {"outsider before the id", &outsider, "PATCH", "/categories/999", R"({"name":"x"})", 403, kNotMember},
        {"no right", &plain, "POST", "/categories", R"({"name":"x"})", 403, kNoManageChannel},
        {"scoped right", &scoped, "PATCH", "/categories/2", R"({"name":"x"})", 403, kNoManageChannel},
        {"scoped right, move", &scoped, "POST", "/categories/2/move", "{}", 403, kNoManageChannel},
        {"unknown rename", &manager, "PATCH", "/categories/999", R"({"name":"x"})", 404, unknown_category(999)},
        {"unknown delete", &manager, "DELETE", "/categories/999", "", 404, unknown_category(999)},
        {"unknown before", &manager, "POST", "/categories/2/move", R"({"before":999})", 404, unknown_category(999)},
        {"blank name", &manager, "POST", "/categories", R"({"name":"   "})", 400, kBadName},
        {"long name", &manager, "POST", "/categories", R"({"name":")" + std::string(65, 'a') + "\"}", 400, kBadName},
    });
}

TEST(ApiCategories, CreateMoveRenameAndDelete) {
    StructureWorld world;
    const auto& owner = world.owner;

    // The name is trimmed, so "  Neu  " is stored and published as "Neu".
    auto reply = world.call("POST", "/categories", R"({"name":"  Neu  "})", owner.token);
    ASSERT_EQ(reply.status, 201u) << reply.body;
    const auto created = created_id(reply);
    EXPECT_EQ(world.events(), events_of(core::CategoryCreated{created, "Neu"}));
    // Categories 2 and 3 come before it, as the reorder event below shows, so the new one lands at
    // position 2.
    EXPECT_EQ(world.community().categories.at(created).position, 2u);

    const std::string move = id_path("/categories", created, "/move");
    // before names the category to land in front of: created ahead of 2 gives Order{created, 2,
    // 3}.
    EXPECT_EQ(world.call("POST", move, R"({"before":2})", owner.token).status, 204u);
    using Order = std::vector<core::CategoryId>;
    EXPECT_EQ(world.events(), events_of(core::CategoriesReordered{owner.user, Order{created, 2, 3}}));
    // Without "before", with null and with the moved category itself: last.
    for (const std::string& body :
         {std::string{"{}"}, std::string{R"({"before":null})"}, "{\"before\":" + std::to_string(created) + "}"}) {
        SCOPED_TRACE(body);
        // Each of the three bodies publishes a reorder event, even once the category is already
        // last.
        EXPECT_EQ(world.call("POST", move, body, owner.token).status, 204u);
        EXPECT_EQ(world.events(), events_of(core::CategoriesReordered{owner.user, Order{2, 3, created}}));
    }

    EXPECT_EQ(world.call("PATCH", "/categories/2", R"({"name":"Text"})", owner.token).status, 204u);
    EXPECT_EQ(world.events(), events_of(core::CategoryUpdated{owner.user, 2, "Text"}));

    // Deleting: its channels go to the end of the top level in their order; its overrides and
    // the assignments scoped to it go.
    const SignedIn member = world.register_member("mitglied");
    const auto role = world.add_role(Permissions::none(), 1);
    world.assign(member.user, role, core::Scope::category(2));
    world.commit({core::CategoryOverridesUpdated{2, {member_override(member.user, Permissions::SPEAK)}},
                  core::ChannelCreated{900, std::nullopt, "oben", core::ChannelKind::text, {}},
                  core::ChannelCreated{901, 2, "zweiter", core::ChannelKind::text, {}}});
    EXPECT_EQ(world.call("DELETE", "/categories/2", "", owner.token).status, 204u);
    EXPECT_EQ(world.events(), events_of(core::CategoryDeleted{owner.user, 2}));
    const auto after = world.community();
    EXPECT_FALSE(after.categories.contains(2));
    EXPECT_FALSE(after.server.category_overrides.contains(2));
    EXPECT_EQ(after.channels.at(kGeneral).category, std::nullopt);
    // Channel 900 keeps position 0, so the orphaned channels follow it in their old order:
    // kGeneral at 1 and 901 at 2.
    EXPECT_EQ(after.channels.at(kGeneral).position, 1u);
    EXPECT_EQ(after.channels.at(901).position, 2u);
    // Only the default server-scoped assignment is left once the category-scoped one is dropped.
    EXPECT_EQ(after.members.at(member.user).assignments,
              (std::vector<core::RoleAssignment>{{testing::kDefaultRole, core::Scope::server()}}));
}

TEST(ApiChannels, CreateRefusalsAndSuccess) {
    StructureWorld world;
    const SignedIn plain = world.register_member("plain");
    // channels_only may create channels but not set overrides; manager also holds MANAGE_ROLES and
    // VIEW_CHANNEL.
    const SignedIn channels_only = world.member_with("kanaele", Permissions::MANAGE_CHANNEL, 5);
    const SignedIn manager =
        world.member_with("manager", Permissions::MANAGE_CHANNEL | Permissions::MANAGE_ROLES | Permissions::VIEW_CHANNEL, 5);
    const std::string server_override =
        R"({"name":"x","kind":"text","overrides":[{"target":{"type":"everyone"},"allow":8192,"deny":0}]})";

    // server_override allows a bit the manager does not hold, so even with MANAGE_ROLES it is
    // refused as not held.
    expect_refusals(world, {
        {"no right", &plain, "POST", "/channels", R"({"name":"x","kind":"text"})", 403, kNoManageChannel},
        {"unknown category", &manager, "POST", "/channels", R"({"name":"x","kind":"text","category":999})", 404,
         unknown_category(999)},
        {"overrides without MANAGE_ROLES", &channels_only, "POST", "/channels", server_override, 403, kNoManageRoles},
        {"override flag not held", &manager, "POST", "/channels", server_override, 403, kNotHeld},
        {"tab in name", &manager, "POST", "/channels", R"({"name":"a\tb","kind":"text"})", 400, kBadName},
    });
    // The kind is matched case-sensitively and is required.
    EXPECT_EQ(world.call("POST", "/channels", R"({"name":"x","kind":"Text"})", manager.token).status, 400u);
    EXPECT_EQ(world.call("POST", "/channels", R"({"name":"x"})", manager.token).status, 400u);

    // A refused creation has used up its id.
    const auto before = world.state().next_id.load();
    // The empty name is refused only after the id is drawn, so the next successful creation gets
    // before + 1.
    EXPECT_EQ(world.call("POST", "/channels", R"({"name":"","kind":"text"})", manager.token).status, 400u);
    // Targets with their keys either way round and in array form; the denied bit is masked.
    auto reply = world.call("POST", "/channels",
                            R"({"name":" Neu ","kind":"voice","category":null,"overrides":[)"
                            R"({"target":{"id":7,"type":"member"},"allow":1,"deny":0},)"
                            R"({"target":["role",9],"allow":0,"deny":4294967296}]})",
                            manager.token);
    ASSERT_EQ(reply.status, 201u) << reply.body;
    EXPECT_EQ(created_id(reply), before + 1);
    // allow 1 arrives as VIEW_CHANNEL, and the deny value above the defined flags leaves no bits
    // after masking.
    const std::vector<core::Override> overrides{
        {core::OverrideTarget::member(7), Permissions::VIEW_CHANNEL, Permissions::none()},
        {core::OverrideTarget::role(9), Permissions::none(), Permissions::none()}};
    EXPECT_EQ(world.events(), events_of(core::ChannelCreated{before + 1, std::nullopt, "Neu",
                                                                          core::ChannelKind::voice, overrides}));
    EXPECT_EQ(world.community().channels.at(before + 1).position, 0u);  // the first at the top level
}

TEST(ApiChannels, VisibilityIsTestedFirst) {
    StructureWorld world;
    const SignedIn manager =
        world.member_with("manager", Permissions::MANAGE_CHANNEL | Permissions::MANAGE_ROLES | Permissions::VIEW_CHANNEL, 5);
    const SignedIn friend_ = world.register_member("freund");
    const SignedIn outsider = world.outsider("outsider");
    // manager is denied VIEW_CHANNEL on kGeneral and belongs to conversation 800 but not to 801,
    // which holds the owner and friend_.
    world.commit({core::ChannelOverridesUpdated{kGeneral, {member_override(manager.user, {}, Permissions::VIEW_CHANNEL)}},
                  core::ConversationCreated{world.owner.user, core::Conversation{800, {manager.user, friend_.user}, {}, 0}},
                  core::ConversationCreated{world.owner.user, core::Conversation{801, {world.owner.user, friend_.user}, {}, 0}}});
    const std::string general = id_path("/channels", kGeneral);

    std::vector<Refusal> cases;
    // Each of the four channel routes is run against the same five situations.
    for (const auto& [method, suffix, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"PATCH", "", "{}"}, {"DELETE", "", ""}, {"POST", "/move", "{}"}, {"PUT", "/overrides", R"({"overrides":[]})"}}) {
        // Hidden, unknown, someone else's conversation and an outsider all get the same 404, so
        // none of them reveals whether the channel exists; unlike on the category routes, the
        // outsider does not get the not-member body.
        cases.push_back({"hidden by an override", &manager, method, general + suffix, body, 404, kChannelHidden});
        cases.push_back({"unknown", &manager, method, "/channels/999" + suffix, body, 404, kChannelHidden});
        cases.push_back({"someone else's conversation", &manager, method, "/channels/801" + suffix, body, 404,
                         kChannelHidden});
        cases.push_back({"outsider", &outsider, method, id_path("/channels", kLobby, suffix), body, 404, kChannelHidden});
        // In their own conversation the manager can see the channel but still lacks the right,
        // although they hold MANAGE_CHANNEL and MANAGE_ROLES at server level; the overrides route
        // names MANAGE_ROLES and the rest name MANAGE_CHANNEL.
        cases.push_back({"own conversation", &manager, method, "/channels/800" + suffix, body, 403,
                         suffix == "/overrides" ? kNoManageRoles : kNoManageChannel});
    }
    expect_refusals(world, cases);
}

TEST(ApiChannels, ChannelLevelRightChangesButDoesNotMove) {
    StructureWorld world;
    const SignedIn keeper = world.register_member("keeper");
    const SignedIn denied = world.member_with("denied", Permissions::MANAGE_CHANNEL, 5);
    // keeper holds MANAGE_CHANNEL only in kGeneral through an override; denied holds it at server
    // level but has it denied in kGeneral.
    world.commit({core::ChannelOverridesUpdated{kGeneral, {member_override(keeper.user, Permissions::MANAGE_CHANNEL),
                                                           member_override(denied.user, {}, Permissions::MANAGE_CHANNEL)}}});
    const std::string general = id_path("/channels", kGeneral);

    // A channel-level right lets keeper change and delete kGeneral but not move it or create
    // channels. A channel-level deny outweighs denied's server role for change, delete and move.
    expect_refusals(world, {
        {"move needs the server right", &keeper, "POST", general + "/move", "{}", 403, kNoManageChannel},
        {"create needs the server right", &keeper, "POST", "/channels", R"({"name":"x","kind":"text"})", 403,
         kNoManageChannel},
        {"denied in the channel: change", &denied, "PATCH", general, "{}", 403, kNoManageChannel},
        {"denied in the channel: delete", &denied, "DELETE", general, "", 403, kNoManageChannel},
        {"denied in the channel: move", &denied, "POST", general + "/move", "{}", 403, kNoManageChannel},
        {"unknown target category", &keeper, "PATCH", general, R"({"category":999})", 404, unknown_category(999)},
        {"bad name", &keeper, "PATCH", general, R"({"name":" "})", 400, kBadName},
    });

    // {} commits the unchanged parent and name.
    EXPECT_EQ(world.call("PATCH", general, "{}", keeper.token).status, 204u);
    EXPECT_EQ(world.events(), events_of(core::ChannelUpdated{kGeneral, kTextCategory, "allgemein"}));
    // null: out of the category to the end of the top level; the name null keeps the name.
    world.commit({core::ChannelCreated{900, std::nullopt, "oben", core::ChannelKind::text, {}}});
    // Channel 900 at the top level holds position 0, so kGeneral lands at 1 when it leaves its
    // category.
    EXPECT_EQ(world.call("PATCH", general, R"({"name":null,"category":null})", keeper.token).status, 204u);
    EXPECT_EQ(world.events(), events_of(core::ChannelUpdated{kGeneral, std::nullopt, "allgemein"}));
    EXPECT_EQ(world.community().channels.at(kGeneral).position, 1u);
    // Category 3 is kVoiceCategory, as the event shows.
    EXPECT_EQ(world.call("PATCH", general, R"({"category":3,"name":"neu"})", keeper.token).status, 204u);
    EXPECT_EQ(world.events(), events_of(core::ChannelUpdated{kGeneral, kVoiceCategory, "neu"}));

    EXPECT_EQ(world.call("DELETE", general, "", keeper.token).status, 204u);
    EXPECT_EQ(world.events(), events_of(core::ChannelDeleted{kGeneral}));
}

TEST(ApiChannels, MoveOrdersTheWholeParentIncludingHiddenChannels) {
    StructureWorld world;
    const SignedIn manager = world.member_with("manager", Permissions::MANAGE_CHANNEL | Permissions::VIEW_CHANNEL, 5);
    world.commit({core::ChannelCreated{900, std::nullopt, "a", core::ChannelKind::text, {}},
                  core::ChannelCreated{901, std::nullopt, "versteckt", core::ChannelKind::text,
                                       {member_override(manager.user, {}, Permissions::VIEW_CHANNEL)}},
                  core::ChannelCreated{902, std::nullopt, "c", core::ChannelKind::text, {}}});

    // The hidden 901 gives unknown_channel(901) rather than kChannelHidden; 902 cannot be placed
    // before itself, and channel 4 has another parent.
    expect_refusals(world, {
        {"before a hidden channel", &manager, "POST", "/channels/902/move", R"({"before":901})", 404, unknown_channel(901)},
        {"before itself", &manager, "POST", "/channels/902/move", R"({"before":902})", 404, unknown_channel(902)},
        {"before a channel of another parent", &manager, "POST", "/channels/902/move", R"({"before":4})", 404,
         unknown_channel(4)},
        {"unknown category", &manager, "POST", "/channels/902/move", R"({"category":999})", 404, unknown_category(999)},
    });

    // 901 stays in the order even though the manager cannot see it: Order{902, 900, 901}.
    EXPECT_EQ(world.call("POST", "/channels/902/move", R"({"before":900})", manager.token).status, 204u);
    using Order = std::vector<core::ChannelId>;
    EXPECT_EQ(world.events(),
              events_of(core::ChannelsReordered{manager.user, std::nullopt, Order{902, 900, 901}}));
    // {} takes a channel out of its category to the end of the top level.
    EXPECT_EQ(world.call("POST", id_path("/channels", kGeneral, "/move"), "{}", manager.token).status, 204u);
    EXPECT_EQ(world.events(), events_of(core::ChannelsReordered{manager.user, std::nullopt,
                                                                             Order{902, 900, 901, kGeneral}}));
    const auto after = world.community();
    EXPECT_EQ(after.channels.at(kGeneral).category, std::nullopt);
    // After kGeneral joins the top level, the hidden 901 still counts at position 2.
    EXPECT_EQ(after.channels.at(901).position, 2u);
}

TEST(ApiChannels, DeletionTakesWhatHangsOnTheChannel) {
    StructureWorld world;
    const SignedIn member = world.register_member("mitglied");
    const auto role = world.add_role(Permissions::none(), 1);
    // kLobby gets three things tied to it: a channel-scoped role assignment, a voice state and the
    // default-channel setting.
    world.assign(member.user, role, core::Scope::channel(kLobby));
    world.commit({core::VoiceStateChanged{member.user, kLobby, false, false, false, false}});
    {
        std::scoped_lock lock{world.state().community_mutex};
        // The default channel is set directly on the state under community_mutex.
        world.state().community.settings.default_channel = kLobby;
    }
    EXPECT_EQ(world.call("DELETE", id_path("/channels", kLobby), "", world.owner.token).status, 204u);
    EXPECT_EQ(world.events(), events_of(core::ChannelDeleted{kLobby}));
    EXPECT_EQ(world.community().settings.default_channel, std::nullopt);
    const auto after = world.community();
    EXPECT_FALSE(after.channels.contains(kLobby));
    EXPECT_EQ(after.settings.default_channel, std::nullopt);
    // The voice state and the channel-scoped assignment are removed along with the channel.
    EXPECT_FALSE(after.voice_states.contains(member.user));
    EXPECT_EQ(after.members.at(member.user).assignments.size(), 1u);  // the default role alone
}

TEST(ApiChannels, DeletionReleasesUploadsUsedOnlyThere) {
    StructureWorld world;
    const SignedIn keeper = world.register_member("keeper");
    // keeper may delete kGeneral only through this channel override.
    world.commit({core::ChannelOverridesUpdated{
        kGeneral, {core::Override{core::OverrideTarget::member(keeper.user), Permissions::MANAGE_CHANNEL, {}}}}});
    // Each upload gets a 64-character string of one letter chosen by id % 6, so 900, 901 and 902
    // get 'a', 'b' and 'c' and differ from each other.
    const auto upload = [&](core::FileId id) {
        return core::FileUploaded{world.owner.user, core::FileMeta{id, world.owner.user, "bild.png", "image/png", 3,
                                                                   std::string(64, static_cast<char>('a' + id % 6)), 0}};
    };
    core::MessageCreated message;
    message.message = 910;
    message.channel = kGeneral;
    message.author = world.owner.user;
    // The message in kGeneral uses files 900 and 901; 901 also backs emoji 903, and 902 is used
    // nowhere.
    message.attachments = {{900, "a", "image/png", 3}, {901, "b", "image/png", 3}};
    world.commit({upload(900), upload(901), upload(902), message,
                  core::EmojiCreated{world.owner.user, core::Emoji{903, "katze", 901, false, world.owner.user}}});

    EXPECT_EQ(world.call("DELETE", id_path("/channels", kGeneral), "", keeper.token).status, 204u);
    // The one used as an emoji too stays; the deleting member is the actor.
    EXPECT_EQ(world.events(), events_of(core::ChannelDeleted{kGeneral}, core::FileDeleted{keeper.user, 900, world.owner.user}));
    const auto after = world.community();
    EXPECT_FALSE(after.files.contains(900));
    EXPECT_TRUE(after.files.contains(901));
    // 902 was never attached in the channel, so it stays as well.
    EXPECT_TRUE(after.files.contains(902));
}

TEST(ApiOverrides, ChannelListReplacedWhole) {
    StructureWorld world;
    const SignedIn keeper = world.register_member("keeper");
    // MANAGE_ROLES in the channel through a member override, SEND_MESSAGES taken away there.
    world.commit({core::ChannelOverridesUpdated{
        kGeneral, {member_override(keeper.user, Permissions::MANAGE_ROLES, Permissions::SEND_MESSAGES)}}});
    const std::string path = id_path("/channels", kGeneral, "/overrides");
    // deny_send touches a flag that the keeper lacks in kGeneral.
    const std::string deny_send = R"({"overrides":[{"target":{"type":"everyone"},"allow":0,"deny":4}]})";

    expect_refusals(world, {
        {"flag not held in the channel", &keeper, "PUT", path, deny_send, 403, kNotHeld},
        {"category list needs the server right", &keeper, "PUT", "/categories/2/overrides", R"({"overrides":[]})", 403,
         kNoManageRoles},
    });
    // Each body is malformed: no overrides key, no deny, an everyone target carrying an id, or an
    // unknown target type.
    for (const std::string& body : {std::string{"{}"}, std::string{R"({"overrides":[{"target":{"type":"everyone"},"allow":0}]})"},
                                   std::string{R"({"overrides":[{"target":{"type":"everyone","id":5},"allow":0,"deny":0}]})"},
                                   std::string{R"({"overrides":[{"target":{"type":"gast"},"allow":0,"deny":0}]})"}}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(world.call("PUT", path, body, world.owner.token).status, 400u);
    }

    // The keeper may hand out what they hold there, and so lock themselves out.
    const std::string keep_view =
        R"({"overrides":[{"target":["everyone",null],"allow":1,"deny":0},{"target":{"type":"role","id":999},"allow":0,"deny":0}]})";
    // The everyone target comes in array form with a null id, and the unknown role 999 is kept as
    // given.
    EXPECT_EQ(world.call("PUT", path, keep_view, keeper.token).status, 204u);
    const std::vector<core::Override> list{{core::OverrideTarget::everyone(), Permissions::VIEW_CHANNEL, {}},
                                           {core::OverrideTarget::role(999), {}, {}}};
    EXPECT_EQ(world.events(), events_of(core::ChannelOverridesUpdated{kGeneral, list}));
    // The new list replaced keeper's own override, so keeper lost MANAGE_ROLES there and the same
    // PUT is now refused.
    EXPECT_EQ(world.call("PUT", path, keep_view, keeper.token).status, 403u);

    // The owner may set bits no role has; every bit above the defined flags is dropped.
    EXPECT_EQ(world.call("PUT", path, R"({"overrides":[{"target":{"id":7,"type":"member"},"allow":4294967295,"deny":0}]})",
                         world.owner.token)
                  .status,
              204u);
    EXPECT_EQ(world.events(), events_of(core::ChannelOverridesUpdated{
                                  kGeneral, {member_override(7, Permissions::all())}}));
    // An empty list is accepted and published as an empty list.
    EXPECT_EQ(world.call("PUT", path, R"({"overrides":[]})", world.owner.token).status, 204u);
    EXPECT_EQ(world.events(), events_of(core::ChannelOverridesUpdated{kGeneral, {}}));
}

TEST(ApiOverrides, CategoryListAtServerLevel) {
    StructureWorld world;
    const SignedIn plain = world.register_member("plain");
    // manager holds MANAGE_ROLES and VIEW_CHANNEL only through a server-level role.
    const SignedIn manager = world.member_with("manager", Permissions::MANAGE_ROLES | Permissions::VIEW_CHANNEL, 5);
    const SignedIn outsider = world.outsider("outsider");
    // Not even able to see the category's channels: the route does not ask.
    world.commit({core::CategoryOverridesUpdated{kTextCategory, {member_override(manager.user, {}, Permissions::VIEW_CHANNEL)}}});
    const std::string grant_server = R"({"overrides":[{"target":{"type":"everyone"},"allow":8192,"deny":0}]})";

    // The outsider gets the not-member body before the unknown id is looked up; the manager is
    // refused for the bit they do not hold.
    expect_refusals(world, {
        {"outsider", &outsider, "PUT", "/categories/999/overrides", grant_server, 403, kNotMember},
        {"no right", &plain, "PUT", "/categories/2/overrides", grant_server, 403, kNoManageRoles},
        {"unknown", &manager, "PUT", "/categories/999/overrides", grant_server, 404, unknown_category(999)},
        {"flag not held", &manager, "PUT", "/categories/2/overrides", grant_server, 403, kNotHeld},
    });
    // The manager holds VIEW_CHANNEL, so allowing it passes the held-flag check.
    const std::string grant_view = R"({"overrides":[{"target":{"type":"everyone"},"allow":1,"deny":0}]})";
    EXPECT_EQ(world.call("PUT", "/categories/2/overrides", grant_view, manager.token).status, 204u);
    EXPECT_EQ(world.events(), events_of(core::CategoryOverridesUpdated{
                                  kTextCategory, {{core::OverrideTarget::everyone(), Permissions::VIEW_CHANNEL, {}}}}));
    EXPECT_EQ(world.call("PUT", "/categories/2/overrides", R"({"overrides":[]})", manager.token).status, 204u);
    EXPECT_EQ(world.events(), events_of(core::CategoryOverridesUpdated{kTextCategory, {}}));
    // An empty list removes the category's entry from the override map rather than keeping an
    // empty one.
    EXPECT_FALSE(world.community().server.category_overrides.contains(kTextCategory));
}

}  // namespace
}  // namespace corvane::server::testing
