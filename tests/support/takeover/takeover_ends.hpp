// The ways a takeover ends as the user meets it: turned off, the quit, and the next start after a
// crash (the process gone, its rows left behind), whose recovery takes Codex over again.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <vector>

#include "providers/takeover/proxy_service.hpp"
#include "support/takeover/takeover_fixture.hpp"

namespace larkspan::testing {

struct TakeoverEnd {
  const char* label;
  /// Ends the takeover; returns the service that holds the result (after a crash, the next one).
  std::function<providers::takeover::ProxyService&(TakeoverFixture&,
                                                   std::optional<providers::takeover::ProxyService>&)>
      end;
  bool taken_over_after;  // the start-up recovery takes Codex over again
};

inline std::vector<TakeoverEnd> the_ends_of_a_takeover() {
  namespace svc = providers::takeover;
  return {
      {"turned off",
       [](TakeoverFixture& f, std::optional<svc::ProxyService>&) -> svc::ProxyService& {
         auto off = f.invoke("set_proxy_takeover_for_app",
                             boost::json::object{{"appType", "codex"}, {"enabled", false}});
         EXPECT_TRUE(off.ok) << off.error_text();
         return f.service();
       },
       false},
      {"the quit",
       [](TakeoverFixture& f, std::optional<svc::ProxyService>&) -> svc::ProxyService& {
         svc::cleanup_before_exit(f.service());
         return f.service();
       },
       false},
      {"the start after a crash",
       [](TakeoverFixture& f, std::optional<svc::ProxyService>& next) -> svc::ProxyService& {
         EXPECT_TRUE(svc::stop_proxy_server(f.service()));  // the process is gone, its rows stay
         next.emplace(f.db());
         svc::recover_after_abnormal_exit(*next);
         return *next;
       },
       true},
  };
}

}  // namespace larkspan::testing
