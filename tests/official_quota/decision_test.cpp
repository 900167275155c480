/*
 * Checks the quota rules as plain calls on values, with no database, network or clock. Readings go
 * into a state through merge or apply_reading, evaluate turns the state, a time and the settings
 * into a decision, and describe flattens that decision to text so that one table can hold many
 * cases. The other tests cover what feeds such a state or is derived from it: response headers,
 * the app-server reply, the pace projection, a change of account and the stored settings.
 */
#include <gtest/gtest.h>

#include <map>

#include "official_quota/official_quota.hpp"

namespace larkspan::official_quota {
namespace {

// A fixed time lets each age and reset be written as an exact offset, so a limit can be tested one
// second to either side.
constexpr std::int64_t kNow = 1'800'000'000;

// The windows go in through merge, so the table judges states built the way readings build them.
// Slots are in the order short, weekly, monthly.
OfficialQuotaState state_with(std::optional<QuotaWindowReading> s, std::optional<QuotaWindowReading> w,
                              std::optional<QuotaWindowReading> m, std::int64_t observed = kNow,
                              QuotaSource source = QuotaSource::AppServer) {
  OfficialQuotaState st;
  merge(st, {s, w, m}, observed, source);
  return st;
}

// Takes the percent used, while the expected texts give the percent left: used(96) shows up as 4.
QuotaWindowReading used(double percent, std::optional<std::int64_t> minutes = std::nullopt,
                        std::optional<std::int64_t> resets = kNow + 3600) {
  return {minutes, resets, percent};
}

std::string describe(const QuotaDecision& d) {
  using K = QuotaDecision::Kind;
  switch (d.kind) {
    case K::AuthRejected:
      return "authRejected";
    case K::UsedUp:
      return "usedUp";
    case K::NoReading:
      return "noReading";
    case K::Allowed:
      return "allowed";
    // Whatever is not one of the four kinds above is read as a stop-line hit. The casts drop any
    // fraction, so a case should use whole percents.
    default: {
      const char* w = d.window == QuotaWindow::Short    ? "short"
                      : d.window == QuotaWindow::Weekly ? "weekly"
                                                        : "monthly";
      return std::string("stopLine ") + w + " " + std::to_string(static_cast<int>(d.remaining)) + " " +
             std::to_string(static_cast<int>(d.reserve));
    }
  }
}

TEST(QuotaDecisionRules, Table) {
  struct Case {
    std::string name;
    OfficialQuotaState state;
    QuotaSettings settings;
    std::uint64_t inflight = 0;
    std::string expected;
  };
  // Each settings value below changes one field from the defaults, so a differing result comes
  // from that field alone.
  QuotaSettings hard;
  hard.hard_stop = true;
  QuotaSettings no_short;
  no_short.short_reserve_percent = 0;
  QuotaSettings all;
  all.stop_line = StopLine::All;
  auto blocked = state_with(used(10), {}, {});
  // This state also holds a good reading with 90 left, so authRejected shows that the block is
  // looked at before the windows.
  blocked.auth_blocked = true;
  auto exhausted = state_with(used(10), {}, {});
  exhausted.ordinary_usage_allowed = false;
  OfficialQuotaState allowance_only;
  apply_reading(allowance_only, {.ordinary_usage_allowed = true}, kNow - 100);
  OfficialQuotaState stale_allowance;
  apply_reading(stale_allowance, {.ordinary_usage_allowed = true}, kNow - 43'201);
  // A window hits when what is left is equal to or below the line: 90 used leaves 10 against 10.
  // Among several hits the lowest wins, and on a tie the earlier slot stays. With 13 left, three
  // requests in flight reach the line of 10 only under hard stop, and the decision still reports
  // 13. A reading is fresh up to and including 43,200 s, or 600 s under hard stop, and one second
  // more gives noReading.
  const std::vector<Case> cases = {
      {"fresh state", {}, {}, 0, "noReading"},
      {"auth blocked wins", blocked, {}, 0, "authRejected"},
      {"allowance false", exhausted, {}, 0, "usedUp"},
      {"weekly exactly at the line", state_with({}, used(90.0), {}), {}, 0, "stopLine weekly 10 10"},
      {"own percent 0 never hits", state_with(used(100), {}, {}), no_short, 0, "allowed"},
      {"all never hits", state_with(used(100), {}, {}), all, 0, "allowed"},
      {"tie keeps the earlier window", state_with({}, used(96), used(96)), {}, 0, "stopLine weekly 4 10"},
      {"lower later window wins", state_with(used(94), {}, used(97)), {}, 0, "stopLine monthly 3 10"},
      {"hard stop margin", state_with(used(87), {}, {}), hard, 3, "stopLine short 13 10"},
      {"no margin without hard stop", state_with(used(87), {}, {}), {}, 3, "allowed"},
      {"43200 s old is fresh", state_with(used(10), {}, {}, kNow - 43'200), {}, 0, "allowed"},
      {"43201 s old is stale", state_with(used(10), {}, {}, kNow - 43'201), {}, 0, "noReading"},
      {"600 s old is fresh with hard stop", state_with(used(10), {}, {}, kNow - 600), hard, 0, "allowed"},
      {"601 s old is stale with hard stop", state_with(used(10), {}, {}, kNow - 601), hard, 0, "noReading"},
      {"reset time reached", state_with(used(10, {}, kNow), {}, {}), {}, 0, "noReading"},
      {"fresh allowance without windows", allowance_only, {}, 0, "allowed"},
      {"stale allowance without windows", stale_allowance, {}, 0, "noReading"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(evaluate(c.state, kNow, c.settings, c.inflight)), c.expected) << c.name;
  // No reading at all counts as near the line.
  EXPECT_TRUE(near_reserve_line(OfficialQuotaState{}, kNow, {}, 0));
  EXPECT_TRUE(near_reserve_line(state_with(used(85), {}, {}), kNow, {}, 0));   // 15 - 10 <= 5
  EXPECT_FALSE(near_reserve_line(state_with(used(84), {}, {}), kNow, {}, 0));  // 16 - 10 > 5
}

TEST(QuotaHeaders, WindowsCostEstimateAndMerge) {
  // The inner lambda holds its own copy of the map, and a header that is missing gives nullopt,
  // not an empty string.
  auto from = [](std::map<std::string, std::string> h) {
    return windows_from_headers([h](std::string_view name) -> std::optional<std::string> {
      auto it = h.find(std::string(name));
      if (it == h.end()) return std::nullopt;
      return it->second;
    });
  };
  // Zero used with nothing beside it is not taken as a window. The same zero with a reset time is.
  EXPECT_FALSE(from({{"x-codex-primary-used-percent", "0"}})[0]);
  EXPECT_TRUE(from({{"x-codex-primary-used-percent", "0"}, {"x-codex-primary-reset-at", "5"}})[0]);
  EXPECT_FALSE(from({{"x-codex-primary-used-percent", "nan"}})[0]);
  EXPECT_FALSE(from({{"x-codex-primary-used-percent", "4\x01"}})[0]);
  // The length decides the slot, not the header's name: the primary window lasts 10,080 minutes
  // and lands in the weekly slot, the secondary lasts 300 and becomes the short one.
  auto week = from({{"x-codex-primary-used-percent", "40"},
                    {"x-codex-primary-window-minutes", "10080"},
                    {"x-codex-secondary-used-percent", "5"},
                    {"x-codex-secondary-window-minutes", "300"}});
  ASSERT_TRUE(week[0]);
  EXPECT_EQ(week[0]->used_percent, 5);  // the 300-minute window is the short one
  ASSERT_TRUE(week[1]);
  EXPECT_EQ(week[1]->used_percent, 40);

  OfficialQuotaState st;
  // The window and its reset stay the same from call to call, so the estimate follows the rise in
  // percent alone.
  auto rise = [&](double percent) {
    std::array<std::optional<QuotaWindowReading>, 3> w{QuotaWindowReading{300, kNow + 100, percent}, {}, {}};
    apply_header_windows(st, w, kNow);
  };
  rise(40);
  EXPECT_EQ(st.request_cost_estimate, 0);
  // From 40 to 43 is a rise of 3, which becomes the estimate. The next rise of 0.2 lowers it only
  // to 2.7, nine tenths of 3, and a rise of 25 gives 10 and no more.
  rise(43);
  EXPECT_DOUBLE_EQ(st.request_cost_estimate, 3);
  rise(43.2);
  EXPECT_DOUBLE_EQ(st.request_cost_estimate, 2.7);
  rise(68.2);
  EXPECT_DOUBLE_EQ(st.request_cost_estimate, 10);

  // A headers observation never replaces a later app-server one; an app-server reading clears absent slots.
  OfficialQuotaState m;
  apply_reading(m, {.short_window = used(1), .monthly = used(2)}, kNow);
  merge(m, {used(50), {}, {}}, kNow - 10, QuotaSource::Headers);
  EXPECT_EQ((*m.windows)[0].window->used_percent, 1);
  // The later header reading replaces the short slot but says nothing of the monthly one, which
  // therefore stays. The app-server reading after it, equally silent on monthly, empties that
  // slot.
  merge(m, {used(60), {}, {}}, kNow + 10, QuotaSource::Headers);
  EXPECT_EQ((*m.windows)[0].window->used_percent, 60);
  EXPECT_TRUE((*m.windows)[2].window);
  apply_reading(m, {.short_window = used(3)}, kNow + 20);
  EXPECT_FALSE((*m.windows)[2].window);
}

TEST(QuotaProjection, PaceAndLimits) {
  // A week, 4 days in, 40% used: 3 days left at 10%/day leaves 30% unused.
  const QuotaWindowReading w{10'080, kNow + 3 * 86'400, 40};
  ASSERT_TRUE(projected_remaining(w, kNow));
  EXPECT_NEAR(*projected_remaining(w, kNow), 30.0, 1e-9);
  EXPECT_FALSE(projected_remaining({10'080, kNow + 7 * 86'400 - 60, 1}, kNow));  // too early in the window
  // Without a length the start of the window is unknown, so no pace can be worked out. In the next
  // case the reset is already reached and nothing remains to project.
  EXPECT_FALSE(projected_remaining({std::nullopt, kNow + 100, 1}, kNow));
  EXPECT_FALSE(projected_remaining({300, kNow, 1}, kNow));
}

TEST(QuotaAccount, SwitchResetsTheState) {
  OfficialQuotaState st;
  st.account_id = "a";
  st.rejected_models["m"] = 1;
  st.reminded_reset_at = 5;
  merge(st, {used(1), {}, {}}, kNow, QuotaSource::AppServer);
  // The same account must leave the state alone. The switch to "b" then drops the windows, the
  // rejected models and the reminder, which belonged to "a".
  EXPECT_FALSE(switch_account_if_changed(st, std::string("a")));
  EXPECT_TRUE(switch_account_if_changed(st, std::string("b")));
  EXPECT_FALSE(st.windows);
  EXPECT_TRUE(st.rejected_models.empty());
  EXPECT_FALSE(st.reminded_reset_at);
  EXPECT_EQ(st.account_id, "b");
}

TEST(QuotaRateLimits, ReplyParse) {
  auto parsed = read_rate_limits(boost::json::parse(
      R"({"rateLimits":{"primary":{"usedPercent":12,"windowDurationMins":300,"resetsAt":1800000100},
          "secondary":{"usedPercent":40.5,"windowDurationMins":10080,"resetsAt":1.5},"planType":"plus"},
          "ordinaryUsageAllowed":true})"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->short_window->used_percent, 12);
  EXPECT_EQ(parsed->weekly->used_percent, 40.5);
  // A reset time of 1.5 is no whole second: it is dropped, but the window keeps its percent.
  EXPECT_FALSE(parsed->weekly->resets_at);
  EXPECT_EQ(parsed->plan_type, "plus");
  EXPECT_EQ(parsed->ordinary_usage_allowed, true);
  EXPECT_FALSE(read_rate_limits(boost::json::parse(R"({"account":{}})")));
  // The plan name comes back with its spaces, while a name of spaces only counts as missing.
  EXPECT_EQ(account_plan_type(boost::json::parse(R"({"account":{"planType":" pro "}})")), " pro ");
  EXPECT_FALSE(account_plan_type(boost::json::parse(R"({"account":{"planType":"  "}})")));
}

TEST(QuotaSettingsRecord, DefaultsAndRefusals) {
  EXPECT_EQ(
      record::to_compact(QuotaSettings{}),
      R"({"officialFirst":false,"stopLine":"balanced","shortReservePercent":null,"weeklyReservePercent":null,)"
      R"("monthlyReservePercent":null,"reminder":true,"recoveryNotice":true,"hardStop":false,)"
      R"("pauseComputerHistory":true,"stopRecorderProcess":true})");
  // The unknown key "x" is ignored, and 0 is kept as a set value, distinct from the null that
  // means unset.
  auto partial = record::from_text<QuotaSettings>(R"({"stopLine":"most","shortReservePercent":0,"x":1})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->stop_line, StopLine::Most);
  EXPECT_EQ(partial->short_reserve_percent, 0);
  // An unknown stop line, a percent of 256 and a repeated key each refuse the whole record; none
  // of them falls back to a default.
  EXPECT_FALSE(record::from_text<QuotaSettings>(R"({"stopLine":"none"})"));
  EXPECT_FALSE(record::from_text<QuotaSettings>(R"({"shortReservePercent":256})"));
  EXPECT_FALSE(record::from_text<QuotaSettings>(R"({"hardStop":true,"hardStop":false})"));
}

}  // namespace
}  // namespace larkspan::official_quota
