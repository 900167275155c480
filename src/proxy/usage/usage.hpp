// Usage module: reading token usage from replies (whole bodies and kept stream
// events), the turn-end and stream-end tests, exact decimal prices and costs,
// the request-log writer and the per-turn cost notice. Called by the relay and
// the reply handlers after a reply; never delays a reply and never logs a body.
#pragma once

#include "proxy/usage/cost.hpp"
#include "proxy/usage/decimal.hpp"
#include "proxy/usage/parser.hpp"
