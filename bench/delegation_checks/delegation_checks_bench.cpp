// CPU of the auto-delegation checks every proxied Responses request passes (picker
// resolution of its model, the sub-agent role scan of its developer messages, and the
// dialect choice's picker test) on a recorded Codex request, beside the CPU of parsing
// and serialising that body once, which every request pays at least. Usage:
// bench_delegation_checks <request.json>. Prints the mean of each per request and the share.
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "proxy/model_routing/delegation_requests.hpp"

using namespace larkspan;
namespace json = boost::json;
namespace ad = proxy::delegation;

namespace {

constexpr int kRounds = 20'000;

template <typename Fn>
double mean_micros(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
         kRounds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <request.json>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string body_text = text.str();
  const json::value body = json::parse(body_text);
  const std::string model(body.at("model").as_string());

  volatile std::size_t sink = 0;
  const double parse = mean_micros([&] {
    const auto parsed = json::parse(body_text);
    sink = sink + json::serialize(parsed).size();
  });
  const double checks = mean_micros([&] {
    const bool picker = ad::resolve_picker_model(model).has_value();
    const auto role = ad::request_role(body);
    sink = sink + (picker ? 1 : 0) + (role ? 2 : 0);
  });
  std::printf("body %zu bytes, model %s\n", body_text.size(), model.c_str());
  std::printf("parse+serialise   %8.2f us/request\n", parse);
  std::printf("delegation checks %8.3f us/request (%.2f%% of parse+serialise)\n", checks,
              100.0 * checks / parse);
  return 0;
}
