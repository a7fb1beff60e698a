// The StartParams reader against a frozen copy of itself as it was before its simplification
// (start_params_reader_before.cpp): both read the same inputs, more than a million of them, and
// must give the same result, the same StartParams or the same message with the same position.
//
// The inputs: the fuzzer's seeds and the bodies of start_request_test's table, each whole, cut at
// every length, without each of its bytes, and with a set of bytes put in at and over every
// position; random sequences of JSON tokens (escapes, surrogates, control and invalid bytes,
// whitespace); random documents of the record's shape, some of them changed in a few places; and
// numbers where the record reads them and where it skips them: integers at the 64-bit bounds,
// every power of ten around a double's range, random doubles written in many ways, the exact
// half-way points between neighbouring doubles with what lies just above and below them, long
// mantissas (to a mebibyte) and long or huge exponents. The random choices come from a fixed seed:
// every run tries the same inputs.

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pure/start_params_reader.h"
#include "start_params_reader_before.h"

namespace orvalink::hub {
namespace {

using Parsed = std::variant<StartParams, std::string>;

constexpr std::size_t kAtLeast = 1'000'000;
std::size_t total_compared = 0;

// ---- Comparing ----

// Bytes as C++ would write them, cut after 300.
std::string Printable(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size() && i < 300; ++i) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    }
  }
  out += '"';
  if (bytes.size() > 300) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

std::string Describe(const Parsed& parsed) {
  if (const auto* params = std::get_if<StartParams>(&parsed)) {
    return "StartParams{path=" + Printable(params->path) + ", arg=" + Printable(params->arg) + "}";
  }
  return "failure " + Printable(std::get<std::string>(parsed));
}

// Both readers on each input. The first few differences of a source are reported whole; the
// count of inputs, of acceptances and of the kinds of failure seen is printed at the end.
class Comparison {
 public:
  explicit Comparison(const char* source) : source_(source) {}

  void Check(std::string_view body) {
    ++compared_;
    Parsed now = ParseStartParams(body);
    Parsed before = reader_before_simplification::ParseStartParams(body);
    if (now != before) {
      if (++different_ <= 5) {
        ADD_FAILURE() << source_ << ": the readers differ on " << Printable(body) << "\n  now:    " << Describe(now)
                      << "\n  before: " << Describe(before);
      }
      return;
    }
    if (const auto* message = std::get_if<std::string>(&now)) {
      // The fault without its position, and for a type error without the value found.
      std::string fault = message->substr(0, message->rfind(" at line "));
      if (fault.starts_with("invalid type: ")) {
        fault = fault.substr(0, fault.find_first_of("`\"", 14));
      }
      faults_.insert(std::move(fault));
    } else {
      ++accepted_;
    }
  }

  void Report(std::size_t at_least) {
    std::printf(
        "%s: compared %zu inputs (%zu accepted, %zu rejected with %zu kinds of failure), "
        "%zu differ\n",
        source_, compared_, accepted_, compared_ - accepted_, faults_.size(), different_);
    std::fflush(stdout);
    total_compared += compared_;
    EXPECT_GE(compared_, at_least) << source_;
    EXPECT_EQ(different_, 0u) << source_;
  }

 private:
  const char* source_;
  std::size_t compared_ = 0, accepted_ = 0, different_ = 0;
  std::set<std::string> faults_;
};

// ---- Random choices ----

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t Next() {  // SplitMix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }
  std::int64_t Between(std::int64_t low, std::int64_t high) {
    return low + static_cast<std::int64_t>(Below(static_cast<std::size_t>(high - low + 1)));
  }
  bool OneIn(std::size_t n) { return Below(n) == 0; }
  template <class T, std::size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }
  // `count` decimal digits, the first not zero.
  std::string Digits(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      out += static_cast<char>('0' + (i == 0 ? 1 + Below(9) : Below(10)));
    }
    return out;
  }

 private:
  std::uint64_t state_;
};

// ---- Seeds ----

constexpr std::string_view kFuzzSeeds[] = {
#include <fuzz_seeds.inc>  // generated into the build tree from the fuzzer's corpus
};

