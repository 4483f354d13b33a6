#include "decode/assembled.hpp"

#include <algorithm>

#include "json/writer.hpp"
#include "text/text.hpp"

namespace vantora::decode {

namespace {

// The entry for `index`, appended (no id, no name, no arguments) when absent.
ToolCall& entry(std::vector<ToolCall>& calls, std::uint32_t index) {
  for (ToolCall& c : calls) {
    if (c.index == index) return c;
  }
  ToolCall& c = calls.emplace_back();
  c.index = index;
  return c;
}

void replace_present(std::optional<std::uint64_t>& to, const std::optional<std::uint64_t>& from) {
  if (from) to = from;
}

}  // namespace

std::uint64_t Assembled::text_bytes() const {
  std::uint64_t n = text.size() + reasoning.size();
  for (const ToolCall& c : tool_calls)
    n += c.arguments.size();
  return n;
}

std::size_t Assembled::apply(const Delta& d, std::uint64_t max_bytes) {
  // How much of a piece fits; the rest is counted as cut.
  const auto fitting = [&](std::string_view piece) -> std::string_view {
    std::size_t keep = 0;
    if (cut_chars == 0) {
      const std::uint64_t held = text_bytes();
      const std::uint64_t room = held < max_bytes ? max_bytes - held : 0;
      keep = static_cast<std::size_t>(std::min<std::uint64_t>(room, piece.size()));
      // Never inside a UTF-8 sequence.
      while (keep > 0 && keep < piece.size() &&
             (static_cast<unsigned char>(piece[keep]) & 0xC0) == 0x80)
        --keep;
    }
    if (keep < piece.size()) cut_chars += text::count_scalars(piece.substr(keep));
    return piece.substr(0, keep);
  };
  switch (kind(d)) {
    case Kind::text: {
      const std::string_view kept = fitting(std::get<TextDelta>(d).text);
      text += kept;
      return kept.size();
    }
    case Kind::reasoning: {
      const std::string_view kept = fitting(std::get<ReasoningDelta>(d).text);
      reasoning += kept;
      return kept.size();
    }
    case Kind::tool_start: {
      const auto& x = std::get<ToolStartDelta>(d);
      ToolCall& c = entry(tool_calls, x.index);
      if (x.id) c.id = x.id;
      if (x.name) c.name = x.name;
      break;
    }
    case Kind::tool_args: {
      const auto& x = std::get<ToolArgsDelta>(d);
      const std::string_view kept = fitting(x.text);
      if (!kept.empty()) entry(tool_calls, x.index).arguments += kept;
      return kept.size();
    }
    case Kind::usage: {
      const Usage& u = std::get<UsageDelta>(d).usage;
      replace_present(usage.input_tokens, u.input_tokens);
      replace_present(usage.output_tokens, u.output_tokens);
      replace_present(usage.reasoning_tokens, u.reasoning_tokens);
      replace_present(usage.cache_read_tokens, u.cache_read_tokens);
      replace_present(usage.cache_write_tokens, u.cache_write_tokens);
      break;
    }
    case Kind::stop:
      stop_reason = std::get<StopDelta>(d).reason;
      break;
    case Kind::model:
      model = std::get<ModelDelta>(d).model;
      break;
    case Kind::error:
      errors.push_back(std::get<ErrorDelta>(d).message);
      break;
  }
  return 0;
}

void write_json(json::Writer& w, const Assembled& a) {
  w.begin_object();
  w.member("model", a.model);
  w.member("text", a.text);
  w.member("reasoning", a.reasoning);
  w.key("tool_calls");
  w.begin_array();
  for (const ToolCall& c : a.tool_calls)
    write_json(w, c);
  w.end_array();
  w.key("usage");
  write_json(w, a.usage);
  w.member("stop_reason", a.stop_reason);
  w.key("errors");
  w.begin_array();
  for (const std::string& e : a.errors)
    w.string(e);
  w.end_array();
  w.member("cut_chars", a.cut_chars);
  w.end_object();
}

std::string to_json(const Assembled& a, bool indented) {
  std::string out;
  json::Writer w(out, indented);
  write_json(w, a);
  return out;
}

}  // namespace vantora::decode
