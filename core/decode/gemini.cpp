// Gemini stream chunks and whole responses.

#include "decode/rules.hpp"
#include "text/text.hpp"

namespace vantora::decode::detail {

// Decodes one Gemini chunk or whole response into deltas. The caller passes next_tool_index, which
// is not reset here, so tool-call numbering continues across chunks.
void gemini(Ref p, std::vector<Delta>& out, std::uint32_t& next_tool_index) {
  if (auto id = str(get(p, "responseId"))) out.emplace_back(ResponseIdDelta{std::string(*id)});
  if (auto model = str(get(p, "modelVersion"))) out.emplace_back(ModelDelta{std::string(*model)});

  // Only the first candidate is decoded.
  if (const Items candidates = items(get(p, "candidates")); !candidates.empty()) {
    const Ref c = candidates.front();
    for (const Ref part : items(get(c, "content", "parts"))) {
      // Only a boolean true on `thought` makes the text reasoning. A `thought` that is false,
      // absent or not a boolean gives answer text.
      if (is_true(get(part, "thought"))) {
        text_rule<ReasoningDelta>(get(part, "text"), out);
      } else {
        text_rule<TextDelta>(get(part, "text"), out);
      }
      // A part may carry both text and a functionCall; the text delta is emitted first. Arguments
      // come whole as compact JSON, and absent args give "null".
      if (has(part, "functionCall")) {
        const Ref f = get(part, "functionCall");
        const std::uint32_t index = next_tool_index++;
        out.emplace_back(
            ToolStartDelta{index, owned(str(get(f, "id"))), owned(str(get(f, "name")))});
        out.emplace_back(ToolArgsDelta{index, compact(get(f, "args"))});
      }
    }
    if (auto reason = str(get(c, "finishReason")))
      out.emplace_back(StopDelta{std::string(*reason)});
  }

  if (const Ref u = get(p, "usageMetadata"); is_object(u)) {
    const auto candidates_tokens = integer(get(u, "candidatesTokenCount"));
    const auto thoughts_tokens = integer(get(u, "thoughtsTokenCount"));
    UsageDelta d;
    d.usage.input_tokens = integer(get(u, "promptTokenCount"));
    // Gemini counts thinking apart from the answer; output includes both.
    if (candidates_tokens) {
      d.usage.output_tokens =
          text::saturating_add<std::uint64_t>(*candidates_tokens, thoughts_tokens.value_or(0));
    } else {
      d.usage.output_tokens = thoughts_tokens;
    }
    d.usage.reasoning_tokens = thoughts_tokens;
    d.usage.cache_read_tokens = integer(get(u, "cachedContentTokenCount"));
    out.emplace_back(std::move(d));
  }
}

}  // namespace vantora::decode::detail
