#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/src/json/json.hpp"

namespace corvane::core::forms_detail {

// Reads a record whose form merges a part's keys into its own flat object (ChannelInfo,
// MemberInfo). Its own keys are read at once as they come; every other key is held back with
// its value, and once the object has ended the part is read from the held keys as one held
// object. So errors of the own keys surface in place, the missing own keys are reported before
// anything about the part, and the part's errors are placed after the closing brace.
//   read_own(r, index)       reads own key `index`
//   check_missing(r, seen)   fails for a required own key that did not occur
//   read_part(held_reader)   reads the part from the held object
template <std::size_t N, class ReadOwn, class CheckMissing, class ReadPart>
bool read_flattened(json::Reader& r, std::string_view type_name, const std::array<std::string_view, N>& own,
                    ReadOwn&& read_own, CheckMissing&& check_missing, ReadPart&& read_part) {
    if (!r.begin_object(json::Expect{"struct ", type_name})) return false;
    std::array<bool, N> seen{};
    std::string held;
    json::Writer held_writer{held};
    held_writer.begin_object();
    bool ok = true;
    bool more = true;
    for (std::size_t i = 0; ok; ++i) {
        std::string_view key;
        ok = r.next_key(i, key, more);
        if (!ok || !more) break;
        std::size_t index = 0;
        while (index < N && own[index] != key) ++index;
        if (index == N) {
            held_writer.key(key);  // copied before the value is read: the key view ends there
            std::string_view value;
            ok = r.capture_value(value);
            if (ok) held_writer.raw(value);
            continue;
        }
        if (seen[index]) {
            ok = r.fail(json::duplicate_field(own[index]));
            break;
        }
        seen[index] = true;
        ok = read_own(r, index);
    }
    if (ok) ok = check_missing(r, seen);
    if (ok) {
        held_writer.end_object();
        json::Reader inner{held, json::Reader::Held{r.origin()}};
        if (!read_part(inner)) ok = r.fail(inner.message());
    }
    return r.end_object(ok);
}

}  // namespace corvane::core::forms_detail
