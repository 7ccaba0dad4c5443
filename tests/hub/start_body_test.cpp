/*
 * Checks parse_start_params, which reads a POST /start body as JSON into StartParams with string
 * members path and arg, and start_content_type_acceptable, which vets that request's Content-Type.
 * The record may be an object, in any member order and with other members skipped, or a
 * two-element array. A failure comes back as one error string holding a message and a line and
 * column, and the tables pin every message and position exactly. Skipped values must still be JSON
 * syntax but are not checked as UTF-8 text or for number range, and their nesting is kept on the
 * heap rather than the call stack.
 */
#include "service/hub/start_body.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace qarn {
namespace {

using namespace std::string_literals;

// Column convention, as the refusal table below pins it down: a fault found
// at a byte counts that byte (`{"path":}` -> column 9, the `}`), a fault at
// the end of the body counts to that end (`{"path"` -> column 7), a fault
// about a whole value stops at its last byte (`{"path":null` ... -> column
// 12, the last `l`). Lines split at line feeds only.
TEST(StartBody, RefusedBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // A duplicate name is refused once its closing quote is read, byte 18 in both path cases, before
  // its value is looked at, so the value 5 is never reported. After two array elements any other
  // byte is trailing characters at its own position, byte 10 with or without a comma before it,
  // while a comma followed by ] is a trailing comma. A top-level string is named in escaped form
  // in the message.
  const Case cases[] = {
      // The two worked examples.
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"only path", R"({"path":"a"})", "missing field `arg` at line 1 column 12"},

      {"only whitespace", " \n\t\r ", "EOF while parsing a value at line 2 column 3"},
      {"end after colon", R"({"path":)", "EOF while parsing a value at line 1 column 8"},
      {"end after comma in object", R"({"path":"a",)", "EOF while parsing a value at line 1 column 12"},
      {"end after comma in array", R"(["a",)", "EOF while parsing a value at line 1 column 5"},
      {"end after comma after second element", R"(["a","b", )", "EOF while parsing a value at line 1 column 10"},
      {"end inside a literal", R"({"x":tr)", "EOF while parsing a value at line 1 column 7"},
      {"end inside a number", R"({"x":1.)", "EOF while parsing a value at line 1 column 7"},
      {"end after brace", "{", "EOF while parsing an object at line 1 column 1"},
      {"end after name", R"({"path")", "EOF while parsing an object at line 1 column 7"},
      {"end after value", R"({"path":"a" )", "EOF while parsing an object at line 1 column 12"},
      {"end inside skipped object", R"({"x":{"y":1)", "EOF while parsing an object at line 1 column 11"},
      {"end after bracket", "[", "EOF while parsing a list at line 1 column 1"},
      {"end after element", R"(["a")", "EOF while parsing a list at line 1 column 4"},
      {"end inside skipped array", R"({"x":[[1])", "EOF while parsing a list at line 1 column 9"},
      {"end inside string", R"({"path":"ab)", "EOF while parsing a string at line 1 column 11"},
      {"end after backslash", R"(["a\)", "EOF while parsing a string at line 1 column 4"},
      {"fewer than four after \\u", R"(["\u12)", "EOF while parsing a string at line 1 column 6"},
      {"quote among the four after \\u", R"(["\u12"])", "invalid escape at line 1 column 7"},
      {"end between surrogates", R"(["\uD83D)", "EOF while parsing a string at line 1 column 8"},
      {"end inside UTF-8 sequence", "[\"\xE2\x82", "EOF while parsing a string at line 1 column 4"},

      {"no colon", R"({"path" "a"})", "expected `:` at line 1 column 9"},
      {"no comma in object", R"({"path":"a" "arg":"b"})", "expected `,` or `}` at line 1 column 13"},
      {"no comma in array", R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
      {"no comma in skipped array", R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {"misspelt null", R"({"x":nul})", "expected ident at line 1 column 9"},
      {"misspelt true as field", "[trx]", "expected ident at line 1 column 4"},
      {"no value", R"({"path":})", "expected value at line 1 column 9"},
      {"byte order mark", "\xEF\xBB\xBF{\"path\":\"a\",\"arg\":\"b\"}", "expected value at line 1 column 1"},
      {"bare word", "hello", "expected value at line 1 column 1"},
      {"closing bracket", "]", "expected value at line 1 column 1"},
      {"comma first in skipped array", R"({"x":[,1]})", "expected value at line 1 column 7"},
      {"single quotes", R"({"path":'a'})", "expected value at line 1 column 9"},

      {"single backslash in path", R"({"path":"C:\Windows","arg":""})", "invalid escape at line 1 column 13"},
      {"non-hex digit in \\u", R"({"x":"\u12G4"})", "invalid escape at line 1 column 11"},
      {"leading zero", R"({"x":01})", "invalid number at line 1 column 7"},
      {"minus alone", R"({"x":-})", "invalid number at line 1 column 7"},
      {"dot without digits", R"({"x":1.e5})", "invalid number at line 1 column 8"},
      {"exponent without digits", R"({"x":1e+})", "invalid number at line 1 column 9"},
      {"huge number as path", R"({"path":1e400})", "number out of range at line 1 column 13"},
      {"huge negative number as arg", R"(["a",-1e400])", "number out of range at line 1 column 11"},

      {"bad byte in path", "{\"path\":\"a\xFF\"}", "invalid unicode code point at line 1 column 11"},
      {"bad continuation in name", "{\"p\xC3(\":1}", "invalid unicode code point at line 1 column 5"},
      {"overlong form in arg", "[\"a\",\"\xC0\x80\"]", "invalid unicode code point at line 1 column 7"},
      {"encoded surrogate in arg", "[\"a\",\"\xED\xA0\x80\"]", "invalid unicode code point at line 1 column 8"},
      {"above U+10FFFF in arg", "[\"a\",\"\xF4\x90\x80\x80\"]", "invalid unicode code point at line 1 column 8"},
      {"raw tab in path", "{\"path\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"raw line feed is the last byte of its line", "{\"path\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"raw NUL in skipped string", "{\"x\":\"\0\"}"s,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},

      {"bare member name", R"({path:"a"})", "key must be a string at line 1 column 2"},
      {"number as skipped member name", R"({"x":{1:2}})", "key must be a string at line 1 column 7"},
      {"lone trailing surrogate", R"(["\uDC00"])", "lone leading surrogate in hex escape at line 1 column 8"},
      {"leading then non-trailing", R"(["\uD800\u0041"])", "lone leading surrogate in hex escape at line 1 column 14"},
      {"lone trailing in skipped", R"({"x":"\uDFFF"})", "lone leading surrogate in hex escape at line 1 column 12"},
      {"leading then plain byte", R"(["\uD800x"])", "unexpected end of hex escape at line 1 column 9"},
      {"leading then other escape", R"(["\uD800\n"])", "unexpected end of hex escape at line 1 column 10"},

      {"trailing comma in object", R"({"path":"a","arg":"b",})", "trailing comma at line 1 column 23"},
      {"trailing comma after first element", R"(["a",])", "trailing comma at line 1 column 6"},
      {"trailing comma after second element", R"(["a","b" , ])", "trailing comma at line 1 column 12"},
      {"trailing comma in skipped array", R"({"x":[1,]})", "trailing comma at line 1 column 9"},
      {"trailing comma in skipped object", R"({"x":{"y":1,}})", "trailing comma at line 1 column 13"},
      {"text after record", R"({"path":"a","arg":"b"} x)", "trailing characters at line 1 column 24"},
      {"second record", R"(["a","b"]["c","d"])", "trailing characters at line 1 column 10"},
      {"third element", R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {"no comma before third", R"(["a","b" "c"])", "trailing characters at line 1 column 10"},

      {"empty object", "{}", "missing field `path` at line 1 column 2"},
      {"only arg", R"({"arg":"b"})", "missing field `path` at line 1 column 11"},
      {"two paths, no arg", R"({"path":"a","path":"b"})", "duplicate field `path` at line 1 column 18"},
      {"second path with a bad value", R"({"path":"a","path":5)", "duplicate field `path` at line 1 column 18"},
      {"two args", R"({"arg":"a","path":"p","arg":"b"})", "duplicate field `arg` at line 1 column 27"},
      {"empty array", "[ ]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 3"},
      {"one element", R"(["a"])", "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"},

      {"null path", R"({"path":null,"arg":"b"})", "invalid type: null, expected a string at line 1 column 12"},
      {"integer arg", R"({"path":"a","arg":5})", "invalid type: integer `5`, expected a string at line 1 column 19"},
      {"false path", R"([false,"b"])", "invalid type: boolean `false`, expected a string at line 1 column 6"},
      {"array as path", R"({"path":[1]})", "invalid type: sequence, expected a string at line 1 column 9"},
      {"object as arg", R"(["a",{}])", "invalid type: map, expected a string at line 1 column 6"},
      {"top-level string with escapes", R"("a\"b\n\u0001")",
       R"(invalid type: string "a\"b\n\u0001", expected struct StartParams at line 1 column 14)"},
      {"top-level bad UTF-8 string", "\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"top-level true", "true", "invalid type: boolean `true`, expected struct StartParams at line 1 column 4"},
      {"top-level null", " null ", "invalid type: null, expected struct StartParams at line 1 column 5"},
      {"top-level integer", "12", "invalid type: integer `12`, expected struct StartParams at line 1 column 2"},

      // Line and column across lines; a carriage return is an ordinary byte.
      {"multi-line", "{\n  \"path\": \"a\",\n  \"arg\": 5\n}",
       "invalid type: integer `5`, expected a string at line 3 column 10"},
      {"CRLF", "{\r\n\"path\":\"a\"\r\n}", "missing field `arg` at line 3 column 1"},
      {"fault on a later line", "[\"a\",\n\n  \"b\" x", "trailing characters at line 3 column 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_start_params(c.body);
    // The streamed text is built only when the assertion fails, that is when got holds a value, so
    // value() is valid there.
    ASSERT_FALSE(got.has_value()) << got.value().path << " / " << got.value().arg;
    EXPECT_EQ(got.error(), c.want);
  }
}

// How a number is named where a string or the record was expected. Floats are
// the shortest text that reads back as the same double, and always show a
// fraction or an exponent: 1e2 -> 100.0, 1e16 -> 1e16.
TEST(StartBody, NumbersInInvalidTypeMessages) {
  struct Case {
    const char* number;
    const char* found;
  };
  // Integers that fit a signed or unsigned 64-bit value are named as integers, -0 as 0. One past
  // either limit, or any fraction or exponent, makes a double. 1e-400 underflows to zero and keeps
  // its sign.
  const Case cases[] = {
      {"0", "integer `0`"},
      {"-0", "integer `0`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"-9223372036854775809", "floating point `-9.223372036854776e18`"},
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1.0`"},
      {"1e2", "floating point `100.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"0.1", "floating point `0.1`"},
      {"0.0001", "floating point `0.0001`"},
      {"0.000001", "floating point `1e-6`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"1e16", "floating point `1e16`"},
      {"-123.456e1", "floating point `-1234.56`"},
      {"1E300", "floating point `1e300`"},
      {"123456789012345678901234567890", "floating point `1.2345678901234568e29`"},
      {"1.7976931348623157e308", "floating point `1.7976931348623157e308`"},
      {"4.9e-324", "floating point `5e-324`"},
      {"1e-400", "floating point `0.0`"},  // too close to zero: reads as zero
      {"-1e-400", "floating point `-0.0`"},
      {"0.000e999999999999999999999", "floating point `0.0`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // Brackets put the number in the path slot. For body [N], size - 1 is the column of N's last
    // digit: [1e2] has size 5, so column 4.
    const std::string body = "[" + std::string(c.number) + "]";
    const auto got = parse_start_params(body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "invalid type: "s + c.found + ", expected a string at line 1 column " +
                               std::to_string(body.size() - 1));
  }
  // A magnitude beyond the largest finite double is refused as out of range, not named in an
  // invalid-type message, even in the path slot.
  for (const char* huge : {"1.7976931348623159e308", "1e99999999999999999999", "-0.1e310"}) {
    SCOPED_TRACE(huge);
    const std::string body = "[" + std::string(huge) + "]";
    const auto got = parse_start_params(body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "number out of range at line 1 column " + std::to_string(body.size() - 1));
  }
}

TEST(StartBody, AcceptedBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string path, arg;
  };
  const Case cases[] = {
      {"object", R"({"path":"C:\\Windows\\notepad.exe","arg":"x.txt"})", R"(C:\Windows\notepad.exe)", "x.txt"},
      {"arg first", R"({"arg":"b","path":"a"})", "a", "b"},
      {"empty texts", R"({"path":"","arg":""})", "", ""},
      {"array", R"(["a","b"])", "a", "b"},
      {"whitespace everywhere", " \t\r\n{ \"path\" :\t\"a\" ,\r\n \"arg\" : \"b\" }\n ", "a", "b"},
      {"array with whitespace", "\n[ \"a\" , \"b\" ]\t", "a", "b"},
      {"extra members of every type",
       R"({"n":null,"t":true,"f":false,"i":-12,"d":-1.5e-3,"z":0,"e":1E+2,"s":"x\"y\u00e9",)"
       R"("a":[1,[2,{}],[],"]"],"o":{"k":{"k":[{"}":"{"}]},"":0},"path":"p","x":{},"arg":"q","y":[]})",
       "p", "q"},
      {"names differing only in case", R"({"Path":1,"ARG":2,"path":"p","arg":"q"})", "p", "q"},
      {"escaped member names", R"({"pa\u0074h":"p","\u0061rg":"q"})", "p", "q"},
      {"simple escapes", R"(["\"\\\/\b\f\n\r\t","x"])", "\"\\/\b\f\n\r\t", "x"},
      {"hex escapes and a surrogate pair", R"(["\u0041\u00e9\u20AC\uD83D\uDE00","\u0000"])",
       "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\0"s},
      {"raw UTF-8", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\",\"\xEF\xBF\xBF\"]",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF"},
      // A skipped value is never read as text: its bytes need only be JSON.
      {"non-UTF-8 bytes in skipped values",
       "{\"x\":\"\xFF\xC0\",\"y\":{\"\xFE\":[\"\xED\xA0\x80\"]},\"path\":\"p\",\"arg\":\"q\"}", "p", "q"},
      {"huge numbers in skipped values",
       R"({"x":1e400,"y":-123456789012345678901234567890,"path":"p","arg":"q"})", "p", "q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_start_params(c.body);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got.value().path, c.path);
    EXPECT_EQ(got.value().arg, c.arg);
  }
}

// Skipped values keep their open brackets on a heap stack, so depth is not
// bounded by the call stack (a recursive skipper would overflow well before
// 100000 levels).
TEST(StartBody, DeepNestingInSkippedMember) {
  // Openers alternate between [ and {"k": and the closers mirror them in reverse, so depth 3
  // builds [{"k":[0]}].
  for (const std::size_t depth : {std::size_t{1000}, std::size_t{100000}}) {
    SCOPED_TRACE(depth);
    std::string nested;
    for (std::size_t i = 0; i < depth; ++i) nested += (i % 2 == 0) ? "[" : "{\"k\":";
    nested += "0";
    for (std::size_t i = depth; i-- > 0;) nested += (i % 2 == 0) ? "]" : "}";

    // The nest sits in member x ahead of path and arg, so all of it must be skipped before both
    // fields are found.
    const auto got = parse_start_params(R"({"x":)" + nested + R"(,"path":"p","arg":"q"})");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got.value().path, "p");

    // Openers take 3 bytes per level on average against 1 for closers, so half of the 4 * depth +
    // 1 bytes falls inside the openers: 2000 of 4001 at depth 1000. Only the opening words are
    // checked, so the assertion does not hang on what kind of value the cut lands in.
    const std::string unclosed = R"({"x":)" + nested.substr(0, nested.size() / 2);
    const auto cut = parse_start_params(unclosed);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().substr(0, 17), "EOF while parsing");
  }
}

TEST(StartBody, LargeBody) {
  const std::string path(8 << 20, 'p');
  std::string skipped = "[";
  for (int i = 0; i < 1 << 20; ++i) skipped += R"({"k":"v\n"},)";
  skipped += "0]";
  const auto got = parse_start_params(R"({"x":)" + skipped + R"(,"path":")" + path + R"(","arg":"\u00e9"})");
  ASSERT_TRUE(got.has_value()) << got.error().substr(0, 200);
  EXPECT_EQ(got.value().path, path);
  EXPECT_EQ(got.value().arg, "\xC3\xA9");
}

// Every proper prefix of a valid body ends inside something, so it must be
// refused with an EOF message positioned at the very end of the prefix.
TEST(StartBody, EveryTruncationIsAnEofAtTheEnd) {
  // Two valid bodies that use escapes, a surrogate pair, raw multi-byte UTF-8, every literal, an
  // exponent, nesting, a CRLF and a second line.
  const std::string bodies[] = {
      "{\"path\": \"C:\\\\a b\\u00e9\\uD83D\\uDE00\xC3\xA9\",\n"
      " \"x\": [-1.5e+3, true, false, null, {\"k\": []}],\r\n \"arg\": \"\"}",
      "[\"\xF0\x9F\x98\x80\", \"a\\\"b\"]",
  };
  for (const std::string& body : bodies) {
    ASSERT_TRUE(parse_start_params(body).has_value()) << parse_start_params(body).error();
    // n stops short of body.size(), so each prefix is proper and the whole body, checked above, is
    // left out.
    for (std::size_t n = 0; n < body.size(); ++n) {
      const std::string prefix = body.substr(0, n);
      SCOPED_TRACE(prefix);
      const auto got = parse_start_params(prefix);
      ASSERT_FALSE(got.has_value());
      const std::size_t last_lf = prefix.rfind('\n');
      const std::size_t line = 1 + static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), '\n'));
      const std::size_t column = last_lf == std::string::npos ? n : n - last_lf - 1;
      const std::string where = " at line " + std::to_string(line) + " column " + std::to_string(column);
      // rfind from position 0 acts as a starts-with test.
      EXPECT_EQ(got.error().rfind("EOF while parsing", 0), 0u) << got.error();
      EXPECT_TRUE(got.error().ends_with(where)) << got.error();
    }
  }
}

