/*
 * Checks that compact_json writes everything except fractional numbers exactly as nlohmann::json's
 * own dump does, including escapes, multibyte text, empty containers and key order. Doubles
 * instead go through shortest_number_text, which writes the shortest text that parses back to the
 * same value. That text keeps ".0" on whole numbers and writes NaN and infinity as null.
 */
#include "core/compact_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qh::core {
namespace {

using nlohmann::json;

TEST(CompactJson, WritesEverythingButFractionsAsTheLibraryDoes) {
  const std::vector<json> values = {
      json::parse(R"({"b":[1,-2,18446744073709551615,-9223372036854775808],"a":{"z":null,"y":true,"x":false}})"),
      json("quote \" backslash \\ slash / \b\f\n\r\t \x01\x1f\x7f \xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"),
      json::object(),
      json::array(),
      json::parse(R"([[],{},[{}],"",0])"),
      json::object({{"\xc3\xa9\n", 1}, {"", 2}}),
  };
  for (const auto& v : values) EXPECT_EQ(compact_json(v), v.dump()) << v.dump();
}

// 0.001 stays decimal while 0.0001 becomes 1e-4, and 1e20 gets no ".0". A float widened to double
// needs all its digits, as with 0.699999988079071 for 0.7f.
TEST(CompactJson, FractionsInTheirShortestForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1e-7, "1e-7"},
      {static_cast<double>(1e-5f), "9.999999747378752e-6"},
      {static_cast<double>(0.7f), "0.699999988079071"},
      {0.5, "0.5"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {1e20, "1e20"},
      {-2.5e-300, "-2.5e-300"},
      {123456.0, "123456.0"},
      {0.0001, "1e-4"},
      {0.001, "0.001"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortest_number_text(c.value), c.text);
    EXPECT_EQ(compact_json(json{{"n", json::array({c.value})}}), std::string(R"({"n":[)") + c.text + "]}");
    if (std::isfinite(c.value)) {
      EXPECT_EQ(json::parse(c.text).get<double>(), c.value) << c.text;
    }
  }
  // Passed as a float, the shortest text for the float itself is used, so 0.7f prints 0.7.
  EXPECT_EQ(shortest_number_text(0.7f), "0.7");
  EXPECT_EQ(shortest_number_text(1e-5f), "1e-5");
}

// Bytes that are not valid UTF-8 throw type_error by default. With the replace handler the output
// equals the library's dump using the same handler.
TEST(CompactJson, InvalidUtf8FollowsTheHandler) {
  const json v = {{"k", "a\xff" "b"}};
  EXPECT_THROW(compact_json(v), json::type_error);
  EXPECT_EQ(compact_json(v, json::error_handler_t::replace), v.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace
}  // namespace qh::core
