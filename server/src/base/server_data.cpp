/*
 * Builds the stored form of a created message with an empty last field, and turns a removed
 * container's changed rows into deletes.
 */
#include "server/src/base/server_data.hpp"

namespace corvane::server {

core::Message stored_message(const core::MessageCreated& e) {
    return core::Message{e.message,      e.channel,  e.author,           e.body, e.attachments,
                         e.timestamp_ms, e.mentions, e.mention_everyone, {}};
}

void ChangedMessages::drop_container(core::Id container) {
    for (auto& row : rows) {
        if (row.container != container) continue;
        // Clearing both pointers is what marks an entry as a delete; entries of other containers
        // stay as they are.
        row.created.reset();
        row.changed.reset();
    }
}

}  // namespace corvane::server