// Any one byte changed anywhere gives either a record or a positioned message,
// never a crash; the sanitizer build gives this test its teeth.
TEST(StartBody, SingleByteDamageIsAlwaysHandled) {
  // The replacement bytes are JSON punctuation, number and escape letters, a continuation byte, a
  // lead byte, a byte never valid in UTF-8 and a line feed. Each is tried at every position of a
  // body with escapes, a surrogate pair, nesting and null.
  const std::string body = R"({"path":"a\u00e9\uD83D\uDE00","x":[1.5e3,{"k":null}],"arg":"b"})";
  for (std::size_t i = 0; i < body.size(); ++i) {
    for (const char c : "\"\\{}[],:0-.eu\x80\xC3\xFF\n"s) {
      std::string damaged = body;
      damaged[i] = c;
      const auto got = parse_start_params(damaged);
      // A successful parse of the damaged body is acceptable; only a refusal must carry a
      // position.
      if (!got.has_value()) {
        SCOPED_TRACE(damaged);
        EXPECT_NE(got.error().find(" at line "), std::string::npos) << got.error();
      }
    }
  }
}

// An absent Content-Type is accepted. Otherwise application/json must come first, compared
// case-insensitively and optionally followed by a +suffix. Parameters may follow, each a semicolon
// plus optional spaces and then name=token or name="quoted" with backslash escapes. There may be
// no whitespace before a semicolon or at the end, and no tab in the grammar. A byte outside 0x20
// to 0x7E other than tab refuses the value.
TEST(StartBody, ContentType) {
  struct Case {
    const char* name;
    std::optional<std::string_view> value;
    bool want;
  };
  const Case cases[] = {
      {"no header", std::nullopt, true},
      {"plain", "application/json", true},
      {"charset", "application/json; charset=utf-8", true},
      {"charset without space", "application/json;charset=latin1", true},
      {"mixed case", "Application/JSON", true},
      {"suffix after json", "application/json+x", true},
      {"quoted parameter, spaces after it", "application/json; a=\"x;y \\\" ; b=c", true},
      {"several parameters", "application/json;a=1;  b=2", true},

      {"text/plain", "text/plain", false},
      {"wildcard", "*/*", false},
      {"vendor type with json suffix", "application/vnd.api+json", false},
      {"suffix only", "application/+json", false},
      {"space before semicolon", "application/json ; charset=utf-8", false},
      {"empty", "", false},
      {"byte above 0x7E", "application/json; charset=\xC3\xA9", false},
      {"DEL", "application/json\x7F", false},
      {"control byte", "application/json\r", false},
      {"tab is allowed as a byte but not in the grammar", "application/json;\tcharset=utf-8", false},
      {"no subtype", "application/", false},
      {"no slash", "application", false},
      {"other subtype", "application/jsonx", false},
      {"trailing semicolon", "application/json;", false},
      {"parameter without value", "application/json; charset", false},
      {"empty parameter value", "application/json; charset=", false},
      {"unclosed quote", "application/json; charset=\"utf-8", false},
      {"space after token value", "application/json; charset=utf-8 ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start_content_type_acceptable(c.value), c.want);
  }
}

}  // namespace
}  // namespace qarn
