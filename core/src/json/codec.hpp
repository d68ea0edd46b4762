#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/json/reader.hpp"
#include "core/src/json/writer.hpp"

namespace corvane::json {

// ---------------------------------------------------------------- customization points

struct NoForm {};

// The JSON form of a type of ours, declared once next to the type (record<T>(…), unit_enum<T>(…),
// adjacently_tagged<…>()); see json.hpp.
template <class T>
inline constexpr auto form = NoForm{};

template <class T>
concept HasForm = !std::is_same_v<std::remove_cvref_t<decltype(form<T>)>, NoForm>;

// Hand-written forms and the built-in ones: static void write(Writer&, const T&) and
// static bool read(Reader&, T&). read() fills a value-initialized T.
template <class T>
struct Codec;

// Map keys: static void write(Writer&, const K&) writes the key with its colon; static bool
// read(Reader&, K&) reads it after Reader::next_entry().
template <class K>
struct KeyCodec {
    static void write(Writer& w, const K& k) { form<K>.write_key(w, k); }
    static bool read(Reader& r, K& k) { return form<K>.read_key(r, k); }
};

template <class T>
void write(Writer& w, const T& v) {
    if constexpr (HasForm<T>) {
        form<T>.write(w, v);
    } else {
        Codec<T>::write(w, v);
    }
}

template <class T>
bool read(Reader& r, T& v) {
    if constexpr (HasForm<T>) {
        return form<T>.read(r, v);
    } else {
        return Codec<T>::read(r, v);
    }
}

// ---------------------------------------------------------------- codec objects for fields
// A field takes the codec of its type unless one of these is given.

struct DefaultCodec {
    template <class T>
    void write(Writer& w, const T& v) const { json::write(w, v); }
    template <class T>
    bool read(Reader& r, T& v) const { return json::read(r, v); }
};

// A byte string as standard base64 text; read back only in canonical form.
struct Base64Codec {
    void write(Writer& w, const std::vector<std::uint8_t>& v) const { w.base64(v); }
    void write(Writer& w, const std::string& v) const {
        w.base64({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
    }
    bool read(Reader& r, std::vector<std::uint8_t>& v) const { return r.read_base64(v); }
    bool read(Reader& r, std::string& v) const { return r.read_base64(v); }
};
inline constexpr Base64Codec base64{};

template <class C>
struct ListCodec {
    C inner;
    template <class T>
    void write(Writer& w, const std::vector<T>& v) const {
        w.begin_array();
        for (const auto& e : v) inner.write(w, e);
        w.end_array();
    }
    template <class T>
    bool read(Reader& r, std::vector<T>& v) const {
        if (!r.begin_array(Expect{"a sequence"})) return false;
        bool ok = true, more = true;
        for (std::size_t i = 0; ok; ++i) {
            ok = r.next_element(i, more);
            if (!ok || !more) break;
            ok = inner.read(r, v.emplace_back());
        }
        return r.end_array(ok, v.size());
    }
};
template <class C>
constexpr ListCodec<C> list_of(C inner) { return {inner}; }

template <class C>
struct OptionalCodec {
    C inner;
    template <class T>
    void write(Writer& w, const std::optional<T>& v) const {
        if (v) {
            inner.write(w, *v);
        } else {
            w.null();
        }
    }
    template <class T>
    bool read(Reader& r, std::optional<T>& v) const {
        bool is_null = false;
        if (!r.try_null(is_null)) return false;
        if (is_null) {
            v.reset();
            return true;
        }
        return inner.read(r, v.emplace());
    }
};
template <class C>
constexpr OptionalCodec<C> optional_of(C inner) { return {inner}; }

// A field read or written by functions of its own (a colour with its own check, a masked set).
template <class M>
struct FnCodec {
    void (*write_fn)(Writer&, const M&);
    bool (*read_fn)(Reader&, M&);
    void write(Writer& w, const M& v) const { write_fn(w, v); }
    bool read(Reader& r, M& v) const { return read_fn(r, v); }
};
template <class M>
constexpr FnCodec<M> with(void (*write_fn)(Writer&, const M&), bool (*read_fn)(Reader&, M&)) {
    return {write_fn, read_fn};
}

// ---------------------------------------------------------------- built-in types

template <>
struct Codec<std::uint64_t> {
    static void write(Writer& w, std::uint64_t v) { w.number(v); }
    static bool read(Reader& r, std::uint64_t& v) { return r.read_u64(v); }
};
template <>
struct Codec<std::uint32_t> {
    static void write(Writer& w, std::uint32_t v) { w.number(v); }
    static bool read(Reader& r, std::uint32_t& v) { return r.read_u32(v); }
};
template <>
struct Codec<std::uint16_t> {
    static void write(Writer& w, std::uint16_t v) { w.number(v); }
    static bool read(Reader& r, std::uint16_t& v) { return r.read_u16(v); }
};
template <>
struct Codec<bool> {
    static void write(Writer& w, bool v) { w.boolean(v); }
    static bool read(Reader& r, bool& v) { return r.read_bool(v); }
};
template <>
struct Codec<std::string> {
    static void write(Writer& w, const std::string& v) { w.string(v); }
    static bool read(Reader& r, std::string& v) { return r.read_string(v); }
};
// Byte lists have no default form on purpose: a field says json::base64 to get one.

template <class T>
struct Codec<std::optional<T>> {
    static void write(Writer& w, const std::optional<T>& v) { OptionalCodec<DefaultCodec>{}.write(w, v); }
    static bool read(Reader& r, std::optional<T>& v) { return OptionalCodec<DefaultCodec>{}.read(r, v); }
};

template <class T>
struct Codec<std::vector<T>> {
    static void write(Writer& w, const std::vector<T>& v) { ListCodec<DefaultCodec>{}.write(w, v); }
    static bool read(Reader& r, std::vector<T>& v) { return ListCodec<DefaultCodec>{}.read(r, v); }
};

// A pair is a two-element array.
template <class A, class B>
struct Codec<std::pair<A, B>> {
    static void write(Writer& w, const std::pair<A, B>& v) {
        w.begin_array();
        json::write(w, v.first);
        json::write(w, v.second);
        w.end_array();
    }
    static bool read(Reader& r, std::pair<A, B>& v) {
        if (!r.begin_array(Expect{"a tuple of size 2"})) return false;
        std::size_t consumed = 0;
        const bool ok = element(r, 0, v.first, consumed) && element(r, 1, v.second, consumed);
        return r.end_array(ok, consumed);
    }

private:
    template <class E>
    static bool element(Reader& r, std::size_t index, E& e, std::size_t& consumed) {
        bool more = false;
        if (!r.next_element(index, more)) return false;
        if (!more) return r.fail(invalid_length(index, "a tuple of size 2"));
        ++consumed;
        return json::read(r, e);
    }
};

template <>
struct KeyCodec<std::uint64_t> {
    static void write(Writer& w, std::uint64_t k) { w.id_key(k); }
    static bool read(Reader& r, std::uint64_t& k) { return r.id_key(k); }
};
template <>
struct KeyCodec<std::string> {
    static void write(Writer& w, const std::string& k) { w.key(k); }
    static bool read(Reader& r, std::string& k) {
        std::string_view text;
        if (!r.key(text)) return false;
        k.assign(text);
        return true;
    }
};

namespace detail {

template <class Map>
void write_sorted_map(Writer& w, const Map& m) {
    using Key = typename Map::key_type;
    w.begin_object();
    // Maps held without order are written in key order too, so that the same state always gives
    // the same text (the store skips sections whose text did not change).
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(m.size());
    for (const auto& e : m) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return std::less<Key>{}(a->first, b->first); });
    for (const auto* e : entries) {
        KeyCodec<Key>::write(w, e->first);
        json::write(w, e->second);
    }
    w.end_object();
}

template <class Map>
bool read_map(Reader& r, Map& m) {
    using Key = typename Map::key_type;
    using Value = typename Map::mapped_type;
    if (!r.begin_object(Expect{"a map"})) return false;
    bool ok = true, more = true;
    for (std::size_t i = 0; ok; ++i) {
        ok = r.next_entry(i, more);
        if (!ok || !more) break;
        Key key{};
        ok = KeyCodec<Key>::read(r, key);
        if (!ok) break;
        // A repeated key replaces the earlier entry.
        auto [it, inserted] = m.try_emplace(std::move(key));
        if (!inserted) it->second = Value{};
        ok = json::read(r, it->second);
    }
    return r.end_object(ok);
}

}  // namespace detail

template <class K, class V, class Less, class Alloc>
struct Codec<std::map<K, V, Less, Alloc>> {
    static void write(Writer& w, const std::map<K, V, Less, Alloc>& m) {
        w.begin_object();
        for (const auto& [k, v] : m) {
            KeyCodec<K>::write(w, k);
            json::write(w, v);
        }
        w.end_object();
    }
    static bool read(Reader& r, std::map<K, V, Less, Alloc>& m) { return detail::read_map(r, m); }
};

template <class K, class V, class Hash, class Eq, class Alloc>
struct Codec<std::unordered_map<K, V, Hash, Eq, Alloc>> {
    static void write(Writer& w, const std::unordered_map<K, V, Hash, Eq, Alloc>& m) { detail::write_sorted_map(w, m); }
    static bool read(Reader& r, std::unordered_map<K, V, Hash, Eq, Alloc>& m) { return detail::read_map(r, m); }
};

}  // namespace corvane::json
