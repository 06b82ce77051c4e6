/*
 * Holds either a value or a failure message in one type. Result<T> keeps them in a variant whose
 * alternative 0 is the value and alternative 1 the message, while Result<void> keeps a flag and a
 * message. fail() builds the Failure that both convert from, so a function can return either a
 * value or fail(...).
 */
#pragma once
// A value or a human-readable failure message; the one error type that crosses subsystem borders.
#include <string>
#include <utility>
#include <variant>

namespace qh::core {

struct Failure {
  std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  // In-place indices pick the alternative explicitly, so Result<std::string> works even though
  // both alternatives are then std::string.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f.message)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // On a failure, std::get throws std::bad_variant_access here, as error() does on success, so
  // check ok() first.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, std::string> v_;
};

// Success without a value.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : failed_(true), error_(std::move(f.message)) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  bool failed_ = false;
  std::string error_;
};

}  // namespace qh::core
