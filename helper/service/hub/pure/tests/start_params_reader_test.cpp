/*
 * Checks ParseStartParams by feeding it JSON text and comparing the whole result, either a
 * StartParams record or the exact failure text with its line and column. The first test walks a
 * table whose rows each pair one small body with one expected variant, built by Decoded or Fails.
 * The second builds bodies too large to write out and compares them the same way. The tests share
 * no state, so they can run in either order. Because messages are matched in full, a change in
 * wording or position in the reader breaks rows here.
 */
#include "pure/start_params_reader.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>

namespace orvalink::hub {

// GoogleTest finds this by argument-dependent lookup when it prints a failed comparison. It
// therefore stays outside the unnamed namespace below, where that lookup would not find it. Values
// are written without escaping, so a path holding one backslash shows one, as in
// StartParams{path="C:\core.exe", arg=""}.
void PrintTo(const StartParams& params, std::ostream* out) {
  *out << "StartParams{path=\"" << params.path << "\", arg=\"" << params.arg << "\"}";
}

namespace {

using Parsed = std::variant<StartParams, std::string>;

// Builds the success alternative. Variant equality compares the active index before the contents,
// so a decoded record can never equal a failure text, even if the strings look alike. The
// arguments follow the member order of StartParams: swapping them would still compile, since both
// are strings.
Parsed Decoded(std::string path, std::string arg) { return StartParams{std::move(path), std::move(arg)}; }
// Builds the failure alternative. The message is the complete text including the " at line L
// column C" ending, since equality on strings accepts no partial match.
Parsed Fails(std::string message) { return message; }

// One table row. Rows are filled by position, so the member order here must match the order of
// label, body and expected result in the table.
struct BodyCase {
  // Printed only when the row fails and never compared, so it can be reworded freely.
  const char* what;
  std::string body;
  // Holds exactly one outcome, so a row cannot expect both a record and a message.
  Parsed expected;
};

TEST(StartParamsReader, AcceptsOrNamesTheFaultWithItsPosition) {
  const BodyCase cases[] = {
      {"object form", R"({"path":"a","arg":"b"})", Decoded("a", "b")},
      {"array form", R"(["a","b"])", Decoded("a", "b")},
      {"members in any order, unknown ones skipped", R"({"arg":"b","path":"a","extra":[1,{"x":null}]})",
       Decoded("a", "b")},
      {"empty arg", R"({"path":"C:\\core.exe","arg":""})", Decoded(R"(C:\core.exe)", "")},
      {"whitespace around everything", " \t\r\n{ \"path\" : \"a\" , \"arg\" : \"b\" } \n", Decoded("a", "b")},
      {"every escape", R"({"path":"\"\\\/\b\f\n\r\t","arg":"\u00e9\u20AC"})",
       Decoded("\"\\/\010\014\n\r\t", "\303\251\342\202\254")},
      {"surrogate pair", R"({"path":"\ud83d\ude00","arg":"x"})", Decoded("\360\237\230\200", "x")},
      {"names compared after unescaping", R"({"p\u0061th":"a","arg":"b"})", Decoded("a", "b")},
      {"raw UTF-8", "{\"path\":\"C:\\\\Programme\\\\K\303\244se.exe\",\"arg\":\"\303\251\"}",
       Decoded("C:\\Programme\\K\303\244se.exe", "\303\251")},
      {"nested unknown member", R"({"x":[[[[{"a":[{"b":{}}]}]]]],"path":"a","arg":"b"})", Decoded("a", "b")},
      {"unknown numbers are not evaluated",
       R"({"n":-1.5e+300,"m":1e400,"z":0,"t":true,"f":false,"u":null,"path":"a","arg":"b"})", Decoded("a", "b")},
      {"skipped strings need only well-formed escapes", R"({"x":"\udc00","path":"a","arg":"b"})", Decoded("a", "b")},
      {"whitespace after the document", "[\"a\",\"b\"] \n ", Decoded("a", "b")},
      {"empty body", "", Fails("EOF while parsing a value at line 1 column 0")},
      {"only whitespace", "   ", Fails("EOF while parsing a value at line 1 column 3")},
      {"only line feeds", "\n\n", Fails("EOF while parsing a value at line 3 column 0")},
      {"missing arg", R"({"path":"a"})", Fails("missing field `arg` at line 1 column 12")},
      {"missing path first", "{}", Fails("missing field `path` at line 1 column 2")},
      {"missing path", R"({"arg":"b"})", Fails("missing field `path` at line 1 column 11")},
      {"one element", R"(["a"])",
       Fails("invalid length 1, expected struct StartParams with 2 elements at line 1 column 5")},
      {"no element", "[]", Fails("invalid length 0, expected struct StartParams with 2 elements at line 1 column 2")},
      {"no element, spaced", "[ ]",
       Fails("invalid length 0, expected struct StartParams with 2 elements at line 1 column 3")},
      {"three elements", R"(["a","b","c"])", Fails("trailing characters at line 1 column 10")},
      {"comma before the bracket", R"(["a","b",])", Fails("trailing comma at line 1 column 10")},
      {"comma at the end of the body", R"(["a","b",)", Fails("trailing characters at line 1 column 9")},
      {"repeated path", R"({"path":"a","path":"b","arg":"c"})", Fails("duplicate field `path` at line 1 column 18")},
      {"repeated arg", R"({"path":"a","arg":"b","arg":"c"})", Fails("duplicate field `arg` at line 1 column 27")},
      {"integer path", R"({"path":1,"arg":"b"})",
       Fails("invalid type: integer `1`, expected a string at line 1 column 9")},
      {"second document", R"({"path":"a","arg":"b"}{"path":"a","arg":"b"})",
       Fails("trailing characters at line 1 column 23")},
      {"trailing word", R"({"path":"a","arg":"b"} x)", Fails("trailing characters at line 1 column 24")},
      {"multi-line record error", "{\n  \"path\": \"a\",\n  \"arg\": 5\n}",
       Fails("invalid type: integer `5`, expected a string at line 3 column 10")},
      {"CR LF lines", "{\r\n\"path\":\"a\"\r\n}", Fails("missing field `arg` at line 3 column 1")},
      {"multi-line trailing characters", "{\n\"path\":\"a\",\n\"arg\":\"b\"\n}\nx",
       Fails("trailing characters at line 5 column 1")},
      {"raw line feed in a string", "{\"path\":\"a\nb\"}",
       Fails(R"(control character (\u0000-\u001F) found while parsing a string at line 2 column 0)")},
      {"integer", "42", Fails("invalid type: integer `42`, expected struct StartParams at line 1 column 2")},
      {"negative integer", "-7", Fails("invalid type: integer `-7`, expected struct StartParams at line 1 column 2")},
      {"largest 64-bit integer", "18446744073709551615",
       Fails("invalid type: integer `18446744073709551615`, expected struct StartParams at line 1 column 20")},
      {"smallest 64-bit integer", "-9223372036854775808",
       Fails("invalid type: integer `-9223372036854775808`, expected struct StartParams at line 1 column 20")},
      {"integer too large for 64 bits", "18446744073709551616",
       Fails("invalid type: floating point `18446744073709552000`, expected struct StartParams at line 1 column 20")},
      {"negative integer too large for 64 bits", "-9223372036854775809",
       Fails("invalid type: floating point `-9223372036854776000`, expected struct StartParams at line 1 column 20")},
      {"huge integer", R"({"path":123456789012345678901234567890})",
       Fails("invalid type: floating point `123456789012345680000000000000`, expected a string at line 1 column 38")},
      {"fraction", "1.5", Fails("invalid type: floating point `1.5`, expected struct StartParams at line 1 column 3")},
      {"exponent", R"(["a",2.5e0])",
       Fails("invalid type: floating point `2.5`, expected a string at line 1 column 10")},
      {"exponent, capital", "1E2",
       Fails("invalid type: floating point `100`, expected struct StartParams at line 1 column 3")},
      {"large double in plain digits", "1e300",
       Fails("invalid type: floating point "
             "`10000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
             "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
             "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000`, expected "
             "struct StartParams at line 1 column 5")},
      {"small double in plain digits", "1e-7",
       Fails("invalid type: floating point `0.0000001`, expected struct StartParams at line 1 column 4")},
      {"negative zero", "-0",
       Fails("invalid type: floating point `-0`, expected struct StartParams at line 1 column 2")},
      {"underflow to zero", R"({"path":1e-400})",
       Fails("invalid type: floating point `0`, expected a string at line 1 column 14")},
      {"overflow", R"({"path":1e400})", Fails("number out of range at line 1 column 13")},
      {"negative overflow", R"({"path":-1e400})", Fails("number out of range at line 1 column 14")},
      {"exponent past 32 bits", R"({"path":1e999999999999})", Fails("number out of range at line 1 column 20")},
      {"negative exponent past 32 bits", R"({"path":-1e-999999999999})",
       Fails("invalid type: floating point `-0`, expected a string at line 1 column 24")},
      {"boolean true", R"({"path":true})",
       Fails("invalid type: boolean `true`, expected a string at line 1 column 12")},
      {"boolean false", R"({"path":false,"arg":"b"})",
       Fails("invalid type: boolean `false`, expected a string at line 1 column 13")},
      {"null", R"({"path":null})", Fails("invalid type: null, expected a string at line 1 column 12")},
      {"null record", "null", Fails("invalid type: null, expected struct StartParams at line 1 column 4")},
      {"sequence, not read further", R"({"path":[1]})",
       Fails("invalid type: sequence, expected a string at line 1 column 8")},
      {"map element", R"(["a",{}])", Fails("invalid type: map, expected a string at line 1 column 5")},
      {"string record", R"("abc")",
       Fails(R"(invalid type: string "abc", expected struct StartParams at line 1 column 5)")},
      {"found string escapes", "\"q\\\"b\\\\t\\tn\\nz\\u0000c\\u001f\\u007f\\u0085\303\251\"",
       Fails("invalid type: string \"q\\\"b\\\\t\\tn\\nz\\0c\\u{1f}\\u{7f}\\u{85}\303\251\", expected struct "
             "StartParams at line 1 column 42")},
      {"EOF in object", "{", Fails("EOF while parsing an object at line 1 column 1")},
      {"EOF after comma", R"({"path":"a",)", Fails("EOF while parsing a value at line 1 column 12")},
      {"EOF in list", "[", Fails("EOF while parsing a list at line 1 column 1")},
      {"EOF in list after element", R"(["a")", Fails("EOF while parsing a list at line 1 column 4")},
      {"EOF in string", R"({"path":"a)", Fails("EOF while parsing a string at line 1 column 10")},
      {"EOF before value", R"({"path":)", Fails("EOF while parsing a value at line 1 column 8")},
      {"EOF in literal", R"({"path":tr)", Fails("EOF while parsing a value at line 1 column 10")},
      {"EOF after minus", R"({"path":-)", Fails("EOF while parsing a value at line 1 column 9")},
      {"EOF after minus in a skipped value", R"({"x":-)", Fails("invalid number at line 1 column 6")},
      {"no colon", R"({"path" "a"})", Fails("expected `:` at line 1 column 9")},
      {"EOF before colon", R"({"path")", Fails("EOF while parsing an object at line 1 column 7")},
      {"no comma in list", R"(["a" "b"])", Fails("expected `,` or `]` at line 1 column 6")},
      {"no comma in object", R"({"path":"a" "arg":"b"})", Fails("expected `,` or `}` at line 1 column 13")},
      {"bad literal", R"({"path":nul})", Fails("expected ident at line 1 column 12")},
      {"not a value", R"({"path":x})", Fails("expected value at line 1 column 9")},
      {"closing brace", "}", Fails("expected value at line 1 column 1")},
      {"unknown escape", R"({"path":"\q"})", Fails("invalid escape at line 1 column 11")},
      {"non-hex digit", R"({"path":"\u12G4"})", Fails("invalid escape at line 1 column 14")},
      {"EOF in hex escape", R"({"path":"\u12)", Fails("EOF while parsing a string at line 1 column 13")},
      {"leading zero", R"({"path":01})", Fails("invalid number at line 1 column 10")},
      {"no fraction digit", R"({"path":1.})", Fails("invalid number at line 1 column 11")},
      {"no exponent digit", R"({"path":1e+})", Fails("invalid number at line 1 column 12")},
      {"minus then letter", R"({"path":-a})", Fails("invalid number at line 1 column 10")},
      {"invalid UTF-8", "{\"path\":\"\377\"}", Fails("invalid unicode code point at line 1 column 11")},
      {"encoded surrogate", "{\"path\":\"\355\240\200\"}", Fails("invalid unicode code point at line 1 column 13")},
      {"invalid UTF-8 in a name", "{\"\303\"}", Fails("invalid unicode code point at line 1 column 4")},
      {"control character", "{\"path\":\"a\001\"}",
       Fails(R"(control character (\u0000-\u001F) found while parsing a string at line 1 column 11)")},
      {"number as name", R"({1:"a"})", Fails("key must be a string at line 1 column 2")},
      {"bracket as name", R"({"path":"a",])", Fails("key must be a string at line 1 column 13")},
      {"lone low surrogate", R"({"path":"\udc00"})", Fails("lone leading surrogate in hex escape at line 1 column 15")},
      {"high surrogate with a non-surrogate", R"({"path":"\ud800\u0041"})",
       Fails("lone leading surrogate in hex escape at line 1 column 21")},
      {"high surrogate at the string end", R"({"path":"\ud800"})",
       Fails("unexpected end of hex escape at line 1 column 16")},
      {"high surrogate before another escape", R"({"path":"\ud800\n"})",
       Fails("unexpected end of hex escape at line 1 column 17")},
      {"comma before the brace", R"({"path":"a","arg":"b",})", Fails("trailing comma at line 1 column 23")},
      {"nested bad literal", R"({"x":[1,{"y":tru}],"path":"a","arg":"b"})",
       Fails("expected ident at line 1 column 17")},
      {"nested missing comma in list", R"({"x":[1 2]})", Fails("expected `,` or `]` at line 1 column 9")},
      {"nested missing colon", R"({"x":{"a" 1}})", Fails("expected `:` at line 1 column 11")},
      {"nested missing comma in object", R"({"x":{"a":1 "b":2}})", Fails("expected `,` or `}` at line 1 column 13")},
      {"nested number as name", R"({"x":{1:2}})", Fails("key must be a string at line 1 column 7")},
      {"nested comma before bracket", R"({"x":[1,2,]})", Fails("trailing comma at line 1 column 11")},
      {"nested comma before brace", R"({"x":{"a":1,}})", Fails("trailing comma at line 1 column 13")},
      {"nested control character", "{\"x\":\"\001\"}",
       Fails(R"(control character (\u0000-\u001F) found while parsing a string at line 1 column 7)")},
      {"nested unknown escape", R"({"x":"\y"})", Fails("invalid escape at line 1 column 8")},
      {"nested leading zero", R"({"x":01})", Fails("invalid number at line 1 column 7")},
      {"EOF in nested lists", R"({"x":[[[)", Fails("EOF while parsing a list at line 1 column 8")},
      {"EOF after nested comma", R"({"x":{"a":[1,)", Fails("EOF while parsing a value at line 1 column 13")},
      {"nested not a value", R"({"x":.5})", Fails("expected value at line 1 column 6")},
  };
  // The array size is deduced from its rows, so a new row is picked up here without further
  // change.
  for (const BodyCase& c : cases) {
    // EXPECT_EQ does not stop the test, so one bad row leaves the later ones still checked. All
    // rows fail at this same source line, which is why the label and body are added to the output.
    EXPECT_EQ(ParseStartParams(c.body), c.expected) << c.what << ": " << c.body;
  }
}

