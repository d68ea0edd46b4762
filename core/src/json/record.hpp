#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/src/json/codec.hpp"

namespace corvane::json {

namespace detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// "mls_ciphertext" -> "MlsCiphertext", as variants are named in "unit variant Type::Variant".
std::string upper_camel(std::string_view snake);

}  // namespace detail

// ---------------------------------------------------------------- fields

// A field's key as the writer emits it: ,"name": made once when the form is declared. Keys are
// plain names; one that would need escaping, or is longer than 60 bytes, stops the build.
struct KeyText {
    std::array<char, 64> chars{};
    std::uint8_t size = 0;

    constexpr KeyText() = default;
    constexpr explicit KeyText(std::string_view name) {
        if (name.size() > chars.size() - 4) throw "field name too long";
        chars[0] = ',';
        chars[1] = '"';
        for (std::size_t i = 0; i < name.size(); ++i) {
            const char c = name[i];
            if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) throw "field name needs escaping";
            chars[i + 2] = c;
        }
        chars[name.size() + 2] = '"';
        chars[name.size() + 3] = ':';
        size = static_cast<std::uint8_t>(name.size() + 4);
    }
    constexpr std::string_view view() const { return {chars.data(), size}; }
};

enum class Omit : std::uint8_t { never, if_absent, if_empty, if_false };

// One member of a record: its key, the member it holds, and how it is written and read.
//   field("id", &Role::id)                          required
//   field("group", &Role::group)                    std::optional: null or a missing key mean absent;
//                                                   cut off the array of a request, too
//   field("position", &Category::position).or_default()
//                                                   missing (object) or cut off (array): keeps the
//                                                   value of a value-initialized record
//   .omit_if_absent() / .omit_if_empty() / .omit_if_false()
//                                                   the writer leaves the key out then
//   field("commit", &CommitEntry::commit, base64)   a codec of its own (base64, list_of(…), with(…))
template <class Owner, class M, class C>
struct Field {
    std::string_view name;
    M Owner::*member;
    C codec;
    KeyText key;
    bool defaulted = false;
    Omit omit = Omit::never;

    constexpr Field or_default() const {
        Field f = *this;
        f.defaulted = true;
        return f;
    }
    constexpr Field omit_if_absent() const {
        static_assert(detail::is_optional<M>, "omit_if_absent needs a std::optional member");
        Field f = *this;
        f.omit = Omit::if_absent;
        return f;
    }
    constexpr Field omit_if_empty() const {
        Field f = *this;
        f.omit = Omit::if_empty;
        return f;
    }
    constexpr Field omit_if_false() const {
        static_assert(std::is_same_v<M, bool>, "omit_if_false needs a bool member");
        Field f = *this;
        f.omit = Omit::if_false;
        return f;
    }

    bool written(const Owner& v) const {
        const M& m = v.*member;
        switch (omit) {
            case Omit::never: return true;
            case Omit::if_absent:
                if constexpr (detail::is_optional<M>) return m.has_value();
                return true;
            case Omit::if_empty:
                if constexpr (requires { m.empty(); }) return !m.empty();
                return true;
            case Omit::if_false:
                if constexpr (std::is_same_v<M, bool>) return m;
                return true;
        }
        return true;
    }
    void write(Writer& w, const Owner& v) const {
        if constexpr (std::is_same_v<C, DefaultCodec> && (std::is_same_v<M, std::uint64_t> || std::is_same_v<M, std::uint32_t>)) {
            w.key_text_number(key.view(), v.*member);
        } else {
            w.key_text(key.view());
            codec.write(w, v.*member);
        }
    }
    bool read(Reader& r, Owner& v) const { return codec.read(r, v.*member); }
    // A key that did not occur: true when that is allowed, after giving the member its value.
    bool absent(Owner& v) const {
        if (defaulted) return true;
        if constexpr (detail::is_optional<M>) {
            (v.*member).reset();
            return true;
        }
        return false;
    }
};

template <class Owner, class M>
constexpr Field<Owner, M, DefaultCodec> field(std::string_view name, M Owner::*member) {
    return {name, member, DefaultCodec{}, KeyText{name}};
}
template <class Owner, class M, class C>
constexpr Field<Owner, M, C> field(std::string_view name, M Owner::*member, C codec) {
    return {name, member, codec, KeyText{name}};
}

// A part whose members stand in the record's own object, with no object of their own
// (ChannelInfo carries its Channel so), held as a member (flatten) or inherited (flatten_base). The part's type needs a record form. A record with a
// flattened part is read from an object only: its own keys are read at once, every other key is
// held back, and after the closing brace the part is read from the held keys.
template <class Owner, class P>
struct Flatten {
    P Owner::*member;
    P& part(Owner& v) const { return v.*member; }
    const P& part(const Owner& v) const { return v.*member; }
};
template <class Owner, class P>
constexpr Flatten<Owner, P> flatten(P Owner::*member) { return {member}; }

