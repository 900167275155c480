// The skills Codex offers: skill folders, their metadata, plugins, links and duplicates.
#include "doctor/files_scan.hpp"

namespace larkspan::doctor::files {

void check_skills(const FilesScan&, DoctorReport&) {}

}  // namespace larkspan::doctor::files
