#include "capability_scan/records.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

namespace larkspan::capability_scan {
namespace {

constexpr std::array<std::string_view, 9> kKinds = {
    "codex_version", "gateway",   "local_clis",          "official_quota", "quorvel",
    "model_check",   "cli_quota", "quorvel_calibration", "failed"};

static_assert(std::variant_size_v<DetailFacts> == kKinds.size());

/// Reads the facts of the kind at `index` into `out`.
template <std::size_t I = 0>
bool read_facts(std::size_t index, const record::Node& in, DetailFacts& out, record::Reader& r) {
  if constexpr (I < std::variant_size_v<DetailFacts>) {
    if (index != I) return read_facts<I + 1>(index, in, out, r);
    using T = std::variant_alternative_t<I, DetailFacts>;
    if constexpr (std::is_same_v<T, FailedFacts>) {
      // A failure's facts are an object only.
      if (in.kind != record::Node::Kind::Object) return r.invalid_type(in, "struct variant Detail::Failed");
    }
    T facts{};
    if (!record::Codec<T>::read(in, facts, r)) return false;
    out = std::move(facts);
    return true;
  } else {
    return false;
  }
}

/// The index of a kind given as a string or as {"kind": null}.
bool read_kind(const record::Node& in, std::size_t& index, record::Reader& r) {
  std::string_view text;
  if (in.kind == record::Node::Kind::String) {
    text = in.string;
  } else if (in.kind == record::Node::Kind::Object && in.members.size() == 1 &&
             in.members[0].value.is_null()) {
    text = in.members[0].key;
  } else {
    return r.invalid_type(in, "variant identifier");
  }
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i] == text) {
      index = i;
      return true;
    }
  }
  return r.fail(fmt::format("unknown variant `{}`, expected {}", text, record::one_of(kKinds)));
}

}  // namespace

std::string_view Detail::kind() const { return kKinds[facts.index()]; }

std::span<const std::string_view> detail_kinds() { return kKinds; }

}  // namespace larkspan::capability_scan

namespace larkspan::record {

using capability_scan::Detail;
using capability_scan::Rung;

bool Codec<Rung>::read(const Node& in, Rung& out, Reader& r) {
  if (in.kind != Node::Kind::Array) return r.invalid_type(in, "a tuple of size 2");
  if (in.items.size() != 2) {
    return r.fail(fmt::format("invalid length {}, expected a tuple of size 2", in.items.size()));
  }
  {
    Reader::Step step(r, false, 0);
    if (!Codec<std::uint64_t>::read(in.items[0], out.size, r)) return false;
  }
  Reader::Step step(r, false, 1);
  return Codec<std::uint16_t>::read(in.items[1], out.status, r);
}

boost::json::value Codec<Rung>::write(const Rung& rung) {
  return boost::json::array{rung.size, static_cast<std::uint64_t>(rung.status)};
}

bool Codec<Detail>::read(const Node& in, Detail& out, Reader& r) {
  if (in.kind == Node::Kind::Array) {
    if (in.items.size() < 2) {
      return r.fail(
          fmt::format("invalid length {}, expected adjacently tagged enum Detail", in.items.size()));
    }
    if (in.items.size() > 2) return r.fail("invalid length, expected adjacently tagged enum Detail");
    std::size_t index = 0;
    {
      Reader::Step step(r, false, 0);
      if (!capability_scan::read_kind(in.items[0], index, r)) return false;
    }
    Reader::Step step(r, false, 1);
    return capability_scan::read_facts(index, in.items[1], out.facts, r);
  }
  if (in.kind != Node::Kind::Object) return r.invalid_type(in, "adjacently tagged enum Detail");
  std::optional<std::size_t> kind_at;
  std::optional<std::size_t> facts_at;
  for (std::size_t i = 0; i < in.members.size(); ++i) {
    const auto& key = in.members[i].key;
    auto* slot = key == "kind" ? &kind_at : key == "facts" ? &facts_at : nullptr;
    if (slot == nullptr) continue;
    if (slot->has_value()) {
      Reader::Step step(r, true, i);
      return r.fail(fmt::format("duplicate field `{}`", key), Where::KeyEnd);
    }
    *slot = i;
  }
  if (!kind_at) return r.fail("missing field `kind`");
  std::size_t index = 0;
  {
    Reader::Step step(r, true, *kind_at);
    if (!capability_scan::read_kind(in.members[*kind_at].value, index, r)) return false;
  }
  if (!facts_at) return r.fail("missing field `facts`");
  Reader::Step step(r, true, *facts_at);
  return capability_scan::read_facts(index, in.members[*facts_at].value, out.facts, r);
}

boost::json::value Codec<Detail>::write(const Detail& detail) {
  boost::json::object object;
  object["kind"] = boost::json::string(detail.kind());
  object["facts"] = std::visit([](const auto& facts) { return record::to_value(facts); }, detail.facts);
  return object;
}

}  // namespace larkspan::record
