#pragma once

#include <cassert>
#include <utility>
#include <variant>

namespace corvane::core {

// Operations return a value or an error; nothing throws across module boundaries.
// Members are named as in std::expected (C++23), so a later switch is a rename.
template <class E>
struct Err {
    E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Err<E> err) : state_(std::in_place_index<1>, std::move(err.error)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { assert(has_value()); return std::get<0>(state_); }
    const T& value() const& { assert(has_value()); return std::get<0>(state_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(state_)); }
    E& error() & { assert(!has_value()); return std::get<1>(state_); }
    const E& error() const& { assert(!has_value()); return std::get<1>(state_); }
    E&& error() && { assert(!has_value()); return std::get<1>(std::move(state_)); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, E> state_;
};

// A result that carries no value on success.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(Err<E> err) : error_(std::move(err.error)), failed_(true) {}

    bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return has_value(); }

    E& error() & { assert(failed_); return error_; }
    const E& error() const& { assert(failed_); return error_; }
    E&& error() && { assert(failed_); return std::move(error_); }

private:
    E error_{};
    bool failed_ = false;
};

}  // namespace corvane::core
