// Settings: the program's own preferences (`settings.json`, one AppSettings behind one
// process-wide lock) and the records embedded in it. Every module reads settings
// through these getters or `read_app_settings`, and changes them only through the
// setters; nothing else writes `settings.json`. Credentials are never logged.
#pragma once

#include "settings/accessors.hpp"
#include "settings/app_settings.hpp"
#include "settings/model_routing_writes.hpp"
#include "settings/store.hpp"
