// The start body's Content-Type check and JSON decoder, both hand-written: the
// exact 415 decisions and the exact decoder messages (with line and column)
// are part of the interface, and no general library produces either.
//
// Positions in the messages. L counts lines from 1, split at line feeds only
// (a carriage return is an ordinary byte). C counts the bytes of that line up
// to where decoding stopped:
//   - a fault found at a byte includes that byte: `{"path":}` stops at the
//     `}` (the ninth byte), "expected value at line 1 column 9";
//   - a fault found at the end of the body counts up to that end: an empty
//     body gives "EOF while parsing a value at line 1 column 0" and `{"path"`
//     gives "EOF while parsing an object at line 1 column 7";
//   - a fault about a whole value (invalid type, duplicate or missing field,
//     number out of range) stops at the value's last byte: `{"path":null}`
//     gives "invalid type: null, expected a string at line 1 column 12" and
//     `{"path":"a"}` gives "missing field `arg` at line 1 column 12";
//   - a raw line feed inside a string is the last byte of its own line.

#include "service/hub/start_body.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace qarn {
namespace {

// ---- Content-Type -----------------------------------------------------------

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

std::size_t token_length(std::string_view s, std::size_t pos) {
  std::size_t end = pos;
  while (end < s.size() && is_token_char(static_cast<unsigned char>(s[end]))) ++end;
  return end - pos;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// What follows the subtype: nothing, or `;` parameters. `; a=b;c="d e" ` is
// well formed; ` ; a=b` (space before `;`), `;a=` and `;a="b` are not.
bool parameters_well_formed(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    if (rest[i] != ';') return false;
    ++i;
    while (i < rest.size() && rest[i] == ' ') ++i;
    const std::size_t name = token_length(rest, i);
    if (name == 0) return false;
    i += name;
    if (i == rest.size() || rest[i] != '=') return false;
    ++i;
    if (i < rest.size() && rest[i] == '"') {
      // No quoted-pair: a backslash is an ordinary byte of the value.
      for (++i; i < rest.size() && rest[i] != '"'; ++i) {
        const auto c = static_cast<unsigned char>(rest[i]);
        if (c < 0x20 || c == 0x7F) return false;
      }
      if (i == rest.size()) return false;
      ++i;
      while (i < rest.size() && rest[i] == ' ') ++i;
    } else {
      const std::size_t value = token_length(rest, i);
      if (value == 0) return false;
      i += value;
    }
  }
  return true;
}

// ---- JSON decoder -----------------------------------------------------------

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr std::string_view kExpectedStruct = "struct StartParams";
constexpr std::string_view kExpectedString = "a string";

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A decoded text in double quotes with its escapes shown, for the
// invalid-type message: a"b<LF> -> "a\"b\n"; other control bytes as \u001b.
std::string quoted_for_message(std::string_view text) {
  std::string q = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\b': q += "\\b"; break;
      case '\f': q += "\\f"; break;
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      case '\t': q += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          constexpr char kHex[] = "0123456789abcdef";
          q += "\\u00";
          q.push_back(kHex[c >> 4]);
          q.push_back(kHex[c & 0xF]);
        } else {
          q.push_back(ch);
        }
    }
  }
  q.push_back('"');
  return q;
}

