#include "proxy/convert/codex_responses_sse.hpp"

#include <charconv>
#include <exception>

#include "base/support/json_text.hpp"
#include "base/support/json_text_append.hpp"

namespace larkspan::proxy::codex_responses_sse {
namespace {

void append_number(std::string& out, std::uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// Writes one frame straight into the output buffer: the event line, "type" and
// the frame's sequence number, then the data object member by member in the
// order the calls make, then "}\n\n".
class FrameWriter {
 public:
  FrameWriter(FrameOut out, std::string_view event_name) : out_(out.bytes()) {
    // Event names are fixed ASCII names of this file: nothing to escape.
    out_.append("event: ").append(event_name).append("\ndata: {\"type\":\"").append(event_name);
    out_.append("\",\"sequence_number\":");
    append_number(out_, out.take_number());
  }
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;
  // A frame left unfinished by an exception stays unfinished: the caller cuts
  // the buffer back to its last whole frame.
  ~FrameWriter() {
    if (std::uncaught_exceptions() == exceptions_) out_.append("}\n\n");
  }

  FrameWriter& text(std::string_view key, std::string_view value) {
    name(key);
    json_text::append_string(out_, value);
    return *this;
  }
  FrameWriter& integer(std::string_view key, std::uint32_t value) {
    name(key);
    append_number(out_, value);
    return *this;
  }
  FrameWriter& json(std::string_view key, const boost::json::value& value) {
    name(key);
    json_text::append_compact(out_, value);
    return *this;
  }
  // A member whose value is fixed JSON text chosen by this file.
  FrameWriter& raw(std::string_view key, std::string_view json_text) {
    name(key);
    out_.append(json_text);
    return *this;
  }
  std::string& out() { return out_; }

 private:
  void name(std::string_view key) {
    out_ += ',';
    out_ += '"';
    out_.append(key);  // keys are fixed ASCII names of this file
    out_.append("\":");
  }
  std::string& out_;
  int exceptions_ = std::uncaught_exceptions();
};

void response_event(FrameOut out, std::string_view name, const boost::json::value& response) {
  FrameWriter(out, name).json("response", response);
}

void item_event(FrameOut out, std::string_view name, std::uint32_t index, const boost::json::value& item) {
  FrameWriter(out, name).integer("output_index", index).json("item", item);
}

// {"type":"output_text","text":TEXT,"annotations":[]}, where TEXT is the
// quoted string already written at out[at, at + length).
void write_text_part(std::string& out, std::size_t at, std::size_t length) {
  out.append("{\"type\":\"output_text\",\"text\":");
  out.append(out, at, length);
  out.append(",\"annotations\":[]}");
}

// A response event whose "output" member is written from the items' JSON texts.
void response_with_output(FrameOut frames, std::string_view name, const boost::json::object& response,
                          const std::vector<std::string_view>& output_items) {
  FrameWriter w(frames, name);
  w.raw("response", "{");
  std::string& out = w.out();
  bool first = true;
  for (const auto& member : response) {
    if (!first) out += ',';
    first = false;
    json_text::append_string(out, member.key());
    out += ':';
    if (member.key() != "output") {
      json_text::append_compact(out, member.value());
      continue;
    }
    out += '[';
    for (std::size_t i = 0; i < output_items.size(); ++i) {
      if (i > 0) out += ',';
      out.append(output_items[i]);
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

void sse_frame(FrameOut frames, std::string_view event_name, const boost::json::object& data) {
  FrameWriter w(frames, event_name);
  for (const auto& member : data) {
    if (member.key() == "type") continue;
    w.out() += ',';
    json_text::append_string(w.out(), member.key());
    w.out() += ':';
    json_text::append_compact(w.out(), member.value());
  }
}

void emit_created(FrameOut frames, const boost::json::value& response) {
  response_event(frames, "response.created", response);
}
void emit_in_progress(FrameOut frames, const boost::json::value& response) {
  response_event(frames, "response.in_progress", response);
}
void emit_completed(FrameOut frames, const boost::json::value& response) {
  response_event(frames, "response.completed", response);
}
void emit_failed(FrameOut frames, const boost::json::value& response) {
  response_event(frames, "response.failed", response);
}

void emit_output_item_added(FrameOut frames, std::uint32_t output_index, const boost::json::value& item) {
  item_event(frames, "response.output_item.added", output_index, item);
}
void emit_output_item_done(FrameOut frames, std::uint32_t output_index, const boost::json::value& item,
                           std::string* rendered_item) {
  std::string& out = frames.bytes();
  FrameWriter w(frames, "response.output_item.done");
  w.integer("output_index", output_index).raw("item", "");
  const std::size_t at = out.size();
  json_text::append_compact(out, item);
  if (rendered_item) rendered_item->assign(out, at, out.size() - at);
}

void emit_completed_with_output(FrameOut frames, const boost::json::object& response,
                                const std::vector<std::string_view>& output_items) {
  response_with_output(frames, "response.completed", response, output_items);
}

void emit_failed_with_output(FrameOut frames, const boost::json::object& response,
                             const std::vector<std::string_view>& output_items) {
  response_with_output(frames, "response.failed", response, output_items);
}

void open_message_item(FrameOut frames, std::uint32_t output_index, std::string_view item_id) {
  std::string& out = frames.bytes();
  FrameWriter w(frames, "response.output_item.added");
  w.integer("output_index", output_index).raw("item", "{\"id\":");
  json_text::append_string(out, item_id);
  out.append(",\"type\":\"message\",\"status\":\"in_progress\",\"role\":\"assistant\",\"content\":[]}");
}

void emit_content_part_added(FrameOut frames, std::uint32_t output_index, std::string_view item_id) {
  FrameWriter(frames, "response.content_part.added")
      .text("item_id", item_id)
      .integer("output_index", output_index)
      .integer("content_index", 0)
      .raw("part", R"({"type":"output_text","text":"","annotations":[]})");
}

void emit_output_text_delta(FrameOut frames, std::uint32_t output_index, std::string_view item_id,
                            std::string_view delta) {
  FrameWriter(frames, "response.output_text.delta")
      .text("item_id", item_id)
      .integer("output_index", output_index)
      .integer("content_index", 0)
      .text("delta", delta);
}

boost::json::object item_object(std::string_view item_id, std::string_view text) {
  boost::json::object part;
  part["type"] = "output_text";
  part["text"] = text;
  part["annotations"] = boost::json::array();
  boost::json::object item;
  item["id"] = item_id;
  item["type"] = "message";
  item["status"] = "completed";
  item["role"] = "assistant";
  item["content"] = boost::json::array{std::move(part)};
  return item;
}

boost::json::object emit_output_text_done(FrameOut frames, std::uint32_t output_index,
                                          std::string_view item_id, std::string_view text,
                                          std::string* rendered_item) {
  close_message_item(frames, output_index, item_id, text, rendered_item);
  return item_object(item_id, text);
}

void close_message_item(FrameOut frames, std::uint32_t output_index, std::string_view item_id,
                        std::string_view text, std::string* rendered_item) {
  std::string& out = frames.bytes();
  // A long text closes with the same string in three frames: it is escaped
  // once, into the first, and copied from there.
  std::size_t at = 0;
  std::size_t length = 0;
  {
    FrameWriter w(frames, "response.output_text.done");
    w.text("item_id", item_id)
        .integer("output_index", output_index)
        .integer("content_index", 0)
        .raw("text", "");
    at = out.size();
    json_text::append_string(out, text);
    length = out.size() - at;
  }
  {
    FrameWriter w(frames, "response.content_part.done");
    w.text("item_id", item_id)
        .integer("output_index", output_index)
        .integer("content_index", 0)
        .raw("part", "");
    write_text_part(out, at, length);
  }
  {
    FrameWriter w(frames, "response.output_item.done");
    w.integer("output_index", output_index).raw("item", "");
    const std::size_t item_at = out.size();
    out.append("{\"id\":");
    json_text::append_string(out, item_id);
    out.append(",\"type\":\"message\",\"status\":\"completed\",\"role\":\"assistant\",\"content\":[");
    write_text_part(out, at, length);
    out.append("]}");
    if (rendered_item) rendered_item->assign(out, item_at, out.size() - item_at);
  }
}

void open_reasoning_item(FrameOut frames, std::uint32_t output_index, std::string_view item_id) {
  std::string& out = frames.bytes();
  FrameWriter w(frames, "response.output_item.added");
  w.integer("output_index", output_index).raw("item", "{\"id\":");
  json_text::append_string(out, item_id);
  out.append(",\"type\":\"reasoning\",\"status\":\"in_progress\",\"summary\":[]}");
}

void emit_reasoning_summary_part_added(FrameOut frames, std::uint32_t output_index,
                                       std::string_view item_id) {
  FrameWriter(frames, "response.reasoning_summary_part.added")
      .text("item_id", item_id)
      .integer("output_index", output_index)
      .integer("summary_index", 0)
      .raw("part", R"({"type":"summary_text","text":""})");
}

void emit_reasoning_summary_delta(FrameOut frames, std::uint32_t output_index, std::string_view item_id,
                                  std::string_view delta) {
  FrameWriter(frames, "response.reasoning_summary_text.delta")
      .text("item_id", item_id)
      .integer("output_index", output_index)
      .integer("summary_index", 0)
      .text("delta", delta);
}

void emit_reasoning_summary_done(FrameOut frames, std::uint32_t output_index, std::string_view item_id,
                                 std::string_view text, const boost::json::value& final_item,
                                 bool summary_opened, std::string* rendered_item) {
  std::string& out = frames.bytes();
  if (summary_opened) {
    std::size_t at = 0;
    std::size_t length = 0;
    {
      FrameWriter w(frames, "response.reasoning_summary_text.done");
      w.text("item_id", item_id)
          .integer("output_index", output_index)
          .integer("summary_index", 0)
          .raw("text", "");
      at = out.size();
      json_text::append_string(out, text);
      length = out.size() - at;
    }
    FrameWriter w(frames, "response.reasoning_summary_part.done");
    w.text("item_id", item_id)
        .integer("output_index", output_index)
        .integer("summary_index", 0)
        .raw("part", "{\"type\":\"summary_text\",\"text\":");
    out.append(out, at, length);
    out += '}';
  }
  emit_output_item_done(frames, output_index, final_item, rendered_item);
}

void emit_function_arguments_delta(FrameOut frames, std::uint32_t output_index, std::string_view item_id,
                                   std::string_view delta) {
  FrameWriter(frames, "response.function_call_arguments.delta")
      .text("item_id", item_id)
      .integer("output_index", output_index)
      .text("delta", delta);
}

void emit_function_arguments_done(FrameOut frames, std::uint32_t output_index, std::string_view item_id,
                                  std::string_view arguments) {
  FrameWriter(frames, "response.function_call_arguments.done")
      .text("item_id", item_id)
      .integer("output_index", output_index)
      .text("arguments", arguments);
}

void emit_custom_tool_input_done(FrameOut frames, std::uint32_t output_index, std::string_view item_id,
                                 std::string_view input) {
  FrameWriter(frames, "response.custom_tool_call_input.done")
      .text("item_id", item_id)
      .integer("output_index", output_index)
      .text("input", input);
}

void emit_custom_tool_input_delta(FrameOut frames, std::uint32_t output_index, std::string_view item_id,
                                  std::string_view delta) {
  FrameWriter(frames, "response.custom_tool_call_input.delta")
      .text("item_id", item_id)
      .integer("output_index", output_index)
      .text("delta", delta);
}

bool is_tool_result_error_marker(std::string_view text) {
  return text == "[larkspan:tool-result-error]" || text == "[fennick:tool-result-error]";
}

}  // namespace larkspan::proxy::codex_responses_sse
