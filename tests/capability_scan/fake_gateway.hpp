// A loopback gateway that reads only request heads: declared bodies above a size
// get 413 at once, smaller declared bodies are waited for (they never come), small
// complete bodies get 404, and GET lists one model.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace larkspan::testing {

class FakeGateway {
 public:
  struct Seen {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // lower-case names
  };

  explicit FakeGateway(std::uint64_t refuse_above);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  std::string base_url() const;
  std::vector<Seen> seen() const;

  struct State;  // shared with the connection threads

 private:
  std::shared_ptr<State> state_;
};

}  // namespace larkspan::testing
