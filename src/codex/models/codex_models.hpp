// Codex model files of the program: the user's model selection in the data folder and the
// template records the model catalogue is cut from (Codex's cache, the CLI's bundled list,
// built-in copies). Used by the catalogue build and the takeover; never writes Codex's files.
#pragma once

#include "codex/models/model_selection.hpp"
#include "codex/models/model_template.hpp"