// The bodies of start_request_test's table, in its order.
const char* const kTableBodies[] = {
    // object form
    R"({"path":"a","arg":"b"})",
    // array form
    R"(["a","b"])",
    // members in any order, unknown ones skipped
    R"({"arg":"b","path":"a","extra":[1,{"x":null}]})",
    // empty arg
    R"({"path":"C:\\core.exe","arg":""})",
    // whitespace around everything
    " \t\r\n{ \"path\" : \"a\" , \"arg\" : \"b\" } \n",
    // every escape
    R"({"path":"\"\\\/\b\f\n\r\t","arg":"\u00e9\u20AC"})",
    // surrogate pair
    R"({"path":"\ud83d\ude00","arg":"x"})",
    // names compared after unescaping
    R"({"p\u0061th":"a","arg":"b"})",
    // raw UTF-8
    "{\"path\":\"C:\\\\Programme\\\\K\303\244se.exe\",\"arg\":\"\303\251\"}",
    // nested unknown member
    R"({"x":[[[[{"a":[{"b":{}}]}]]]],"path":"a","arg":"b"})",
    // unknown numbers are not evaluated
    R"({"n":-1.5e+300,"m":1e400,"z":0,"t":true,"f":false,"u":null,"path":"a","arg":"b"})",
    // skipped strings need only well-formed escapes
    R"({"x":"\udc00","path":"a","arg":"b"})",
    // whitespace after the document
    "[\"a\",\"b\"] \n ",
    // empty body
    "",
    // only whitespace
    "   ",
    // only line feeds
    "\n\n",
    // missing arg
    R"({"path":"a"})",
    // missing path first
    "{}",
    // missing path
    R"({"arg":"b"})",
    // one element
    R"(["a"])",
    // no element
    "[]",
    // no element, spaced
    "[ ]",
    // three elements
    R"(["a","b","c"])",
    // comma before the bracket
    R"(["a","b",])",
    // comma at the end of the body
    R"(["a","b",)",
    // repeated path
    R"({"path":"a","path":"b","arg":"c"})",
    // repeated arg
    R"({"path":"a","arg":"b","arg":"c"})",
    // integer path
    R"({"path":1,"arg":"b"})",
    // second document
    R"({"path":"a","arg":"b"}{"path":"a","arg":"b"})",
    // trailing word
    R"({"path":"a","arg":"b"} x)",
    // multi-line record error
    "{\n  \"path\": \"a\",\n  \"arg\": 5\n}",
    // CR LF lines
    "{\r\n\"path\":\"a\"\r\n}",
    // multi-line trailing characters
    "{\n\"path\":\"a\",\n\"arg\":\"b\"\n}\nx",
    // raw line feed in a string
    "{\"path\":\"a\nb\"}",
    // integer
    "42",
    // negative integer
    "-7",
    // largest 64-bit integer
    "18446744073709551615",
    // smallest 64-bit integer
    "-9223372036854775808",
    // integer too large for 64 bits
    "18446744073709551616",
    // negative integer too large for 64 bits
    "-9223372036854775809",
    // huge integer
    R"({"path":123456789012345678901234567890})",
    // fraction
    "1.5",
    // exponent
    R"(["a",2.5e0])",
    // exponent, capital
    "1E2",
    // large double in plain digits
    "1e300",
    // small double in plain digits
    "1e-7",
    // negative zero
    "-0",
    // underflow to zero
    R"({"path":1e-400})",
    // overflow
    R"({"path":1e400})",
    // negative overflow
    R"({"path":-1e400})",
    // exponent past 32 bits
    R"({"path":1e999999999999})",
    // negative exponent past 32 bits
    R"({"path":-1e-999999999999})",
    // boolean true
    R"({"path":true})",
    // boolean false
    R"({"path":false,"arg":"b"})",
    // null
    R"({"path":null})",
    // null record
    "null",
    // sequence, not read further
    R"({"path":[1]})",
    // map element
    R"(["a",{}])",
    // string record
    R"("abc")",
    // found string escapes
    "\"q\\\"b\\\\t\\tn\\nz\\u0000c\\u001f\\u007f\\u0085\303\251\"",
    // EOF in object
    "{",
    // EOF after comma
    R"({"path":"a",)",
    // EOF in list
    "[",
    // EOF in list after element
    R"(["a")",
    // EOF in string
    R"({"path":"a)",
    // EOF before value
    R"({"path":)",
    // EOF in literal
    R"({"path":tr)",
    // EOF after minus
    R"({"path":-)",
    // EOF after minus in a skipped value
    R"({"x":-)",
    // no colon
    R"({"path" "a"})",
    // EOF before colon
    R"({"path")",
    // no comma in list
    R"(["a" "b"])",
    // no comma in object
    R"({"path":"a" "arg":"b"})",
    // bad literal
    R"({"path":nul})",
    // not a value
    R"({"path":x})",
    // closing brace
    "}",
    // unknown escape
    R"({"path":"\q"})",
    // non-hex digit
    R"({"path":"\u12G4"})",
    // EOF in hex escape
    R"({"path":"\u12)",
    // leading zero
    R"({"path":01})",
    // no fraction digit
    R"({"path":1.})",
    // no exponent digit
    R"({"path":1e+})",
    // minus then letter
    R"({"path":-a})",
    // invalid UTF-8
    "{\"path\":\"\377\"}",
    // encoded surrogate
    "{\"path\":\"\355\240\200\"}",
    // invalid UTF-8 in a name
    "{\"\303\"}",
    // control character
    "{\"path\":\"a\001\"}",
    // number as name
    R"({1:"a"})",
    // bracket as name
    R"({"path":"a",])",
    // lone low surrogate
    R"({"path":"\udc00"})",
    // high surrogate with a non-surrogate
    R"({"path":"\ud800\u0041"})",
    // high surrogate at the string end
    R"({"path":"\ud800"})",
    // high surrogate before another escape
    R"({"path":"\ud800\n"})",
    // comma before the brace
    R"({"path":"a","arg":"b",})",
    // nested bad literal
    R"({"x":[1,{"y":tru}],"path":"a","arg":"b"})",
    // nested missing comma in list
    R"({"x":[1 2]})",
    // nested missing colon
    R"({"x":{"a" 1}})",
    // nested missing comma in object
    R"({"x":{"a":1 "b":2}})",
    // nested number as name
    R"({"x":{1:2}})",
    // nested comma before bracket
    R"({"x":[1,2,]})",
    // nested comma before brace
    R"({"x":{"a":1,}})",
    // nested control character
    "{\"x\":\"\001\"}",
    // nested unknown escape
    R"({"x":"\y"})",
    // nested leading zero
    R"({"x":01})",
    // EOF in nested lists
    R"({"x":[[[)",
    // EOF after nested comma
    R"({"x":{"a":[1,)",
    // nested not a value
    R"({"x":.5})",
};

