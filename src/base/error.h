#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

// An error value: a text and an optional wrapped cause. An ok Error is empty and cheap.
// Copies share identity, so a sentinel made once with New() can be recognised with Is()
// anywhere along a chain of wrapped errors.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A fresh error; sentinels are made this way.
  static Error New(std::string text);
  // An error whose text already contains the cause's text (the "%s: %w" form).
  static Error Wrap(std::string text, Error cause);

  bool ok() const { return rep_ == nullptr; }
  // The full text; empty for an ok Error.
  const std::string& text() const;
  // The wrapped error, or an ok Error.
  Error cause() const;

  // Identity, not text: two errors with the same words are different errors.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when err or anything it wraps is target (by identity). An ok target matches nothing.
bool Is(const Error& err, const Error& target);

// The errors of a context that was cancelled or whose deadline passed.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// True when the chain holds ErrCanceled or ErrDeadlineExceeded.
bool IsContextError(const Error& err);

// A new error with a formatted text.
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... a) {
  return Error::New(fmt::format(f, std::forward<A>(a)...));
}

// Wraps cause under a formatted text. Write the cause's place as its own `{}` and pass
// the cause again as the argument, so the text reads as it will be shown.
template <class... A>
Error Wrapf(Error cause, fmt::format_string<A...> f, A&&... a) {
  return Error::Wrap(fmt::format(f, std::forward<A>(a)...), std::move(cause));
}

// A value or a non-ok Error, in the manner of absl::StatusOr.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : v_(std::move(err)) {}  // NOLINT: implicit on purpose
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  // The error; an ok Error when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  // Only after ok().
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T value_or(T other) const { return ok() ? std::get<0>(v_) : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
