// Error values: every failure is a value that carries a text and may wrap a cause.
//
// An error is a shared, immutable object (`Err`); a null `Err` means success.
// Typed errors derive from ErrorBase and are found anywhere in a cause chain with
// As<T>(); plain errors made with New() are sentinels compared by identity with Is().
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velkin::base {

class ErrorBase;
using Err = std::shared_ptr<const ErrorBase>;

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The full text of this error, including whatever of its cause it shows.
  virtual std::string text() const = 0;
  // The wrapped cause, or null.
  virtual Err unwrap() const { return nullptr; }
};

// A plain error with a fixed text and no cause. Two calls with the same text give
// two different errors: keep the result in a constant and compare with Is().
Err New(std::string text);

// An error whose text is `text` and whose cause is `cause` (reachable by unwrapping).
// The text is used as given; it normally already contains the cause's text.
Err Wrap(Err cause, std::string text);

// The text of an error; empty for null.
inline std::string Text(const Err& e) { return e ? e->text() : std::string(); }

// Whether `target` is `e` itself or any error in its cause chain (identity).
bool Is(const Err& e, const Err& target);

// The first error of type T in the chain starting at `e`, or null.
template <class T>
const T* As(const Err& e) {
  for (const ErrorBase* cur = e.get(); cur != nullptr;) {
    if (auto* hit = dynamic_cast<const T*>(cur)) return hit;
    Err next = cur->unwrap();
    // The chain keeps each link alive through its parent, so the raw pointer stays valid.
    cur = next.get();
  }
  return nullptr;
}

// A coded error: a short snake_case code, a message and an optional cause. Text is
// "code: message". The typed records of the packages (api::Error, core::StartError,
// sub::FetchError, remote::HostError) derive from it or follow the same shape.
class CodedError : public ErrorBase {
 public:
  CodedError(std::string code, std::string message, Err cause = nullptr)
      : code_(std::move(code)), message_(std::move(message)), cause_(std::move(cause)) {}
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  std::string text() const override { return code_ + ": " + message_; }
  Err unwrap() const override { return cause_; }

 private:
  std::string code_;
  std::string message_;
  Err cause_;
};

}  // namespace velkin::base
