/*
 * Validates structural edits (reordering categories, moving channels within or between parents,
 * renaming or reparenting a channel) and returns each as an event instead of changing the
 * community. The two move actions rebuild the full id order of the affected list: the current
 * order without the moved item, with it inserted ahead of `before` or at the end without one.
 * Permission checks come first in every action. move_channel needs MANAGE_CHANNEL both at server
 * level and in the channel, update_channel only in the channel.
 */
#include "core/src/structure.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include "core/src/names.hpp"

namespace corvane::core::actions {

Result<CategoriesReordered, CoreError> move_category(const Community& community, UserId actor,
                                                     CategoryId category,
                                                     std::optional<CategoryId> before) {
    if (!community.members.contains(actor)) return Err{CoreError::not_member()};
    if (!community.base_permissions(actor).contains(Permissions::MANAGE_CHANNEL)) {
        return Err{CoreError::missing_permission(Permissions::MANAGE_CHANNEL)};
    }
    if (!community.categories.contains(category)) return Err{CoreError::unknown_category(category)};
    if (before && !community.categories.contains(*before)) return Err{CoreError::unknown_category(*before)};

    std::vector<CategoryId> order;
    // Rebuilt from the full sorted list, so the event carries every category's id in its new
    // order.
    for (const Category& c : community.sorted_categories()) {
        if (c.id != category) order.push_back(c.id);
    }
    // `before` naming the moved category itself is not in the list: it goes last.
    auto at = before ? std::find(order.begin(), order.end(), *before) : order.end();
    order.insert(at, category);
    return CategoriesReordered{actor, std::move(order)};
}

Result<ChannelsReordered, CoreError> move_channel(const Community& community, UserId actor,
                                                  ChannelId channel,
                                                  std::optional<CategoryId> parent,
                                                  std::optional<ChannelId> before) {
    if (!community.members.contains(actor)) return Err{CoreError::not_member()};
    // Moving reshapes the whole structure, so it needs the right at server
    // level as well as in the channel.
    if (!community.base_permissions(actor).contains(Permissions::MANAGE_CHANNEL)) {
        return Err{CoreError::missing_permission(Permissions::MANAGE_CHANNEL)};
    }
    if (auto allowed = community.require_channel_permission(actor, channel, Permissions::MANAGE_CHANNEL);
        !allowed) {
        return Err{allowed.error()};
    }
    if (parent && !community.categories.contains(*parent)) return Err{CoreError::unknown_category(*parent)};
    // An anchor that is missing, is the moved channel, sits under another parent or is hidden from
    // the actor is reported the same as an unknown channel.
    if (before) {
        auto it = community.channels.find(*before);
        const bool usable = it != community.channels.end() && *before != channel &&
                            it->second.category == parent &&
                            community.channel_permissions(actor, *before).contains(Permissions::VIEW_CHANNEL);
        if (!usable) return Err{CoreError::unknown_channel(*before)};
    }

    std::vector<ChannelId> order;
    // Only the target parent's channels are listed; a channel arriving from another parent is not
    // among them, so the filter removes nothing and it is simply inserted.
    for (const ChannelInfo& c : community.channels_under(parent)) {
        if (c.id != channel) order.push_back(c.id);
    }
    auto at = before ? std::find(order.begin(), order.end(), *before) : order.end();
    order.insert(at, channel);
    return ChannelsReordered{actor, parent, std::move(order)};
}

Result<ChannelUpdated, CoreError> update_channel(const Community& community, UserId actor,
                                                 ChannelId channel,
                                                 std::optional<std::string_view> name,
                                                 ParentUpdate parent) {
    // Unlike move_channel, only the right in the channel itself is checked, not at server level.
    if (auto allowed = community.require_channel_permission(actor, channel, Permissions::MANAGE_CHANNEL);
        !allowed) {
        return Err{allowed.error()};
    }
    // A conversation never gets here: its participants lack MANAGE_CHANNEL.
    const ChannelInfo& current = community.channels.at(channel);

    std::optional<CategoryId> category = current.category;
    // With `keep` the current category stays; otherwise an empty category moves the channel to top
    // level and a set one must exist.
    if (!parent.keep) {
        if (parent.category && !community.categories.contains(*parent.category)) {
            return Err{CoreError::unknown_category(*parent.category)};
        }
        category = parent.category;
    }

    std::string new_name = current.name;
    if (name) {
        auto valid = validate_name(*name);
        if (!valid) return Err{valid.error()};
        // The name returned by validate_name is stored, not the raw input.
        new_name = std::move(valid.value());
    }
    return ChannelUpdated{channel, category, std::move(new_name)};
}

}  // namespace corvane::core::actions
