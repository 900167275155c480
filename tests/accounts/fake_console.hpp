// A loopback fake of the maker's console for the provisioning tests: it answers
// claims with an answer sealed for the test's code, records the dispositions it is
// told, answers the other desktop paths as a test asks, and serves as the managed
// provider's gateway (a completed Responses stream).
#pragma once

#include <boost/json/parse.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "claim_fixtures.hpp"
#include "settings/accessors.hpp"
#include "support/mock_upstream.hpp"
#include "support/takeover/main_road_fixture.hpp"

namespace larkspan::testing {

/// The fake console: answers claims with a sealed answer, records dispositions,
/// and serves as the gateway of the managed provider.
class FakeConsole {
 public:
  FakeConsole() {
    mock.set_handler([this](const SeenRequest& seen) { return answer(seen); });
    // The model catalogue the proxy looks up for the managed provider stays on loopback too.
    catalog.set_reply(MockReply::json(404, "{}"));
    auto source = settings::get_model_catalog_source();
    source.mirror_url = catalog.base_url();
    (void)settings::set_model_catalog_source(source);
  }
  std::string origin() const { return mock.base_url(); }

  MockUpstream mock;
  MockUpstream catalog;
  std::mutex mutex;
  claims::Code code;
  claims::Answer answer_parts;
  std::optional<MockReply> refusal;
  std::string device_public_key;
  std::vector<std::string> dispositions;
  /// The answer to a request other than a claim or a disposition (the workspace sync,
  /// the exit check); none: the gateway's stream. Called under `mutex`.
  std::function<std::optional<MockReply>(const SeenRequest&)> desktop;

 private:
  MockReply answer(const SeenRequest& seen) {
    std::lock_guard lock(mutex);
    if (seen.target == "/desktop/v1/connections/claim") {
      if (refusal) return *refusal;
      auto body = boost::json::parse(seen.body).as_object();
      device_public_key = std::string(body.at("devicePublicKey").as_string());
      return MockReply::json(200, claims::seal(code, answer_parts, codex_login_cache::utc_now()));
    }
    if (seen.target == "/desktop/v1/connections/disposition") {
      dispositions.push_back(
          std::string(boost::json::parse(seen.body).at("officialAuthDisposition").as_string()));
      return MockReply::json(200, "{}");
    }
    if (desktop) {
      if (auto reply = desktop(seen)) return *reply;
    }
    return main_road_answer_stream();
  }
};

}  // namespace larkspan::testing
