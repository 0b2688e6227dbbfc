// One way to report a failure: a value or the failure that kept it from being made. Whoever
// can go no further hands the failure up; the one that decides shows its message to the cashier
// (or only logs it) and writes its detail to the diagnostics log.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace App {

// What a caller may decide by, where the reason matters to it.
enum class Kind {
  general,
  notPlaced,  // a replacement stopped before the new copy went in (its copy may be left beside)
};

// The text a technical failure shows the cashier, since its own words are the system's.
inline constexpr const char* generalText = "Beklenmeyen bir hata oluştu. Ayrıntılar tanılama günlüğünde (error.log).";

struct Failure {
  std::string message;  // a complete Turkish text for the cashier; empty for a technical failure
  std::string detail;   // for the diagnostics log only
  Kind kind = Kind::general;
  bool operator==(const Failure&) const = default;

  // What the cashier is shown: the message, or the general text of a technical failure.
  std::string shown() const { return message.empty() ? generalText : message; }
  // What the diagnostics log gets: the message and the detail, whichever there is.
  std::string logged() const {
    if (detail.empty() || message.empty()) return message + detail;
    return message + " (" + detail + ")";
  }
};

// A failure the cashier may be told of: `message` is a complete Turkish text (never empty).
inline Failure fail(std::string message, std::string detail = {}) {
  return Failure{std::move(message), std::move(detail)};
}

// A technical failure: the system's words go to the log only; whoever shows it to the cashier
// shows the general text.
inline Failure technical(std::string detail, Kind kind = Kind::general) {
  return Failure{{}, std::move(detail), kind};
}

// The failure as an exception, for work that unwinds through code it does not own (a worker's
// body, a callback); its printed form is the log's.
struct Error : std::exception {
  Failure failure;
  std::string text;
  explicit Error(Failure f) : failure(std::move(f)), text(failure.logged()) {}
  const char* what() const noexcept override { return text.c_str(); }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // The value; asked of a failure it throws that failure as an Error.
  T& value() & {
    check();
    return std::get<0>(v_);
  }
  const T& value() const& {
    check();
    return std::get<0>(v_);
  }
  T&& value() && {
    check();
    return std::get<0>(std::move(v_));
  }
  // The failure; only a failed result has one.
  const Failure& failure() const { return std::get<1>(v_); }

  // Like std::expected: a result equals a value it holds, or the failure it carries.
  friend bool operator==(const Result& r, const T& value) { return r.ok() && std::get<0>(r.v_) == value; }
  friend bool operator==(const Result& r, const Failure& failure) { return !r.ok() && r.failure() == failure; }

 private:
  void check() const {
    if (!ok()) throw Error(failure());
  }
  std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : f_(std::move(failure)) {}

  bool ok() const { return !f_; }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (f_) throw Error(*f_);
  }
  const Failure& failure() const { return f_.value(); }

  friend bool operator==(const Result& r, const Failure& failure) { return !r.ok() && r.failure() == failure; }

 private:
  std::optional<Failure> f_;
};

}  // namespace App
