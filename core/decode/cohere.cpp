// Cohere's own chat interface (v2): typed stream events.

#include "decode/rules.hpp"

namespace vantora::decode::detail {

// The hyphenated event names of this dialect. dispatch checks them after the OpenAI and Anthropic
// names.
bool is_cohere_event(std::string_view type) {
  return type == "message-start" || type == "message-end" || type == "content-start" ||
         type == "content-delta" || type == "content-end" || type == "tool-plan-delta" ||
         type == "tool-call-start" || type == "tool-call-delta" || type == "tool-call-end" ||
         type == "citation-start" || type == "citation-end";
}

void cohere_event(std::string_view type, Ref p, std::vector<Delta>& out) {
  // Events without an index use 0.
  const std::uint32_t index = index32(get(p, "index")).value_or(0);
  // Most events carry their payload under delta.message; message-start and message-end read other
  // paths.
  const Ref message = get(p, "delta", "message");
  if (type == "message-start") {
    if (auto id = str(get(p, "id"))) out.emplace_back(ResponseIdDelta{std::string(*id)});
  } else if (type == "content-start" || type == "content-delta") {
    const Ref content = get(message, "content");
    // Thinking is emitted before text when one delta holds both.
    text_rule<ReasoningDelta>(get(content, "thinking"), out);
    text_rule<TextDelta>(get(content, "text"), out);
  } else if (type == "tool-plan-delta") {
    // The plan the model states before it calls tools: its reasoning.
    text_rule<ReasoningDelta>(get(message, "tool_plan"), out);
  } else if (type == "tool-call-start" || type == "tool-call-delta") {
    const Ref call = get(message, "tool_calls");
    const Ref function = get(call, "function");
    // Only the start carries id and name, but both start and later deltas may carry argument
    // pieces.
    if (type == "tool-call-start") {
      out.emplace_back(
          ToolStartDelta{index, owned(str(get(call, "id"))), owned(str(get(function, "name")))});
    }
    if (auto args = argument_text(get(function, "arguments")); !args.empty()) {
      out.emplace_back(ToolArgsDelta{index, std::move(args)});
    }
  } else if (type == "citation-start") {
    const Ref c = get(message, "citations");
    // Only the cited text is taken; url and title stay absent.
    out.emplace_back(CitationDelta{index, owned(str(get(c, "text"))), std::nullopt, std::nullopt});
  } else if (type == "message-end") {
    const Ref d = get(p, "delta");
    if (auto reason = str(get(d, "finish_reason")))
      out.emplace_back(StopDelta{std::string(*reason)});
    // An empty error string is not reported.
    if (auto error = str(get(d, "error")); error && !error->empty()) {
      out.emplace_back(ErrorDelta{std::string(*error)});
    }
    if (const Ref u = get(d, "usage"); is_object(u)) {
      // The tokens the model used; billed units when that is all there is.
      Ref tokens = get(u, "tokens");
      // Example: usage {"billed_units":{"input_tokens":5}} with no tokens object yields
      // input_tokens 5.
      if (!is_object(tokens)) tokens = get(u, "billed_units");
      UsageDelta usage;
      usage.usage.input_tokens = integer(get(tokens, "input_tokens"));
      usage.usage.output_tokens = integer(get(tokens, "output_tokens"));
      // cached_tokens sits on usage itself, not inside tokens.
      usage.usage.cache_read_tokens = integer(get(u, "cached_tokens"));
      out.emplace_back(std::move(usage));
    }
  }
  // content-end, tool-call-end and citation-end carry nothing to decode.
}

}  // namespace vantora::decode::detail