// Where the simplified parts read: the step between elements in every kind of container, the
// end of the array form, member names of the record and of skipped objects, numbers read and
// skipped.
const char* const kMoreSeeds[] = {
    R"({"x":{"a":1,)",
    R"({"x":{"a":1, )",
    R"({"x":{"a":1 })",
    R"({"x":{"a":1 ,"b" : [ 2 , 3 ] } , "path":"a","arg":"b"})",
    R"({"x":[1,2 ,3 ] ,"path":"a","arg":"b"})",
    R"({"x":[[],{},[[]],{"a":{}}],"path":"a","arg":"b"})",
    R"({"x":[,]})",
    R"({"x":{,}})",
    R"({"x":{"a"}})",
    R"({"x":{"a":}})",
    R"(["a","b" , ])",
    R"(["a","b" , "c"])",
    R"(["a","b" x])",
    R"(["a" , ])",
    R"([ "a" ,)",
    R"([,])",
    R"({,})",
    R"({ })",
    R"({"path":"a",,"arg":"b"})",
    R"({"path":"a","path")",
    R"({"path":"a","path" })",
    R"({"path":"a","path"})",
    R"({"arg":"b","arg" : "c"})",
    R"({"path":"a" , "arg":"b" , "x" : null })",
    "{\n\"x\":\n[\n1\n,\n]\n}",
    "[\n\"a\"\n,\n\"b\"\n,\n]",
    "{\r\n  \"path\": \"a\",\r\n  \"arg\": \"b\",\r\n}",
    R"({"path":"a","arg":"b","x":{"y":[{"z":"\ud800"}]}})",
    R"({"path":-0.0e-0,"arg":"b"})",
    R"(["a",1E+2])",
    R"({"path":"a","arg":0.1e1})",
    R"({"path":"a","arg":-12.50e-3,"x":-0})",
    R"({"x":1e999999999999999999,"path":"a","arg":"b"})",
    R"({"path":0.000000000000000000000000000000000000001e39})",
    R"({"path":100000000000000000000000000000000000000e-38})",
};

// What is put in at, and over, every position of a seed.
constexpr char kProbeBytes[] = {'{', '}', '[', ']', ',', ':', '"', '\\',   ' ',    '\n',   '0',
                                '1', '-', '.', 'e', 'u', 't', 'x', '\x01', '\x7f', '\xc2', '\xff'};

void CheckAround(Comparison& comparison, std::string_view seed) {
  comparison.Check(seed);
  std::string body;
  for (std::size_t length = 0; length < seed.size(); ++length) {
    comparison.Check(seed.substr(0, length));
  }
  for (std::size_t i = 0; i < seed.size(); ++i) {
    body.assign(seed.substr(0, i)).append(seed.substr(i + 1));
    comparison.Check(body);
  }
  for (std::size_t i = 0; i <= seed.size(); ++i) {
    for (char probe : kProbeBytes) {
      body.assign(seed.substr(0, i)).append(1, probe).append(seed.substr(i));
      comparison.Check(body);
      if (i < seed.size() && seed[i] != probe) {
        body.assign(seed);
        body[i] = probe;
        comparison.Check(body);
      }
    }
  }
}

