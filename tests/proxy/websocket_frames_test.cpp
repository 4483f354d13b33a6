#include "proxy/websocket_frames.hpp"

#include <gtest/gtest.h>

#include "support/ws_wire.hpp"

namespace vantora::proxy::ws {
namespace {

using test::ws_frame;
using test::WsDeflater;
using test::WsFrameOptions;

constexpr std::uint8_t kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;

Message msg(Opcode op, std::string data, std::uint64_t wire, std::uint32_t frames = 1) {
  Message m;
  m.opcode = op;
  m.size = data.size();
  m.wire_size = wire;
  m.frames = frames;
  m.data = std::move(data);
  return m;
}

Message compressed(std::string data, std::uint64_t wire, std::uint32_t frames = 1) {
  Message m = msg(Opcode::text, std::move(data), wire, frames);
  m.compressed = true;
  return m;
}

Message closing(std::uint16_t code, std::string reason) {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  Message m = msg(Opcode::close, payload + reason, payload.size() + reason.size());
  m.close_code = code;
  m.close_reason = reason;
  return m;
}

struct Case {
  std::string name;
  Sender sender;
  DeflateParams deflate;
  std::size_t keep;
  std::string wire;
  std::vector<Message> want;
  FrameError error = FrameError::none;
};

std::vector<Case> cases() {
  const WsFrameOptions masked{.mask = true};
  const WsFrameOptions first{.fin = false, .mask = true};
  const std::string big(300, 'b');
  std::vector<Case> cs;

  cs.push_back({"masked text",
                Sender::client,
                {},
                kMaxMessageKept,
                ws_frame(kText, "hello", masked),
                {msg(Opcode::text, "hello", 5)}});
  cs.push_back({"plain text and binary",
                Sender::server,
                {},
                kMaxMessageKept,
                ws_frame(kText, "{\"type\":\"x\"}") + ws_frame(kBinary, std::string("\0\1\2", 3)),
                {msg(Opcode::text, "{\"type\":\"x\"}", 12),
                 msg(Opcode::binary, std::string("\0\1\2", 3), 3)}});
  cs.push_back({"16- and 64-bit lengths",
                Sender::client,
                {},
                kMaxMessageKept,
                ws_frame(kBinary, big, masked) +
                    ws_frame(kText, "long form", {.mask = true, .length_form = 127}),
                {msg(Opcode::binary, big, 300), msg(Opcode::text, "long form", 9)}});
  cs.push_back({"fragments with a ping between",
                Sender::client,
                {},
                kMaxMessageKept,
                ws_frame(kText, "frag", first) + ws_frame(kPing, "p", masked) +
                    ws_frame(kCont, "men", first) + ws_frame(kCont, "ted", masked),
                {msg(Opcode::ping, "p", 1), msg(Opcode::text, "fragmented", 10, 3)}});
  cs.push_back({"empty frames, pong and close",
                Sender::server,
                {},
                kMaxMessageKept,
                ws_frame(kText, "", {.fin = false}) + ws_frame(kCont, "") + ws_frame(kPong, "") +
                    ws_frame(kClose, std::string("\x03\xE8", 2) + "bye") + ws_frame(kClose, ""),
                {msg(Opcode::text, "", 0, 2), msg(Opcode::pong, "", 0), closing(1000, "bye"),
                 msg(Opcode::close, "", 0)}});
  cs.push_back({"over the kept limit",
                Sender::server,
                {},
                8,
                ws_frame(kText, big) + ws_frame(kText, "next"),
                {[&] {
                   Message m = msg(Opcode::text, big.substr(0, 8), 300);
                   m.size = 300;
                   m.cut = true;
                   return m;
                 }(),
                 msg(Opcode::text, "next", 4)}});
  {
    // Context takeover: the second message refers back to the first.
    WsDeflater d;
    const std::string one = "{\"type\":\"response.output_text.delta\",\"delta\":\"Hello there\"}";
    const std::string two = "{\"type\":\"response.output_text.delta\",\"delta\":\"Hello again\"}";
    const std::string c1 = d.message(one), c2 = d.message(two);
    const std::string c2a = c2.substr(0, c2.size() / 2), c2b = c2.substr(c2.size() / 2);
    cs.push_back({"compressed, context kept, fragmented",
                  Sender::client,
                  {.enabled = true},
                  kMaxMessageKept,
                  ws_frame(kText, c1, {.rsv1 = true, .mask = true}) +
                      ws_frame(kText, c2a, {.fin = false, .rsv1 = true, .mask = true}) +
                      ws_frame(kCont, c2b, masked),
                  {compressed(one, c1.size()), compressed(two, c2.size(), 2)}});
    // Cut far below the message: the context still follows every byte.
    Message cut = compressed(one.substr(0, 5), c1.size());
    cut.size = one.size();
    cut.cut = true;
    Message cut2 = compressed(two.substr(0, 5), c2.size(), 2);
    cut2.size = two.size();
    cut2.cut = true;
    cs.push_back({"compressed over the kept limit",
                  Sender::client,
                  {.enabled = true},
                  5,
                  cs.back().wire,
                  {cut, cut2}});
  }
  {
    WsDeflater d;
    const std::string c1 = d.message("same text");
    d.reset();
    const std::string c2 = d.message("same text");
    cs.push_back({"compressed, no context takeover",
                  Sender::server,
                  {.enabled = true, .no_context_takeover = true},
                  kMaxMessageKept,
                  ws_frame(kText, c1, {.rsv1 = true}) + ws_frame(kText, "plain") +
                      ws_frame(kText, c2, {.rsv1 = true}),
                  {compressed("same text", c1.size()), msg(Opcode::text, "plain", 5),
                   compressed("same text", c2.size())}});
  }
  const auto fault = [&](std::string name, std::string wire, FrameError e) {
    cs.push_back({std::move(name),
                  Sender::server,
                  {},
                  kMaxMessageKept,
                  ws_frame(kText, "ok") + wire + ws_frame(kText, "ignored"),
                  {msg(Opcode::text, "ok", 2)},
                  e});
  };
  fault("rsv1 without deflate", ws_frame(kText, "x", {.rsv1 = true}), FrameError::reserved_bits);
  fault("reserved opcode", ws_frame(3, "x"), FrameError::unknown_opcode);
  fault("long ping", ws_frame(kPing, std::string(126, 'p')), FrameError::control_too_long);
  fault("fragmented ping", ws_frame(kPing, "p", {.fin = false}), FrameError::control_fragmented);
  fault("stray continuation", ws_frame(kCont, "x"), FrameError::stray_continuation);
  fault("missing continuation", ws_frame(kText, "a", {.fin = false}) + ws_frame(kText, "b"),
        FrameError::missing_continuation);
  fault("one-byte close", ws_frame(kClose, "x"), FrameError::bad_close_payload);
  fault("length top bit", std::string("\x81\xFF\x80\0\0\0\0\0\0\0", 10),
        FrameError::length_too_large);
  cs.push_back({"not deflate data",
                Sender::server,
                {.enabled = true},
                kMaxMessageKept,
                ws_frame(kText, "\xFF\xFF\xFF\xFF", {.rsv1 = true}),
                {},
                FrameError::inflate_failed});
  return cs;
}

std::vector<Message> read_in_pieces(const Case& c, std::size_t at, std::size_t step) {
  FrameReader r(c.sender, c.deflate, c.keep);
  std::vector<Message> out;
  const std::string_view w(c.wire);
  r.push(w.substr(0, at), out);
  for (std::size_t i = at; i < w.size(); i += step)
    r.push(w.substr(i, step), out);
  EXPECT_EQ(r.error(), c.error) << c.name << " split at " << at;
  return out;
}

TEST(WebSocketFrames, EveryCaseAtEverySplitPoint) {
  for (const auto& c : cases()) {
    for (std::size_t at = 0; at <= c.wire.size(); ++at)
      ASSERT_EQ(read_in_pieces(c, at, c.wire.size() + 1), c.want) << c.name << " split at " << at;
    ASSERT_EQ(read_in_pieces(c, 0, 1), c.want) << c.name << " byte by byte";
  }
}

TEST(WebSocketFrames, CloseReasonAndErrorsReadAsOneLine) {
  FrameReader r(Sender::server);
  std::vector<Message> out;
  r.push(ws_frame(kClose, std::string("\x0F\xA0", 2) + "going away"), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].close_code, 4000);
  EXPECT_EQ(out[0].close_reason, "going away");
  EXPECT_EQ(opcode_name(out[0].opcode), "close");
  EXPECT_EQ(describe(FrameError::inflate_failed), "websocket message is not valid deflate data");
}

TEST(WebSocketFrames, LargeCompressedMessageGoesThroughTheBoundedSink) {
  // 4 MiB of text, compressed, read with a 64 KiB limit: counted whole, kept
  // in part; the next message still inflates against the kept context.
  std::string big;
  for (int i = 0; big.size() < (4u << 20); ++i)
    big += "token " + std::to_string(i) + " ";
  WsDeflater d;
  const std::string c1 = d.message(big), c2 = d.message("token 1 token 2");
  FrameReader r(Sender::server, {.enabled = true}, 64u << 10);
  std::vector<Message> out;
  const std::string wire =
      ws_frame(kText, c1, {.rsv1 = true}) + ws_frame(kText, c2, {.rsv1 = true});
  for (std::size_t i = 0; i < wire.size(); i += 65536)
    r.push(std::string_view(wire).substr(i, 65536), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size, big.size());
  EXPECT_TRUE(out[0].cut);
  EXPECT_EQ(out[0].data, big.substr(0, 64u << 10));
  EXPECT_EQ(out[1].data, "token 1 token 2");
}

TEST(WebSocketFrames, DeflateParametersPerDirection) {
  struct P {
    std::string_view header;
    Sender sender;
    DeflateParams want;
  };
  const P ps[] = {
      {"", Sender::client, {}},
      {"x-webkit-deflate-frame", Sender::server, {}},
      {"permessage-deflate", Sender::server, {.enabled = true}},
      {"permessage-deflate; client_no_context_takeover", Sender::client, {true, true}},
      {"permessage-deflate; client_no_context_takeover", Sender::server, {true, false}},
      {"Permessage-Deflate ;server_no_context_takeover; client_max_window_bits=10",
       Sender::server,
       {true, true}},
      {"foo, permessage-deflate; server_max_window_bits=12", Sender::server, {true, false}},
  };
  for (const auto& p : ps) {
    const auto got = deflate_params(p.header, p.sender);
    EXPECT_EQ(got.enabled, p.want.enabled) << p.header;
    EXPECT_EQ(got.no_context_takeover, p.want.no_context_takeover) << p.header;
  }
}

}  // namespace
}  // namespace vantora::proxy::ws
