/*
 * Tests channel and category structure: the order lists are sorted by position and then id, and
 * move_category, move_channel and update_channel are checked for the events they build and the
 * errors they report. Moves return the complete new order of the affected list rather than a
 * single position, and applying a category event writes the list back as positions 0, 1, 2. The
 * managing member holds MANAGE_CHANNEL at server level, the plain member only VIEW_CHANNEL, and
 * the owner no role.
 */
#include "core/src/structure.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/tests/community_fixture.hpp"

namespace corvane::core {
namespace {

using namespace corvane::core::testing;
using P = Permissions;

constexpr UserId kManager = 1;  // MANAGE_CHANNEL and VIEW_CHANNEL at server level
constexpr UserId kPlain = 2;    // VIEW_CHANNEL only
// Holds no role; move_category below still accepts the owner.
constexpr UserId kOwner = 3;

Community world() {
    Community c;
    c.server.owner = kOwner;
    add_role(c, 1, P::MANAGE_CHANNEL | P::VIEW_CHANNEL);
    add_role(c, 2, P::VIEW_CHANNEL);
    add_member(c, kManager, {on_server(1)});
    add_member(c, kPlain, {on_server(2)});
    add_member(c, kOwner);
    return c;
}

// The sorted views hold reference wrappers, so each entry is unwrapped with get() to read its id.
std::vector<Id> ids(const auto& refs) {
    std::vector<Id> out;
    for (const auto& r : refs) out.push_back(r.get().id);
    return out;
}

TEST(StructureOrder, PositionThenId) {
    Community c;
    add_category(c, 3, 0);
    add_category(c, 8, 0);
    add_category(c, 2, 5);
    add_category(c, 9, 1);
    // Categories 3 and 8 tie at position 0 and are ordered by id, then come 9 at 1 and 2 at 5.
    EXPECT_EQ(ids(c.sorted_categories()), (std::vector<Id>{3, 8, 9, 2}));

    add_channel(c, 10, 3, 2);
    add_channel(c, 11, 3, 0);
    add_channel(c, 12, 3, 1);
    add_channel(c, 14, std::nullopt, 1);
    add_channel(c, 13, std::nullopt, 1);
    add_channel(c, 15, 8, 0);
    add_conversation(c, 16, {1});
    // Top-level channels 13 and 14 tie at 1 and sort by id; conversation 16 appears in neither
    // list, and an unknown category gives an empty list.
    EXPECT_EQ(ids(c.channels_under(3)), (std::vector<Id>{11, 12, 10}));
    EXPECT_EQ(ids(c.channels_under(std::nullopt)), (std::vector<Id>{13, 14}));
    EXPECT_TRUE(c.channels_under(404).empty());
}

TEST(MoveCategory, BuildsTheWholeNewOrder) {
    Community c = world();
    add_category(c, 3, 0);
    add_category(c, 8, 0);
    add_category(c, 2, 5);

    // The order is 3, 8, 2; taking 2 out and inserting it before 8 gives 3, 2, 8.
    auto moved = actions::move_category(c, kManager, 2, 8);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, (CategoriesReordered{kManager, {3, 2, 8}}));
    // Applying the event renumbers the categories by their place in the list.
    c.apply(*moved);
    EXPECT_EQ(c.categories.at(3).position, 0u);
    EXPECT_EQ(c.categories.at(2).position, 1u);
    EXPECT_EQ(c.categories.at(8).position, 2u);

    // With order 3, 2, 8, no anchor puts 3 last, and naming 3 itself as anchor gives the same
    // result.
    EXPECT_EQ(actions::move_category(c, kManager, 3, std::nullopt)->categories, (std::vector<Id>{2, 8, 3}));
    EXPECT_EQ(actions::move_category(c, kManager, 3, 3)->categories, (std::vector<Id>{2, 8, 3}));
    EXPECT_EQ(actions::move_category(c, kOwner, 8, 3)->categories, (std::vector<Id>{8, 3, 2}));

    struct Case {
        UserId actor;
        CategoryId category;
        std::optional<CategoryId> before;
        CoreError error;
    };
    // The unknown category 77 is reported before the unknown anchor 78.
    const Case cases[] = {
        {404, 2, std::nullopt, CoreError::not_member()},
        {kPlain, 2, std::nullopt, CoreError::missing_permission(P::MANAGE_CHANNEL)},
        {kManager, 77, 78, CoreError::unknown_category(77)},
        {kManager, 2, 78, CoreError::unknown_category(78)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.error.message());
        auto r = actions::move_category(c, k.actor, k.category, k.before);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), k.error);
    }
}