// Covers the two ways a body can grow: one very long string and very deep nesting.
TEST(StartParamsReader, HasNoSizeOrDepthLimit) {
  // Parentheses select the count-and-character constructor, giving 1,048,576 letters; braces would
  // be taken as a list of characters and not compile.
  const std::string long_path(1 << 20, 'p');
  // The letter p needs no JSON escape, so the decoded path must equal the input byte for byte, and
  // a shortened value would fail the comparison.
  EXPECT_EQ(ParseStartParams(R"({"path":")" + long_path + R"(","arg":"b"})"), Decoded(long_path, "b"));

  // Deep enough that a reader using one call frame for each open bracket would be likely to
  // exhaust a usual stack.
  const int depth = 100000;
  // Balanced brackets around an empty innermost list, 200,000 bytes in all.
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  // The nested value comes before path and arg, so the reader has to leave every level correctly
  // before it can find either field.
  EXPECT_EQ(ParseStartParams(R"({"x":)" + deep + R"(,"path":"a","arg":"b"})"), Decoded("a", "b"));
  // With no closing brackets the input ends inside the innermost list. The five bytes of {"x":
  // plus one for each bracket give column 100005, just as three brackets give column 8 in the "EOF
  // in nested lists" row.
  EXPECT_EQ(ParseStartParams(R"({"x":)" + std::string(depth, '[')),
            Fails("EOF while parsing a list at line 1 column " + std::to_string(5 + depth)));
}

}  // namespace
}  // namespace orvalink::hub
