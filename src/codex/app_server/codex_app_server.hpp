// The client of the Codex command-line tool's app-server mode: one child per runtime,
// JSON-RPC over its standard input and output, replies matched by id, notifications to
// subscribers, bounded shutdown. Used by the quota reader, thread titles, the skills scan
// and sharing; it never grants a tool call or an approval the app-server asks for.
#pragma once

#include "codex/app_server/app_server_start.hpp"
#include "codex/app_server/native_runtime.hpp"
#include "codex/app_server/notification_channel.hpp"
#include "codex/app_server/sharing_error.hpp"
#include "codex/app_server/thread_readers.hpp"
