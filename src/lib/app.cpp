#include "lib/app.hpp"

#include <cstdio>
#include <string_view>

namespace larkspan::lib {

int run(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::puts("larkspan 0.5.96");
    return 0;
  }
  std::fputs("larkspan: the start-up sequence is not built yet\n", stderr);
  return 1;
}

}  // namespace larkspan::lib
