// A seeded slice of the takeover against no takeover: for each seed, a file of the corpus, a
// sequence of edits made in the taken-over file between the program's writes, and an end of the
// takeover leave the file the same edits leave without one. The long run is the
// lk_restore_differential tool, which prints the first difference with its seed.
#include "support/takeover/restore_differential.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <utility>

namespace larkspan::testing {
namespace {

constexpr std::uint64_t kFirstSeed = 1;
constexpr std::uint64_t kSeeds = 60;

/// Runs `count` seeds from the first with the options; each must come back clean.
void expect_clean_seeds(const DifferentialOptions& options, std::uint64_t count) {
  for (std::uint64_t seed = kFirstSeed; seed < kFirstSeed + count; ++seed) {
    const auto run = run_restore_differential(seed, options);
    EXPECT_TRUE(run.clean()) << run.report();
  }
}

/// Runs each seed with its options; each must come back clean.
void expect_clean_runs(std::initializer_list<std::pair<std::uint64_t, DifferentialOptions>> runs) {
  for (const auto& [seed, options] : runs) {
    const auto run = run_restore_differential(seed, options);
    EXPECT_TRUE(run.clean()) << run.report();
  }
}

/// Every program write and end the sequences draw from.
DifferentialOptions every_option() {
  DifferentialOptions every;
  every.with_saves = true;
  every.with_program_writes = true;
  every.with_claims = true;
  every.with_policy = true;
  every.with_entries = true;
  every.with_kill = true;
  return every;
}

TEST(RestoreDifferential, SeededEditsBetweenTheProgramsWritesComeBackAsWithoutATakeover) {
  expect_clean_seeds({}, kSeeds);
}

// The same with the program's other writes between the edits: privacy mode, the user's and the
// failover's switches between two stored providers, and the judge's entry appearing and going.
TEST(RestoreDifferential, SeededEditsBetweenTheProgramsOtherWritesComeBackAsWithoutATakeover) {
  DifferentialOptions options;
  options.with_program_writes = true;
  expect_clean_seeds(options, kSeeds);
}

// The same with claims of the service's managed connection against a loopback console.
TEST(RestoreDifferential, SeededEditsBetweenManagedClaimsComeBackAsWithoutATakeover) {
  DifferentialOptions options;
  options.with_claims = true;
  expect_clean_seeds(options, kSeeds / 2);
}

// Claims beside comments that head a table (a comment repeated above every table, one above the
// current provider's table) in files without blank lines between tables or without a final line
// feed: the managed table goes above the comment of the table after it, and a comment a moved or
// renamed table left behind stays where it stood.
TEST(RestoreDifferential, ClaimsBesideCommentsThatHeadATableComeBackAsWithoutATakeover) {
  DifferentialOptions options;
  options.with_claims = true;
  for (const std::uint64_t seed : {1084U, 1098U, 1355U, 1386U}) {
    const auto run = run_restore_differential(seed, options);
    EXPECT_TRUE(run.clean()) << run.report();
  }
}

// The same with a workspace policy laid over the file and ended between the edits, as a sync
// round applies it, and the user typing over a line the policy laid.
TEST(RestoreDifferential, SeededEditsAroundAWorkspacePolicyComeBackAsWithoutATakeover) {
  DifferentialOptions options;
  options.with_policy = true;
  expect_clean_seeds(options, kSeeds / 2);
}

// The same with saves of the connection between the edits: a policy in force is laid again by
// every write of the file, the end of the takeover's among them.
TEST(RestoreDifferential, SeededEditsAroundAWorkspacePolicyAndSavesComeBackAsWithoutATakeover) {
  DifferentialOptions options;
  options.with_policy = true;
  options.with_saves = true;
  expect_clean_seeds(options, kSeeds / 2);
}

// The same with mission control's entries and the local agents' entry appearing and going.
TEST(RestoreDifferential, SeededEditsBetweenTheFeaturesEntriesComeBackAsWithoutATakeover) {
  DifferentialOptions options;
  options.with_entries = true;
  expect_clean_seeds(options, kSeeds / 2);
}

// The same ended by a kill -9 inside the takeover off, a switch or a save of the stored provider,
// in a real child cut at a step of the guarded writer, then the next start and its quit.
TEST(RestoreDifferential, SeededEditsEndedByAKillInsideAWriteComeBackAsWithoutATakeover) {
  DifferentialOptions options;
  options.with_kill = true;
  expect_clean_seeds(options, kSeeds / 4);
}

// Sequences the long run found: the program's table put between a table and the comment above
// it, then that table moved; a table renamed beside one the program's text leaves out, between
// saves, claims and a kill.
TEST(RestoreDifferential, SeededRenamesAndMovesOfTablesComeBackAsWithoutATakeover) {
  DifferentialOptions saves;
  saves.with_saves = true;
  saves.with_program_writes = true;
  const auto every = every_option();
  expect_clean_runs({{2574, saves}, {30262, every}, {30680, every}, {30979, every}});
}

// Sequences the long run found: the user's last table deleted below the managed table a claim
// wrote, where the user's file parts the two by a blank line the program's text leaves out; also
// with a comment put at the end below it first (and the table moved to the end it ended already),
// which the user then has in the table's place, as a comment put above the table before it went.
TEST(RestoreDifferential, ATableDeletedBelowAClaimedTableComesBackAsWithoutATakeover) {
  const auto every = every_option();
  expect_clean_runs({{30841, every}, {337027, every}, {360298, every}});
}

// Sequences the long run found: Codex appends a table after a claim wrote the managed table at
// the end of the user's file, which the program's text leaves out or shows further up (the
// managed connection current): the table comes back below it, as it stands without a takeover,
// and a comment the user put at the end before the claim stays above the managed table.
TEST(RestoreDifferential, WhatCodexAppendsAfterAClaimComesBackBelowTheManagedTable) {
  DifferentialOptions claims;
  claims.with_claims = true;
  claims.with_saves = true;
  expect_clean_runs(
      {{61385, claims}, {61777, claims}, {63295, claims}, {132562, claims}, {50073, every_option()}});
}

// Sequences the long run found beside the managed table a claim wrote, which the user's file
// (with saves between) parts from the next table by a blank line the program's text leaves out:
// a blank line and a comment put above that table; a table of more keys moved to the end past
// the last one; a comment put above a table that then moved to the end, a table only the user's
// file has after it.
TEST(RestoreDifferential, EditsBesideAClaimedTableComeBackAsWithoutATakeover) {
  DifferentialOptions claims;
  claims.with_claims = true;
  claims.with_saves = true;
  expect_clean_runs({{147676, claims}, {148017, claims}, {200832, claims}});
}

// Sequences the long run found, about the comment and blank lines beside a table the user moves
// or deletes while the program's text shows them otherwise: a comment put at the end after a
// blank line of the program's, the table above it moved away and deleted; the table above that
// comment moved away from the blank line above it that the program's text leaves out; a table
// moved away from a comment repeated above the tables after it; a comment put above a table
// that then moved to the end, after a claim put the managed table elsewhere in the program's text;
// a comment put at the end right below the search entry, which the search switch then takes
// away with the blank line above it, before the tables above the comment move to the end; the
// same below the search entry, which the failover switch takes away from between [tui] and a
// table Codex appended after it.
TEST(RestoreDifferential, TheLinesBesideAMovedOrDeletedTableComeBackAsWithoutATakeover) {
  DifferentialOptions claims;
  claims.with_claims = true;
  DifferentialOptions saves = claims;
  saves.with_saves = true;
  DifferentialOptions entries;
  entries.with_program_writes = true;
  entries.with_entries = true;
  expect_clean_runs({{2190, saves},
                     {1679, claims},
                     {1959, saves},
                     {130919, saves},
                     {131331, saves},
                     {332667, {}},
                     {338762, entries}});
}

// Sequences the long run found after a claim wrote the managed table into the user's file alone:
// every table of the user's moved to the end one after the other, below the program's own table;
// a comment the user put above a table that then moved away, where the user's file has the table
// the program's text leaves out below it. Both come back beside the managed table as they stand
// without a takeover. And a table moved to the end of a file in Windows line ends that it ends
// already: the taken-over file stays as it was, so the managed table below it in the user's file
// stays below it too. And the last table moved to the end from above a comment put at the end,
// which then comes right below the table above it in the taken-over file, where the user's file
// has the managed table between the two: the comment stays below that same table.
TEST(RestoreDifferential, TablesMovedAroundAClaimedTableComeBackAsWithoutATakeover) {
  DifferentialOptions claims;
  claims.with_claims = true;
  claims.with_saves = true;
  expect_clean_runs({{87186, claims}, {87283, claims}, {131208, claims}, {260540, claims}});
}

// Sequences the long run found in files without a final line feed, whose last table the
// program's table follows while taken over: that table moved to the end (and renamed, or with a
// comment put above it), or moved there before Codex appended a project the user then deleted.
// The file ends with or without its line feed as it does without a takeover.
TEST(RestoreDifferential, TheEndOfAFileWithoutAFinalLineFeedComesBackAsWithoutATakeover) {
  DifferentialOptions claims;
  claims.with_claims = true;
  claims.with_saves = true;
  expect_clean_runs({{243108, claims},
                     {245467, {}},
                     {40589, {}},
                     {171470, claims},
                     {131358, claims},
                     {247538, every_option()}});
}

}  // namespace
}  // namespace larkspan::testing
