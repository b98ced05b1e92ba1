/*
 * Parses, writes and decodes JSON on top of nlohmann's library, reporting bad input as Err values.
 * The decodeValue overloads check the type before reading, and ObjectDecoder finds members by name
 * and passes them to the overload for the field's type, keeping the first error. AppendQuoted
 * writes string literals without building a Json value unless the bytes are invalid UTF-8.
 */
#include "base/json.h"

#include "base/format.h"
#include "base/utf8.h"

namespace velkin::base {

Result<Json> ParseJson(std::string_view text) {
  Json out = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) {
    // Re-run with exceptions on only to learn where the text went wrong.
    try {
      Json unused = Json::parse(text.begin(), text.end());
      (void)unused;
    } catch (const Json::exception& e) {
      std::string what = e.what();
      // The library's messages open with a bracketed id such as "[json.exception.parse_error.101]
      // "; the text after "] " is what a reader needs.
      auto pos = what.find("] ");
      return New("invalid JSON: " + (pos == std::string::npos ? what : what.substr(pos + 2)));
    }
    return New("invalid JSON");
  }
  return out;
}

// An indent of -1 selects the one-line form. The false leaves non-ASCII characters unescaped, and
// the replace handler writes U+FFFD for invalid bytes where the default would throw.
std::string Dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string DumpIndented(const Json& v, int indent) {
  return v.dump(indent, ' ', false, Json::error_handler_t::replace);
}

void AppendQuoted(std::string& out, std::string_view s) {
  // One pass gathers both facts, so the UTF-8 check is run only on strings that have bytes of 0x80
  // or above.
  bool ascii = true, plainText = true;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    ascii &= c < 0x80;
    plainText &= c >= 0x20 && c != '"' && c != '\\';
  }
  if (plainText && (ascii || ValidUtf8(s))) {  // the common case: nothing to escape
    out += '"';
    out.append(s);
    out += '"';
    return;
  }
  if (!ascii && !ValidUtf8(s)) {
    out += Dump(Json(std::string(s)));  // the library's replacement of invalid bytes
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Start of the run not copied yet. For a"b the quote at 1 flushes "a" and moves this to 2; the
  // append after the loop then writes "b".
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s, plain, std::string_view::npos);
  out += '"';
}

std::string_view JsonTypeName(const Json& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

// An empty field name means the value stands on its own, as at the top level of DecodeText.
Err TypeError(const Json& v, std::string_view want, std::string_view field) {
  if (field.empty()) return Errorf("json: cannot decode %s into %s", JsonTypeName(v), want);
  return Errorf("json: cannot decode %s into field %s of type %s", JsonTypeName(v), field, want);
}

Err decodeValue(const Json& v, std::string& out, std::string_view field) {
  if (v.is_null()) return nullptr;
  if (!v.is_string()) return TypeError(v, "string", field);
  out = v.get_ref<const std::string&>();
  return nullptr;
}

Err decodeValue(const Json& v, bool& out, std::string_view field) {
  if (v.is_null()) return nullptr;
  if (!v.is_boolean()) return TypeError(v, "bool", field);
  out = v.get<bool>();
  return nullptr;
}

Err decodeValue(const Json& v, double& out, std::string_view field) {
  if (v.is_null()) return nullptr;
  // Integers count as numbers too, so 5 decodes as 5.0.
  if (!v.is_number()) return TypeError(v, "number", field);
  out = v.get<double>();
  return nullptr;
}

// Unlike the overloads above, null is copied into the field here rather than skipped.
Err decodeValue(const Json& v, Json& out, std::string_view /*field*/) {
  out = v;
  return nullptr;
}

// Folds A to Z only; bytes of non-ASCII letters must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Keeps a pointer to the value, which must outlive the decoder. Null leaves both the pointer and
// the error empty, so field() calls do nothing and the decode succeeds.
ObjectDecoder::ObjectDecoder(const Json& value, std::string_view typeName) {
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    err_ = Errorf("json: cannot decode %s into %s", JsonTypeName(value), typeName);
  }
}

const Json* ObjectDecoder::find(std::string_view name) const {
  if (!object_) return nullptr;
  const Json* hit = nullptr;
  for (auto it = object_->begin(); it != object_->end(); ++it) {
    // No early exit, since a later match has to replace an earlier one.
    if (EqualFold(it.key(), name)) hit = &it.value();
  }
  return hit;
}

}  // namespace velkin::base
