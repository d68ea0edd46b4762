/*
 * Checks the emoji rules against the small World that emoji_world builds. It covers which names
 * is_valid_emoji_name accepts, which error create_emoji, rename_emoji and delete_emoji report when
 * single conditions are broken, what they return on success, and that emoji_by_name matches names
 * exactly. Each order row pairs a label, one change to a default case that would otherwise
 * succeed, and the error that change should produce.
 */
#include "core/src/emojis.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/tests/rules_world.hpp"

namespace corvane::core::testing {
namespace {

constexpr UserId kManager = kActor;
constexpr RoleId kManagerRole = kActorRole;
constexpr EmojiId kParty = 40;

World emoji_world() {
    World w;
    w.actor(Permissions::MANAGE_EMOJIS).member(kOther);
    // Two emojis exist, "party" as 40 and "ok" as 41. So a max_emojis of 2 already counts as full,
    // and "ok" is a name owned by a different emoji than kParty.
    w.community.emojis[kParty] = Emoji{kParty, "party", 7, false, 3};
    w.community.emojis[41] = Emoji{41, "ok", 8, false, 3};
    return w;
}

TEST(EmojiNames, AsciiLowerCaseDigitsAndUnderscore) {
    struct Case {
        std::string name;
        bool valid;
    };
    // Lengths 2 to 32 pass. One or 33 characters, upper case, hyphens, non-ASCII letters,
    // surrounding spaces and the empty string fail.
    const Case cases[] = {
        {"ok", true},         {"party_parrot", true}, {std::string(32, 'a'), true}, {"a1_", true},
        {"a", false},         {std::string(33, 'a'), false}, {"Party", false},     {"party-parrot", false},
        {"café", false},      {" ok", false},         {"ok ", false},              {"", false},
    };
    for (const auto& c : cases) {
        // Tags any failure with the name under test.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_emoji_name(c.name), c.valid);
    }
}

// The defaults describe a create that passes every check: a manager holding MANAGE_EMOJIS and a
// fresh, valid name.
struct CreateCase {
    World world = emoji_world();
    UserId actor = kManager;
    std::string name = "neu";
};

TEST(CreateEmoji, ReportsTheFirstViolationInOrder) {
    const std::vector<OrderRow<CreateCase, CoreError>> rows = {
        {"not a member", [](CreateCase& s) { s.actor = 99; }, CoreError::not_member()},
        {"MANAGE_EMOJIS missing",
         [](CreateCase& s) { s.world.community.server.roles.at(kManagerRole).permissions = {}; },
         CoreError::missing_permission(Permissions::MANAGE_EMOJIS)},
        {"name invalid", [](CreateCase& s) { s.name = "Neu"; }, CoreError::invalid_emoji_name()},
        {"name taken", [](CreateCase& s) { s.name = "party"; }, CoreError::emoji_name_taken()},
        {"limit reached", [](CreateCase& s) { s.world.community.settings.max_emojis = 2; }, CoreError::too_many_emojis()},
    };
    expect_check_order(CreateCase{}, rows, [](CreateCase& s) {
        // The new emoji id 42 and file 9 stay fixed, so only the world, actor and name vary per
        // row.
        return actions::create_emoji(s.world.community, s.actor, 42, s.name, 9);
    });
    // With no change applied, the result records the acting user both as the event's actor and as
    // the emoji's creator, with animated false.
    const CreateCase s;
    EXPECT_EQ(actions::create_emoji(s.world.community, kManager, 42, "neu", 9).value(),
              (EmojiCreated{kManager, Emoji{42, "neu", 9, false, kManager}}));
}

TEST(RenameAndDeleteEmoji, ReportTheFirstViolationInOrder) {
    struct Case {
        World world = emoji_world();
        UserId actor = kManager;
        EmojiId emoji = kParty;
        std::string name = "fiesta";
    };
    const std::vector<OrderRow<Case, CoreError>> rows = {
        {"not a member", [](Case& s) { s.actor = 99; }, CoreError::not_member()},
        {"MANAGE_EMOJIS missing", [](Case& s) { s.world.community.server.roles.at(kManagerRole).permissions = {}; },
         CoreError::missing_permission(Permissions::MANAGE_EMOJIS)},
        {"unknown emoji", [](Case& s) { s.emoji = 77; }, CoreError::unknown_emoji(77)},
        {"name invalid", [](Case& s) { s.name = "x"; }, CoreError::invalid_emoji_name()},
        {"name taken by another", [](Case& s) { s.name = "ok"; }, CoreError::emoji_name_taken()},
    };
    expect_check_order(Case{}, rows, [](Case& s) {
        return actions::rename_emoji(s.world.community, s.actor, s.emoji, s.name);
    });
    // delete_emoji takes no name, so only the membership, permission and unknown-emoji rows apply
    // to it.
    const std::vector<OrderRow<Case, CoreError>> delete_rows(rows.begin(), rows.begin() + 3);
    expect_check_order(Case{}, delete_rows, [](Case& s) {
        return actions::delete_emoji(s.world.community, s.actor, s.emoji);
    });

    // Keeping one's own name is no clash, and a lowered limit does not block renames or deletes.
    World w = emoji_world();
    // A limit of 0 sits below the two emojis already present.
    w.community.settings.max_emojis = 0;
    // Renaming kParty to "party" is no clash because the name belongs to the same emoji, and the
    // returned emoji equals the stored one.
    EXPECT_EQ(actions::rename_emoji(w.community, kManager, kParty, "party").value(),
              (EmojiUpdated{kManager, Emoji{kParty, "party", 7, false, 3}}));
    EXPECT_EQ(actions::delete_emoji(w.community, kManager, kParty).value(), (EmojiDeleted{kManager, kParty}));
}

TEST(EmojiByName, FindsExactNames) {
    const World w = emoji_world();
    ASSERT_NE(emoji_by_name(w.community, "ok"), nullptr);
    EXPECT_EQ(emoji_by_name(w.community, "ok")->id, 41u);
    // Lookup is case-sensitive and does not match prefixes.
    EXPECT_EQ(emoji_by_name(w.community, "OK"), nullptr);
    EXPECT_EQ(emoji_by_name(w.community, "par"), nullptr);
}

}  // namespace
}  // namespace corvane::core::testing
