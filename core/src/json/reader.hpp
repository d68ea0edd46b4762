#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::json {

// A reader failure: the message and the place (line from 1, column in bytes within the line) at
// which reading stopped. Operators and clients see text(), so its wording is part of our behaviour.
struct ReadError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    std::string text() const;  // "<message> at line L column C"
    bool operator==(const ReadError&) const = default;
};

// An expectation text ("struct Role", "u64") put together only when an error needs it, so the
// hot path never builds strings.
struct Expect {
    std::string_view a;
    std::string_view b = {};
    std::string_view c = {};
    std::string str() const;
};

// A JSON number as the text spelled it: non-negative whole numbers that fit 64 bits are u64,
// negative ones that fit are i64, everything else (fraction, exponent, -0, too large) is f64.
struct Number {
    enum class Kind : std::uint8_t { u64, i64, f64 };
    Kind kind = Kind::u64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

// Pull reader over one JSON text. Every read_* call takes the next value; it returns false when
// reading failed, and the reader then holds the error (error()). Nothing is thrown.
//
// Positions follow one rule: an error carries the place where reading stopped (the column counts
// the bytes of the line up to and including the last byte consumed). Syntax errors are placed at
// the offending byte; type and range errors just after the value that was read, or just before
// the bracket of an array or object found where another kind was expected. Errors that a record
// or a custom reader raises (missing and duplicate fields, array lengths, fail()) have no place of
// their own: the enclosing array or object places them when it is closed, after its closing
// bracket when that comes next (in an array: after a comma that comes next), else where reading
// stopped. Such an error outside any container is placed where reading stopped.
//
// A held reader reads a value that an enclosing reader took aside (the merged part of a record, a
// tagged content that came before its tag). Its errors stay unplaced until the enclosing reader
// adopts them with fail(held.message()); two rules differ there: a fixed-size array with surplus
// elements gives "invalid length N, expected K elements in sequence", and a name-or-object enum
// is judged as a held value.
class Reader {
public:
    // Whose text is read, which decides one rule: a record in array form that ends before its
    // last fields. A stored record must name every field but those with a stated default; a
    // client's request may leave optional fields off the end as it may leave their keys out.
    enum class Origin : std::uint8_t { stored, request };
    // A held reader reads for the same origin as the reader that took the value aside.
    struct Held {
        Origin origin = Origin::stored;
    };

    explicit Reader(std::string_view text, Origin origin = Origin::stored);
    Reader(std::string_view text, Held held);

    // Nesting limit: the outermost array or object is level 1, opening level 128 fails.
    static constexpr int kMaxDepth = 128;

    // ----- state
    bool failed() const noexcept { return failed_; }
    bool held() const noexcept { return held_; }
    Origin origin() const noexcept { return origin_; }
    const std::string& message() const noexcept { return message_; }
    ReadError error() const;        // the error with its place (an unplaced one at the current place)
    std::string_view text() const noexcept { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }
    std::size_t offset() const noexcept { return static_cast<std::size_t>(cur_ - begin_); }

    // ----- scalars
    bool read_u64(std::uint64_t& out, std::string_view expected = "u64");
    bool read_u32(std::uint32_t& out, std::string_view expected = "u32");
    bool read_u16(std::uint16_t& out, std::string_view expected = "u16");
    bool read_bool(bool& out);
    bool read_string(std::string& out);
    // The decoded text; valid until the next read.
    bool read_str(std::string_view& out, std::string_view expected = "a string");
    // Consumes a null if one comes next; is_null tells.
    bool try_null(bool& is_null);
    // The value must be null; anything else is "invalid type: …, expected <expected>".
    bool read_null(const Expect& expected);
    // A name-or-object enum value (a JSON string naming a variant, or {"name":null}); index into names.
    bool read_variant(std::span<const std::string_view> names, std::size_t& index);
    // Standard base64 in a JSON string, checked for its canonical form.
    bool read_base64(std::vector<std::uint8_t>& out);
    bool read_base64(std::string& out);

