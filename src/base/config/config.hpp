// The data folder and the file primitives every state file goes through: where the
// program keeps its files, the atomic writer, the guarded private reader, path tests.
// Called by start-up, settings, the database and every feature that persists a file;
// it never writes a file in place (always temp file, fsync, rename) and never logs file contents.
#pragma once

#include "base/config/atomic_write.hpp"
#include "base/config/json_file.hpp"
#include "base/config/path_compare.hpp"
#include "base/config/paths.hpp"
#include "base/config/private_file.hpp"
#include "base/config/state_file.hpp"