// The same for a part that the record inherits (struct ChannelInfo : Channel): flatten_base<Channel>().
template <class Base>
struct FlattenBase {
    Base& part(Base& v) const { return v; }
    const Base& part(const Base& v) const { return v; }
};
template <class Base>
constexpr FlattenBase<Base> flatten_base() { return {}; }

namespace detail {

template <class E>
inline constexpr bool is_field = false;
template <class O, class M, class C>
inline constexpr bool is_field<Field<O, M, C>> = true;

template <class E>
constexpr std::string_view entry_name(const E& e) {
    if constexpr (is_field<E>) {
        return e.name;
    } else {
        return {};
    }
}

struct HeldMember {
    std::string key;
    std::string_view value;
};

}  // namespace detail

// ---------------------------------------------------------------- records

// A record: an object with its keys in field order, read from an object (keys in any order,
// unknown keys skipped) or from an array of the field values in field order.
template <class T, class... Es>
class Record {
    static constexpr std::size_t kEntries = sizeof...(Es);
    static constexpr bool kFlattens = (!detail::is_field<Es> || ...);
    static_assert(kEntries <= 64, "a record has at most 64 fields");

public:
    static constexpr std::size_t field_count = ((detail::is_field<Es> ? 1 : 0) + ... + 0);

    constexpr Record(std::string_view type_name, Es... entries)
        : type_name_(type_name), entries_(entries...), names_{detail::entry_name(entries)...} {}

    std::string_view type_name() const { return type_name_; }

    void write(Writer& w, const T& v) const {
        w.begin_object();
        write_members(w, v);
        w.end_object();
    }
    // The members alone, into an object the caller has opened.
    void write_members(Writer& w, const T& v) const {
        std::apply([&](const auto&... e) { (write_entry(w, v, e), ...); }, entries_);
    }

    bool read(Reader& r, T& v) const {
        if constexpr (kFlattens) {
            if (!r.begin_object(Expect{"struct ", type_name_})) return false;
            std::vector<detail::HeldMember> held;
            bool ok = read_members(r, v, &held);
            if (ok) ok = read_parts(r, v, held, std::make_index_sequence<kEntries>{});
            return r.end_object(ok);
        } else {
            bool as_array = false;
            if (!r.begin_record(Expect{"struct ", type_name_}, as_array)) return false;
            if (as_array) {
                std::size_t consumed = 0;
                const bool ok = read_elements(r, v, consumed, std::make_index_sequence<kEntries>{});
                return r.end_array(ok, consumed);
            }
            return r.end_object(read_members(r, v, nullptr));
        }
    }

private:
    template <class E>
    static void write_entry(Writer& w, const T& v, const E& e) {
        if constexpr (detail::is_field<E>) {
            if (e.written(v)) e.write(w, v);
        } else {
            const auto& part = e.part(v);
            json::form<std::remove_cvref_t<decltype(part)>>.write_members(w, part);
        }
    }

    std::size_t find(std::string_view key, std::size_t hint) const {
        // Keys mostly come in field order, so the field after the last one read is tried first.
        if (hint < kEntries && names_[hint] == key && !names_[hint].empty()) return hint;
        for (std::size_t i = 0; i < kEntries; ++i) {
            if (names_[i] == key && !names_[i].empty()) return i;
        }
        return kEntries;
    }

    template <std::size_t... I>
    bool read_entry(Reader& r, T& v, std::size_t index, std::index_sequence<I...>) const {
        bool ok = false;
        (void)((I == index ? (ok = read_one<I>(r, v), true) : false) || ...);
        return ok;
    }
    template <std::size_t I>
    bool read_one(Reader& r, T& v) const {
        const auto& e = std::get<I>(entries_);
        if constexpr (detail::is_field<std::remove_cvref_t<decltype(e)>>) {
            return e.read(r, v);
        } else {
            return false;
        }
    }

    bool read_members(Reader& r, T& v, std::vector<detail::HeldMember>* held) const {
        std::uint64_t seen = 0;
        std::size_t hint = 0;
        bool more = true;
        std::string_view key;
        for (std::size_t i = 0;; ++i) {
            if (!r.next_key(i, key, more)) return false;
            if (!more) break;
            const std::size_t index = find(key, hint);
            if (index == kEntries) {
                if (held == nullptr) {
                    if (!r.skip_value()) return false;
                    continue;
                }
                std::string name{key};
                std::string_view value;
                if (!r.capture_value(value)) return false;
                held->push_back({std::move(name), value});
                continue;
            }
            const std::uint64_t bit = std::uint64_t{1} << index;
            if (seen & bit) return r.fail(duplicate_field(names_[index]));
            seen |= bit;
            hint = index + 1;
            if (!read_entry(r, v, index, std::make_index_sequence<kEntries>{})) return false;
        }
        return std::apply([&](const auto&... e) {
            std::size_t index = 0;
            return (absent_ok(r, v, e, seen, index++) && ...);
        }, entries_);
    }

