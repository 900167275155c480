// Converted replies at volume: Chat Completions and Anthropic Messages streams
// fed to their converters in 16 KiB reads, 100 MB of content in small (64 B) or
// large (64 KiB) deltas, as four replies of 25 MB (a converted reply holds at
// most 32 MiB); and one reply that runs into that limit. Each case runs in a
// child process: MB/s of upstream bytes per core, and the child's peak RSS.
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "proxy/convert/anthropic/stream_conversion.hpp"
#include "proxy/convert/chat/chat_stream.hpp"
#include "proxy/convert/converted_reply_limit.hpp"

namespace {

using larkspan::proxy::anthropic::stream::AnthropicSseConverter;
using larkspan::proxy::chat::stream::ChatStreamConverter;
using larkspan::proxy::convert::ChatToolTable;

constexpr std::size_t kRead = 16 * 1024;

enum class Dialect { Chat, Anthropic };

struct Case {
  Dialect dialect;
  std::size_t delta;      // content bytes per event
  std::size_t per_reply;  // content bytes per reply
  std::size_t replies;
};

std::string chat_event(std::string_view text) {
  return fmt::format(
      R"(data: {{"id":"chatcmpl-b","model":"m","choices":[{{"index":0,"delta":{{"content":"{}"}},"finish_reason":null}}]}})"
      "\n\n",
      text);
}

std::string anthropic_event(std::string_view data) { return fmt::format("event: x\ndata: {}\n\n", data); }

std::string anthropic_text(std::string_view text) {
  return anthropic_event(fmt::format(
      R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"{}"}}}})", text));
}

// One converter behind a common face.
class Converter {
 public:
  explicit Converter(Dialect dialect) : dialect_(dialect) {
    if (dialect == Dialect::Chat) {
      chat_ = std::make_unique<ChatStreamConverter>(tools_);
    } else {
      anthropic_ = std::make_unique<AnthropicSseConverter>(std::make_shared<const ChatToolTable>());
    }
  }
  void feed(std::string_view bytes, std::string& out) {
    if (chat_)
      chat_->feed(bytes, out);
    else
      anthropic_->push(bytes, out);
  }
  void end(std::string& out) {
    if (chat_)
      chat_->end(out);
    else
      anthropic_->finish(out);
  }
  bool ended() const { return chat_ ? chat_->ended() : anthropic_->over(); }

 private:
  Dialect dialect_;
  ChatToolTable tools_;
  std::unique_ptr<ChatStreamConverter> chat_;
  std::unique_ptr<AnthropicSseConverter> anthropic_;
};

struct Totals {
  std::size_t upstream = 0;
  std::size_t frames = 0;
  bool failed = false;
};

// Feeds `text` in reads of kRead bytes; frames are counted and dropped.
void feed_all(Converter& converter, std::string_view text, std::string& out, Totals& totals) {
  for (std::size_t i = 0; i < text.size() && !converter.ended(); i += kRead) {
    const auto piece = text.substr(i, kRead);
    converter.feed(piece, out);
    totals.upstream += piece.size();
    totals.frames += out.size();
    out.clear();
  }
}

void one_reply(const Case& c, Totals& totals) {
  Converter converter(c.dialect);
  std::string out;
  const std::string content(c.delta, 'x');
  const std::string event = c.dialect == Dialect::Chat ? chat_event(content) : anthropic_text(content);
  // A block of whole events of about 256 KiB, fed again and again.
  std::string block;
  while (block.size() < 256 * 1024) block += event;
  const std::size_t per_block = block.size() / event.size() * c.delta;
  if (c.dialect == Dialect::Anthropic) {
    feed_all(converter,
             anthropic_event(R"({"type":"message_start","message":{"id":"msg_b","model":"m"}})") +
                 anthropic_event(
                     R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
             out, totals);
  }
  for (std::size_t sent = 0; sent < c.per_reply && !converter.ended(); sent += per_block) {
    feed_all(converter, block, out, totals);
  }
  const std::string closing =
      c.dialect == Dialect::Chat
          ? std::string(
                R"(data: {"id":"chatcmpl-b","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                "\n\ndata: [DONE]\n\n")
          : anthropic_event(R"({"type":"content_block_stop","index":0})") +
                anthropic_event(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})") +
                anthropic_event(R"({"type":"message_stop"})");
  feed_all(converter, closing, out, totals);
  converter.end(out);
  totals.frames += out.size();
  totals.failed = totals.failed || out.find("response.failed") != std::string::npos;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs one case in this (child) process and prints its line.
void run_case(const Case& c, std::string_view label) {
  const long base = peak_rss_kib();
  Totals totals;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (std::size_t i = 0; i < c.replies; ++i) one_reply(c, totals);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  const double cpu =
      seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
  const double mb = static_cast<double>(totals.upstream) / 1e6;
  std::printf("%-44s upstream %7.1f MB  frames %7.1f MB  %8.1f MB/s  peak RSS %6.1f MB (start %5.1f MB)%s\n",
              std::string(label).c_str(), mb, static_cast<double>(totals.frames) / 1e6, mb / cpu,
              static_cast<double>(peak_rss_kib()) / 1024.0, static_cast<double>(base) / 1024.0,
              totals.failed ? "  [ended with response.failed]" : "");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // With a number, only that case runs, in this process (for profiles).
  const int only = argc > 1 ? std::atoi(argv[1]) : -1;
  spdlog::set_level(spdlog::level::off);
  constexpr std::size_t kReply = 25'000'000;
  const std::size_t cap = larkspan::proxy::converted_reply_limit::kMaxContentBytes;
  struct Named {
    Case c;
    const char* label;
  };
  const Named cases[] = {
      {{Dialect::Chat, 64, kReply, 4}, "chat, 100 MB in 64 B deltas (4 replies)"},
      {{Dialect::Chat, 65536, kReply, 4}, "chat, 100 MB in 64 KiB deltas (4 replies)"},
      {{Dialect::Anthropic, 64, kReply, 4}, "anthropic, 100 MB in 64 B deltas (4 replies)"},
      {{Dialect::Anthropic, 65536, kReply, 4}, "anthropic, 100 MB in 64 KiB deltas (4 replies)"},
      {{Dialect::Chat, 65536, 2 * cap, 1}, "chat, one reply past the limit (64 KiB)"},
      {{Dialect::Anthropic, 65536, 2 * cap, 1}, "anthropic, one reply past the limit (64 KiB)"},
  };
  if (only >= 0 && only < static_cast<int>(std::size(cases))) {
    run_case(cases[only].c, cases[only].label);
    return 0;
  }
  for (const auto& named : cases) {
    const pid_t child = fork();
    if (child == 0) {
      run_case(named.c, named.label);
      std::_Exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
  }
  return 0;
}
