/*
 * Tests the JSON reader end to end. `Document::parse` turns text into a tree of `Node`s or gives
 * one message with a line and column. The typed readers (`u32`, `u64`, `f32`, `f64`, `string`,
 * `boolean`, `value`) and `record`, `sequence` and `map` read those nodes and throw `Error` with a
 * position. `rec` and `outer` send text through `decode` with a reader callback, and each test
 * compares the value or the exact error string. The wording of every message and the way columns
 * are counted are therefore checked byte for byte.
 */
#include "core/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qh::core::json {
namespace {

// A small record covering the three presences: a Required u32, an Optional string and a
// Defaulted u64.
struct Rec {
  // Required: an object without `a` fails with "missing field `a`", and in the array form `a` must
  // be the first element.
  std::uint32_t a = 0;
  std::optional<std::string> b;
  // Starts at 60 so the tests can see that a Defaulted field left out of the object or the array
  // keeps this value.
  std::uint64_t c = 60;
};

// The lambdas capture `r` by reference, so `record` must call them before this function returns
// `r`. The tests show two accepted shapes: an object keyed by name, with unknown keys skipped, or
// an array in field order. The array needs the Required and Optional fields (2 here) and may add
// the Defaulted one as a third element.
Rec read_rec(const Document& d, const Node& n) {
  Rec r;
  // "struct Rec" is the expected-type text used when the node is neither an object nor an array,
  // for example "invalid type: null, expected struct Rec".
  d.record(n, "struct Rec",
           {
               {"a", Presence::Required, [&](const Node& v) { r.a = d.u32(v); }},
               {"b", Presence::Optional, [&](const Node& v) { r.b = d.string(v); }},
               {"c", Presence::Defaulted, [&](const Node& v) { r.c = d.u64(v); }},
           });
  return r;
}

// Parses and reads in one step, so syntax errors and record errors both come back through the same
// `Result`.
Result<Rec> rec(std::string_view text) { return decode<Rec>(text, read_rec); }

struct Outer {
  Rec inner;
  std::vector<Rec> list;
};

// Nests `read_rec` for `inner` and for each element of `list`, so an error inside a nested record
// is reported at its position in the whole text.
Result<Outer> outer(std::string_view text) {
  return decode<Outer>(text, [](const Document& d, const Node& n) {
    Outer o;
    d.record(n, "struct Outer",
             {
                 {"inner", Presence::Required, [&](const Node& v) { o.inner = read_rec(d, v); }},
                 {"list", Presence::Defaulted,
                  [&](const Node& v) { d.sequence(v, [&](const Node& e) { o.list.push_back(read_rec(d, e)); }); }},
             });
    return o;
  });
}

// The message of the Error `f` throws, or "" when it throws none.
template <typename F>
std::string error_of(F f) {
  // Only `Error` is caught; any other exception escapes and fails the calling test.
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  // An empty string means success, and FitsAgreesWithRecord relies on that with
  // `read_error.empty()`.
  return "";
}

struct Case {
  std::string input;
  std::string message;
};

TEST(JsonReader, SyntaxErrors) {
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[" + std::string(400, '9') + "]", "number out of range at line 1 column 401"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  // Each input must fail to parse, and the message must match exactly.
  for (const auto& c : cases) {
    auto doc = Document::parse(c.input);
    ASSERT_FALSE(doc.ok()) << c.input;
    EXPECT_EQ(doc.error(), c.message) << c.input;
  }
  // Just under the limit is fine.
  EXPECT_TRUE(Document::parse(std::string(127, '[') + std::string(127, ']')).ok());
}

// Type and value errors point at the last byte of the offending value: for "null" that is column
// 4, for "5" column 1. Floats are printed in a round-trip form, so `1e2` shows as `100.0`.
// Integers above `u64` turn into floats, so they fail as a type error rather than a value error.
TEST(JsonReader, RecordErrors) {
  const std::vector<Case> cases = {
      {R"({"b":"x"})", "missing field `a` at line 1 column 9"},
      {"{\n\"a\":1,\n  \"a\" : 2}", "duplicate field `a` at line 3 column 5"},
      {R"({"a":1,"c":2,"c":{}})", "duplicate field `c` at line 1 column 16"},
      {"null", "invalid type: null, expected struct Rec at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Rec at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct Rec at line 1 column 1"},
      {R"("s\"")", "invalid type: string \"s\\\"\", expected struct Rec at line 1 column 5"},
      {R"({"a":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 8"},
      {R"({"a":null})", "invalid type: null, expected u32 at line 1 column 9"},
      {R"({"a":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"a":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
      {R"({"a":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 8"},
      {R"({"a":4096.0})", "invalid type: floating point `4096.0`, expected u32 at line 1 column 11"},
      {R"({"a":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"a":{}})", "invalid type: map, expected u32 at line 1 column 5"},
      {R"({"a":1,"b":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"a":1,"b":[1]})", "invalid type: sequence, expected a string at line 1 column 11"},
      {R"({"a":1,"c":null})", "invalid type: null, expected u64 at line 1 column 15"},
      {R"({"a":1,"c":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 13"},
      {R"({"a":1,"c":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 31"},
      // Fields are read in document order, so the first bad one in the text is reported.
      {R"({"b":5,"a":"x"})", "invalid type: integer `5`, expected a string at line 1 column 6"},
      // Array form.
      {"[]", "invalid length 0, expected struct Rec with 2 elements at line 1 column 2"},
      {"[1]", "invalid length 1, expected struct Rec with 2 elements at line 1 column 3"},
      {"[1,2]", "invalid type: integer `2`, expected a string at line 1 column 4"},
      {R"([1,null,2,3])", "trailing characters at line 1 column 11"},
      {R"([1,null,null])", "invalid type: null, expected u64 at line 1 column 12"},
  };
  // `rec` parses and reads, so a case can only fail here if the text is valid JSON but the record
  // does not match.
  for (const auto& c : cases) {
    auto r = rec(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error(), c.message) << c.input;
  }
}

// fits() judges a value the way record() reads it, without reading: the table says whether the
// record reads, and record() with the matching typed readers must agree.
TEST(JsonReader, FitsAgreesWithRecord) {
  // One input and whether it should read as a record with `s` Required string, `b` Optional bool
  // and `v` Defaulted any value.
  struct FitCase {
    const char* input;
    bool fits;
  };
  // The table marks these rules: an unknown key may repeat, a known key may not; null suits the
  // Optional field but not the Required one; the array form needs two or three elements, and the
  // second element must fit `b`.
  const FitCase cases[] = {
      {R"({"s":"x"})", true},
      {R"({"s":"x","b":null,"v":null,"other":1,"other":2})", true},
      {R"({"v":[1],"b":false,"s":""})", true},
      {R"({})", false},
      {R"({"s":null})", false},
      {R"({"s":1})", false},
      {R"({"s":"x","s":"y"})", false},
      {R"({"s":"x","b":1})", false},
      {R"({"s":"x","b":null,"b":null})", false},
      {R"({"s":"x","v":[1],"v":2})", false},
      {R"(["x",null])", true},
      {R"(["x",true,{}])", true},
      {R"(["x"])", false},
      {R"(["x",true,{},1])", false},
      {R"(["x",1])", false},
      {R"([null,null])", false},
      {R"([])", false},
      {R"("x")", false},
      {"1", false},
      {"null", false},
      {"true", false},
  };
  for (const auto& c : cases) {
    auto doc = Document::parse(c.input);
    ASSERT_TRUE(doc.ok()) << c.input;
    // `fits` and `record` receive the same root, so the only difference between them is reading
    // versus judging.
    const Node& root = doc->root();
    EXPECT_EQ(fits(root, {{"s", Presence::Required, is_string},
                          {"b", Presence::Optional, is_bool},
                          {"v", Presence::Defaulted, any_value}}),
              c.fits)
        << c.input;
    // The readers throw the values away; all that counts here is whether `record` throws.
    std::string read_error = error_of([&] {
      doc->record(root, "struct Fit",
                  {{"s", Presence::Required, [&](const Node& n) { doc->string(n); }},
                   {"b", Presence::Optional, [&](const Node& n) { doc->boolean(n); }},
                   {"v", Presence::Defaulted, [&](const Node& n) { doc->value(n); }}});
    });
    EXPECT_EQ(read_error.empty(), c.fits) << c.input << ": " << read_error;
  }
}

TEST(JsonReader, RecordsReadObjectAndArrayForms) {
  // The unknown key "zz" appears twice with different contents and is skipped both times; "b":null
  // leaves the optional empty; 4294967295 is the largest `u32` and is accepted.
  auto r = rec(R"({"zz":{"q":[1,{"a":"no"}]},"b":null,"a":4294967295,"zz":0})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->a, 4294967295u);
  EXPECT_FALSE(r->b.has_value());
  EXPECT_EQ(r->c, 60u);

  r = rec(R"({"c":18446744073709551615,"b":"x","a":0})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->b, "x");
  EXPECT_EQ(r->c, std::numeric_limits<std::uint64_t>::max());

  // Array form with only two elements: `c` keeps its default of 60.
  r = rec("[7,null]");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->a, 7u);
  EXPECT_FALSE(r->b.has_value());
  EXPECT_EQ(r->c, 60u);

  r = rec(R"([7,"y",9])");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->b, "y");
  EXPECT_EQ(r->c, 9u);
}

TEST(JsonReader, NestedRecordsReportInnerPositions) {
  // Inner records come in both forms inside one list, and the object form lists `list` before
  // `inner`.
  auto o = outer(R"({"list":[{"a":2},[3,"z"]],"inner":{"a":1}})");
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(o->inner.a, 1u);
  ASSERT_EQ(o->list.size(), 2u);
  EXPECT_EQ(o->list[1].a, 3u);
  EXPECT_EQ(o->list[1].b, "z");

  // Column 34 is the closing brace of the list element `{"b":"x"}`, not the end of the outer
  // object.
  EXPECT_EQ(outer(R"({"inner":{"a":1},"list":[{"b":"x"}]})").error(),
            "missing field `a` at line 1 column 34");
  EXPECT_EQ(outer(R"({"inner":{"a":1,"a":1}})").error(), "duplicate field `a` at line 1 column 19");
  EXPECT_EQ(outer(R"({"list":[]})").error(), "missing field `inner` at line 1 column 11");
  EXPECT_EQ(outer(R"({"inner":{"a":1},"list":null})").error(),
            "invalid type: null, expected a sequence at line 1 column 28");
  EXPECT_EQ(outer(R"({"inner":[]})").error(),
            "invalid length 0, expected struct Rec with 2 elements at line 1 column 11");
}

// `f32` turns 1e39 into infinity instead of failing, while `u32` rejects `u64` max as an invalid
// value. `f64` also accepts an integer above `u64` max.
TEST(JsonReader, NumberReaders) {
  auto doc = Document::parse(
      R"([4294967295, 1, 0.7, 1e39, -3, 18446744073709551615, 1.5, "x", 18446744073709551616])");
  ASSERT_TRUE(doc.ok());
  const auto& v = doc->root().items;
  EXPECT_EQ(doc->u32(v[0]), 4294967295u);
  EXPECT_EQ(doc->f32(v[1]), 1.0f);
  EXPECT_EQ(doc->f32(v[2]), 0.7f);
  EXPECT_TRUE(std::isinf(doc->f32(v[3])));
  EXPECT_EQ(doc->f32(v[4]), -3.0f);
  EXPECT_EQ(doc->f64(v[4]), -3.0);
  EXPECT_EQ(doc->u64(v[5]), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(doc->f64(v[6]), 1.5);
  EXPECT_EQ(doc->f64(v[8]), 18446744073709551616.0);
  EXPECT_EQ(error_of([&] { doc->f32(v[7]); }), "invalid type: string \"x\", expected f32 at line 1 column 61");
  EXPECT_EQ(error_of([&] { doc->u32(v[5]); }),
            "invalid value: integer `18446744073709551615`, expected u32 at line 1 column 51");
}

// In these cases integral floats get ".0" up to 1e15 and switch to exponent form at 1e16. Small
// values stay decimal at 1e-5 but use an exponent at 1.5e-7. An integer below the `i64` minimum
// becomes a float. The column equals the input length because the error points at the value's last
// byte.
TEST(JsonReader, FloatsInMessagesUseShortestForm) {
  const std::vector<Case> cases = {
      {"0.0", "0.0"},         {"-1.25", "-1.25"},         {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},       {"1.5e300", "1.5e300"},     {"0.001234", "0.001234"},
      {"1e-5", "0.00001"},    {"1.5e-7", "1.5e-7"},       {"0.1", "0.1"},
      {"123.456", "123.456"}, {"-9223372036854775809", "-9.223372036854776e18"},
  };
  for (const auto& c : cases) {
    auto doc = Document::parse(c.input);
    ASSERT_TRUE(doc.ok()) << c.input;
    // Reading a float as `u32` is only a way to get the float printed in the message.
    EXPECT_EQ(error_of([&] { doc->u32(doc->root()); }),
              "invalid type: floating point `" + c.message + "`, expected u32 at line 1 column " +
                  std::to_string(c.input.size()))
        << c.input;
  }
}

TEST(JsonReader, GenericValues) {
  // The same key appears twice so the test can check that the generic value keeps only the later
  // one.
  auto doc = Document::parse(
      R"({"k":1,"k":[18446744073709551615,-9223372036854775808,1.5,-0,18446744073709551616,true,null],"s":"é"})");
  ASSERT_TRUE(doc.ok());
  auto v = doc->value(doc->root());
  ASSERT_EQ(v.size(), 2u);  // the last "k" wins
  const auto& k = v["k"];
  EXPECT_TRUE(k[0].is_number_unsigned());
  EXPECT_EQ(k[0].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  // -9223372036854775808 fits `i64`, so it stays a signed integer, while `u64` max stays unsigned.
  EXPECT_TRUE(k[1].is_number_integer() && !k[1].is_number_unsigned());
  EXPECT_EQ(k[1].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(k[2].is_number_float());
  // "-0" is read as a float so that its sign is kept, as the signbit check shows.
  EXPECT_TRUE(k[3].is_number_float());
  EXPECT_TRUE(std::signbit(k[3].get<double>()));
  EXPECT_TRUE(k[4].is_number_float());
  EXPECT_EQ(k[5], true);
  EXPECT_TRUE(k[6].is_null());
  EXPECT_EQ(v["s"], "é");

  // map() hands over every member, repeats included, in document order.
  std::vector<std::string> keys;
  // Unlike `value`, `map` does not merge repeated keys.
  doc->map(doc->root(), [&](const std::string& key, const Node&) { keys.push_back(key); });
  EXPECT_EQ(keys, (std::vector<std::string>{"k", "k", "s"}));
  EXPECT_EQ(error_of([&] { doc->sequence(doc->root(), [](const Node&) {}); }),
            "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(JsonReader, StringEscapes) {
  auto doc = Document::parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC", "\ud83d\ude00", "\u0000x", "raw é😀"])");
  ASSERT_TRUE(doc.ok()) << doc.error();
  const auto& v = doc->root().items;
  EXPECT_EQ(doc->string(v[0]), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(doc->string(v[1]), "é€");
  EXPECT_EQ(doc->string(v[2]), "😀");
  // The escaped NUL is kept inside the string, so the expected value is built with an explicit
  // length of 2.
  EXPECT_EQ(doc->string(v[3]), std::string("\0x", 2));
  EXPECT_EQ(doc->string(v[4]), "raw é😀");
}

// Plain runs of a string are scanned in blocks of eight bytes: whatever byte of a block ends the
// run, the value and the error positions are those of a byte-by-byte scan.
TEST(JsonReader, StringRunsEndAtEveryOffset) {
  // One tail case, placed after a run of plain 'a' bytes inside a string that has just been
  // opened.
  struct RunCase {
    std::string tail;    // follows the plain run inside the string
    std::string value;   // the string read, or
    std::string error;   // the error, its column counted from the end of the run
    std::size_t column;
  };
  const std::vector<RunCase> cases = {
      {"\"", "", "", 0},
      {"\\n!\"", "\n!", "", 0},
      {"\\u00e9\"", "\xC3\xA9", "", 0},
      {"\xC3\xA9xyzxyzxyz\"", "\xC3\xA9xyzxyzxyz", "", 0},
      {" ~\x7F\"", " ~\x7F", "", 0},
      {"\t\"", "", "control character (\\u0000-\\u001F) found while parsing a string", 2},
      {"\x1F\"", "", "control character (\\u0000-\\u001F) found while parsing a string", 2},
      {"\xFFxyzxyzxyz\"", "", "invalid unicode code point", 12},
      {"\xE2\x82\"", "", "invalid unicode code point", 4},
      {"\xFF\"", "", "invalid unicode code point", 3},
      {"\xFF\\n\"", "", "invalid unicode code point", 5},
      {"\xE2\x82\\u00e9\"", "", "invalid unicode code point", 10},
      {"", "", "EOF while parsing a string", 1},
      {"\xC3\xA9", "", "EOF while parsing a string", 3},
  };
  for (const auto& c : cases) {
    // Runs of 0 to 17 bytes put the end of the run at every offset of the first two 8-byte blocks
    // and just past them. For example, the "\t" case with run 5 expects column 7: the quote, five
    // 'a's, then the tab.
    for (std::size_t run = 0; run <= 17; ++run) {
      const std::string plain(run, 'a');
      auto doc = Document::parse("\"" + plain + c.tail);
      const std::string label = "run " + std::to_string(run) + ", tail bytes " + std::to_string(c.tail.size());
      if (c.error.empty()) {
        ASSERT_TRUE(doc.ok()) << label << ": " << doc.error();
        // `text` holds the decoded string of the root string node.
        EXPECT_EQ(doc->root().text, plain + c.value) << label;
      } else {
        ASSERT_FALSE(doc.ok()) << label;
        EXPECT_EQ(doc.error(), c.error + " at line 1 column " + std::to_string(run + c.column)) << label;
      }
    }
  }
}

TEST(JsonReader, FailAfterPositionsAtValueEnd) {
  auto doc = Document::parse("{\n  \"p\": [1, 2]\n}");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(error_of([&] { doc->fail_after(doc->root().items[0], "data did not match any variant of untagged enum Part"); }),
            "data did not match any variant of untagged enum Part at line 2 column 13");
}

}  // namespace
}  // namespace qh::core::json
