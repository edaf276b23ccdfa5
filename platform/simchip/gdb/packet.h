// The remote serial protocol's framing: "$payload#cs" packets with a modulo-256
// checksum, '}' escapes, the "+" and "-" acknowledgements and the bare 0x03 a
// debugger sends to interrupt a running target.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trekbox::simchip::gdb {

uint8_t checksum(std::string_view bytes);
// A payload as it goes on the wire: escaped and framed with its checksum.
std::string frame(std::string_view payload);

std::string to_hex(std::span<const uint8_t> bytes);
std::string to_hex(std::string_view text);
// Two hex digits per byte; nothing if the text is not that.
std::optional<std::vector<uint8_t>> from_hex(std::string_view hex);
// A register value as GDB reads it: its bytes in target (little-endian) order.
std::string le32_hex(uint32_t value);
std::optional<uint32_t> le32_from_hex(std::string_view hex);
// A number as the debugger writes it in a packet's fields (big-endian hex digits).
std::optional<uint32_t> parse_number(std::string_view hex);

// Cuts the debugger's byte stream into what it says.
class Decoder {
 public:
  enum class Kind { kPacket, kCorrupt, kAck, kNak, kInterrupt };
  struct Item {
    Kind kind;
    std::string payload;  // kPacket: unescaped
  };

  void feed(std::string_view bytes);
  std::optional<Item> next();

 private:
  std::string buffer_;
};

}  // namespace trekbox::simchip::gdb