    template <class E>
    static bool absent_ok(Reader& r, T& v, const E& e, std::uint64_t seen, std::size_t index) {
        if constexpr (detail::is_field<E>) {
            if ((seen >> index & 1) || e.absent(v)) return true;
            return r.fail(missing_field(e.name));
        } else {
            return true;
        }
    }

    template <std::size_t... I>
    bool read_elements(Reader& r, T& v, std::size_t& consumed, std::index_sequence<I...>) const {
        return (read_element<I>(r, v, consumed) && ...);
    }
    template <std::size_t I>
    bool read_element(Reader& r, T& v, std::size_t& consumed) const {
        const auto& e = std::get<I>(entries_);
        bool more = false;
        if (!r.next_element(I, more)) return false;
        if (!more) {
            if (e.defaulted) return true;
            if (r.origin() == Reader::Origin::request && e.absent(v)) return true;
            return r.fail(invalid_length(I, struct_with_elements(type_name_, field_count)));
        }
        ++consumed;
        return e.read(r, v);
    }

    template <std::size_t... I>
    bool read_parts(Reader& r, T& v, const std::vector<detail::HeldMember>& held, std::index_sequence<I...>) const {
        return (read_part<I>(r, v, held) && ...);
    }
    template <std::size_t I>
    bool read_part(Reader& r, T& v, const std::vector<detail::HeldMember>& held) const {
        const auto& e = std::get<I>(entries_);
        if constexpr (detail::is_field<std::remove_cvref_t<decltype(e)>>) {
            return true;
        } else {
            // The held members become one object that the part's own form reads as a held value.
            std::string text;
            Writer w{text};
            w.begin_object();
            for (const auto& m : held) {
                w.key(m.key);
                w.raw(m.value);
            }
            w.end_object();
            Reader inner{text, Reader::Held{r.origin()}};
            if (!json::read(inner, e.part(v))) return r.fail(inner.message());
            return true;
        }
    }

    std::string_view type_name_;
    std::tuple<Es...> entries_;
    std::array<std::string_view, kEntries> names_;
};

template <class T, class... Es>
constexpr Record<T, Es...> record(std::string_view type_name, Es... entries) {
    return Record<T, Es...>{type_name, entries...};
}

// ---------------------------------------------------------------- enumerations without data

// Written as the variant's name; read from the name or from {"name":null}. The enumerators must
// be 0, 1, 2, … in the order of the names. Also usable as a map key (the server sounds).
template <class E, std::size_t N>
struct UnitEnum {
    std::array<std::string_view, N> names;

    std::string_view name_of(E v) const { return names[static_cast<std::size_t>(v)]; }
    void write(Writer& w, E v) const { w.string(name_of(v)); }
    bool read(Reader& r, E& v) const {
        std::size_t index = 0;
        if (!r.read_variant(names, index)) return false;
        v = static_cast<E>(index);
        return true;
    }
    void write_key(Writer& w, E v) const { w.key(name_of(v)); }
    bool read_key(Reader& r, E& v) const {
        std::string_view text;
        if (!r.key(text)) return false;
        for (std::size_t i = 0; i < N; ++i) {
            if (names[i] == text) {
                v = static_cast<E>(i);
                return true;
            }
        }
        return r.fail_unknown_variant(text, names);
    }
};
template <class E, class... S>
constexpr UnitEnum<E, sizeof...(S)> unit_enum(S... names) {
    return {{std::string_view(names)...}};
}

// ---------------------------------------------------------------- adjacently tagged enumerations

// An enumeration with data, written {"<tag>":"<variant>","<content>":<value>} (the content left
// out for a variant without data) and read from such an object with its keys in any order, or from
// a two-element array [tag, content]. How the variants sit in memory is the traits' business:
//
//   struct ScopeTags {
//       using type = Scope;
//       static constexpr std::string_view name = "Scope", tag = "type", content = "id";
//       static constexpr std::array<std::string_view, 3> variants{"server", "channel", "category"};
//       static std::size_t variant_of(const Scope& s);                  // index into variants
//       static bool has_content(std::size_t variant);
//       static void write_content(Writer& w, const Scope& s);           // the content value only
//       static bool read_content(Reader& r, std::size_t variant, Scope& out);  // variants with data
//       static void set_unit(std::size_t variant, Scope& out);                 // variants without
//   };
//   template <> inline constexpr auto json::form<Scope> = json::adjacently_tagged<ScopeTags>();
template <class Traits>
struct AdjacentlyTagged {
    using T = typename Traits::type;

