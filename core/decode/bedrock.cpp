// Bedrock: the events of ConverseStream, and the chunks of
// InvokeModelWithResponseStream, whose base64 `bytes` hold the model's own
// stream event (decoded by the dialect of its shape).

#include <boost/beast/core/detail/base64.hpp>

#include "decode/decoder.hpp"
#include "decode/rules.hpp"
#include "text/text.hpp"

namespace vantora::decode {

namespace detail {

namespace {

// Blocks ConverseStream begins without a contentBlockStart (text and
// reasoning) begin at their first delta.
void ensure_block(std::uint32_t index, std::string_view type, std::vector<std::uint32_t>& started,
                  std::vector<Delta>& out) {
  // Linear search over indices already started in this stream; a known index emits nothing.
  for (const std::uint32_t i : started) {
    if (i == index) return;
  }
  // Past kMaxBlocksTracked the index is not remembered. Each later delta of that block then emits
  // another block start.
  if (started.size() < kMaxBlocksTracked) started.push_back(index);
  out.emplace_back(BlockStartDelta{index, std::string(type), std::nullopt, std::nullopt});
}

}  // namespace

void bedrock_converse(std::string_view type, Ref p, std::vector<Delta>& out,
                      std::vector<std::uint32_t>& started) {
  // ConverseStream puts the block index in contentBlockIndex; absent means 0.
  const std::uint32_t index = index32(get(p, "contentBlockIndex")).value_or(0);
  if (type == "contentBlockStart") {
    // Only a toolUse start is handled here. Text and reasoning blocks are started lazily by
    // ensure_block.
    const Ref tool = get(p, "start", "toolUse");
    if (!is_object(tool)) return;
    auto id = owned(str(get(tool, "toolUseId")));
    auto name = owned(str(get(tool, "name")));
    // Recording the index keeps the deltas that follow from emitting a second start for this
    // block.
    if (started.size() < kMaxBlocksTracked) started.push_back(index);
    out.emplace_back(BlockStartDelta{index, "tool_use", id, name});
    // The id and name go into both deltas: the block start feeds the block list, the tool start
    // feeds the tool call.
    out.emplace_back(ToolStartDelta{index, std::move(id), std::move(name)});
  } else if (type == "contentBlockDelta") {
    const Ref d = get(p, "delta");
    // One delta may carry any of the three members; each present one is handled in turn.
    const auto [text, reasoning, tool] = pick<3>(d, {"text", "reasoningContent", "toolUse"});
    if (auto s = str(text); s && !s->empty()) {
      ensure_block(index, "text", started, out);
      out.emplace_back(TextDelta{std::string(*s)});
    }
    if (is_object(reasoning)) {
      // Redacted reasoning starts its block but carries no readable text to emit.
      if (has(reasoning, "redactedContent")) {
        ensure_block(index, "redacted_thinking", started, out);
      } else if (auto s = str(get(reasoning, "text")); s && !s->empty()) {
        ensure_block(index, "thinking", started, out);
        out.emplace_back(ReasoningDelta{std::string(*s)});
      }
    }
    if (is_object(tool)) {
      // argument_text passes a string raw and compacts any other JSON value; an empty result emits
      // nothing.
      if (auto args = argument_text(get(tool, "input")); !args.empty()) {
        ensure_block(index, "tool_use", started, out);
        out.emplace_back(ToolArgsDelta{index, std::move(args)});
      }
    }
  } else if (type == "messageStop") {
    if (auto reason = str(get(p, "stopReason"))) out.emplace_back(StopDelta{std::string(*reason)});
  } else if (type == "metadata") {
    if (const Ref u = get(p, "usage"); is_object(u)) {
      UsageDelta d;
      d.usage.input_tokens = integer(get(u, "inputTokens"));
      d.usage.output_tokens = integer(get(u, "outputTokens"));
      d.usage.cache_read_tokens = integer(get(u, "cacheReadInputTokens"));
      d.usage.cache_write_tokens = integer(get(u, "cacheWriteInputTokens"));
      out.emplace_back(std::move(d));
    }
    // Latency alone becomes a timings delta, so other timings already held stay untouched.
    if (auto ms = number(get(p, "metrics", "latencyMs"))) {
      TimingsDelta t;
      t.timings.latency_ms = ms;
      out.emplace_back(std::move(t));
    }
  }
  // messageStart and contentBlockStop carry nothing to decode.
}

void bedrock_invocation_metrics(Ref m, std::vector<Delta>& out) {
  if (!is_object(m)) return;
  TimingsDelta t;
  // Either figure may be absent; Assembled keeps earlier values for absent ones.
  t.timings.latency_ms = number(get(m, "invocationLatency"));
  t.timings.first_byte_ms = number(get(m, "firstByteLatency"));
  out.emplace_back(std::move(t));
}

}  // namespace detail

void Decoder::decode_event(const EventMessage& m, std::vector<Delta>& out) {
  using namespace detail;
  // A missing :message-type header is treated as an ordinary event.
  const std::string_view message_type = m.header(":message-type").value_or("event");
  if (message_type == "exception" || message_type == "error") {
    // An exception's payload says what went wrong; an error's headers do.
    std::string what(m.header(":exception-type").value_or(m.header(":error-code").value_or("")));
    std::string message(m.header(":error-message").value_or(""));
    // The header message wins over the payload. A payload that is not JSON is still reported,
    // converted leniently to UTF-8.
    if (message.empty() && !m.payload.empty()) {
      const Ref p = scratch_document().parse(m.payload);
      message = p ? error_text(p) : text::to_utf8_lossy(m.payload);
    }
    if (what.empty()) what = message_type;
    out.emplace_back(ErrorDelta{message.empty() ? what : what + ": " + message});
    return;
  }
  const std::string_view type = m.header(":event-type").value_or("");
  const std::size_t from = out.size();
  if (type == "chunk") {
    std::string bytes;
    {
      const Ref p = scratch_document().parse(m.payload);
      const auto b64 = str(get(p, "bytes"));
      if (!b64) return;
      namespace base64 = boost::beast::detail::base64;
      // decoded_size gives an upper bound, and the second resize trims to the count actually
      // written.
      bytes.resize(base64::decoded_size(b64->size()));
      bytes.resize(base64::decode(bytes.data(), b64->data(), b64->size()).first);
    }
    // The decoded bytes hold another dialect's event. They go through the full text path, which
    // drops repeated ids itself.
    decode_text(bytes, out);
    return;
  }
  const Ref p = scratch_document().parse(m.payload);
  if (!p) return;
  bedrock_converse(type, p, out, bedrock_blocks_);
  // Only the deltas this event added are checked for repeated ids.
  drop_repeated_ids(out, from);
}

}  // namespace vantora::decode
