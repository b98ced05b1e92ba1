// The library's one call: a method name and a JSON argument in, a reply envelope
// {"ok", "result", "error"} out. One library-wide slot holds the Service between
// "init" and "shutdown".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "engine/api/service.h"

namespace velkin::api {

// A method's value: a JSON value, or the compact JSON text of one (for large
// results that are written as text directly).
class Value {
 public:
  Value(base::Json j) : json_(std::move(j)) {}  // NOLINT: implicit by design
  static Value FromText(std::string compact) {
    Value v{base::Json()};
    v.json_.reset();
    v.text_ = std::move(compact);
    return v;
  }
  // Appends the compact JSON text.
  void appendTo(std::string& out) const { out += json_ ? base::Dump(*json_) : text_; }

 private:
  std::optional<base::Json> json_;
  std::string text_;
};

// Runs one call and returns the reply envelope as compact JSON.
std::string Call(std::string_view method, std::string_view args);

// The dispatcher: the method's result (none for methods without one) or an error.
std::pair<std::optional<Value>, base::Err> call(std::string_view method, std::string_view args);

// The code of any error: the typed records in the chain first, then the parser's
// plain errors, "bad_link" for a rejected link, else "internal".
std::string Code(const base::Err& err);

// The service in the slot, or the error "not_initialized".
base::Result<std::shared_ptr<Service>> current();

// Builds the method table and the other library-wide state once; safe to call
// from any thread, later callers wait until the first has finished.
void EnsureStarted();

}  // namespace velkin::api
