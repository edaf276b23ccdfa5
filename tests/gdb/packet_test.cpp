// The protocol's framing: what goes out decodes back to the same payload for
// every byte value, and a damaged packet is told apart from a good one.
#include <gtest/gtest.h>

#include <random>

#include "gdb/packet.h"

namespace trekbox::simchip::gdb {
namespace {

TEST(GdbPacket, FramesCarryTheModulo256SumOfTheirBody) {
  const struct {
    std::string payload, wire;
  } cases[] = {
      {"", "$#00"},
      {"OK", "$OK#9a"},
      {"qSupported", "$qSupported#37"},
      {"}", "$}]#da"},       // the escape character itself
      {"a#b", "$a}\x03" "b#43"},  // '#' would end the packet early
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(frame(c.payload), c.wire);
  }
}

// Random payloads over all 256 byte values, framed back to back with the
// one-byte messages between them, come out of the decoder whole and in order.
TEST(GdbPacket, EveryFramedPayloadDecodesToItself) {
  std::mt19937 rng(7);
  std::vector<std::string> payloads;
  std::string stream;
  for (int i = 0; i < 400; ++i) {
    std::string p(rng() % 40, '\0');
    for (auto& c : p) c = static_cast<char>(rng() % 256);
    payloads.push_back(p);
    stream += frame(p);
    if (i % 3 == 0) stream += '+';
  }
  Decoder d;
  // Fed in ragged pieces, as TCP may deliver them.
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min<size_t>(1 + rng() % 17, stream.size() - at);
    d.feed(std::string_view(stream).substr(at, n));
    at += n;
  }
  size_t next = 0, acks = 0;
  while (auto item = d.next()) {
    if (item->kind == Decoder::Kind::kAck) {
      ++acks;
      continue;
    }
    ASSERT_EQ(item->kind, Decoder::Kind::kPacket);
    ASSERT_LT(next, payloads.size());
    EXPECT_EQ(item->payload, payloads[next]) << "payload " << next;
    ++next;
  }
  EXPECT_EQ(next, payloads.size());
  EXPECT_EQ(acks, 134u);
}

TEST(GdbPacket, DecoderTellsAcksInterruptsAndDamagedPackets) {
  Decoder d;
  d.feed("+-\x03$m0,4#fe$m0,4#fd");  // the first checksum is wrong
  const Decoder::Kind expected[] = {Decoder::Kind::kAck, Decoder::Kind::kNak, Decoder::Kind::kInterrupt,
                                    Decoder::Kind::kCorrupt, Decoder::Kind::kPacket};
  for (auto kind : expected) {
    auto item = d.next();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->kind, kind);
  }
  EXPECT_FALSE(d.next());
  d.feed("$g#6");  // incomplete until its second checksum digit
  EXPECT_FALSE(d.next());
  d.feed("7");
  auto g = d.next();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->kind, Decoder::Kind::kPacket);
  EXPECT_EQ(g->payload, "g");
}

TEST(GdbPacket, NumbersAndRegisterValues) {
  EXPECT_EQ(le32_hex(0x08000131), "31010008");
  EXPECT_EQ(le32_from_hex("31010008"), 0x08000131u);
  EXPECT_FALSE(le32_from_hex("310100"));
  EXPECT_FALSE(le32_from_hex("3101000g"));
  EXPECT_EQ(parse_number("20004ff8"), 0x20004FF8u);
  EXPECT_EQ(parse_number("0"), 0u);
  EXPECT_FALSE(parse_number(""));
  EXPECT_FALSE(parse_number("123456789"));  // wider than an address
  EXPECT_FALSE(parse_number("12,4"));
  for (uint32_t v : {0u, 1u, 0x7Fu, 0x80u, 0xDEADBEEFu, 0xFFFFFFFFu}) EXPECT_EQ(le32_from_hex(le32_hex(v)), v);
}

}  // namespace
}  // namespace trekbox::simchip::gdb