    // Skips one well-formed value (same grammar and nesting limit as any other value; the size
    // of its numbers and the characters of its texts are not judged).
    bool skip_value();
    // Skips one value and gives its text, for reading later with a held reader.
    bool capture_value(std::string_view& raw);

    // ----- arrays and objects
    // An object ('{') or array ('['); anything else is an invalid-type error with expectation e.
    bool begin_record(const Expect& e, bool& as_array);
    bool begin_object(const Expect& e);
    bool begin_array(const Expect& e);
    // Moves to the next element; more is false at the closing bracket. index counts from 0.
    bool next_element(std::size_t index, bool& more);
    // Moves to the next member's key; more is false at the closing brace. Follow with key() or id_key().
    bool next_entry(std::size_t index, bool& more);
    bool key(std::string_view& out);      // the key's text, decoded; valid until the next read
    bool id_key(std::uint64_t& out);      // a key holding an id's decimal digits
    // next_entry() and key() together.
    bool next_key(std::size_t index, std::string_view& out, bool& more);
    // Close the container opened last. ok is the result of reading its contents: on failure an
    // unplaced error is placed here. consumed: elements a fixed-size reader took (held surplus check).
    bool end_object(bool ok);
    bool end_array(bool ok, std::size_t consumed = 0);
    // After a whole text: only whitespace may follow.
    bool finish();

    // ----- failures (all return false)
    // A custom error from a value's own check ("ungültige Farbe …"); placed by the enclosing container.
    bool fail(std::string message);
    // The next value is of the wrong kind: reads it to name it, fails with "invalid type: …, expected …".
    bool fail_invalid_type(const Expect& expected);
    // The same for a reader that would take a value of any kind and refuses the one it found (the
    // content of a variant without data): an array or object is opened first, so its error is
    // placed after the bracket, or after the closing one when the container is empty.
    bool fail_invalid_any(const Expect& expected);
    // "unknown variant `name`, expected …" listing names as one, two or "one of" them.
    bool fail_unknown_variant(std::string_view name, std::span<const std::string_view> names);

private:
    bool to_value(int& c);  // settles a pending colon, skips whitespace, peeks; EOF is an error
    int peek_ws() noexcept;
    bool colon();
    bool ident(std::string_view rest);
    bool parse_number(bool positive, Number& n);
    bool number_after_digits(bool positive, const char* start, std::uint64_t significand, bool overflowed, Number& n);
    bool scan_string(std::string_view& out);
    bool scan_string_slow(const char* start, std::string_view& out, bool well_formed);
    bool escape();
    bool step_utf8() noexcept;
    bool skip();
    bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
    bool read_variant_held(int c, std::span<const std::string_view> names, std::size_t& index);
    bool match_variant(std::string_view name, std::span<const std::string_view> names, std::size_t& index);
    bool enter();  // opens an array or object at cur_, within the nesting limit
    bool fail_at(const char* where, std::string message);
    bool fail_here(std::string message) { return fail_at(cur_, std::move(message)); }
    bool fail_peek(std::string message) { return fail_at(cur_ < end_ ? cur_ + 1 : end_, std::move(message)); }
    bool fail_unexpected(int c, const Expect& expected);

    const char* begin_;
    const char* cur_;
    const char* end_;
    int depth_left_ = kMaxDepth;
    Origin origin_ = Origin::stored;
    bool held_ = false;
    bool pending_colon_ = false;
    bool ignoring_ = false;  // inside a value being skipped
    bool failed_ = false;
    bool placed_ = false;
    const char* error_at_ = nullptr;
    std::string message_;
    std::string scratch_;
};

// Message texts shared by readers and forms.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "struct X with N elements" ("with 1 element" for one field)
std::string struct_with_elements(std::string_view type_name, std::size_t fields);
// How a found value is named in invalid-type texts: "integer `5`", "floating point `1.5`".
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);  // string "…", with quotes and escapes shown

}  // namespace corvane::json
