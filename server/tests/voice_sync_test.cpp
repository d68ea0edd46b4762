/*
 * Checks how voice membership reaches the router: sync_sfu writes each present member's stream
 * mask and the streams it watches, and a committed voice state event makes AppState recompute a
 * member's rights from its own flags and channel permissions, then sync them.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/join.hpp"
#include "server/src/state/app_state.hpp"
#include "server/src/state/voice_rooms.hpp"
#include "sfu/src/router.hpp"

namespace corvane::server {
namespace {

VoiceMember member(core::UserId user, std::uint32_t participant, bool stream, bool video,
                   std::set<std::pair<core::UserId, VideoSource>> watched = {}) {
    VoiceMember m;
    m.user = user;
    m.participant = participant;
    m.may_stream = stream;
    m.may_video = video;
    m.watched = std::move(watched);
    return m;
}

struct UnitView {
    std::uint8_t streams = 0;
    std::vector<sfu::WatchedStream> watching;
};

// Reads a participant's mask and watching list under inspect; an unknown id gives a zero mask and
// an empty list.
UnitView unit_view(sfu::SharedRouter& router, sfu::ParticipantId id) {
    return router.inspect([&](const sfu::SfuRouter& r) {
        const auto* p = r.participant(id);
        return p ? UnitView{p->video_streams, p->watching} : UnitView{};
    });
}

TEST(VoiceSync, PushesStreamMasksAndWatchedStreamsOfPresentMembers) {
    sfu::SharedRouter router;
    const auto a = router.add_participant(10, 1).participant;
    const auto b = router.add_participant(10, 2).participant;
    const auto c = router.add_participant(10, 3).participant;
    // 1 watches 2's screen and camera and 9's screen; 9 is not in the room (left for now).
    std::vector<VoiceMember> members = {
        member(1, a, false, false, {{2, VideoSource::screen}, {2, VideoSource::camera}, {9, VideoSource::screen}}),
        member(2, b, true, true),
        member(3, c, true, false),
    };
    VoiceRooms::sync_sfu(members, router);
    // The masks follow the rights: none gives 0, streaming alone 0x02, both 0x06, so the video
    // right adds 0x04.
    EXPECT_EQ(unit_view(router, a).streams, 0x00);
    EXPECT_EQ(unit_view(router, b).streams, 0x06);
    EXPECT_EQ(unit_view(router, c).streams, 0x02);
    // Only 2's streams are pushed; the wish for 9 has no participant to point at and is skipped.
    EXPECT_EQ(unit_view(router, a).watching, (std::vector<sfu::WatchedStream>{{b, 1}, {b, 2}}));
    EXPECT_EQ(members.front().watched.size(), 3u) << "the absent user's stream stays wanted";

    // Once 9 joins, the remembered wish takes effect.
    const auto d = router.add_participant(10, 9).participant;
    members.push_back(member(9, d, true, false));
    VoiceRooms::sync_sfu(members, router);
    // 9's screen now appears as stream 1 of d.
    EXPECT_EQ(unit_view(router, a).watching, (std::vector<sfu::WatchedStream>{{b, 1}, {b, 2}, {d, 1}}));

    // Participants the unit has already dropped are no error.
    router.remove(b);
    // With b gone from the router, the sync still updates the others.
    VoiceRooms::sync_sfu(members, router);
    EXPECT_EQ(unit_view(router, c).streams, 0x02);
}

TEST(VoiceSync, CommitRecomputesStreamRightsFromVoiceStateAndPermissions) {
    AppState::Init init;
    init.community = core::Community::seeded("Test", core::JoinPolicy::open, {1, 2, 3, 4, 5});
    core::Profile profile;
    profile.username = "a";
    // Applying the join events makes user 7 a community member, so it has channel permissions to
    // read below.
    for (const auto& e : core::actions::join_events(init.community, 7, profile)) init.community.apply(e);
    auto state = AppState::create(std::move(init));
    auto router = std::make_shared<sfu::SharedRouter>();
    state->set_sfu(SfuLink{"127.0.0.1:8641", router});
    const auto participant = router->add_participant(5, 7).participant;
    {
        std::scoped_lock lock{state->voice_mutex};
        // The room entry starts with no rights, so the rights seen below come from commit.
        state->voice.rooms[5].members.push_back(member(7, participant, false, false));
    }
    core::VoiceStateChanged joined;
    joined.user = 7;
    joined.channel = 5;  // the seeded voice channel
    joined.self_stream = true;
    joined.self_video = true;
    {
        std::scoped_lock lock{state->community_mutex};
        // commit is called while community_mutex is held.
        state->commit({joined});
    }
    const auto perms = state->community.channel_permissions(7, 5);
    ASSERT_TRUE(perms.contains(core::Permissions::STREAM | core::Permissions::VIDEO)) << "the default role grants both";
    const auto& entry = state->voice.rooms.at(5).members.front();
    EXPECT_TRUE(entry.may_stream);
    EXPECT_TRUE(entry.may_video);
    EXPECT_EQ(unit_view(*router, participant).streams, 0x06);

    // Leaving voice takes the rights away again.
    core::VoiceStateChanged left;
    left.user = 7;
    {
        std::scoped_lock lock{state->community_mutex};
        state->commit({left});
    }
    EXPECT_FALSE(state->voice.rooms.at(5).members.front().may_stream);
    EXPECT_EQ(unit_view(*router, participant).streams, 0);
}

}  // namespace
}  // namespace corvane::server
