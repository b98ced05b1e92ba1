// Result<T>: a value or an error, for operations that return something.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace velkin::base {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Err err) : err_(std::move(err)) { assert(err_ && "Result made from a null error"); }  // NOLINT

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }

  const Err& error() const { return err_; }
  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The value, or `fallback` on error.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Err err_;
};

}  // namespace velkin::base
