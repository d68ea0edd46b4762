#pragma once

#include <optional>
#include <string_view>

#include "core/src/community.hpp"
#include "core/src/errors.hpp"
#include "core/src/events.hpp"
#include "core/src/ids.hpp"
#include "core/src/result.hpp"

namespace corvane::core {

// The new parent of a channel update: keep the current one, or set it (none
// meaning the top level). A request leaves the field out, sends null, or an id.
struct ParentUpdate {
    bool keep = true;
    std::optional<CategoryId> category;

    static ParentUpdate keep_current() { return ParentUpdate{true, std::nullopt}; }
    static ParentUpdate top_level() { return ParentUpdate{false, std::nullopt}; }
    static ParentUpdate to(CategoryId category) { return ParentUpdate{false, category}; }

    bool operator==(const ParentUpdate&) const = default;
};

namespace actions {

// Moves a category before `before` (or to the end); one categories_reordered.
Result<CategoriesReordered, CoreError> move_category(const Community& community, UserId actor,
                                                     CategoryId category,
                                                     std::optional<CategoryId> before);

// Moves a channel under `parent` (none: top level), before `before` or to the
// end there; one channels_reordered.
Result<ChannelsReordered, CoreError> move_channel(const Community& community, UserId actor,
                                                  ChannelId channel,
                                                  std::optional<CategoryId> parent,
                                                  std::optional<ChannelId> before);

// Renames a channel and/or gives it another parent; one channel_updated that
// carries both fields in full.
Result<ChannelUpdated, CoreError> update_channel(const Community& community, UserId actor,
                                                 ChannelId channel,
                                                 std::optional<std::string_view> name,
                                                 ParentUpdate parent);

}  // namespace actions
}  // namespace corvane::core
