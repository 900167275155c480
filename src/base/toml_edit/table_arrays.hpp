// Element-wise edits of arrays of tables written as [[...]] sections: count the elements
// and remove one (its header, its sub-tables and the lines inside), leaving every other
// line of the document, comments included, as it was. Used by the doctor's hook removal and
// by the removal of the program's own hook groups.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "base/toml_edit/toml_edit.hpp"

namespace larkspan::toml_edit {

/// An element reached through nested arrays of tables: (array path, element index) from
/// the outermost array in.
using TableArrayChain = std::vector<std::pair<Path, std::size_t>>;

/// The number of [[path]] sections inside the element `parent` names (the whole document
/// for an empty chain); nothing when that element is not written as sections.
std::optional<std::size_t> count_table_array_elements(const Document& doc, const TableArrayChain& parent,
                                                      const Path& path);

/// Removes the element the chain names; false when it is not written as [[...]] sections.
bool remove_table_array_element(Document& doc, const TableArrayChain& chain);
/// Removes an element the program wrote, as `remove_table_array_element` does, but for the
/// comments right after its keys: they settle as `Document::remove_own_table` leaves them.
bool remove_own_table_array_element(Document& doc, const TableArrayChain& chain);

}  // namespace larkspan::toml_edit
