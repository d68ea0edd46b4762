#pragma once

// The record JSON engine: one compact form per record, written straight into one output string
// and read straight from the text, with no document tree in between.
//
// Declaring a form, once, next to the record (a header that readers and writers include):
//
//   struct Category { std::uint64_t id = 0; std::string name; std::uint32_t position = 0; };
//
//   template <>
//   inline constexpr auto corvane::json::form<Category> = corvane::json::record<Category>(
//       "Category",                                          // "struct Category" in errors
//       json::field("id", &Category::id),                    // required
//       json::field("name", &Category::name),
//       json::field("position", &Category::position).or_default());  // missing: stays 0
//
//   std::string text = json::to_json(category);              // {"id":1,"name":"a","position":0}
//   json::append_json(out, category);                        // into a larger text
//   auto read = json::read_json<Category>(text);             // Result<Category, ReadError>
//   if (!read) log(read.error().text());                     // "missing field `id` at line 1 column 9"
//
// Inside a larger text, a writer or reader of our own calls json::write(w, value) and
// json::read(r, value); both pick the type's form (or Codec<T> for the built-in types).
//
// What a field may say:
//   std::optional<X> member      null when absent; reading: null or a missing key is absent
//   .or_default()                missing key, or cut off the end of the array form: keeps the value
//                                of a value-initialized record (default member initializers)
//   Cut off the end of the array form, any other field is "invalid length", except in a request
//   (read_request_json), where a std::optional member is then absent as for a missing key.
//   .omit_if_absent(), .omit_if_empty(), .omit_if_false()   left out by the writer then
//   field(k, &R::bytes, json::base64)                        byte string as base64
//   field(k, &R::list, json::list_of(json::base64))          list of byte strings
//   field(k, &R::opt, json::optional_of(json::base64))       optional byte string
//   field(k, &R::color, json::with(write_color, read_color)) functions of its own; a reader
//                                fails with r.fail("ungültige Farbe …") and the engine adds the place
//   json::flatten(&R::part), json::flatten_base<Part>()
//                                the part's members stand in R's own object (ChannelInfo, MemberInfo)
//
// Other forms: json::unit_enum<E>("text", "voice") for an enumeration without data (also a map
// key), json::adjacently_tagged<Traits>() for one with data (record.hpp shows the traits).
// Maps: std::map / std::unordered_map keyed by u64 ("7"), std::string or a unit enum, always
// written in ascending key order (ids numerically, texts by bytes). Internally tagged
// objects are written by hand: w.begin_object(); write_type_tag(w, "member_joined"); … w.end_object().
//
// Reading rules: keys in any order, unknown keys skipped (still checked for syntax), a known key
// twice is "duplicate field", integers must fit their width ("u64", "u32"), strings must be valid
// UTF-8 (else "invalid unicode code point"), nesting stops at level 128. Every error ends with
// " at line L column C", the place where reading stopped; see Reader for how places are chosen.

#include <string>
#include <string_view>

#include "core/src/json/base64.hpp"
#include "core/src/json/codec.hpp"
#include "core/src/json/reader.hpp"
#include "core/src/json/record.hpp"
#include "core/src/json/writer.hpp"
#include "core/src/result.hpp"

namespace corvane::json {

template <class T>
void append_json(std::string& out, const T& value) {
    Writer w{out};
    write(w, value);
}

template <class T>
std::string to_json(const T& value) {
    std::string out;
    append_json(out, value);
    return out;
}

// A whole text: the value and nothing after it but whitespace.
template <class T>
core::Result<T, ReadError> read_json(std::string_view text, Reader::Origin origin = Reader::Origin::stored) {
    Reader r{text, origin};
    T value{};
    if (!read(r, value) || !r.finish()) return core::Err{r.error()};
    return value;
}

// A client's request body: like read_json, but a record sent as an array may end before any of
// its optional fields, which then count as absent.
template <class T>
core::Result<T, ReadError> read_request_json(std::string_view text) {
    return read_json<T>(text, Reader::Origin::request);
}

}  // namespace corvane::json
