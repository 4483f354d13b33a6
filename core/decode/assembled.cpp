#include "decode/assembled.hpp"

#include "json/writer.hpp"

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

void Assembled::apply(const Delta& d) {
  switch (kind(d)) {
    case Kind::text:
      text += std::get<TextDelta>(d).text;
      break;
    case Kind::reasoning:
      reasoning += std::get<ReasoningDelta>(d).text;
      break;
    case Kind::tool_start: {
      const auto& x = std::get<ToolStartDelta>(d);
      ToolCall& c = entry(tool_calls, x.index);
      if (x.id) c.id = x.id;
      if (x.name) c.name = x.name;
      break;
    }
    case Kind::tool_args: {
      const auto& x = std::get<ToolArgsDelta>(d);
      entry(tool_calls, x.index).arguments += x.text;
      break;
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
  w.end_object();
}

std::string to_json(const Assembled& a, bool indented) {
  std::string out;
  json::Writer w(out, indented);
  write_json(w, a);
  return out;
}

}  // namespace vantora::decode