// The shortest digits that read back as `d`, laid out so that the text always
// looks like a float: positional while the decimal exponent is within
// -5..15, scientific beyond. 1.5 -> 1.5, 1.0 -> 1.0, 1e2 -> 100.0,
// -0.0 -> -0.0, 0.0001 -> 0.0001, 1e-6 -> 1e-6, 1e16 -> 1e16,
// 2^64 -> 1.8446744073709552e19, 1e300 -> 1e300.
std::string float_text(double d) {
  char buf[64];
  // Scientific with no precision gives the shortest round-trip digits, in the
  // form -1.2345e+19; it cannot fail with 64 bytes.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = s.find('e');
  std::string text;
  std::string digits;
  for (const char c : s.substr(0, e)) {
    if (c == '-') text.push_back('-');
    if (is_digit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  int exponent = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
  const std::size_t count = digits.size();
  if (exponent < -5 || exponent > 15) {
    text.push_back(digits[0]);
    if (count > 1) text += "." + digits.substr(1);
    return text + "e" + std::to_string(exponent);
  }
  if (exponent < 0) {
    return text + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  const auto whole = static_cast<std::size_t>(exponent) + 1;  // digits before the point
  if (count <= whole) return text + digits + std::string(whole - count, '0') + ".0";
  return text + digits.substr(0, whole) + "." + digits.substr(whole);
}

// For a well-formed JSON number that does not fit a double: true when it is
// too large (overflow), false when it is too close to zero (underflow). Only
// the decimal exponent of its leading significant digit matters; the digit
// counts and the written exponent are saturated, so any length is safe.
bool overflows_double(std::string_view number) {
  constexpr std::int64_t kSaturate = std::int64_t{1} << 50;
  std::size_t i = number.front() == '-' ? 1 : 0;
  std::int64_t lead = 0;  // the value's magnitude is about 10^lead
  if (number[i] != '0') {
    for (; i < number.size() && is_digit(number[i]); ++i) lead = std::min(lead + 1, kSaturate);
    --lead;
  } else {
    ++i;
    if (i < number.size() && number[i] == '.') {
      for (++i; i < number.size() && number[i] == '0'; ++i) lead = std::max(lead - 1, -kSaturate);
      --lead;
    }
  }
  while (i < number.size() && number[i] != 'e' && number[i] != 'E') ++i;
  std::int64_t exponent = 0;
  if (i < number.size()) {
    ++i;
    bool negative = false;
    if (number[i] == '-' || number[i] == '+') negative = number[i++] == '-';
    for (; i < number.size(); ++i) exponent = std::min(exponent * 10 + (number[i] - '0'), kSaturate);
    if (negative) exponent = -exponent;
  }
  return lead + exponent >= 0;
}

// One pass over the body: `pos_` only moves forward, so decoding is linear in
// the body's size. Each reader returns false once it has recorded a fault.
class Decoder {
 public:
  explicit Decoder(std::string_view body) : body_(body) {}

  Result<StartParams, std::string> run() {
    StartParams params;
    if (decode_record(params)) {
      skip_whitespace();
      if (at_end()) return params;
      fail_at(kTrailingCharacters, pos_);
    }
    return unexpected(message_ + position_text());
  }

 private:
  // ---- the record ----

  bool decode_record(StartParams& out) {
    skip_whitespace();
    if (at_end()) return fail_eof(kEofValue);
    if (peek() == '{') return decode_object(out);
    if (peek() == '[') return decode_array(out);
    return refuse_value(kExpectedStruct);
  }

  // `{"path": "...", "arg": "..."}` in any order, other members skipped.
  bool decode_object(StartParams& out) {
    ++pos_;
    bool have_path = false;
    bool have_arg = false;
    skip_whitespace();
    if (at_end()) return fail_eof(kEofObject);
    if (peek() != '}') {
      for (;;) {
        if (peek() != '"') return fail_at("key must be a string", pos_);
        std::string name;
        if (!read_string(&name)) return false;
        std::string* field = nullptr;
        bool* seen = nullptr;
        if (name == "path") {
          field = &out.path;
          seen = &have_path;
        } else if (name == "arg") {
          field = &out.arg;
          seen = &have_arg;
        }
        // A repeated field is refused before its value is even looked at.
        if (seen && *seen) return fail_at("duplicate field `" + name + "`", pos_ - 1);
        if (!skip_colon()) return false;
        if (field) {
          if (!decode_text_field(*field)) return false;
          *seen = true;
        } else if (!skip_value()) {
          return false;
        }
        skip_whitespace();
        if (at_end()) return fail_eof(kEofObject);
        if (peek() == '}') break;
        if (peek() != ',') return fail_at("expected `,` or `}`", pos_);
        ++pos_;
        skip_whitespace();
        if (at_end()) return fail_eof(kEofValue);
        if (peek() == '}') return fail_at(kTrailingComma, pos_);
      }
    }
    ++pos_;  // the closing brace
    if (!have_path) return fail_at("missing field `path`", pos_ - 1);
    if (!have_arg) return fail_at("missing field `arg`", pos_ - 1);
    return true;
  }

  // `["path", "arg"]`: exactly two strings.
  bool decode_array(StartParams& out) {
    ++pos_;
    skip_whitespace();
    if (at_end()) return fail_eof(kEofList);
    if (peek() == ']') return fail_at(invalid_length(0), pos_);
    if (!decode_text_field(out.path)) return false;
    skip_whitespace();
    if (at_end()) return fail_eof(kEofList);
    if (peek() == ']') return fail_at(invalid_length(1), pos_);
    if (peek() != ',') return fail_at("expected `,` or `]`", pos_);
    ++pos_;
    skip_whitespace();
    if (at_end()) return fail_eof(kEofValue);
    if (peek() == ']') return fail_at(kTrailingComma, pos_);
    if (!decode_text_field(out.arg)) return false;
    skip_whitespace();
    if (at_end()) return fail_eof(kEofList);
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    if (peek() == ',') {
      ++pos_;
      skip_whitespace();
      if (at_end()) return fail_eof(kEofValue);
      if (peek() == ']') return fail_at(kTrailingComma, pos_);
    }
    // A third element, or anything else where the array should close.
    return fail_at(kTrailingCharacters, pos_);
  }

  static std::string invalid_length(int read) {
    return "invalid length " + std::to_string(read) + ", expected struct StartParams with 2 elements";
  }

  // A value where `path` or `arg` stands; `pos_` is at its first byte.
  bool decode_text_field(std::string& out) {
    if (peek() == '"') return read_string(&out);
    return refuse_value(kExpectedString);
  }

  // Refuses the value at `pos_`, which is not of the expected kind, naming
  // what was found. Scalars are read whole (their text is part of the
  // message); an array or object is refused at its opening bracket.
  bool refuse_value(std::string_view expected) {
    std::string found;
    const unsigned char c = peek();
    switch (c) {
      case 'n':
        if (!read_literal("null")) return false;
        found = "null";
        break;
      case 't':
        if (!read_literal("true")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        if (!read_literal("false")) return false;
        found = "boolean `false`";
        break;
      case '"': {
        // Shown as text, so it must decode like `path` and `arg` do.
        std::string text;
        if (!read_string(&text)) return false;
        found = "string " + quoted_for_message(text);
        break;
      }
      case '[':
        ++pos_;
        found = "sequence";
        break;
      case '{':
        ++pos_;
        found = "map";
        break;
      default: {
        if (c != '-' && !is_digit(c)) return fail_at("expected value", pos_);
        const std::size_t begin = pos_;
        if (!read_number()) return false;
        if (!describe_number(body_.substr(begin, pos_ - begin), found)) return false;
      }
    }
    std::string message = "invalid type: ";
    message += found;
    message += ", expected ";
    message += expected;
    return fail_at(message, pos_ - 1);
  }

  // "integer `-5`" when the number has no fraction or exponent and fits a
  // signed or unsigned 64-bit integer, else "floating point `...`".
  bool describe_number(std::string_view number, std::string& found) {
    const char* first = number.data();
    const char* last = number.data() + number.size();
    if (number.find_first_of(".eE") == std::string_view::npos) {
      // -0 reads as the integer 0 and is shown as such.
      char buf[24];
      std::to_chars_result shown{};
      if (number.front() == '-') {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc{}) shown = std::to_chars(buf, buf + sizeof buf, v);
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc{}) shown = std::to_chars(buf, buf + sizeof buf, v);
      }
      if (shown.ptr != nullptr) {
        found = "integer `" + std::string(buf, shown.ptr) + "`";
        return true;
      }
    }
    double d = 0;
    const auto [end, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      if (overflows_double(number)) return fail_at("number out of range", pos_ - 1);
      // Too close to zero for a double: it reads as a zero of its sign.
      d = number.front() == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc{} || end != last) {
      return fail_at(kInvalidNumber, pos_ - 1);  // unreachable: read_number checked the grammar
    }
    found = "floating point `" + float_text(d) + "`";
    return true;
  }

  // ---- skipping a member's value ----

  // Checks that the value at `pos_` is well formed and steps over it without
  // building anything. Open brackets live on an explicit stack, one bit per
  // level, so nesting depth costs heap, not call stack, and has no limit.
  bool skip_value() {
    std::vector<bool> open;  // true: an object, false: an array
    for (;;) {
      // A value starts at pos_.
      const unsigned char c = peek();
      if (c == '{' || c == '[') {
        const bool object = c == '{';
        ++pos_;
        skip_whitespace();
        if (at_end()) return fail_eof(object ? kEofObject : kEofList);
        if (peek() == (object ? '}' : ']')) {
          ++pos_;
        } else {
          open.push_back(object);
          if (object && !skip_member_name()) return false;
          continue;
        }
      } else if (c == '"') {
        if (!read_string(nullptr)) return false;
      } else if (c == 't') {
        if (!read_literal("true")) return false;
      } else if (c == 'f') {
        if (!read_literal("false")) return false;
      } else if (c == 'n') {
        if (!read_literal("null")) return false;
      } else if (c == '-' || is_digit(c)) {
        if (!read_number()) return false;
      } else {
        return fail_at("expected value", pos_);
      }
      // A value is complete: close what it completes, then find the next one.
      for (;;) {
        if (open.empty()) return true;
        const bool object = open.back();
        const char close = object ? '}' : ']';
        skip_whitespace();
        if (at_end()) return fail_eof(object ? kEofObject : kEofList);
        if (peek() == close) {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (peek() != ',') return fail_at(object ? "expected `,` or `}`" : "expected `,` or `]`", pos_);
        ++pos_;
        skip_whitespace();
        if (at_end()) return fail_eof(kEofValue);
        if (peek() == close) return fail_at(kTrailingComma, pos_);
        if (object && !skip_member_name()) return false;
        break;
      }
    }
  }

  // A member name inside a skipped object, its colon and the whitespace up to
  // its value; `pos_` is at the name's first byte.
  bool skip_member_name() {
    if (peek() != '"') return fail_at("key must be a string", pos_);
    if (!read_string(nullptr)) return false;
    return skip_colon();
  }

  // After a member name: the colon and the whitespace around it, up to the
  // value's first byte.
  bool skip_colon() {
    skip_whitespace();
    if (at_end()) return fail_eof(kEofObject);
    if (peek() != ':') return fail_at("expected `:`", pos_);
    ++pos_;
    skip_whitespace();
    if (at_end()) return fail_eof(kEofValue);
    return true;
  }

  // ---- lexical pieces ----

  // A string at `pos_` (its opening quote). With `out` the text is decoded
  // into it and must be UTF-8. Without, as for skipped values, only the JSON
  // grammar is checked: escapes, surrogate pairs and control bytes, but bytes
  // of 0x80 and above pass unexamined, since nothing ever reads them as text.
  bool read_string(std::string* out) {
    ++pos_;
    for (;;) {
      std::size_t run = pos_;
      while (run < body_.size()) {
        const auto c = static_cast<unsigned char>(body_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || (c >= 0x80 && out)) break;
        ++run;
      }
      if (out) out->append(body_.data() + pos_, run - pos_);
      pos_ = run;
      if (at_end()) return fail_eof(kEofString);
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!read_escape(out)) return false;
      } else if (c < 0x20) {
        return fail_at(kControlCharacter, pos_);
      } else if (!read_utf8_sequence(*out)) {
        return false;
      }
    }
  }

  // The escape after a backslash; `pos_` is just past the backslash.
  bool read_escape(std::string* out) {
    if (at_end()) return fail_eof(kEofString);
    char simple = 0;
    switch (peek()) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return fail_at(kInvalidEscape, pos_);
    }
    ++pos_;
    if (simple != 0) {
      if (out) out->push_back(simple);
      return true;
    }
    std::uint32_t unit = 0;
    if (!read_hex4(unit)) return false;
    std::uint32_t code_point = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_at(kLoneSurrogate, pos_ - 1);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A leading surrogate must be followed at once by \u and a trailing one.
      for (const char want : {'\\', 'u'}) {
        if (at_end()) return fail_eof(kEofString);
        if (peek() != want) return fail_at(kEndOfHexEscape, pos_);
        ++pos_;
      }
      std::uint32_t low = 0;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_at(kLoneSurrogate, pos_ - 1);
      code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) append_utf8(*out, code_point);
    return true;
  }

  // The four hex digits after \u.
  bool read_hex4(std::uint32_t& unit) {
    if (body_.size() - pos_ < 4) return fail_eof(kEofString);
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      const int v = hex_value(peek());
      if (v < 0) return fail_at(kInvalidEscape, pos_);
      unit = unit << 4 | static_cast<std::uint32_t>(v);
      ++pos_;
    }
    return true;
  }

  // One UTF-8 sequence whose lead byte (0x80 or above) is at `pos_`. Overlong
  // forms, surrogates and code points above U+10FFFF are refused by the
  // ranges allowed for the second byte.
  bool read_utf8_sequence(std::string& out) {
    const unsigned char lead = peek();
    int continuation = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
    } else if (lead == 0xE0) {
      continuation = 2;
      low = 0xA0;
    } else if (lead == 0xED) {
      continuation = 2;
      high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      continuation = 2;
    } else if (lead == 0xF0) {
      continuation = 3;
      low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      continuation = 3;
    } else if (lead == 0xF4) {
      continuation = 3;
      high = 0x8F;
    } else {
      return fail_at(kInvalidCodePoint, pos_);
    }
    std::size_t i = pos_ + 1;
    for (int k = 0; k < continuation; ++k, ++i) {
      if (i == body_.size()) return fail_eof(kEofString);
      const auto b = static_cast<unsigned char>(body_[i]);
      if (b < low || b > high) return fail_at(kInvalidCodePoint, i);
      low = 0x80;
      high = 0xBF;
    }
    out.append(body_.data() + pos_, i - pos_);
    pos_ = i;
    return true;
  }

  // `word` (true, false or null) at `pos_`, whose first byte already matches.
  bool read_literal(std::string_view word) {
    for (const char want : word) {
      if (at_end()) return fail_eof(kEofValue);
      if (peek() != static_cast<unsigned char>(want)) return fail_at("expected ident", pos_);
      ++pos_;
    }
    return true;
  }

  // The grammar of a number at `pos_` (a minus or a digit):
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?. A leading zero followed
  // by a digit is refused here, not left to the caller as a trailing byte.
  bool read_number() {
    if (peek() == '-') ++pos_;
    if (at_end()) return fail_eof(kEofValue);
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek())) return fail_at(kInvalidNumber, pos_);
    } else if (is_digit(peek())) {
      skip_digits();
    } else {
      return fail_at(kInvalidNumber, pos_);
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (!read_digits()) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!read_digits()) return false;
    }
    return true;
  }

  // One or more digits.
  bool read_digits() {
    if (at_end()) return fail_eof(kEofValue);
    if (!is_digit(peek())) return fail_at(kInvalidNumber, pos_);
    skip_digits();
    return true;
  }

  void skip_digits() {
    while (!at_end() && is_digit(peek())) ++pos_;
  }

  // JSON whitespace only: a form feed or a no-break space is not.
  void skip_whitespace() {
    while (!at_end()) {
      const unsigned char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool at_end() const { return pos_ == body_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(body_[pos_]); }

  // ---- faults ----

  bool fail_at(std::string_view message, std::size_t at) {
    message_ = message;
    stop_ = at;
    stop_includes_byte_ = true;
    return false;
  }

  bool fail_eof(std::string_view message) {
    message_ = message;
    stop_ = body_.size();
    stop_includes_byte_ = false;
    return false;
  }

  // " at line L column C" for the recorded fault; see the top of the file.
  std::string position_text() const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = body_.find('\n'); i < stop_; i = body_.find('\n', i + 1)) {
      ++line;
      line_start = i + 1;
    }
    const std::size_t column = stop_ - line_start + (stop_includes_byte_ ? 1 : 0);
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
  }

  std::string_view body_;
  std::size_t pos_ = 0;
  std::string message_;
  std::size_t stop_ = 0;
  bool stop_includes_byte_ = false;
};

}  // namespace

bool start_content_type_acceptable(std::optional<std::string_view> content_type) {
  if (!content_type) return true;
  const std::string_view value = *content_type;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  // "*/*" parses as a type and a subtype too, and is refused below like any
  // other type that is not application/json.
  const std::size_t type_length = token_length(value, 0);
  if (type_length == 0 || type_length == value.size() || value[type_length] != '/') return false;
  const std::size_t subtype_begin = type_length + 1;
  const std::size_t subtype_length = token_length(value, subtype_begin);
  if (subtype_length == 0) return false;
  if (!parameters_well_formed(value.substr(subtype_begin + subtype_length))) return false;

  std::string_view subtype = value.substr(subtype_begin, subtype_length);
  // A structured suffix is compared by what stands before it, and it is the
  // last "+" that starts the suffix: json+x -> json, vnd.api+json -> vnd.api.
  if (const std::size_t plus = subtype.rfind('+'); plus != std::string_view::npos) {
    subtype = subtype.substr(0, plus);
  }
  return equals_ignoring_ascii_case(value.substr(0, type_length), "application") &&
         equals_ignoring_ascii_case(subtype, "json");
}

Result<StartParams, std::string> parse_start_params(std::string_view body) {
  return Decoder(body).run();
}

}  // namespace qarn
