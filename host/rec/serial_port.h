// The host cable's serial port: found among the USB serial adapters present,
// opened exclusively and set to the link's 115200 baud 8N1, raw.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace trekbox::rec {

// The port could not be used; the message says why and what to check.
struct PortError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Several adapters and none named: the user has to choose.
struct PortChoiceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct PortCandidate {
  std::string path;         // /dev/ttyUSB0
  std::string description;  // what the adapter says it is, with its USB ids
};

// The USB serial adapters present.
std::vector<PortCandidate> usb_serial_ports();
// The only one of them; throws PortError for none, PortChoiceError for several.
std::string only_usb_serial_port();

class SerialPort {
 public:
  // Opens `path`, takes it for this process alone and sets 115200 8N1 raw;
  // input that was waiting is dropped. Throws PortError.
  explicit SerialPort(const std::string& path);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.fd; }

  // What has arrived, without waiting; empty when nothing has. Throws
  // PortError when the port has gone (end of file, device removed).
  std::string read_available();
  // Throws PortError when the port refuses.
  void send(std::string_view bytes);

 private:
  // The open port; closing it gives up its lock and, if this process set
  // it, the exclusive mode (a refused recorder must not clear the owner's).
  struct Handle {
    int fd = -1;
    bool exclusive = false;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();
  };
  std::string path_;
  Handle fd_;
};

}  // namespace trekbox::rec