TEST(MoveChannel, PlacesUnderParentBeforeSibling) {
    Community c = world();
    add_category(c, 20);
    add_category(c, 21);
    add_channel(c, 30, 20, 0);
    add_channel(c, 31, 20, 1);
    add_channel(c, 32, 20, 2);
    add_channel(c, 40, 21, 0);
    add_channel(c, 41, 21, 1);
    add_channel(c, 50, std::nullopt, 0);
    add_conversation(c, 60, {kManager});

    // 32 goes before 30 in category 20; the event names the parent and the whole new list.
    auto moved = actions::move_channel(c, kManager, 32, 20, 30);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, (ChannelsReordered{kManager, 20, {32, 30, 31}}));
    EXPECT_EQ(actions::move_channel(c, kManager, 30, 20, std::nullopt)->channels, (std::vector<Id>{31, 32, 30}));
    // A channel moved in from category 21 appears only in the target parent's list; the source
    // list is not part of the event.
    EXPECT_EQ(actions::move_channel(c, kManager, 40, 20, 31)->channels, (std::vector<Id>{30, 40, 31, 32}));
    EXPECT_EQ(actions::move_channel(c, kManager, 40, std::nullopt, std::nullopt)->channels,
              (std::vector<Id>{50, 40}));

    c.apply(*actions::move_channel(c, kManager, 40, 20, 31));
    EXPECT_EQ(ids(c.channels_under(20)), (std::vector<Id>{30, 40, 31, 32}));
    EXPECT_EQ(ids(c.channels_under(21)), (std::vector<Id>{41}));

    // A manager at server level who is denied the right in the moved channel.
    Community denied = c;
    denied.channels.at(31).overrides = {deny_for(OverrideTarget::everyone(), P::MANAGE_CHANNEL)};
    // A sibling hidden from the actor cannot serve as anchor.
    Community hidden = c;
    hidden.channels.at(30).overrides = {deny_for(OverrideTarget::everyone(), P::VIEW_CHANNEL)};
    // A channel-level grant alone does not allow moving.
    Community granted = c;
    granted.channels.at(31).overrides = {allow_for(OverrideTarget::member(kPlain), P::MANAGE_CHANNEL)};

    struct Case {
        const char* name;
        const Community* community;
        UserId actor;
        ChannelId channel;
        std::optional<CategoryId> parent;
        std::optional<ChannelId> before;
        CoreError error;
    };
    // A conversation is refused for lacking the right, not as unknown. Every unusable anchor,
    // whether the channel itself, one under another parent, a conversation, an unknown id or a
    // channel the actor cannot view, is reported as unknown_channel; unlike move_category, naming
    // the moved channel as its own anchor is refused.
    const Case cases[] = {
        {"not a member", &c, 404, 31, 20, std::nullopt, CoreError::not_member()},
        {"no server right", &granted, kPlain, 31, 20, std::nullopt,
         CoreError::missing_permission(P::MANAGE_CHANNEL)},
        {"no channel right", &denied, kManager, 31, 20, std::nullopt,
         CoreError::missing_permission(P::MANAGE_CHANNEL)},
        {"unknown channel", &c, kManager, 99, 20, std::nullopt, CoreError::unknown_channel(99)},
        {"conversation", &c, kManager, 60, 20, std::nullopt, CoreError::missing_permission(P::MANAGE_CHANNEL)},
        {"unknown parent", &c, kManager, 31, 77, 30, CoreError::unknown_category(77)},
        {"before itself", &c, kManager, 31, 20, 31, CoreError::unknown_channel(31)},
        {"before in another parent", &c, kManager, 31, 20, 50, CoreError::unknown_channel(50)},
        {"before in another category", &c, kManager, 31, 20, 41, CoreError::unknown_channel(41)},
        {"before a conversation", &c, kManager, 31, 20, 60, CoreError::unknown_channel(60)},
        {"before unknown", &c, kManager, 31, 20, 98, CoreError::unknown_channel(98)},
        {"before hidden", &hidden, kManager, 31, 20, 30, CoreError::unknown_channel(30)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = actions::move_channel(*k.community, k.actor, k.channel, k.parent, k.before);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), k.error);
    }
}

TEST(UpdateChannel, CarriesNameAndParentInFull) {
    Community c = world();
    add_category(c, 20);
    add_category(c, 21);
    // add_channel returns the stored channel, so its name is set in place.
    add_channel(c, 30, 20, 0).name = "alt";
    add_conversation(c, 60, {kManager});

    using actions::update_channel;
    // An absent name keeps the old one and a given name is trimmed; the parent is kept, cleared to
    // top level or set, and the event carries both name and parent in full.
    EXPECT_EQ(*update_channel(c, kManager, 30, std::nullopt, ParentUpdate::keep_current()),
              (ChannelUpdated{30, 20, "alt"}));
    EXPECT_EQ(*update_channel(c, kManager, 30, "  neu  ", ParentUpdate::keep_current()),
              (ChannelUpdated{30, 20, "neu"}));
    EXPECT_EQ(*update_channel(c, kManager, 30, std::nullopt, ParentUpdate::top_level()),
              (ChannelUpdated{30, std::nullopt, "alt"}));
    EXPECT_EQ(*update_channel(c, kManager, 30, "x", ParentUpdate::to(21)), (ChannelUpdated{30, 21, "x"}));

    // The right is computed per channel: an override can grant it.
    Community granted = c;
    granted.channels.at(30).overrides = {allow_for(OverrideTarget::member(kPlain), P::MANAGE_CHANNEL)};
    // kPlain lacks the right at server level, yet the channel override lets it rename, unlike with
    // move_channel.
    EXPECT_TRUE(update_channel(granted, kPlain, 30, "y", ParentUpdate::keep_current()));

    struct Case {
        const char* name;
        UserId actor;
        ChannelId channel;
        std::optional<std::string_view> new_name;
        ParentUpdate parent;
        CoreError error;
    };
    // The unknown category is reported before the empty name, and a conversation is refused for
    // lacking the right.
    const Case cases[] = {
        {"not a member", 404, 30, "x", ParentUpdate::keep_current(), CoreError::not_member()},
        {"unknown channel", kManager, 99, "x", ParentUpdate::keep_current(), CoreError::unknown_channel(99)},
        {"missing right", kPlain, 30, "x", ParentUpdate::keep_current(),
         CoreError::missing_permission(P::MANAGE_CHANNEL)},
        {"conversation", kManager, 60, "x", ParentUpdate::keep_current(),
         CoreError::missing_permission(P::MANAGE_CHANNEL)},
        {"category before name", kManager, 30, "", ParentUpdate::to(77), CoreError::unknown_category(77)},
        {"invalid name", kManager, 30, " \t ", ParentUpdate::to(21), CoreError::invalid_name()},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = update_channel(c, k.actor, k.channel, k.new_name, k.parent);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), k.error);
    }
}

}  // namespace
}  // namespace corvane::core
