/*
 * Turns payloads into wire packets and the debugger's bytes back into packets, acknowledgements
 * and interrupts. Outgoing text is escaped first and then summed; incoming packets are summed as
 * received and unescaped only when the sum matches. The Decoder keeps unfinished input in its
 * buffer, so feed() may be given pieces cut anywhere, and next() is called until it returns
 * nothing. The hex helpers reject malformed text with nullopt.
 */
#include "gdb/packet.h"

#include <charconv>

namespace trekbox::simchip::gdb {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// '$', '#' and '}' have meaning in the framing, and a bare '*' in a reply would be read as
// run-length encoding.
bool needs_escape(char c) { return c == '$' || c == '#' || c == '}' || c == '*'; }

}  // namespace

uint8_t checksum(std::string_view bytes) {
  unsigned sum = 0;
  for (char c : bytes) sum += static_cast<uint8_t>(c);
  return static_cast<uint8_t>(sum);
}

// The checksum covers the escaped body: "OK" sums to 0x4F + 0x4B = 0x9A and goes out as "$OK#9a",
// while a '#' in the payload becomes '}' and 0x03.
std::string frame(std::string_view payload) {
  std::string body;
  body.reserve(payload.size() + 4);
  for (char c : payload) {
    if (needs_escape(c)) {
      body += '}';
      body += static_cast<char>(c ^ 0x20);
    } else {
      body += c;
    }
  }
  const uint8_t sum = checksum(body);
  return "$" + body + "#" + kDigits[sum >> 4] + kDigits[sum & 0xF];
}

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string to_hex(std::string_view text) {
  return to_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (!hi || !lo) return std::nullopt;
    out.push_back(static_cast<uint8_t>(*hi << 4 | *lo));
  }
  return out;
}

// The lowest byte comes first: 0x08000101 gives "01010008".
std::string le32_hex(uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return to_hex(bytes);
}

std::optional<uint32_t> le32_from_hex(std::string_view hex) {
  auto bytes = from_hex(hex);
  if (!bytes || bytes->size() != 4) return std::nullopt;
  return static_cast<uint32_t>((*bytes)[0]) | static_cast<uint32_t>((*bytes)[1]) << 8 |
         static_cast<uint32_t>((*bytes)[2]) << 16 | static_cast<uint32_t>((*bytes)[3]) << 24;
}

std::optional<uint32_t> parse_number(std::string_view hex) {
  // Eight digits fill 32 bits. The whole text must be digits, so "10;" fails as well.
  if (hex.empty() || hex.size() > 8) return std::nullopt;
  uint32_t value = 0;
  auto [end, err] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  if (err != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
  return value;
}

void Decoder::feed(std::string_view bytes) { buffer_.append(bytes); }

std::optional<Decoder::Item> Decoder::next() {
  while (!buffer_.empty()) {
    const char c = buffer_.front();
    // These bytes count only between packets; inside one they are part of the body.
    if (c == '+' || c == '-' || c == '\x03') {
      buffer_.erase(0, 1);
      return Item{c == '+' ? Kind::kAck : c == '-' ? Kind::kNak : Kind::kInterrupt, {}};
    }
    if (c != '$') {  // noise between packets
      buffer_.erase(0, 1);
      continue;
    }
    const auto hash = buffer_.find('#');
    // The two checksum digits must have arrived too. Until then the buffer stays untouched and a
    // later feed() completes the packet.
    if (hash == std::string::npos || buffer_.size() < hash + 3) return std::nullopt;
    const std::string_view body(buffer_.data() + 1, hash - 1);
    const auto sent = from_hex(std::string_view(buffer_.data() + hash + 1, 2));
    Item item{Kind::kCorrupt, {}};
    if (sent && (*sent)[0] == checksum(body)) {
      item.kind = Kind::kPacket;
      for (size_t i = 0; i < body.size(); ++i) {
        // Escapes are undone after the checksum test; a '}' at the very end has nothing to escape
        // and is kept.
        if (body[i] == '}' && i + 1 < body.size()) item.payload += static_cast<char>(body[++i] ^ 0x20);
        else item.payload += body[i];
      }
    }
    // A corrupt packet is dropped whole, so decoding goes on after its checksum.
    buffer_.erase(0, hash + 3);
    return item;
  }
  return std::nullopt;
}

}  // namespace trekbox::simchip::gdb
