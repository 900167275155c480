// The login vault feature: the `claim_lk_dev_config` command (provisioning by a
// device connection code) and the start-up step that hands the managed connection
// to the sign-in sync and the egress binding. Glue only; the work is in accounts/.
#pragma once

#include "commands/feature.hpp"

namespace larkspan::login_vault {

commands::Feature feature();

}  // namespace larkspan::login_vault
