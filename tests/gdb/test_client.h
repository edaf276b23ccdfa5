// A debugger's end of a connection to the server, speaking the protocol by
// hand, for the server's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "gdb/packet.h"

namespace trekbox::simchip::gdb {

// A debugger's end of the connection, speaking the protocol by hand.
class TestClient {
 public:
  explicit TestClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TestClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }

  void raw(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // The next thing the server says.
  Decoder::Item item() {
    while (true) {
      if (auto i = decoder_.next()) return *i;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return Decoder::Item{Decoder::Kind::kCorrupt, "<closed>"};
      decoder_.feed(std::string_view(buf, size_t(n)));
    }
  }
  std::string reply() {
    auto i = item();
    EXPECT_EQ(i.kind, Decoder::Kind::kPacket) << i.payload;
    if (acks_) raw("+");
    return i.payload;
  }
  void send(std::string_view payload) {
    raw(frame(payload));
    if (acks_) {
      EXPECT_EQ(item().kind, Decoder::Kind::kAck) << payload;
    }
  }
  std::string ask(std::string_view payload) {
    send(payload);
    return reply();
  }
  void no_acks() {
    EXPECT_EQ(ask("QStartNoAckMode"), "OK");
    acks_ = false;
  }

 private:
  int fd_;
  bool connected_ = false;
  bool acks_ = true;
  Decoder decoder_;
};

}  // namespace trekbox::simchip::gdb
