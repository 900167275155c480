// The access line of the program's log: what each entry's fields add to it, in order.
#include <gtest/gtest.h>

#include <string>

#include "proxy/server/access_log_layer.hpp"

namespace larkspan::proxy::server {
namespace {

std::string line_of(const access_log::AccessLogEntry& entry) {
  fmt::memory_buffer out;
  append_access_line(out, entry);
  return fmt::to_string(out);
}

TEST(AccessLine, EachFieldAddsItsPartInOrder) {
  // Sets just the fields that the bare line prints, so whatever else appears in a case's expected
  // text comes from its own fill step.
  auto base = [] {
    access_log::AccessLogEntry e;
    e.method = "POST";
    e.path = "/v1/responses";
    e.status_code = 200;
    e.headers_ms = 3;
    e.request_id = "id-1";
    return e;
  };
  struct Case {
    const char* name;
    // A plain function pointer, so the fill lambdas cannot capture anything.
    void (*fill)(access_log::AccessLogEntry&);
    std::string expected;
  };
  const Case cases[] = {
      {"bare", [](auto&) {}, "POST /v1/responses -> 200 in 3ms id=id-1"},
      {"everything",
       [](auto& e) {
         e.is_streaming = true;
         // A matched route adds no text of its own. An explicit false prints "no-route", and a
         // value left unset, as in the bare case, prints nothing.
         e.route_matched = true;
         e.originator = "codex_cli_rs";
         e.user_agent = "codex/1.0";
         e.request_model = "gpt-a";
         e.outbound_model = "gpt-b";
         e.provider_id = "p1";
         e.upstream = "http://127.0.0.1:1";
         e.attempts = 2;
         e.session_id = "s1";
         e.error_message = "upstream said no";
       },
       "POST /v1/responses -> 200 in 3ms stream client=codex_cli_rs (codex/1.0) model=gpt-a->gpt-b "
       "provider=p1 upstream=http://127.0.0.1:1 attempts=2 session=s1 error=\"upstream said no\" id=id-1"},
      {"rejected before routing",
       [](auto& e) {
         // The rejection takes the place of "no-route" although the route is marked unmatched.
         // With a user agent and no originator, the client part is the bracketed text alone.
         e.rejected_reason = "bad token";
         e.route_matched = false;
         e.user_agent = "curl";
       },
       "POST /v1/responses -> 200 in 3ms rejected=\"bad token\" client=(curl) id=id-1"},
      {"no route, one attempt, one model",
       [](auto& e) {
         e.route_matched = false;
         e.originator = "codex_exec";
         e.request_model = "gpt-a";
         // Equal models print once, without the arrow, and a single attempt is left out; the full
         // case above shows "attempts=2".
         e.outbound_model = "gpt-a";
         e.attempts = 1;
       },
       "POST /v1/responses -> 200 in 3ms no-route client=codex_exec model=gpt-a id=id-1"},
      {"only the outbound model", [](auto& e) { e.outbound_model = "gpt-b"; },
       "POST /v1/responses -> 200 in 3ms model=gpt-b id=id-1"},
  };
  // Whole lines are compared, so a changed order, an extra space or a moved id fails the case.
  // Each case starts from a fresh entry and cannot inherit fields from the one before.
  for (const auto& c : cases) {
    auto entry = base();
    c.fill(entry);
    EXPECT_EQ(line_of(entry), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace larkspan::proxy::server
