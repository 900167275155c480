/*
 * Gathers the system text in one pass: `instructions` first when it is a string, then the content
 * of developer and system items in input order. Every candidate goes through add_piece, which
 * trims it and drops it when nothing is left, so separators stand only between kept pieces.
 */
#include "proxy/convert/anthropic/system_text.hpp"

#include <boost/json.hpp>

#include "base/support/text.hpp"

namespace larkspan::proxy::anthropic {

namespace json = boost::json;

namespace {

// `any` belongs to the caller and is shared by all calls for one result, so every kept piece but
// the first gets a blank line before it: " A ", "  " and "B" give "A", a blank line, "B".
void add_piece(std::string& out, bool& any, std::string_view raw) {
  const std::string_view piece = text::trim(raw);
  if (piece.empty()) return;
  if (any) out += "\n\n";
  out += piece;
  any = true;
}

bool is_system_role(const json::object& item) {
  const auto* role = item.if_contains("role");
  return role && role->is_string() && (role->get_string() == "developer" || role->get_string() == "system");
}

}  // namespace

std::optional<std::string> system_text(const json::value* instructions, const json::value* input) {
  std::string out;
  bool any = false;
  if (instructions && instructions->is_string()) add_piece(out, any, instructions->get_string());
  if (const auto* items = input ? input->if_array() : nullptr) {
    for (const auto& element : *items) {
      const auto* item = element.if_object();
      if (!item || !is_system_role(*item)) continue;
      const auto* content = item->if_contains("content");
      if (!content) continue;
      if (const auto* s = content->if_string()) {
        add_piece(out, any, *s);
      } else if (const auto* parts = content->if_array()) {
        // Each part counts as a piece of its own; parts of another type or without string text are
        // passed over.
        for (const auto& part : *parts) {
          const auto* p = part.if_object();
          if (!p) continue;
          const auto* type = p->if_contains("type");
          const auto* text = p->if_contains("text");
          if (!type || !type->is_string() || !text || !text->is_string()) continue;
          const auto& t = type->get_string();
          if (t == "text" || t == "input_text" || t == "output_text") add_piece(out, any, text->get_string());
        }
      }
    }
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace larkspan::proxy::anthropic
