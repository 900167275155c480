#include "codex/desktop_prefs/codex_desktop_prefs.hpp"

namespace larkspan::codex_desktop_prefs {
namespace {

using codex_runtime_policy::KeyKind;

constexpr std::string_view kDetail[] = {"STEPS_PROSE", "STEPS_COMMANDS", "STEPS_EXECUTION"};
constexpr std::string_view kQueue[] = {"queue", "steer", "interrupt"};
constexpr std::string_view kTheme[] = {"system", "light", "dark"};
constexpr std::string_view kMotion[] = {"system", "on", "off"};
constexpr std::string_view kDiffMarker[] = {"color", "symbols"};
constexpr std::string_view kEnter[] = {"enter", "cmdIfMultiline", "cmdAlways"};
constexpr std::string_view kTurnMode[] = {"off", "unfocused", "always"};
constexpr std::string_view kMerge[] = {"merge", "squash"};
constexpr std::string_view kReview[] = {"full", "last-turn-only"};
constexpr std::string_view kLinkTarget[] = {"in-app-browser", "external-browser"};
constexpr std::string_view kTerminal[] = {"bottom", "right"};
constexpr std::string_view kDelivery[] = {"inline", "detached"};
constexpr std::string_view kAppshot[] = {"automatic", "last-chat", "new-chat"};
constexpr std::string_view kShortcut[] = {"sidebar", "tabs"};

constexpr KeyDef kPrefKeys[] = {
    {"conversationDetailMode", KeyKind::Enumeration, kDetail},
    {"followUpQueueMode", KeyKind::Enumeration, kQueue},
    {"default-mode-request-user-input-enabled", KeyKind::Boolean, {}},
    {"appearanceTheme", KeyKind::Enumeration, kTheme},
    {"reduced-motion-preference", KeyKind::Enumeration, kMotion},
    {"appearanceDiffMarkerStyle", KeyKind::Enumeration, kDiffMarker},
    {"sansFontSize", KeyKind::Integer, {}, 11, 16},
    {"codeFontSize", KeyKind::Integer, {}, 8, 24},
    {"useFontSmoothing", KeyKind::Boolean, {}},
    {"usePointerCursors", KeyKind::Boolean, {}},
    {"mac-menu-bar-enabled", KeyKind::Boolean, {}},
    {"chronicle-menu-bar-indicator-enabled", KeyKind::Boolean, {}},
    {"composerEnterBehavior", KeyKind::Enumeration, kEnter},
    {"composerPlainTextMode", KeyKind::Boolean, {}},
    {"show-educational-tips", KeyKind::Boolean, {}},
    {"ambient-suggestions-enabled", KeyKind::Boolean, {}},
    {"show-context-window-usage", KeyKind::Boolean, {}},
    {"notifications-turn-mode", KeyKind::Enumeration, kTurnMode},
    {"notifications-permissions-enabled", KeyKind::Boolean, {}},
    {"notifications-questions-enabled", KeyKind::Boolean, {}},
    {"git-branch-prefix", KeyKind::String, {}},
    {"git-create-pull-request-as-draft", KeyKind::Boolean, {}},
    {"git-pull-request-merge-method", KeyKind::Enumeration, kMerge},
    {"git-always-force-push", KeyKind::Boolean, {}},
    {"git-review-mode", KeyKind::Enumeration, kReview},
    {"worktree-auto-cleanup-enabled", KeyKind::Boolean, {}},
    {"worktree-keep-count", KeyKind::Integer, {}, 1, 200},
    {"git-show-sidebar-pr-icons", KeyKind::Boolean, {}},
    {"open-link-in-target-preference", KeyKind::Enumeration, kLinkTarget},
    {"open-local-url-in-target-preference", KeyKind::Enumeration, kLinkTarget},
    {"defaultTerminalLocation", KeyKind::Enumeration, kTerminal},
    {"reviewDelivery", KeyKind::Enumeration, kDelivery},
    {"appshotDestination", KeyKind::Enumeration, kAppshot},
    {"appshotSoundEnabled", KeyKind::Boolean, {}},
    {"primary-number-shortcut-target", KeyKind::Enumeration, kShortcut},
    {"localeOverride", KeyKind::LanguageTag, {}},
    {"preventSleepWhileRunning", KeyKind::Boolean, {}},
    {"keepRemoteControlAwakeWhilePluggedIn", KeyKind::Boolean, {}},
};

}  // namespace

std::span<const KeyDef> pref_keys() { return kPrefKeys; }

std::optional<KeyDef> lookup_pref_key(std::string_view key) {
  for (const KeyDef& d : kPrefKeys)
    if (d.key == key) return d;
  return std::nullopt;
}

}  // namespace larkspan::codex_desktop_prefs
