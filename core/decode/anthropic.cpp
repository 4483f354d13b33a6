// Anthropic Messages: stream events and whole messages.

#include "decode/rules.hpp"

namespace vantora::decode::detail {

namespace {

// Turns an Anthropic usage object into one UsageDelta. A count the object lacks stays absent, so
// when Assembled folds it the count reported earlier is kept. A non-object yields no delta.
void anthropic_usage(Ref u, std::vector<Delta>& out) {
  if (!is_object(u)) return;
  UsageDelta d;
  d.usage.input_tokens = integer(get(u, "input_tokens"));
  d.usage.output_tokens = integer(get(u, "output_tokens"));
  d.usage.cache_read_tokens = integer(get(u, "cache_read_input_tokens"));
  d.usage.cache_write_tokens = integer(get(u, "cache_creation_input_tokens"));
  out.emplace_back(std::move(d));
}

// Block types handled as tool calls: each gets a ToolStartDelta and tool arguments under the
// block's own index.
bool is_tool_block(std::string_view type) {
  return type == "tool_use" || type == "mcp_tool_use" || type == "server_tool_use";
}

// Results of tools the server ran: web_search_tool_result, mcp_tool_result, ...
bool is_result_block(std::string_view type) {
  // Any type ending in "_tool_result" counts, so result types not listed anywhere are still
  // caught.
  return type.ends_with("_tool_result");
}

// Emits one CitationDelta under the block index. The title falls back to document_title when title
// is absent, and a non-object citation emits nothing.
void citation(std::uint32_t index, Ref c, std::vector<Delta>& out) {
  if (!is_object(c)) return;
  auto title = owned(str(get(c, "title")));
  if (!title) title = owned(str(get(c, "document_title")));
  out.emplace_back(CitationDelta{index, owned(str(get(c, "cited_text"))), owned(str(get(c, "url"))),
                                 std::move(title)});
}

// The start of a block, in a stream or in a whole message: its block start
// delta, the result of a server tool and the citations it comes with.
void block_start(std::uint32_t index, std::string_view type, Ref b, std::vector<Delta>& out) {
  // A result block names the call it answers in tool_use_id, so that is read as its id instead of
  // id.
  const bool result = is_result_block(type);
  auto id = owned(str(get(b, result ? "tool_use_id" : "id")));
  // The block start comes before its result and citations. That way Assembled attaches them to
  // this block rather than creating a new block for the index.
  out.emplace_back(BlockStartDelta{index, std::string(type), id, owned(str(get(b, "name")))});
  // The result content is passed on as compact JSON text, whatever its JSON type.
  if (result) out.emplace_back(ToolResultDelta{index, std::move(id), compact(get(b, "content"))});
  for (const Ref c : items(get(b, "citations")))
    citation(index, c, out);
}

}  // namespace

void anthropic_event(std::string_view type, Ref p, std::vector<Delta>& out) {
  // A missing index, or one index32 rejects, becomes 0.
  const std::uint32_t e = index32(get(p, "index")).value_or(0);
  if (type == "message_start") {
    const Ref m = get(p, "message");
    if (auto id = str(get(m, "id"))) out.emplace_back(ResponseIdDelta{std::string(*id)});
    if (auto model = str(get(m, "model"))) out.emplace_back(ModelDelta{std::string(*model)});
    anthropic_usage(get(m, "usage"), out);
  } else if (type == "message_delta") {
    if (auto reason = str(get(p, "delta", "stop_reason"))) {
      out.emplace_back(StopDelta{std::string(*reason)});
    }
    anthropic_usage(get(p, "usage"), out);
  } else if (type == "content_block_start") {
    const Ref b = get(p, "content_block");
    const auto block = str(get(b, "type"));
    if (!block) return;
    // Every typed block first gets its block start, then its opening text, thinking or tool start
    // by type. Other types, such as results, get only what block_start emits.
    block_start(e, *block, b, out);
    if (*block == "text") {
      text_rule<TextDelta>(get(b, "text"), out);
    } else if (*block == "thinking") {
      text_rule<ReasoningDelta>(get(b, "thinking"), out);
    } else if (is_tool_block(*block)) {
      out.emplace_back(ToolStartDelta{e, owned(str(get(b, "id"))), owned(str(get(b, "name")))});
      // The input usually streams as input_json_delta pieces after an empty
      // object here; a non-empty one is the whole input already.
      const Ref input = get(b, "input");
      // Example: input {} has no members and emits nothing, leaving the arguments to
      // input_json_delta; input {"q":1} emits {"q":1} at once.
      if (member_count(input) > 0) {
        out.emplace_back(ToolArgsDelta{e, compact(input)});
      }
    }
  } else if (type == "content_block_delta") {
    const Ref d = get(p, "delta");
    const auto kind = str(get(d, "type"));
    if (!kind) return;
    if (*kind == "text_delta") {
      text_rule<TextDelta>(get(d, "text"), out);
    } else if (*kind == "thinking_delta") {
      text_rule<ReasoningDelta>(get(d, "thinking"), out);
    } else if (*kind == "input_json_delta") {
      // The partial JSON is appended raw. An empty or null piece emits nothing, so no empty
      // argument delta reaches the fold.
      if (auto args = argument_text(get(d, "partial_json")); !args.empty()) {
        out.emplace_back(ToolArgsDelta{e, std::move(args)});
      }
    } else if (*kind == "citations_delta") {
      citation(e, get(d, "citation"), out);
    }
  }
  // message_stop and content_block_stop carry nothing to decode.
}

void anthropic_message(Ref p, std::vector<Delta>& out) {
  if (auto id = str(get(p, "id"))) out.emplace_back(ResponseIdDelta{std::string(*id)});
  if (auto model = str(get(p, "model"))) out.emplace_back(ModelDelta{std::string(*model)});
  // Every content item is counted, even one skipped for lacking a type, so indices match positions
  // in the content array.
  std::uint32_t i = 0;
  for (const Ref b : items(get(p, "content"))) {
    const std::uint32_t index = i++;
    const auto type = str(get(b, "type"));
    if (!type) continue;
    block_start(index, *type, b, out);
    if (*type == "text") {
      text_rule<TextDelta>(get(b, "text"), out);
    } else if (*type == "thinking") {
      text_rule<ReasoningDelta>(get(b, "thinking"), out);
    } else if (is_tool_block(*type)) {
      out.emplace_back(ToolStartDelta{index, owned(str(get(b, "id"))), owned(str(get(b, "name")))});
      // Unlike the stream, the input is always emitted here, even {} for a call without arguments.
      out.emplace_back(ToolArgsDelta{index, compact(get(b, "input"))});
    }
  }
  // Stop reason and usage come after all blocks, matching their place in the stream.
  if (auto reason = str(get(p, "stop_reason"))) out.emplace_back(StopDelta{std::string(*reason)});
  anthropic_usage(get(p, "usage"), out);
}

}  // namespace vantora::decode::detail