TEST(StartParamsReaderAsBefore, OnTheSeedsAndAroundThem) {
  Comparison comparison("seeds");
  for (std::string_view seed : kFuzzSeeds) CheckAround(comparison, seed);
  for (const char* seed : kTableBodies) CheckAround(comparison, seed);
  for (const char* seed : kMoreSeeds) CheckAround(comparison, seed);
  // start_request_test's bodies without size or depth limits, whole and cut in a few places.
  const std::string long_path(1 << 20, 'p');
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string large[] = {
      R"({"path":")" + long_path + R"(","arg":"b"})",
      R"({"x":)" + deep + R"(,"path":"a","arg":"b"})",
      R"({"x":)" + std::string(100000, '['),
      R"({"x":)" + std::string(50000, '[') + std::string(50000, '{'),
      R"({"x":)" + std::string(50000, '[') + R"({"a":)" + std::string(50000, '['),
  };
  for (const std::string& body : large) {
    comparison.Check(body);
    for (std::size_t cut : {std::size_t{1}, std::size_t{7}, body.size() / 2, body.size() - 2}) {
      comparison.Check(std::string_view(body).substr(0, body.size() - cut));
    }
  }
  comparison.Report(130'000);
}

// ---- Random token sequences ----

// Numbers as JSON writes them: small, at and past a double's range and the 64-bit bounds.
constexpr std::string_view kNumbers[] = {
    "0",
    "-0",
    "1",
    "-7",
    "42",
    "1.5",
    "-1.5e+300",
    "2.5e0",
    "1E2",
    "1e400",
    "-1e400",
    "1e-400",
    "-1e-400",
    "1e-7",
    "0.0",
    "-0.0e-0",
    "18446744073709551615",
    "18446744073709551616",
    "-9223372036854775808",
    "-9223372036854775809",
    "123456789012345678901234567890",
    "1e999999999999",
    "-1e-999999999999",
    "0e99999999999",
    "1e2147483647",
    "1e2147483648",
};

// JSON's tokens, whole and in parts, good and bad: the token sequences are made of them, and
// the changes to random documents put them in.
constexpr std::string_view kStructure[] = {
    "{", "}", "[", "]", ",", ":", " ", "\n", "\t", "\r\n", "\"path\"", "\"arg\"", "\"x\"", "\"a\"",
};
constexpr std::string_view kTokens[] = {
    // Structure and whitespace
    "{",
    "}",
    "[",
    "]",
    ",",
    ":",
    " ",
    "  ",
    "\t",
    "\n",
    "\r",
    "\r\n",
    // Strings
    "\"path\"",
    "\"arg\"",
    "\"x\"",
    "\"a\"",
    "\"\"",
    "\"p\\u0061th\"",
    "\"C:\\\\core.exe\"",
    "\"\\u00e9\\u20AC\"",
    "\"\\ud83d\\ude00\"",
    "\"\\uD83D\\uDE00\"",
    "\"\\ud800\"",
    "\"\\udc00\"",
    "\"\\ud800\\u0041\"",
    "\"\\ud800\\n\"",
    "\"\\ud800\\\"",
    "\"\\q\"",
    "\"\\u12G4\"",
    "\"\\u0000\\u001f\\u007f\\u0085\"",
    "\"\xc2\x85\xc3\xa9\"",
    "\"\x7f\"",
    "\"\xed\xa0\x80\"",
    "\"\xff\"",
    "\"\xc0\xaf\"",
    "\"\xf0\x9f\x98\x80\"",
    "\"\xf4\x90\x80\x80\"",
    // Parts of strings
    "\"",
    "\\",
    "\\u",
    "\\u12",
    "\\ud83d",
    "\\ude00",
    "\\ud800\\u",
    "\\\"",
    "\\\\",
    "\\/",
    "\\b\\f\\n\\r\\t",
    "\\x",
    "a",
    "path",
    "arg",
    "\xc3\xa9",
    "\xc3",
    "\xc2",
    "\x80",
    "\xff",
    "\xed\xa0\x80",
    "\xe2\x82\xac",
    std::string_view("\0", 1),
    "\x01",
    "\x1f",
    "\x7f",
    // Literals, whole and cut
    "true",
    "false",
    "null",
    "tru",
    "fals",
    "nul",
    "t",
    "f",
    "n",
    "nulL",
    "True",
    // Numbers that JSON refuses (those it reads are kNumbers, picked as tokens too)
    "01",
    "1.",
    "1e",
    "1e+",
    "1e-",
    "-",
    "-a",
    ".5",
    "+1",
    "1.e5",
    "0x1",
    "5e",
    // Stray bytes
    "x",
    ".",
    "+",
    "/",
    "#",
    "'",
    "e",
    "E",
};

// One of the tokens or of the numbers, each as likely.
std::string_view Token(Random& random) {
  const std::size_t at = random.Below(std::size(kTokens) + std::size(kNumbers));
  return at < std::size(kTokens) ? kTokens[at] : kNumbers[at - std::size(kTokens)];
}

TEST(StartParamsReaderAsBefore, OnRandomTokenSequences) {
  Comparison comparison("token sequences");
  Random random(0x5eed0001);
  std::string body;
  for (int i = 0; i < 400'000; ++i) {
    body.clear();
    if (!random.OneIn(5)) body += random.OneIn(2) ? "{" : "[";
    const std::size_t count = 1 + random.Below(random.OneIn(4) ? 40 : 10);
    for (std::size_t t = 0; t < count; ++t) {
      body += random.OneIn(3) ? random.Pick(kStructure) : Token(random);
    }
    comparison.Check(body);
  }
  comparison.Report(400'000);
}

// ---- Random documents of the record's shape ----

std::string_view Space(Random& random) {
  constexpr std::string_view kSpaces[] = {"", "", "", "", "", " ", " ", "\n", "\t", "\r\n", "  \n  "};
  return random.Pick(kSpaces);
}

std::string StringContent(Random& random) {
  constexpr std::string_view kGood[] = {"a",
                                        "path",
                                        "arg",
                                        "C:\\\\Program Files\\\\Orvalink\\\\core.exe",
                                        " ",
                                        "--x=1",
                                        "\\\"",
                                        "\\\\",
                                        "\\/",
                                        "\\b",
                                        "\\f",
                                        "\\n",
                                        "\\r",
                                        "\\t",
                                        "\\u0041",
                                        "\\u00e9",
                                        "\\u20AC",
                                        "\\u0000",
                                        "\\u001f",
                                        "\\u007f",
                                        "\\u0085",
                                        "\\u009f",
                                        "\\ud83d\\ude00",
                                        "\\uD83D\\uDE00",
                                        "\\udbff\\udfff",
                                        "\xc3\xa9",
                                        "\xe2\x82\xac",
                                        "\xf0\x9f\x98\x80",
                                        "\xc2\x85",
                                        "\xc2\xa0",
                                        "\x7f",
                                        "\xf4\x8f\xbf\xbf"};
  constexpr std::string_view kBad[] = {"\\ud800",
                                       "\\udc00",
                                       "\\ud800\\u0041",
                                       "\\ud800x",
                                       "\\ud800\\",
                                       "\\ud800\\u",
                                       "\\q",
                                       "\\u12G4",
                                       "\\u12",
                                       "\x01",
                                       "\n",
                                       "\t",
                                       "\xff",
                                       "\xc3",
                                       "\xed\xa0\x80",
                                       "\xc0\xaf",
                                       "\xf4\x90\x80\x80",
                                       "\xe2\x82",
                                       "\x80"};
  std::string out;
  const std::size_t pieces = random.Below(6);
  for (std::size_t i = 0; i < pieces; ++i) {
    out += random.OneIn(25) ? random.Pick(kBad) : random.Pick(kGood);
  }
  return out;
}

std::string Quoted(Random& random) { return "\"" + StringContent(random) + "\""; }

std::string SmallNumber(Random& random) {
  if (random.OneIn(2)) return std::string(random.Pick(kNumbers));
  std::string out = random.OneIn(3) ? "-" : "";
  out += random.OneIn(4) ? "0" : random.Digits(1 + random.Below(22));
  if (random.OneIn(2)) out += "." + random.Digits(1 + random.Below(8));
  if (random.OneIn(2)) {
    out += random.OneIn(2) ? "e" : "E";
    out += std::to_string(random.Between(-330, 330));
  }
  return out;
}

// Random choices are made one statement at a time below: the order in which a compiler
// evaluates the operands of `+` is its own, and the inputs must not depend on it.

// `pieces` joined by commas, with whitespace around each.
std::string Joined(Random& random, const std::vector<std::string>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ',';
    out += Space(random);
    out += pieces[i];
    out += Space(random);
  }
  return out;
}

// `name`, a colon with whitespace around it, and `value`.
std::string Member(Random& random, std::string_view name, std::string value) {
  std::string out(name);
  out += Space(random);
  out += ':';
  out += Space(random);
  return out + value;
}

std::string Value(Random& random, int depth) {
  switch (random.Below(depth > 3 ? 4 : 6)) {
    case 0:
      return Quoted(random);
    case 1:
      return SmallNumber(random);
    case 2: {
      constexpr std::string_view kLiterals[] = {"true", "false", "null"};
      return std::string(random.Pick(kLiterals));
    }
    case 3:
      return Quoted(random);
    case 4: {
      std::vector<std::string> elements(random.Below(4));
      for (std::string& element : elements) element = Value(random, depth + 1);
      return "[" + Joined(random, elements) + "]";
    }
    default: {
      std::vector<std::string> members(random.Below(4));
      for (std::string& member : members) {
        std::string name = Quoted(random);
        member = Member(random, name, Value(random, depth + 1));
      }
      return "{" + Joined(random, members) + "}";
    }
  }
}

// Mostly a string, sometimes any value.
std::string FieldValue(Random& random) { return random.OneIn(6) ? Value(random, 0) : Quoted(random); }

std::string Record(Random& random) {
  std::string out(Space(random));
  const std::size_t form = random.Below(10);
  if (form < 5) {
    std::vector<std::string> members;
    if (!random.OneIn(10)) members.push_back(Member(random, "\"path\"", FieldValue(random)));
    if (!random.OneIn(8)) members.push_back(Member(random, "\"arg\"", FieldValue(random)));
    if (random.OneIn(12)) {
      members.push_back(random.OneIn(2) ? "\"path\":\"again\"" : "\"ar\\u0067\":\"again\"");
    }
    constexpr std::string_view kNames[] = {"\"x\"",    "\"extra\"", "\"p\\u0061th\"", "\"\"",
                                           "\"PATH\"", "\"args\"",  "\"\\ud800\""};
    for (std::size_t unknown = random.Below(4); unknown > 0; --unknown) {
      std::string_view name = random.Pick(kNames);
      members.push_back(Member(random, name, Value(random, 0)));
    }
    for (std::size_t i = members.size(); i > 1; --i) {
      std::swap(members[i - 1], members[random.Below(i)]);
    }
    out += "{" + Joined(random, members) + "}";
  } else if (form < 9) {
    std::vector<std::string> elements(random.OneIn(3) ? random.Below(4) : 2);
    for (std::string& element : elements) element = FieldValue(random);
    out += "[" + Joined(random, elements) + "]";
  } else {
    out += Value(random, 0);
  }
  out += Space(random);
  return out;
}

// A few changes in random places: a cut, a dropped span, a token put in, a byte replaced.
void Mutate(Random& random, std::string& body) {
  const std::size_t changes = 1 + random.Below(3);
  for (std::size_t i = 0; i < changes && !body.empty(); ++i) {
    const std::size_t at = random.Below(body.size() + 1);
    switch (random.Below(4)) {
      case 0:
        body.resize(at);
        break;
      case 1:
        body.erase(at, 1 + random.Below(3));
        break;
      case 2:
        body.insert(at, Token(random));
        break;
      default:
        if (at < body.size()) body[at] = Token(random).front();
    }
  }
}

TEST(StartParamsReaderAsBefore, OnRandomDocuments) {
  Comparison comparison("documents");
  Random random(0x5eed0002);
  for (int i = 0; i < 300'000; ++i) {
    std::string body = Record(random);
    if (random.OneIn(2)) Mutate(random, body);
    comparison.Check(body);
  }
  comparison.Report(300'000);
}

// ---- Numbers ----

// A decimal number as its significant digits and their place: value = 0.digits * 10^order.
// No digits is zero.
struct Decimal {
  std::string digits;
  std::int64_t order = 0;
};

// From digits with the decimal point after `integer_digits` of them: leading and trailing zeros
// dropped.
Decimal Normalized(std::string digits, std::int64_t integer_digits) {
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return {};
  const std::size_t last = digits.find_last_not_of('0');
  return {digits.substr(first, last - first + 1), integer_digits - static_cast<std::int64_t>(first)};
}

// The exact decimal value of a finite, non-negative double, in fixed notation.
std::string ExactFixed(double value) {
  char buffer[1500];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1100);
  return std::string(buffer, end);
}

// The sum of two fixed texts with the same number of fraction digits, halved or not, exactly.
Decimal Add(std::string a, std::string b, bool halve) {
  const std::size_t a_point = a.find('.'), b_point = b.find('.');
  a.erase(a_point, 1);
  b.erase(b_point, 1);
  if (a_point < b_point) a.insert(0, b_point - a_point, '0');
  if (b_point < a_point) b.insert(0, a_point - b_point, '0');
  const auto integer_digits = static_cast<std::int64_t>(std::max(a_point, b_point)) + 1;
  std::string sum(a.size() + 1, '0');
  int carry = 0;
  for (std::size_t i = a.size(); i-- > 0;) {
    const int digit = (a[i] - '0') + (b[i] - '0') + carry;
    sum[i + 1] = static_cast<char>('0' + digit % 10);
    carry = digit / 10;
  }
  sum[0] = static_cast<char>('0' + carry);
  if (!halve) return Normalized(sum, integer_digits);
  std::string half;
  int remainder = 0;
  for (char c : sum) {
    const int value = remainder * 10 + (c - '0');
    half += static_cast<char>('0' + value / 2);
    remainder = value % 2;
  }
  if (remainder) half += '5';
  return Normalized(half, integer_digits);
}

// "e" or "E", a sign or none, some leading zeros now and then, and `exponent`.
std::string ExponentText(Random& random, std::int64_t exponent) {
  std::string out = random.OneIn(4) ? "E" : "e";
  if (exponent < 0)
    out += '-';
  else if (random.OneIn(3))
    out += '+';
  if (random.OneIn(8)) out.append(random.OneIn(4) ? random.Below(60) : 1 + random.Below(3), '0');
  out += std::to_string(exponent < 0 ? -exponent : exponent);
  return out;
}

// The number written one of many ways: with the point anywhere among its digits or before
// leading zeros, with trailing zeros, in plain digits when that is not too long, exponents shifted
// to match.
std::string NumberText(Random& random, const Decimal& number, bool negative) {
  std::string out = negative ? "-" : "";
  const std::string& d = number.digits;
  const std::int64_t n = number.order;
  const auto length = static_cast<std::int64_t>(d.size());
  if (d.empty()) {
    constexpr std::string_view kZeros[] = {"0",    "0.0",      "0.000",          "0e0",
                                           "0E+5", "0.0e-400", "0e999999999999", "0.00000000000000000000e1"};
    return out + std::string(random.Pick(kZeros));
  }
  switch (random.Below(5)) {
    case 0: {  // 0.000ddd e(n + z)
      const std::int64_t zeros = random.OneIn(4) ? random.Between(0, 600) : random.Between(0, 2);
      out += "0.";
      out.append(static_cast<std::size_t>(zeros), '0');
      return out + d + ExponentText(random, n + zeros);
    }
    case 1: {  // ddd.ddd e(n - k)
      const std::int64_t k = random.Between(1, length);
      out += d.substr(0, static_cast<std::size_t>(k));
      if (k < length) out += "." + d.substr(static_cast<std::size_t>(k));
      if (random.OneIn(4)) {  // and zeros after the point
        if (k == length) out += '.';
        out.append(random.Below(30) + (k == length ? 1 : 0), '0');
      }
      return out + ExponentText(random, n - k);
    }
    case 2: {  // dddd000 e(n - length - t)
      const std::int64_t t = random.OneIn(4) ? random.Between(0, 500) : random.Between(0, 3);
      out += d;
      out.append(static_cast<std::size_t>(t), '0');
      return out + ExponentText(random, n - length - t);
    }
    default: {  // plain digits
      if (n < -700 || n > 700) {
        return out + d.substr(0, 1) + (length > 1 ? "." + d.substr(1) : "") + ExponentText(random, n - 1);
      }
      if (n <= 0) return out + "0." + std::string(static_cast<std::size_t>(-n), '0') + d;
      if (n >= length) return out + d + std::string(static_cast<std::size_t>(n - length), '0');
      return out + d.substr(0, static_cast<std::size_t>(n)) + "." + d.substr(static_cast<std::size_t>(n));
    }
  }
}

// The number where the record reads it (as the record, a member, an array element) or skips it.
std::string Placed(Random& random, std::string_view number) {
  std::string n(number);
  std::string body;
  switch (random.Below(8)) {
    case 0:
      body = n;
      break;
    case 1:
      body = R"({"path":)" + n + "}";
      break;
    case 2:
      body = R"({"path":"a","arg":)" + n + "}";
      break;
    case 3:
      body = R"(["a",)" + n + "]";
      break;
    case 4:
      body = "[" + n + "]";
      break;
    case 5:
      body = R"({"x":)" + n + R"(,"path":"a","arg":"b"})";
      break;
    case 6:
      body = R"({"x":[)" + n + R"(],"path":"a","arg":"b"})";
      break;
    default:
      body = R"({"arg":"b","path":)" + n + R"(,"x":1})";
      break;
  }
  if (random.OneIn(10)) body.resize(random.Below(body.size() + 1));
  return body;
}

double RandomFinite(Random& random) {
  for (;;) {
    std::uint64_t bits = random.Next() & 0x7FFFFFFFFFFFFFFFu;
    if (random.OneIn(6)) {  // near the ends of the range
      const std::uint64_t exponent = random.OneIn(2) ? random.Below(3) : 2044 + random.Below(3);
      bits = (bits & 0x000FFFFFFFFFFFFFu) | (exponent << 52);
    }
    if (random.OneIn(20)) {
      bits = random.OneIn(2) ? random.Below(4) : 0x7FEFFFFFFFFFFFFFu - random.Below(4);
    }
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (std::isfinite(value)) return value;
  }
}

// The half-way point above a double, or what lies just above or below it.
Decimal NearHalfWay(Random& random) {
  const double low = RandomFinite(random);
  // Above DBL_MAX would be 2^1024, so half-way is DBL_MAX + 2^970.
  Decimal half = low == DBL_MAX ? Add(ExactFixed(DBL_MAX), ExactFixed(std::ldexp(1.0, 970)), false)
                                : Add(ExactFixed(low), ExactFixed(std::nextafter(low, INFINITY)), true);
  std::string& d = half.digits;  // its last digit is not zero
  switch (random.Below(7)) {
    case 0:
      break;  // exactly half-way
    case 1:
      d += std::string(random.Below(5), '0') + "1";
      break;  // just above
    case 2:   // the same or just above, told apart only past the 800th digit
      d.append(800 - std::min<std::size_t>(d.size(), 800) + random.Below(40), '0');
      if (random.OneIn(2)) d += '1';
      break;
    case 3:
      d.pop_back();
      break;  // just below
    case 4:   // just below, by a little, or far past the 800th digit
      --d.back();
      d += std::string(random.OneIn(2) ? random.Below(20) : random.Below(900), '9');
      break;
    case 5:  // cut to a few digits
      if (d.size() > 1) d.resize(1 + random.Below(std::min<std::size_t>(d.size() - 1, 40)));
      break;
    default:
      d += std::string(random.Below(1000), '0');
      break;  // with trailing zeros
  }
  return Normalized(d, half.order);
}

// A double as its shortest digits, or with 15 to 19 of them.
Decimal Written(double value, Random& random) {
  char buffer[64];
  const int precision = random.OneIn(3) ? 0 : 14 + static_cast<int>(random.Below(6));
  auto [end, ec] = precision
                       ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, precision)
                       : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), end, exponent);
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  return Normalized(digits, exponent + 1);
}

