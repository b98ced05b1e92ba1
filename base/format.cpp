/*
 * Expands printf-style templates into text. vformat walks the template once, gathers a directive's
 * flags, width and precision into a Spec, has a helper turn the next argument into bare text, and
 * lets pad fit that text to the width. A mismatch between verbs and arguments becomes a marker
 * inside the output, not a failure. Quote is the escaper behind %q and can also be called on its
 * own.
 */
#include "base/format.h"

#include <cinttypes>
#include <cstdio>

#include "base/utf8.h"

namespace velkin::base {
namespace {

// In width and prec, -1 means nothing was written, which differs from 0: "%.0f" prints no
// decimals, while "%f" falls back to six.
struct Spec {
  bool minus = false, zero = false, plus = false, space = false;
  int width = -1, prec = -1;
};

// Width counts bytes, not characters, so "é" in UTF-8 uses two columns. A body that already fills
// the width is written whole, and '-' wins over '0' because it is tested first.
void pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  size_t n = body.size();
  if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) {
    out.append(body);
    return;
  }
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros belong between sign and digits: "-42" at width 5 has fill 2, so '-' goes out first,
    // then "00", then "42".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string intText(const FmtArg& a, const Spec& sp, int base, bool upper) {
  bool neg = a.kind == FmtArg::Kind::Int && a.i < 0;
  // Negating after the cast to unsigned keeps the smallest int64_t defined, where -a.i would
  // overflow: -9223372036854775808 gets the magnitude 9223372036854775808.
  uint64_t mag = a.kind == FmtArg::Kind::Int ? (neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i)) : a.u;
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  // Digits come out lowest first, hence the insert at the front. The body runs once even for zero,
  // which therefore prints "0".
  do {
    s.insert(s.begin(), digits[mag % base]);
    mag /= base;
  } while (mag);
  // Precision is a minimum digit count and is met before the sign goes on, so the sign is not
  // counted: -7 with precision 3 gives "-007".
  if (sp.prec >= 0 && s.size() < static_cast<size_t>(sp.prec)) s.insert(0, sp.prec - s.size(), '0');
  if (neg) s.insert(s.begin(), '-');
  else if (sp.plus) s.insert(s.begin(), '+');
  else if (sp.space) s.insert(s.begin(), ' ');
  return s;
}

std::string floatText(double v, const Spec& sp, char verb) {
  char fmt[16];
  // Yields a C format such as "%+.*f". Width, '-' and '0' are left out because pad applies them
  // afterwards.
  std::snprintf(fmt, sizeof fmt, "%%%s%s.*%c", sp.plus ? "+" : "", sp.space ? " " : "", verb);
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, sp.prec >= 0 ? sp.prec : 6, v);
  return buf;
}

// Shortest round-tripping text of a double, as %v prints it.
std::string floatDefault(double v) {
  char buf[64];
  // 3.5 prints as "4" with one digit, which does not read back equal, then as "3.5" with two,
  // which does. NaN equals nothing, so it runs through to 17 digits and keeps that text.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

std::string valueText(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Kind::Str: return std::string(a.str);
    case FmtArg::Kind::Int: return std::to_string(a.i);
    case FmtArg::Kind::Uint: return std::to_string(a.u);
    case FmtArg::Kind::Float: return floatDefault(a.f);
    case FmtArg::Kind::Bool: return a.b ? "true" : "false";
    // FmtArg's constructor turns an empty Err into Kind::Null, so err is set whenever this case is
    // reached.
    case FmtArg::Kind::Error: return a.err->text();
    case FmtArg::Kind::Null: return "<nil>";
  }
  return {};
}

std::string hexText(std::string_view s, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  // Reading the bytes as unsigned keeps c >> 4 within 0 to 15; a negative char would index outside
  // the digits.
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      ++i;
      continue;
    }
    size_t n;
    DecodeRune(s, i, n);
    // A length of 0 marks a byte that starts no valid sequence. Only that byte is escaped, so
    // decoding resumes at the very next one.
    if (n == 0) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string vformat(std::string_view fmt, const std::vector<FmtArg>& args, Err* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags are read before the width, so in "%05d" the 0 is a flag and the 5 is the width.
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-') sp.minus = true;
      else if (f == '0') sp.zero = true;
      else if (f == '+') sp.plus = true;
      else if (f == ' ') sp.space = true;
      else break;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[i] - '0');
      // Clamping after each digit bounds the padding and also keeps the multiplication by 10 from
      // overflowing on a long run of digits.
      if (sp.width > 1000) sp.width = 1000;
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      sp.prec = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        sp.prec = sp.prec * 10 + (fmt[i] - '0');
        if (sp.prec > 300) sp.prec = 300;
        ++i;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i];
    // Tested before an argument is taken, so "%%" uses none up.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    bool isNum = a.kind == FmtArg::Kind::Int || a.kind == FmtArg::Kind::Uint;
    switch (verb) {
      case 'v':
      case 's':
        if (isNum) pad(out, intText(a, sp, 10, false), sp, true);
        else if (a.kind == FmtArg::Kind::Float && sp.prec >= 0) pad(out, floatText(a.f, sp, 'f'), sp, true);
        else pad(out, valueText(a), sp, false);
        break;
      case 'w':
        // Only the first error given to a %w is kept, and only if the caller passed in an empty
        // Err; Sprintf passes null and just gets the text.
        if (wrapped && !*wrapped && a.kind == FmtArg::Kind::Error) *wrapped = a.err;
        pad(out, valueText(a), sp, false);
        break;
      case 'd':
        if (isNum) pad(out, intText(a, sp, 10, false), sp, true);
        else if (a.kind == FmtArg::Kind::Bool) pad(out, a.b ? "1" : "0", sp, true);
        else pad(out, "%!d(" + valueText(a) + ")", sp, false);
        break;
      case 'x':
      case 'X':
        if (isNum) pad(out, intText(a, sp, 16, verb == 'X'), sp, true);
        else pad(out, hexText(valueText(a), verb == 'X'), sp, false);
        break;
      case 'f':
      case 'e':
      case 'g':
        if (a.kind == FmtArg::Kind::Float) pad(out, floatText(a.f, sp, verb), sp, true);
        else if (isNum) pad(out, floatText(a.kind == FmtArg::Kind::Int ? double(a.i) : double(a.u), sp, verb), sp, true);
        else pad(out, "%!f(" + valueText(a) + ")", sp, false);
        break;
      case 'q':
        pad(out, Quote(valueText(a)), sp, false);
        break;
      case 't':
        pad(out, valueText(a), sp, false);
        break;
      default:
        out += "%!";
        out.push_back(verb);
        out += "(" + valueText(a) + ")";
    }
  }
  // Also reached after a cut-off directive: "%" with the argument 1 gives "%!(NOVERB)%!(EXTRA 1)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += valueText(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace velkin::base
