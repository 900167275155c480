#include "app/features.hpp"

#include <vector>

#include "compat/feature.hpp"
#include "official_quota/feature.hpp"
#include "remote/feature.hpp"

namespace larkspan::lib {

std::span<const commands::Feature> features() {
  static const std::vector<commands::Feature> list{
      official_quota::feature(),
      compat::feature(),
      remote::feature(),
  };
  return list;
}

}  // namespace larkspan::lib