    void write(Writer& w, const T& v) const {
        const std::size_t variant = Traits::variant_of(v);
        w.begin_object();
        w.key(Traits::tag);
        w.string(Traits::variants[variant]);
        if (Traits::has_content(variant)) {
            w.key(Traits::content);
            Traits::write_content(w, v);
        }
        w.end_object();
    }

    bool read(Reader& r, T& v) const {
        bool as_array = false;
        if (!r.begin_record(Expect{"adjacently tagged enum ", Traits::name}, as_array)) return false;
        if (as_array) {
            std::size_t consumed = 0;
            const bool ok = read_elements(r, v, consumed);
            return r.end_array(ok, consumed);
        }
        return r.end_object(read_members(r, v));
    }

private:
    enum class Key { none, tag, content };

    static bool read_content(Reader& r, std::size_t variant, T& v) {
        if (Traits::has_content(variant)) return Traits::read_content(r, variant, v);
        bool is_null = false;
        if (!r.try_null(is_null)) return false;
        if (!is_null) {
            const std::string camel = detail::upper_camel(Traits::variants[variant]);
            return r.fail_invalid_any(Expect{"unit variant ", Traits::name, "::" + camel});
        }
        Traits::set_unit(variant, v);
        return true;
    }

    static bool read_elements(Reader& r, T& v, std::size_t& consumed) {
        const auto expect = [] { return "adjacently tagged enum " + std::string(Traits::name); };
        bool more = false;
        if (!r.next_element(0, more)) return false;
        if (!more) return r.fail(invalid_length(0, expect()));
        ++consumed;
        std::string_view name;
        if (!r.read_str(name, "variant identifier")) return false;
        std::size_t variant = 0;
        if (!find_variant(r, name, variant)) return false;
        if (!r.next_element(1, more)) return false;
        if (!more) return r.fail(invalid_length(1, expect()));
        ++consumed;
        return read_content(r, variant, v);
    }

    static bool find_variant(Reader& r, std::string_view name, std::size_t& variant) {
        for (std::size_t i = 0; i < Traits::variants.size(); ++i) {
            if (Traits::variants[i] == name) {
                variant = i;
                return true;
            }
        }
        return r.fail_unknown_variant(name, Traits::variants);
    }

    // The next key that is the tag or the content; other members are skipped.
    static bool next_relevant(Reader& r, std::size_t& index, Key& found) {
        for (;;) {
            bool more = false;
            std::string_view key;
            if (!r.next_key(index++, key, more)) return false;
            if (!more) {
                found = Key::none;
                return true;
            }
            if (key == Traits::tag) {
                found = Key::tag;
                return true;
            }
            if (key == Traits::content) {
                found = Key::content;
                return true;
            }
            if (!r.skip_value()) return false;
        }
    }

    static bool read_members(Reader& r, T& v) {
        std::size_t index = 0;
        std::size_t variant = 0;
        Key key = Key::none;
        if (!next_relevant(r, index, key)) return false;
        if (key == Key::none) return r.fail(missing_field(Traits::tag));
        if (key == Key::tag) {
            if (!r.read_variant(Traits::variants, variant) || !next_relevant(r, index, key)) return false;
            if (key == Key::tag) return r.fail(duplicate_field(Traits::tag));
            if (key == Key::none) {
                if (Traits::has_content(variant)) return r.fail(missing_field(Traits::content));
                Traits::set_unit(variant, v);
                return true;
            }
            if (!read_content(r, variant, v)) return false;
        } else {
            // The content came first: hold it back until the tag says how to read it.
            std::string_view held;
            if (!r.capture_value(held) || !next_relevant(r, index, key)) return false;
            if (key == Key::content) return r.fail(duplicate_field(Traits::content));
            if (key == Key::none) return r.fail(missing_field(Traits::tag));
            if (!r.read_variant(Traits::variants, variant)) return false;
            Reader inner{held, Reader::Held{r.origin()}};
            if (!read_content(inner, variant, v)) return r.fail(inner.message());
        }
        if (!next_relevant(r, index, key)) return false;
        if (key == Key::tag) return r.fail(duplicate_field(Traits::tag));
        if (key == Key::content) return r.fail(duplicate_field(Traits::content));
        return true;
    }
};
template <class Traits>
constexpr AdjacentlyTagged<Traits> adjacently_tagged() { return {}; }

}  // namespace corvane::json
