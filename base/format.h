// printf-style formatting with the verbs the project's messages use:
//   %v  a value's text (an error's text, a number, a string, true/false)
//   %s  a string (same as %v)
//   %d  an integer           %x / %X  hexadecimal (integers, or the bytes of a string)
//   %f  a floating number (%.2f and widths work)
//   %q  a string in double quotes with special characters escaped
//   %w  an error's text; Errorf keeps that error reachable by unwrapping
//   %%  a percent sign
// Flags '-', '0', '+', ' ' and widths/precisions apply as in printf. A verb
// without an argument prints "%!v(MISSING)"; extra arguments are appended as
// "%!(EXTRA ...)" so no message is ever lost.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace velkin::base {

// A value that knows its own text.
template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// One formatting argument, erased to the few kinds the verbs understand.
struct FmtArg {
  enum class Kind { Str, Int, Uint, Float, Bool, Error, Null };
  Kind kind = Kind::Null;
  std::string_view str;
  std::string owned;  // storage for texts computed from the argument
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  Err err;

  FmtArg(std::string_view s) : kind(Kind::Str), str(s) {}  // NOLINT
  FmtArg(const std::string& s) : kind(Kind::Str), str(s) {}  // NOLINT
  FmtArg(const char* s) : kind(s ? Kind::Str : Kind::Null), str(s ? s : "") {}  // NOLINT
  FmtArg(bool v) : kind(Kind::Bool), b(v) {}  // NOLINT
  FmtArg(char c) : kind(Kind::Str), owned(1, c) { str = owned; }  // NOLINT
  template <std::signed_integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  FmtArg(T v) : kind(Kind::Int), i(v) {}  // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind(Kind::Uint), u(v) {}  // NOLINT
  template <std::floating_point T>
  FmtArg(T v) : kind(Kind::Float), f(v) {}  // NOLINT
  FmtArg(const Err& e) : kind(e ? Kind::Error : Kind::Null), err(e) {}  // NOLINT
  FmtArg(std::nullptr_t) {}  // NOLINT
  template <Stringer T>
  FmtArg(const T& v) : kind(Kind::Str), owned(v.String()) { str = owned; }  // NOLINT
  template <class T>
    requires std::derived_from<T, ErrorBase>
  FmtArg(const std::shared_ptr<T>& e) : FmtArg(Err(e)) {}  // NOLINT

  FmtArg(const FmtArg& o) { *this = o; }
  FmtArg& operator=(const FmtArg& o) {
    kind = o.kind; i = o.i; u = o.u; f = o.f; b = o.b; err = o.err; owned = o.owned;
    str = o.owned.empty() ? o.str : std::string_view(owned);
    return *this;
  }
};

std::string vformat(std::string_view fmt, const std::vector<FmtArg>& args, Err* wrapped = nullptr);

template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  return vformat(fmt, std::vector<FmtArg>{FmtArg(args)...});
}

// Formats like Sprintf; the error given for the first %w becomes the cause.
template <class... Args>
Err Errorf(std::string_view fmt, const Args&... args) {
  Err cause;
  std::string text = vformat(fmt, std::vector<FmtArg>{FmtArg(args)...}, &cause);
  return cause ? Wrap(std::move(cause), std::move(text)) : New(std::move(text));
}

// Quotes a text the way %q does: double quotes, \" \\ \n \r \t, \xNN for other
// control bytes and invalid UTF-8, \u/\U forms never needed for valid UTF-8.
std::string Quote(std::string_view s);

}  // namespace velkin::base
