#include "recorder.h"

#include <libxml/parser.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "block_reader.h"
#include "console.h"
#include "gpx_writer.h"
#include "page.h"
#include "serial_port.h"
#include "track.h"
#include "track_file.h"

namespace trekbox::rec {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kResendEvery = std::chrono::milliseconds(250);

std::chrono::milliseconds ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// The signals the recorder answers, as a descriptor to poll: Ctrl-C, Ctrl-\,
// SIGTERM and SIGHUP end the session like the end key, between two reads,
// never in the middle of one; Ctrl-Z and the continue after it reach the
// console. They are blocked from the session's start to the process's end, so
// that none ends the process the default way, before the port is open or as
// the recorder exits.
class Signals {
 public:
  Signals() {
    sigemptyset(&set_);
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT}) sigaddset(&set_, s);
    ::sigprocmask(SIG_BLOCK, &set_, nullptr);
    fd_ = ::signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0)
      throw SystemError(std::string("cannot watch for Ctrl-C, SIGTERM and SIGHUP (signalfd: ") +
                        std::strerror(errno) + ")");
  }
  ~Signals() { ::close(fd_); }
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;
  int fd() const { return fd_; }
  // A signal that arrived, if one did.
  std::optional<int> take() {
    signalfd_siginfo info{};
    if (::read(fd_, &info, sizeof info) != sizeof info) return std::nullopt;
    return static_cast<int>(info.ssi_signo);
  }
  // Stops the process as Ctrl-Z stops a job; returns when it is continued.
  void stop() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    ::raise(SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // taken the default way: stopped
    ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  }

 private:
  sigset_t set_{};
  int fd_ = -1;
};

std::string end_signal_name(int signal) {
  switch (signal) {
    case SIGINT: return "Ctrl-C";
    case SIGQUIT: return "Ctrl-\\";
    case SIGTERM: return "SIGTERM";
    default: return "SIGHUP";
  }
}

// Whether libxml2 reads the file as well-formed XML; the first error if not.
std::optional<std::string> xml_error(const fs::path& file) {
  const xmlDocPtr doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                              XML_PARSE_NOWARNING);
  if (doc) {
    xmlFreeDoc(doc);
    return std::nullopt;
  }
  const xmlError* e = xmlGetLastError();
  std::string why = e && e->message ? e->message : "unreadable";
  while (!why.empty() && why.back() == '\n') why.pop_back();
  return e ? "line " + std::to_string(e->line) + ": " + why : why;
}

