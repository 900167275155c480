/*
 * Keeps two callables in one guarded process-wide slot: the setter replaces them as a pair, while
 * each getter returns a copy, so callers run it without holding the slot.
 */
#include "proxy/model_routing/judge_scan_link.hpp"

#include "base/support/guarded.hpp"

namespace larkspan::proxy::model_routing {

namespace {
struct LinkTag {};
struct Link {
  JudgeStatusSource status;
  JudgeSelfCheck self_check;
};
Guarded<Link>& link() { return process_wide<LinkTag, Link>(); }
}  // namespace

void set_judge_scan_link(JudgeStatusSource status, JudgeSelfCheck self_check) {
  link().set(Link{std::move(status), std::move(self_check)});
}

JudgeStatusSource judge_status_source() {
  return link().read([](const Link& l) { return l.status; });
}

JudgeSelfCheck judge_self_check() {
  return link().read([](const Link& l) { return l.self_check; });
}

}  // namespace larkspan::proxy::model_routing
