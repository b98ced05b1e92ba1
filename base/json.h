// JSON for the project's records, on nlohmann::ordered_json (keys keep the order
// in which a record writes them).
//
// Decoding follows one rule set everywhere: member names match a record's field
// names without regard to letter case (the last matching member wins), members the
// record does not have are ignored, absent members leave the field as it was, JSON
// null leaves a field as it was (a list becomes empty), and a member of the wrong
// type is an error while the other members still decode. The first error is kept.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"

namespace velkin::base {

using Json = nlohmann::ordered_json;

// Parses a JSON text; the error says where it went wrong.
Result<Json> ParseJson(std::string_view text);

// Compact text of a value (invalid UTF-8 in strings is replaced, never thrown).
std::string Dump(const Json& v);
// Indented text (two spaces), for files people read.
std::string DumpIndented(const Json& v, int indent = 2);

// Appends a string as a JSON string literal, exactly as Dump writes it, for code
// that writes large JSON texts directly.
void AppendQuoted(std::string& out, std::string_view s);

// Name of a JSON value's type for messages: "string", "number", "object", ...
std::string_view JsonTypeName(const Json& v);

// Error for a member of the wrong type.
Err TypeError(const Json& v, std::string_view want, std::string_view field);

// decodeValue overloads: one per field type. A record type T takes part by
// providing `Err decodeJson(const Json&, T&)` in its own namespace.
Err decodeValue(const Json& v, std::string& out, std::string_view field);
Err decodeValue(const Json& v, bool& out, std::string_view field);
Err decodeValue(const Json& v, double& out, std::string_view field);
Err decodeValue(const Json& v, Json& out, std::string_view field);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Err decodeValue(const Json& v, T& out, std::string_view field) {
  if (v.is_null()) return nullptr;
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return TypeError(v, "integer in range", field);
    out = static_cast<T>(u);
    return nullptr;
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return TypeError(v, "unsigned integer", field);
      if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return TypeError(v, "integer in range", field);
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return TypeError(v, "integer in range", field);
    }
    out = static_cast<T>(i);
    return nullptr;
  }
  return TypeError(v, "integer", field);
}

// Declared ahead so that lists, maps and optionals of records from other
// namespaces find it (argument-dependent lookup only searches the record's namespace).
template <class T>
  requires requires(const Json& j, T& t) { { decodeJson(j, t) } -> std::same_as<Err>; }
Err decodeValue(const Json& v, T& out, std::string_view field);
template <class T>
Err decodeValue(const Json& v, std::vector<T>& out, std::string_view field);
template <class T>
Err decodeValue(const Json& v, std::map<std::string, T>& out, std::string_view field);
template <class T>
Err decodeValue(const Json& v, std::optional<T>& out, std::string_view field);

template <class T>
Err decodeValue(const Json& v, std::optional<T>& out, std::string_view field) {
  if (v.is_null()) {
    out.reset();
    return nullptr;
  }
  T tmp{};
  if (Err e = decodeValue(v, tmp, field)) return e;
  out = std::move(tmp);
  return nullptr;
}

template <class T>
Err decodeValue(const Json& v, std::vector<T>& out, std::string_view field) {
  if (v.is_null()) {
    out.clear();
    return nullptr;
  }
  if (!v.is_array()) return TypeError(v, "array", field);
  std::vector<T> items;
  items.reserve(v.size());
  Err first;
  for (const auto& item : v) {
    T t{};
    if (Err e = decodeValue(item, t, field); e && !first) first = e;
    items.push_back(std::move(t));
  }
  out = std::move(items);
  return first;
}

template <class T>
Err decodeValue(const Json& v, std::map<std::string, T>& out, std::string_view field) {
  if (v.is_null()) {
    out.clear();
    return nullptr;
  }
  if (!v.is_object()) return TypeError(v, "object", field);
  Err first;
  for (const auto& [k, item] : v.items()) {
    T t{};
    if (Err e = decodeValue(item, t, field); e && !first) first = e;
    out[k] = std::move(t);
  }
  return first;
}

// Records: found by argument-dependent lookup.
template <class T>
  requires requires(const Json& j, T& t) { { decodeJson(j, t) } -> std::same_as<Err>; }
Err decodeValue(const Json& v, T& out, std::string_view /*field*/) {
  if (v.is_null()) return nullptr;
  return decodeJson(v, out);
}

// Case-insensitive ASCII comparison used for member names.
bool EqualFold(std::string_view a, std::string_view b);

// Decodes the members of one JSON object into a record's fields:
//   ObjectDecoder d(json, "Options");
//   d.field("dir", o.Dir).field("helperAddr", o.HelperAddr);
//   return d.error();
class ObjectDecoder {
 public:
  ObjectDecoder(const Json& value, std::string_view typeName);

  // The last member whose name matches `name` in any letter case, or null.
  const Json* find(std::string_view name) const;

  template <class T>
  ObjectDecoder& field(std::string_view name, T& out) {
    if (!object_) return *this;
    if (const Json* m = find(name)) {
      if (Err e = decodeValue(*m, out, name); e && !err_) err_ = e;
    }
    return *this;
  }

  // Whether the value was an object (or null); false means no field was decoded.
  bool isObject() const { return object_ != nullptr; }
  const Err& error() const { return err_; }

 private:
  const Json* object_ = nullptr;
  Err err_;
};

// Decodes a JSON text into a record: parse errors and type errors are both returned.
template <class T>
Err DecodeText(std::string_view text, T& out) {
  auto parsed = ParseJson(text);
  if (!parsed) return parsed.error();
  return decodeValue(*parsed, out, "");
}

// Encoding helpers for omit-when-empty keys.
template <class T>
void PutIfNotEmpty(Json& obj, const char* key, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v) obj[key] = v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (v != 0) obj[key] = v;
  } else {
    if (!v.empty()) obj[key] = v;
  }
}

// A list that is written as null when empty.
template <class T, class F>
Json ListOrNull(const std::vector<T>& items, F&& encode) {
  if (items.empty()) return nullptr;
  Json arr = Json::array();
  for (const auto& it : items) arr.push_back(encode(it));
  return arr;
}

}  // namespace velkin::base