// Any number of digits, placed so that the value is mostly near a double's range.
Decimal LongMantissa(Random& random) {
  std::size_t length = 20 + random.Below(400);
  if (random.OneIn(4)) length = 780 + random.Below(40);
  if (random.OneIn(8)) length = 1000 + random.Below(3000);
  std::string digits;
  switch (random.Below(4)) {
    case 0:
      digits = std::string(length, '9');
      break;
    case 1:
      digits = "1" + std::string(length - 2, '0') + "1";
      break;
    default:
      digits = random.Digits(length);
  }
  std::int64_t order = random.Between(-330, 320);
  if (random.OneIn(5)) {
    order = random.OneIn(2) ? random.Between(300, 420) : random.Between(-420, -300);
  }
  return Normalized(digits, order);
}

TEST(StartParamsReaderAsBefore, OnNumbers) {
  Comparison comparison("numbers");
  Random random(0x5eed0003);

  // Every power of ten around a double's range, times the digits at its edges, read and skipped.
  constexpr std::string_view kMantissas[] = {"1",
                                             "9.99999999999999999",
                                             "0.001",
                                             "17976931348623157",
                                             "1.7976931348623158",
                                             "1.7976931348623159",
                                             "2.4703282292062327",
                                             "2.4703282292062328",
                                             "4.9406564584124654",
                                             "2.2250738585072014",
                                             "2.2250738585072011",
                                             "-1",
                                             "-4.9406564584124654"};
  for (std::string_view mantissa : kMantissas) {
    for (int exponent = -440; exponent <= 440; ++exponent) {
      const std::string number = std::string(mantissa) + "e" + std::to_string(exponent);
      comparison.Check(number);
      comparison.Check(R"({"path":)" + number + "}");
      comparison.Check(R"({"x":)" + number + R"(,"path":"a","arg":"b"})");
    }
  }

  // Integers about the 64-bit bounds.
  constexpr std::string_view kBounds[] = {"18446744073709551615", "9223372036854775808", "9999999999999999999"};
  for (std::string_view bound : kBounds) {
    for (int i = 0; i < 2000; ++i) {
      std::string number(bound);
      for (std::size_t k = random.Below(4); k > 0; --k) {
        number[number.size() - k] = static_cast<char>('0' + random.Below(10));
      }
      if (random.OneIn(5)) number += static_cast<char>('0' + random.Below(10));
      if (random.OneIn(5)) number.pop_back();
      comparison.Check(Placed(random, (random.OneIn(2) ? "-" : "") + number));
    }
  }

  // Exponents: long, with leading zeros, about 32 bits, and huge.
  constexpr std::string_view kExponents[] = {"2147483647",
                                             "2147483648",
                                             "2147483646",
                                             "4294967296",
                                             "999999999999",
                                             "99999999999999999999999999999999",
                                             "000000000000000000000000000000000000005",
                                             "0"};
  constexpr std::string_view kSmallMantissas[] = {"0", "-0", "1", "-1", "0.0", "1.5", "0.000001", "123456789"};
  for (std::string_view mantissa : kSmallMantissas) {
    for (std::string_view exponent : kExponents) {
      for (std::string_view sign : {"", "+", "-"}) {
        for (std::string_view e : {"e", "E"}) {
          const std::string number = std::string(mantissa) + std::string(e) + std::string(sign) + std::string(exponent);
          comparison.Check(number);
          comparison.Check(R"({"path":)" + number + "}");
          comparison.Check(R"(["a",)" + number + "]");
          comparison.Check(R"({"x":)" + number + R"(,"path":"a","arg":"b"})");
        }
      }
    }
  }

  // Mantissas and exponents as long as a body may be (1 MiB), summing to small values.
  const std::string million_zeros(1'000'000, '0');
  const std::string million_digits = random.Digits(1'000'000);
  const std::string huge[] = {
      "0." + million_zeros + "1e1000000", "0." + million_zeros + "1e1000001",
      "-1" + million_zeros + "e-1000000", "1" + million_zeros + "e-999700",
      "1" + million_zeros + "e-1000325",  million_digits + "e-1000000",
      million_digits + "e-999692",        "0." + million_digits + "e-300",
      "1e-" + million_zeros + "5",        "1e" + million_zeros,
  };
  for (const std::string& number : huge) {
    comparison.Check(number);
    comparison.Check(R"({"path":"a","arg":)" + number + "}");
    comparison.Check(R"({"x":)" + number + R"(,"path":"a","arg":"b"})");
  }

  // Random doubles as they are often written, long mantissas, and the half-way points.
  for (int i = 0; i < 200'000; ++i) {
    Decimal number;
    switch (random.Below(3)) {
      case 0:
        number = Written(RandomFinite(random), random);
        break;
      case 1: {
        if (random.OneIn(4)) {
          number = LongMantissa(random);
          break;
        }
        std::string digits = random.Digits(1 + random.Below(25));
        number = Normalized(digits, random.Between(-30, 30));
        break;
      }
      default:
        number = NearHalfWay(random);
        break;
    }
    comparison.Check(Placed(random, NumberText(random, number, random.OneIn(3))));
  }
  comparison.Report(200'000);
}

// The count over all sources, printed at the end; at least a million when none was left out.
class TotalCount : public ::testing::Environment {
 public:
  void TearDown() override {
    std::printf("start_params_reader_diff_test: compared %zu inputs in all\n", total_compared);
    if (::testing::GTEST_FLAG(filter) == "*") {
      EXPECT_GE(total_compared, kAtLeast);
    }
  }
};
const auto* const kTotalCount = ::testing::AddGlobalTestEnvironment(new TotalCount);

}  // namespace
}  // namespace orvalink::hub
