/*
 * Runs a table of JSON bodies through the copying filter, the in-place filter and the yes/no
 * check, so the three cannot drift apart. Members whose key starts with an underscore go at any
 * depth, inside nested arrays too, unless the key is a schema name or sits in caller data.
 */
#include "proxy/core/body_filter.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/support/json_text.hpp"

namespace json = boost::json;
using larkspan::proxy::body_filter::strip_private_params;

TEST(BodyFilter, RemovesPrivateMembersButKeepsDataAndSchemas) {
  // Names directly under `properties`, `$defs` or `definitions` stay, but their schemas are
  // filtered: `_a` survives while its `_b` goes. `arguments`, `enum` and an `input` below the top
  // level keep everything, whereas the top-level `input` is filtered.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"model":"m","_larkspan_force_chat_dialect":true,"input":[]})", R"({"model":"m","input":[]})"},
      {R"({"tools":[{"type":"function","parameters":{"_x":1,"properties":{"_id":{"type":"string","_y":2}}}}]})",
       R"({"tools":[{"type":"function","parameters":{"properties":{"_id":{"type":"string"}}}}]})"},
      {R"({"$defs":{"_a":{"_b":1}},"definitions":{"_c":{}}})",
       R"({"$defs":{"_a":{}},"definitions":{"_c":{}}})"},
      {R"({"arguments":{"_k":1},"enum":[{"_e":1}],"arguments2":"x"})",
       R"({"arguments":{"_k":1},"enum":[{"_e":1}],"arguments2":"x"})"},
      {R"({"input":[{"_p":1,"type":"message"}]})", R"({"input":[{"type":"message"}]})"},
      {R"({"x":{"input":{"_p":1}}})", R"({"x":{"input":{"_p":1}}})"},
      {R"({"_":1,"":2})", R"({"":2})"},
      {R"({"a":[1,{"b":"c"}]})", R"({"a":[1,{"b":"c"}]})"},
      {R"({"a":[[1,{"b":{"_c":[]}}]]})", R"({"a":[[1,{"b":{}}]]})"},
      {R"({"properties":{"_a":{"properties":{"_b":1},"_c":2}}})",
       R"({"properties":{"_a":{"properties":{"_b":1}}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(larkspan::json_text::compact(strip_private_params(json::parse(c.in))), c.out) << c.in;
    // Parsed afresh because the in-place form edits its argument.
    auto in_place = json::parse(c.in);
    larkspan::proxy::body_filter::strip_private_params_in_place(in_place);
    EXPECT_EQ(larkspan::json_text::compact(in_place), c.out) << c.in;
    // The check agrees with the filter: true exactly when the filter changes the body.
    EXPECT_EQ(larkspan::proxy::body_filter::has_private_params(json::parse(c.in)),
              json::parse(c.in) != json::parse(c.out))
        << c.in;
  }
}
