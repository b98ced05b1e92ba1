/*
 * Implements plain and wrapping errors behind New() and Wrap(), and the identity search that
 * follows unwrap() from an error to its deepest cause.
 */
#include "base/error.h"

namespace velkin::base {
namespace {

class PlainError final : public ErrorBase {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorBase {
 public:
  WrappedError(Err cause, std::string text) : cause_(std::move(cause)), text_(std::move(text)) {}
  std::string text() const override { return text_; }
  Err unwrap() const override { return cause_; }

 private:
  Err cause_;
  std::string text_;
};

}  // namespace

Err New(std::string text) { return std::make_shared<PlainError>(std::move(text)); }

Err Wrap(Err cause, std::string text) {
  return std::make_shared<WrappedError>(std::move(cause), std::move(text));
}

bool Is(const Err& e, const Err& target) {
  // A null target matches only a null error; it is not found at the end of a chain.
  if (!target) return !e;
  for (Err cur = e; cur; cur = cur->unwrap()) {
    // Compares pointers, so an equal text is not a match.
    if (cur == target) return true;
  }
  return false;
}

}  // namespace velkin::base
