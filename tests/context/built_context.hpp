// The context the build generated, made once for the tests of this folder.
#pragma once

#include <stdexcept>

#include "app/context/generated_context.hpp"

namespace larkspan::context::testing {

inline const GeneratedContext& built() {
  static const auto context = [] {
    auto made = generate_context();
    if (!made) throw std::runtime_error(made.error().display());
    return std::move(*made);
  }();
  return context;
}

}  // namespace larkspan::context::testing
