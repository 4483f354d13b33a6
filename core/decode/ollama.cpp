// Ollama newline-delimited chunks of its chat and generate interfaces.

#include "decode/rules.hpp"

namespace vantora::decode::detail {

void ollama(Ref p, std::vector<Delta>& out, std::uint32_t& next_tool_index) {
  if (auto model = str(get(p, "model"))) out.emplace_back(ModelDelta{std::string(*model)});
  // The chat interface fills `message`, the generate interface the top level.
  const Ref message = get(p, "message");
  text_rule<ReasoningDelta>(get(message, "thinking"), out);
  text_rule<ReasoningDelta>(get(p, "thinking"), out);
  text_rule<TextDelta>(get(message, "content"), out);
  text_rule<TextDelta>(get(p, "response"), out);

  for (const Ref t : items(get(message, "tool_calls"))) {
    const std::uint32_t index = next_tool_index++;
    out.emplace_back(
        ToolStartDelta{index, owned(str(get(t, "id"))), owned(str(get(t, "function", "name")))});
    out.emplace_back(ToolArgsDelta{index, argument_text(get(t, "function", "arguments"))});
  }

  // Only the boolean true ends the stream; the string "true" does not.
  if (is_true(get(p, "done"))) {
    const auto reason = str(get(p, "done_reason"));
    out.emplace_back(StopDelta{reason ? std::string(*reason) : std::string("stop")});
    UsageDelta d;
    d.usage.input_tokens = integer(get(p, "prompt_eval_count"));
    d.usage.output_tokens = integer(get(p, "eval_count"));
    out.emplace_back(std::move(d));
  }
}

}  // namespace vantora::decode::detail
