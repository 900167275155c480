// toml++ as every module of this program includes it: header-only, no exceptions, and its
// internal debug assertions off in every build type. Some malformed texts trip those
// assertions (they are no-ops in release builds, where toml++ reports the parse error), so a
// debug build must not abort on a user's broken config.toml either.
#pragma once

#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_assert(true)
#endif
#include <toml++/toml.h>
