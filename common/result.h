#pragma once
// Errors are values: a short English text, never an exception across subsystems.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velmo {

struct Error {
    std::string text;
};

// Success or an error text, for operations without a value. Both kinds are [[nodiscard]]: a
// failure that is dropped on purpose is dropped with (void) and a comment saying why.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error e) : error_(std::move(e.text)) {}  // NOLINT: implicit on purpose
    static Status ok() { return {}; }

    bool isOk() const { return !error_.has_value(); }
    explicit operator bool() const { return isOk(); }
    const std::string& error() const { return *error_; }

private:
    std::optional<std::string> error_;
};

// A value or an error text.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
    Result(Error e) : v_(std::move(e)) {}      // NOLINT: implicit on purpose

    bool isOk() const { return std::holds_alternative<T>(v_); }
    explicit operator bool() const { return isOk(); }
    T& value() { return std::get<T>(v_); }
    const T& value() const { return std::get<T>(v_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    const std::string& error() const { return std::get<Error>(v_).text; }
    Status status() const { return isOk() ? Status{} : Status{std::get<Error>(v_)}; }

private:
    std::variant<T, Error> v_;
};

}  // namespace velmo
