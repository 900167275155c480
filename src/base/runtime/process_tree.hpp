// The processes one child started, wherever they went: every process of a child's tree carries
// a mark in its environment (inherited through fork, exec, a new session and a new parent), and
// ending the tree ends every process of this user that carries it. Called by the local CLI
// runner when a task ends; it never signals a process without the mark.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace larkspan::runtime {

/// The environment entry that marks one tree: "LARKSPAN_TASK_TREE" and a random value.
using TreeMark = std::pair<std::string, std::string>;

TreeMark new_tree_mark();

/// Kills (SIGKILL) every process of this user but this one whose environment holds `mark`,
/// in rounds until none is left (one forked meanwhile is ended too), at most a few; then waits
/// briefly for them to be gone. Blocking (it reads /proc); returns how many it signalled.
std::size_t end_marked_processes(const TreeMark& mark);

}  // namespace larkspan::runtime
