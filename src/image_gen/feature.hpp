// The image generation feature: its commands, the proxy's image endpoints and
// the start-up step that hands them the database and the official quota's
// verdicts. Only app/ includes this header.
#pragma once

#include "commands/feature.hpp"
#include "image_gen/endpoint.hpp"

namespace larkspan::image_gen {

/// The official quota's verdicts that the image endpoints ask (app/ connects them).
struct QuotaHooks {
  std::function<QuotaVerdict()> quota_allows;
  std::function<QuotaVerdict()> reserve_allows;
};

commands::Feature feature(QuotaHooks hooks = {});

}  // namespace larkspan::image_gen