// "YYYYMMDD-HHMMSS" of a device time, or of the wall clock now.
std::string stamp(const std::string& device_time) {
  if (utc_seconds(device_time)) {
    const std::string& t = device_time;
    return t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + "-" + t.substr(11, 2) +
           t.substr(14, 2) + t.substr(17, 2);
  }
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The page's name for the n-th document of a session: the name given, then
// NAME-2.html, NAME-3.html ...
fs::path page_name(const fs::path& html, size_t n) {
  if (n == 0) return html;
  return html.parent_path() / (html.stem().string() + "-" + std::to_string(n + 1) + html.extension().string());
}

std::string clock_text(std::chrono::seconds s) {
  char buf[32];
  const long long t = s.count();
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
  return buf;
}

class Session {
 public:
  Session(const Options& o, std::vector<SavedDocument>& saved)
      : o_(o), saved_(saved), shape_(make_document_shape()), reader_(shape_) {
    check_output();
  }

  int run() {
    const std::string path = o_.port.empty() ? only_usb_serial_port() : o_.port;
    port_ = std::make_unique<SerialPort>(path);
    start_ = Clock::now();
    take_signals();  // one that came while the port was found: no "g" then
    if (!done_) ask_for_document();
    while (!done_) {
      pollfd fds[3] = {{port_->fd(), POLLIN, 0}, {signals_.fd(), POLLIN, 0}, {console_.key_fd(), POLLIN, 0}};
      ::poll(fds, console_.key_fd() >= 0 ? 3 : 2, 50);
      if (fds[1].revents & POLLIN) take_signals();
      for (char k : console_.keys()) key(k);
      if (!done_ && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        std::string bytes;
        try {
          bytes = port_->read_available();
        } catch (const PortError& e) {
          lost(e.what());
          break;
        }
        for (Piece& p : reader_.feed(bytes)) {
          if (!done_) piece(p);
        }
      }
      if (!done_) timers();
      if (!done_) console_.status(status_text(), milestone_);
      milestone_ = false;
    }
    return status_;
  }

 private:
  enum class Phase { Starting, EndingStale, Recording, Between };

  struct Document {
    std::unique_ptr<TrackFile> file;
    uint64_t start = 0;  // stream offset of its header
    bool header_time_pending = false;
    TrackSummary summary;
    uint64_t left_out = 0;
    std::string started;  // wall clock stamp, for a document without points
  };

  // ---- output ----

  fs::path target_folder() const {
    if (o_.file.empty()) return o_.folder;
    return o_.file.has_parent_path() ? o_.file.parent_path() : fs::path(".");
  }

  void check_output() {
    if (!o_.file.empty()) {
      std::error_code ec;
      if (fs::is_directory(o_.file, ec))
        throw UsageError(o_.file.string() + " is a folder: -d names a folder, -o a file");
      if (fs::exists(o_.file, ec) && !o_.force)
        throw UsageError(o_.file.string() + " exists: --force replaces it");
    }
    if (!o_.html.empty()) {
      std::error_code ec;
      if (fs::is_directory(o_.html, ec)) throw UsageError("--html " + o_.html.string() + " is a folder");
      if (fs::exists(o_.html, ec) && !o_.force)
        throw UsageError(o_.html.string() + " exists: --force replaces it");
    }
    std::error_code ec;
    if (!fs::is_directory(target_folder(), ec))
      throw UsageError(target_folder().string() + ": no such folder");
    try {
      TrackFile probe(target_folder());  // the folder takes files; each document makes its own
    } catch (const FileError& e) {
      throw UsageError(e.what());
    }
  }

  // ---- device ----

  void send(const char* command) {
    try {
      port_->send(command);
    } catch (const PortError& e) {
      lost(e.what());
    }
  }

  void ask_for_document() {
    send("g");
    asked_at_ = Clock::now();
    received_at_ask_ = reader_.received();
    phase_ = Phase::Starting;
    milestone_ = true;
  }

  void end_stale_document(const std::string& why) {
    console_.say(why);
    stale_tried_ = true;
    phase_ = Phase::EndingStale;
    ending_since_ = Clock::now();
    last_e_ = ending_since_;
    send("e");
    milestone_ = true;
  }

  void no_answer() {
    const bool silent = reader_.received() == received_at_ask_;
    const std::string port = port_->path();
    console_.say(silent ? "the device on " + port +
                              " does not answer: check that the board is powered and running, the "
                              "host cable (adapter TX to PA10, RX to PA9, ground to ground) and that " +
                              port + " is its adapter"
                        : "what arrives on " + port +
                              " fits no part of a document: check the baud rate (115200 8N1), the "
                              "cable, and that the board runs trekbox");
    finish(kDeviceFailed);
  }

  void piece(Piece& p) {
    switch (phase_) {
      case Phase::Starting:
        if (p.kind == Piece::Header) return begin_document(p);
        if (p.kind == Piece::Point)
          return end_stale_document(
              "the device is in the middle of a document (an earlier session did not end it): "
              "ending that one first");
        if (p.kind == Piece::Footer) return ask_for_document();  // it had just ended one
        return left_out(p);
      case Phase::EndingStale:
        if (p.kind == Piece::Header) return begin_document(p);
        if (p.kind == Piece::Footer) return ask_for_document();
        return;  // the rest of the unfinished document
      case Phase::Recording:
        if (p.kind == Piece::Point) return add_point(p);
        if (p.kind == Piece::Footer) return end_document();
        if (p.kind == Piece::Header)
          return close_ourselves("a new document began at byte " + std::to_string(p.offset - doc_.start) +
                                 " of this one: the board was reset");
        return left_out(p);
      case Phase::Between:
        if (p.kind == Piece::Header) return begin_document(p);
        if (p.kind == Piece::Misfit) return left_out(p);
        return;
    }
  }

  void timers() {
    const auto now = Clock::now();
    switch (phase_) {
      case Phase::Starting:
        if (ending_ && now - ending_since_ >= ms(o_.timeout_s)) {
          console_.say("ended before the device sent a whole header; nothing saved");
          return finish(kDeviceFailed);
        }
        if (now - asked_at_ < ms(o_.timeout_s)) return;
        if (is_header_start(reader_.pending())) return;  // on its way
        if (stale_tried_) return no_answer();
        return end_stale_document("no document in answer to \"g\": ending one the device may have open");
      case Phase::EndingStale:
        if (now - ending_since_ >= ms(o_.timeout_s)) return no_answer();
        if (now - last_e_ >= kResendEvery) resend_end();
        return;
      case Phase::Recording:
        if (!ending_) return;
        if (now - ending_since_ >= ms(o_.timeout_s)) {
          char why[96];
          std::snprintf(why, sizeof why, "no footer within %.0f s of \"e\": the device stopped answering",
                        o_.timeout_s);
          return close_ourselves(why);
        }
        if (now - last_e_ >= kResendEvery) resend_end();
        return;
      case Phase::Between:
        return;
    }
  }

  bool is_header_start(const std::string& bytes) const {
    return !bytes.empty() && shape_.patterns.front().fits_prefix(bytes);
  }

  void resend_end() {
    last_e_ = Clock::now();
    send("e");
  }

  // ---- the user ----

  void take_signals() {
    while (auto s = signals_.take()) {
      if (*s == SIGTSTP) {
        console_.suspend();
        signals_.stop();
        console_.resume();
      } else if (*s == SIGCONT) {
        console_.resume();
      } else if (!done_) {
        request_end(end_signal_name(*s));
      }
    }
  }

  void key(char k) {
    switch (k) {
      case 'p':
      case 'P':
        if (phase_ == Phase::Recording && !paused_ && !ending_) {
          send("p");
          paused_ = true;
          paused_at_ = Clock::now();
          milestone_ = true;
        }
        return;
      case 'g':
      case 'G':
        if (phase_ == Phase::Recording && paused_ && !ending_) {
          send("g");
          paused_ = false;
          milestone_ = true;
        } else if (phase_ == Phase::Between) {
          ask_for_document();
        }
        return;
      case 'e':
      case 'E':
      case 'q':
      case 'Q':
        return request_end("the end key");
      default:
        return;
    }
  }

  void request_end(const std::string& by) {
    if (phase_ == Phase::Recording) {
      if (ending_) return close_ourselves("ended again by " + by + " before the footer arrived");
      ending_ = true;
      ending_since_ = Clock::now();
      resend_end();
      milestone_ = true;
      return;
    }
    if (phase_ == Phase::Between) return finish(status_);
    if (phase_ == Phase::Starting && is_header_start(reader_.pending())) {
      // A document is on its way: end it like one whose header is complete.
      if (ending_) {
        console_.say("ended again by " + by + " before the header was complete; nothing saved");
        return finish(kDeviceFailed);
      }
      ending_ = true;
      ending_since_ = Clock::now();
      resend_end();
      milestone_ = true;
      return;
    }
    console_.say("ended by " + by + " before the device sent a document; nothing saved");
    finish(kDeviceFailed);
  }

  void lost(const std::string& why) {
    if (phase_ == Phase::Recording) return close_ourselves(why);
    console_.say(why);
    finish(kDeviceFailed);
  }

  // ---- the document ----

  void begin_document(const Piece& p) {
    doc_ = Document{};
    try {
      doc_.file = std::make_unique<TrackFile>(target_folder());
      doc_.file->append(p.bytes, true);
    } catch (const FileError& e) {
      console_.say(e.what());
      return finish(kBadUsage);
    }
    doc_.start = p.offset;
    doc_.header_time_pending = !o_.raw && shape_.header_time.in(p.bytes) == shape_.zero_time;
    doc_.started = stamp("");
    phase_ = Phase::Recording;
    paused_ = false;
    milestone_ = true;
    if (ending_) resend_end();  // an "e" during the header was ignored
  }

  void add_point(const Piece& p) {
    const Trackpoint tp = shape_.read_point(p.bytes);
    try {
      doc_.file->append(p.bytes, true);
      if (doc_.header_time_pending && utc_seconds(tp.time)) {
        doc_.file->overwrite(shape_.header_time.at, tp.time);
        doc_.header_time_pending = false;
      }
    } catch (const FileError& e) {
      return file_failed(e);
    }
    doc_.summary.add(tp);
    // A point that began well after "p" went out means the device did not take it.
    if (paused_ && Clock::now() - paused_at_ > std::chrono::milliseconds(500)) {
      send("p");
      paused_at_ = Clock::now();
    }
  }

  void left_out(const Piece& p) {
    const bool in_doc = phase_ == Phase::Recording;
    const uint64_t at = in_doc ? p.offset - doc_.start : p.offset;
    if (in_doc) {
      doc_.left_out += p.bytes.size();
      if (o_.raw) {
        try {
          doc_.file->append(p.bytes, true);
        } catch (const FileError& e) {
          return file_failed(e);
        }
      }
    }
    console_.say(std::string(o_.raw && in_doc ? "kept " : "left out ") + std::to_string(p.bytes.size()) +
                 " bytes at byte " + std::to_string(at) + (in_doc ? " of the document" : " of the stream") +
                 " that fit no part of it (line noise?)");
  }

  void end_document() {
    try {
      doc_.file->append(shape_.footer, true);
    } catch (const FileError& e) {
      return file_failed(e);
    }
    save(true);
    if (done_) return;
    if (ending_ || !o_.file.empty()) return finish(status_);
    console_.say("the device ended the document; waiting for the next one (g asks for one, q quits)");
    phase_ = Phase::Between;
    milestone_ = true;
  }

  void close_ourselves(const std::string& why) {
    for (Piece& p : reader_.finish()) left_out(p);
    if (done_) return;
    const std::string& partial = reader_.pending();
    if (!partial.empty()) {
      const uint64_t at = reader_.pending_offset() - doc_.start;
      console_.say(std::string(o_.raw ? "kept" : "left out") + " an unfinished block of " +
                   std::to_string(partial.size()) + " bytes at byte " + std::to_string(at) +
                   " of the document");
      if (o_.raw) {
        try {
          doc_.file->append(partial, false);
        } catch (const FileError& e) {
          return file_failed(e);
        }
      }
    }
    if (doc_.summary.points() == 0) {
      console_.say(why + "; no trackpoint had arrived, nothing saved");
      return finish(kDeviceFailed);
    }
    try {
      doc_.file->append(shape_.footer, true);
    } catch (const FileError& e) {
      return file_failed(e);
    }
    console_.say(why + ": closed the document after " + std::to_string(doc_.summary.points()) +
                 " trackpoints");
    save(false);
    finish(done_ ? status_ : kClosedByUs);
  }

  void save(bool complete) {
    const std::string& first = doc_.summary.first_time();
    const bool named = !o_.file.empty() && saved_.empty();
    const fs::path folder = target_folder() == "." ? fs::path() : target_folder();
    const fs::path target =
        named ? o_.file : folder / ("track-" + (utc_seconds(first) ? stamp(first) : doc_.started) + ".gpx");
    // The file people keep, from the document as it arrived: valid GPX 1.1,
    // in segments, named; --raw keeps the bytes themselves.
    const track::Track kept = track::read_track(file_bytes(doc_.file->temporary()), {o_.split_gap_s});
    fs::path file;
    try {
      if (!o_.raw) {
        auto kept_file = std::make_unique<TrackFile>(target_folder());
        kept_file->append(track::kept_gpx(kept, {o_.creator, o_.name}), true);
        doc_.file = std::move(kept_file);  // the document as received goes with the one replaced
      }
      const TrackFile::Saved done = doc_.file->save(target, o_.force, !named);
      file = done.name;
      if (done.warning) console_.say(*done.warning);
    } catch (const FileError& e) {
      console_.say(e.what());
      return finish(kBadUsage);
    }
    const track::Figures figures = track::figures_of(kept);
    fs::path page;
    if (!o_.html.empty()) {
      page = page_name(o_.html, saved_.size());
      try {
        TrackFile html(page.has_parent_path() ? page.parent_path() : fs::path("."));
        html.append(track::page_html(kept, figures, {o_.name, o_.creator, {}}), false);
        if (const auto warning = html.save(page, o_.force || !saved_.empty(), false).warning)
          console_.say(*warning);
      } catch (const FileError& e) {
        console_.say(e.what());
        page.clear();
        status_ = kBadUsage;
      }
    }
    saved_.push_back({file, complete, doc_.summary, doc_.left_out, figures, page});
    console_.say("saved " + file.string() + " (" + std::to_string(doc_.summary.points()) + " trackpoints" +
                 (complete ? "" : ", closed by the recorder") + ")");
    if (auto bad = xml_error(file))
      console_.say(file.string() + " is not well-formed XML (" + *bad + ")" +
                   (o_.raw ? ": --raw kept the bytes as received" : ""));
    doc_.file.reset();
  }

  // The disk refused mid-document: what was synced stays in the temporary file.
  void file_failed(const FileError& e) {
    console_.say(std::string(e.what()) + "; the track so far is in " + doc_.file->temporary().string());
    doc_.file->keep();
    finish(kBadUsage);
  }

  void finish(int status) {
    status_ = status;
    done_ = true;
  }

  std::string status_text() const {
    std::string state;
    switch (phase_) {
      case Phase::Starting: state = "asking for a document"; break;
      case Phase::EndingStale: state = "ending the device's unfinished document"; break;
      case Phase::Recording: state = ending_ ? "ending" : paused_ ? "paused" : "recording"; break;
      case Phase::Between: state = "waiting for a document"; break;
    }
    std::string text = state;
    if (phase_ == Phase::Recording) {
      text += "  " + std::to_string(doc_.summary.points()) + " points";
      if (const auto& last = doc_.summary.last()) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "  last %s %.6f %.6f %.2f m/s", last->time.c_str(), last->lat,
                      last->lon, last->speed);
        text += buf;
      }
    }
    text += "  " + clock_text(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_));
    text += "  " + std::to_string(reader_.received()) + " bytes";
    if (phase_ == Phase::Recording && !ending_) text += paused_ ? "   g resume, e end" : "   p pause, e end";
    return text;
  }

  Signals signals_;  // first: blocked before anything else is set up
  const Options& o_;
  std::vector<SavedDocument>& saved_;
  const DocumentShape shape_;
  BlockReader reader_;
  Console console_;
  std::unique_ptr<SerialPort> port_;
  Document doc_;

  Phase phase_ = Phase::Starting;
  bool paused_ = false, ending_ = false, stale_tried_ = false, done_ = false, milestone_ = true;
  int status_ = kSaved;
  uint64_t received_at_ask_ = 0;
  Clock::time_point start_{}, asked_at_{}, ending_since_{}, last_e_{}, paused_at_{};
};

}  // namespace

int record(const Options& options, std::vector<SavedDocument>& saved) {
  Session session(options, saved);
  return session.run();
}

}  // namespace trekbox::rec
