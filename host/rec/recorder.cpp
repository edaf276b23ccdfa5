#include "recorder.h"

#include <libxml/parser.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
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
#include "files/output_target.h"
#include "gpx_writer.h"
#include "page.h"
#include "recovery.h"
#include "serial_port.h"
#include "track.h"
#include "track_file.h"

namespace trekbox::rec {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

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
    // The set has to be blocked by now, or a signal would take its default action instead of
    // queuing here. SFD_NONBLOCK lets take() return empty when nothing is waiting.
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
    // take() has already consumed the SIGTSTP that led here, so a fresh one is raised. It stays
    // pending while blocked and stops the process the moment it is unblocked.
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
  // NONET keeps the parser off the network. The other two flags stop it printing to standard
  // error, where the status line is; the error can still be had from xmlGetLastError().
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
  // The cuts skip the separators at positions 4, 7, 10, 13 and 16 and the final Z. A time that
  // does not parse falls through to the wall clock, which is written in UTC as well.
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

std::string clock_text(std::chrono::seconds s) {
  char buf[32];
  const long long t = s.count();
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
  return buf;
}

// "1 trackpoint", "2 trackpoints".
std::string count(uint64_t n, const std::string& thing) {
  return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// "YYYY-MM-DDTHH:MM:SSZ" of a time of the host's clock.
std::string utc_text(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// How long the device may take to show that it took a command. A device that
// takes "g" from idle answers with its header at once and one that takes "e"
// with its footer within a trackpoint's time; one that takes "g" after a pause
// sends a trackpoint by the next fix (1 s); a trackpoint that begins this long
// after "p" or "g" was not already on its way.
constexpr auto kAnswerWithin = std::chrono::milliseconds(250);
constexpr auto kResumeWithin = std::chrono::milliseconds(1200);
constexpr auto kInFlightWithin = std::chrono::milliseconds(500);

// The command last sent and what the stream has shown of it since.
struct Command {
  char letter = 0;  // 'g', 'p' or 'e'; 0 when none is awaited
  uint64_t mark = 0;  // bytes received when it last went out
  Clock::time_point first{}, last{};
  int points_after = 0;  // trackpoints begun at or after `mark`
  bool resent = false;
};

class Session {
 public:
  // The output is checked here, before run() opens the port, so a missing folder or an existing
  // file is reported without the device being asked for anything.
  Session(const Options& o, std::vector<SavedDocument>& saved)
      : o_(o), saved_(saved), shape_(make_document_shape()), reader_(shape_) {
    check_output();
  }

  int run() {
    if (!done_) recover_leftovers();
    if (done_) return status_;
    const std::string path = o_.port.empty() ? only_usb_serial_port() : o_.port;
    port_ = std::make_unique<SerialPort>(path);
    start_ = Clock::now();
    take_signals();  // one that came while the port was found: no "g" then
    if (!done_) ask_for_document();
    while (!done_) {
      pollfd fds[3] = {{port_->fd(), POLLIN, 0}, {signals_.fd(), POLLIN, 0}, {console_.key_fd(), POLLIN, 0}};
      ::poll(fds, console_.key_fd() >= 0 ? 3 : 2, 50);
      // The stream first: a key or a signal is taken on what has arrived.
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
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
      if (!done_ && (fds[1].revents & POLLIN)) take_signals();
      if (!done_)
        for (char k : console_.keys()) key(k);
      if (!done_) timers();
      if (!done_) console_.status(status_text(), milestone_);
      milestone_ = false;
    }
    return status_;
  }

 private:
  // Starting has sent "g" and awaits a header; EndingStale has sent "e" to close a document left
  // open; Recording has a file in doc_; Between has saved one and waits for a header or a key.
  enum class Phase { Starting, EndingStale, Recording, Between };

  struct Document {
    std::unique_ptr<TrackFile> file;
    uint64_t start = 0;  // stream offset of its header
    bool header_time_pending = false;
    TrackSummary summary;
    uint64_t left_out = 0;
    std::string started;  // the host's UTC time when it began, "YYYY-MM-DDTHH:MM:SSZ"
    std::string last_point;  // the bytes of the last trackpoint received
  };

  // ---- output ----

  // The -o file as it will be written: a symlink to a regular file followed.
  Destination named_output() const { return destination_of(o_.file); }

  fs::path target_folder() const {
    if (o_.file.empty()) return o_.folder;
    return temporary_folder(named_output());
  }

  void check_output() {
    // Two outputs into one file would leave only the last of them.
    const std::pair<const char*, fs::path> named[] = {{"-o", o_.file}, {"--html", o_.html}, {"--json", o_.json}};
    for (size_t i = 0; i < std::size(named); ++i)
      for (size_t j = i + 1; j < std::size(named); ++j)
        if (!named[i].second.empty() && !named[j].second.empty() &&
            files::same_output(named[i].second, named[j].second))
          throw UsageError(std::string(named[i].first) + " and " + named[j].first + " both name " +
                           named[i].second.string() + "; give each output its own file");
    if (!o_.file.empty()) {
      std::error_code ec;
      if (fs::is_directory(o_.file, ec))
        throw UsageError(o_.file.string() + " is a folder: -d names a folder, -o a file");
      // A device or a FIFO is written to, not replaced.
      if (!named_output().write_through && fs::is_regular_file(o_.file, ec) && !o_.force)
        throw UsageError(o_.file.string() + " exists: --force replaces it");
    }
    check_written_at_end("--html", o_.html);
    check_written_at_end("--json", o_.json);
    std::error_code ec;
    if (!fs::is_directory(target_folder(), ec))
      throw UsageError(target_folder().string() + ": no such folder");
    try {
      TrackFile probe(target_folder());  // the folder takes files; each document makes its own
    } catch (const FileError& e) {
      throw UsageError(e.what());
    }
  }

  // An output written when the recording is over, refused now instead: a
  // folder, a file there already (without --force), a folder that is not
  // there. A device or a FIFO is written to, not replaced.
  void check_written_at_end(const std::string& option, const fs::path& name) const {
    if (name.empty()) return;
    std::error_code ec;
    if (fs::is_directory(name, ec)) throw UsageError(option + " " + name.string() + " is a folder");
    const Destination d = destination_of(name);
    if (d.write_through) return;
    if (fs::is_regular_file(name, ec) && !o_.force) throw UsageError(name.string() + " exists: --force replaces it");
    const fs::path folder = temporary_folder(d);
    if (!fs::is_directory(folder, ec)) throw UsageError(folder.string() + ": no such folder");
  }

  // A file under a track- name in `folder`, after its first trackpoint's time
  // (or `fallback`, a time of the host's clock).
  static fs::path track_name(const fs::path& folder, const TrackSummary& s, const std::string& fallback) {
    const fs::path f = folder == "." ? fs::path() : folder;
    return f / ("track-" + stamp(utc_seconds(s.first_time()) ? s.first_time() : fallback) + ".gpx");
  }

  // Temporary files of recorders that were killed outright: each is made a
  // well-formed document of the whole trackpoints it holds, or left alone.
  void recover_leftovers() {
    std::vector<std::unique_ptr<Leftover>> found;
    try {
      found = Leftover::find(target_folder());
    } catch (const FileError& e) {
      return console_.say(e.what());
    }
    for (const auto& left : found) {
      const std::string name = left->path().string();
      if (!o_.recover) {
        console_.say("found " + name + ", left by a recorder that was stopped: left as it is (--no-recover)");
        continue;
      }
      struct stat st {};
      const std::time_t written = ::stat(left->path().c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr);
      std::unique_ptr<Leftover::Recovered> r;
      try {
        r = left->recover(shape_, target_folder(), o_.raw ? "" : utc_text(written));
      } catch (const FileError& e) {
        console_.say(std::string(e.what()) + ": " + name + " is left as it is");
        continue;
      }
      if (!r) {
        console_.say("found " + name + ", which holds no document from the device: left as it is");
        continue;
      }
      const int points = r->summary.points();
      if (points == 0 && !o_.keep_empty) {
        console_.say("found " + name + ", left by a recorder that was stopped before any trackpoint: removed it");
        left->remove();
        continue;
      }
      console_.say("found " + name + ", left by a recorder that was stopped: recovering " +
                   count(points, "trackpoint") + (r->complete ? " and the footer" : ""));
      const SavedDocument what{{}, r->complete, r->summary, r->left_out, true};
      if (!save(*r->file, track_name(target_folder(), r->summary, utc_text(written)), false, true, what))
        return;
      left->remove();
    }
  }

  // ---- device ----

  void send(char command) {
    try {
      port_->send(std::string_view(&command, 1));
    } catch (const PortError& e) {
      lost(e.what());
    }
  }

  // Sends a command whose effect the stream is then watched for.
  void command(char letter) {
    const auto now = Clock::now();
    cmd_ = Command{letter, reader_.received(), now, now, 0, false};
    send(letter);
  }

  // Sends the awaited command again: the device did not take it (it ignores
  // commands while its header or footer goes out, and line noise can eat one).
  // A "g" or "e" that gets no answer at all is not reported here: the
  // timeout says what to check.
  void resend(const std::string& why) {
    if (!cmd_.resent && !why.empty())
      console_.say(std::string("the device did not take \"") + cmd_.letter + "\" (" + why + "): sending it again");
    cmd_.resent = true;
    cmd_.last = Clock::now();
    cmd_.mark = reader_.received();
    cmd_.points_after = 0;
    send(cmd_.letter);
  }

  void ask_for_document() {
    command('g');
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
    command('e');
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
    if (p.kind == Piece::Point && cmd_.letter && p.offset >= cmd_.mark) ++cmd_.points_after;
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
        if (p.kind == Piece::Header) return restarted(p);
        return left_out(p);
      case Phase::Between:
        if (p.kind == Piece::Header) return begin_document(p);
        if (p.kind == Piece::Misfit) return left_out(p);
        return;
    }
  }

  void timers() {
    const auto now = Clock::now();
    const auto timeout = ms(o_.timeout_s);
    switch (phase_) {
      case Phase::Starting:
        if (ending_ && now - ending_since_ >= timeout) {
          console_.say("ended before the device sent a whole header; nothing saved");
          return finish(kDeviceFailed);
        }
        if (is_header_start(reader_.pending())) {
          if (ending_ && cmd_.letter == 'e' && now - cmd_.last >= kAnswerWithin)
            resend("the device ignores it while its header goes out");
          return;  // on its way
        }
        if (now - asked_at_ >= timeout) {
          if (stale_tried_) return no_answer();
          return end_stale_document("no document in answer to \"g\": ending one the device may have open");
        }
        if (cmd_.letter == 'g' && reader_.received() == cmd_.mark && now - cmd_.last >= kAnswerWithin)
          resend("");
        return;
      case Phase::EndingStale:
        if (now - ending_since_ >= timeout) return no_answer();
        if (now - cmd_.last >= kAnswerWithin) resend(reader_.received() > cmd_.mark ? "no footer within 0.25 s" : "");
        return;
      case Phase::Recording:
        if (ending_) {
          if (now - ending_since_ >= timeout) {
            char why[96];
            std::snprintf(why, sizeof why, "no footer within %.0f s of \"e\": the device stopped answering",
                          o_.timeout_s);
            return close_ourselves(why);
          }
          if (now - cmd_.last >= kAnswerWithin) resend("no footer within 0.25 s");
          return;
        }
        if (cmd_.letter == 'g' && now - cmd_.last >= kResumeWithin) {
          if (now - cmd_.first < timeout)
            return resend(cmd_.points_after > 0
                              ? "no trackpoint within 1.2 s but one that may have been on its way"
                              : "no trackpoint within 1.2 s");
          console_.say("no trackpoint since \"g\": the device may be without a fix");
          cmd_ = Command{};
        }
        return;
      case Phase::Between:
        return;
    }
  }

  bool is_header_start(const std::string& bytes) const {
    // An empty buffer fits the start of any pattern, hence the first test; the header's pattern is
    // the front one.
    return !bytes.empty() && shape_.patterns.front().fits_prefix(bytes);
  }

  // ---- the user ----

  void take_signals() {
    // Draining the descriptor handles signals that came together in one round. The console gives
    // the terminal back before the stop and takes the keys after it. A SIGCONT may arrive here as
    // well; taking the keys a second time keeps the mode that was saved first.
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
        if (ending_ || want_pause_) return;
        if (phase_ == Phase::Recording) {
          want_pause_ = true;
          command('p');
        } else if (phase_ == Phase::Starting) {
          want_pause_ = true;  // sent once the header is in: the device ignores it before
        }
        milestone_ = true;
        return;
      case 'g':
      case 'G':
        if (phase_ == Phase::Between) return ask_for_document();
        if (ending_ || !want_pause_) return;
        want_pause_ = false;
        if (phase_ == Phase::Recording) command('g');
        milestone_ = true;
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
      command('e');
      milestone_ = true;
      return;
    }
    if (phase_ == Phase::Between) return finish(session_status());
    if (phase_ == Phase::Starting && is_header_start(reader_.pending())) {
      // A document is on its way: end it like one whose header is complete.
      if (ending_) {
        console_.say("ended again by " + by + " before the header was complete; nothing saved");
        return finish(saved_here_ ? session_status() : kDeviceFailed);
      }
      ending_ = true;
      ending_since_ = Clock::now();
      command('e');
      milestone_ = true;
      return;
    }
    console_.say("ended by " + by + " before the device sent a document; nothing saved");
    finish(saved_here_ ? session_status() : kDeviceFailed);
  }

  void lost(const std::string& why) {
    if (phase_ == Phase::Recording) return close_ourselves(why);
    console_.say(why);
    finish(saved_here_ ? session_status() : kDeviceFailed);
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
    doc_.started = utc_text(std::time(nullptr));
    phase_ = Phase::Recording;
    milestone_ = true;
    if (ending_) {
      // An "e" sent while the header was going out was ignored.
      if (cmd_.letter == 'e' && cmd_.mark < p.offset + p.bytes.size())
        resend("the device ignores it while its header goes out");
      else if (cmd_.letter != 'e')
        command('e');
    } else if (want_pause_) {
      command('p');
    } else {
      cmd_ = Command{};
    }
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
    const bool resumed = cmd_.letter == 'g' && resumed_by(p);
    doc_.last_point = p.bytes;
    if (resumed) {
      cmd_ = Command{};
    } else if (cmd_.letter == 'p' && p.offset >= cmd_.mark &&
               (cmd_.points_after > 1 || Clock::now() - cmd_.last > kInFlightWithin)) {
      resend("a trackpoint began after it");
    }
  }

  // Whether a trackpoint shows that the device took the "g" sent to resume it.
  // One that was already on its way when the "g" went out also begins after
  // its mark, and the device may pause after it: that proves nothing. A device
  // that takes "g" between two trackpoints sends its current one at once: the
  // one just received again, unless a fix came during the pause. One that
  // takes it while the last is still going out finishes that and goes on with
  // the next fix. So: the last trackpoint again, a second trackpoint since the
  // "g", or one that began too late to have been on its way. A "g" sent again
  // to a device that did resume is ignored by it.
  bool resumed_by(const Piece& p) const {
    if (p.offset < cmd_.mark) return false;
    return cmd_.points_after > 1 || Clock::now() - cmd_.last > kInFlightWithin || p.bytes == doc_.last_point;
  }

  // Line noise: reported once per run, a long run also when it begins, and
  // handed on in bounded pieces (kept with --raw, else dropped).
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
    if (noise_.bytes == 0) {
      noise_.at = at;
      noise_.where = in_doc ? " of the document" : " of the stream";
    }
    noise_.bytes += p.bytes.size();
    const char* verb = o_.raw && in_doc ? "kept " : "left out ";
    if (p.more) {
      if (!noise_.announced)
        console_.say("line noise from byte " + std::to_string(noise_.at) + noise_.where +
                     " on: more than " + std::to_string(kMisfitPiece / 1024) + " KiB so far, " +
                     (o_.raw && in_doc ? "kept" : "left out") + " as it comes");
      noise_.announced = true;
      return;
    }
    console_.say(verb + std::to_string(noise_.bytes) + " bytes at byte " + std::to_string(noise_.at) +
                 noise_.where + " that fit no part of it (line noise?)");
    noise_ = Noise{};
  }

  void end_document() {
    try {
      doc_.file->append(shape_.footer, true);
    } catch (const FileError& e) {
      return file_failed(e);
    }
    if (!keep(true)) return;
    if (ending_ || !o_.file.empty()) return finish(session_status());
    console_.say(console_.key_fd() >= 0
                     ? "the device ended the document; waiting for the next one (g asks for one, q quits)"
                     : "the device ended the document; waiting for the next one");
    phase_ = Phase::Between;
    cmd_ = Command{};
    want_pause_ = false;
    milestone_ = true;
  }

  // A header in the middle of a document: the board was reset and has begun
  // another. The first is closed here; the second goes to the next file.
  void restarted(const Piece& header) {
    const std::string why = "a new document began at byte " + std::to_string(header.offset - doc_.start) +
                            " of this one: the board was reset";
    if (!close_document(why + ": closed the document after " + count(doc_.summary.points(), "trackpoint") +
                        "; the new one goes to the next file"))
      return;
    begin_document(header);
  }

  // Closes the document without the device's footer; false when the session
  // cannot go on (the disk refused).
  bool close_document(const std::string& said) {
    closed_by_us_ = true;
    if (doc_.summary.points() == 0 && !o_.keep_empty) {
      console_.say(said + "; it held no trackpoint, nothing saved");
      doc_.file.reset();
      return true;
    }
    try {
      doc_.file->append(shape_.footer, true);
    } catch (const FileError& e) {
      file_failed(e);
      return false;
    }
    console_.say(said);
    return keep(false);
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
    if (doc_.summary.points() == 0 && !o_.keep_empty) {
      console_.say(why + "; no trackpoint had arrived, nothing saved");
      return finish(saved_here_ ? session_status() : kDeviceFailed);
    }
    if (!close_document(why + ": closed the document after " + count(doc_.summary.points(), "trackpoint")))
      return;
    finish(session_status());
  }

  // The exit status of a session that ends here.
  int session_status() const {
    if (closed_by_us_ && saved_here_) return kClosedByUs;
    return saved_here_ ? kSaved : kDeviceFailed;
  }

  // The document just closed: saved, or dropped when it holds no trackpoint
  // (unless asked). False when the session cannot go on.
  bool keep(bool complete) {
    if (doc_.summary.points() == 0 && !o_.keep_empty) {
      console_.say(std::string("the document held no trackpoint (the device had no fix)") +
                   ": nothing saved (--keep-empty saves it)");
      doc_.file.reset();
      return true;
    }
    if (doc_.header_time_pending) {
      // No trackpoint gave the time: the time it began, on the host's clock.
      try {
        doc_.file->overwrite(shape_.header_time.at, doc_.started);
      } catch (const FileError& e) {
        file_failed(e);
        return false;
      }
    }
    // The first document of -o is that file; further ones go beside it.
    fs::path target;
    bool replace = false, numbered = true;
    if (!o_.file.empty() && !saved_here_) {
      target = o_.file;
      replace = o_.force;
      numbered = false;
    } else if (!o_.file.empty() && !named_output().write_through) {
      target = o_.file;
    } else {
      target = track_name(target_folder(), doc_.summary, doc_.started);
    }
    const SavedDocument what{{}, complete, doc_.summary, doc_.left_out};
    const bool ok = save(*doc_.file, target, replace, numbered, what);
    doc_.file.reset();
    return ok;
  }

  // Gives a closed document its name and reports it; false (and the session
  // finished) when the disk refused. The file people keep is made from the
  // document as it arrived: valid GPX 1.1, in segments, named; --raw keeps the
  // bytes themselves.
  bool save(TrackFile& file, const fs::path& target, bool replace, bool numbered, SavedDocument what) {
    const track::Track kept = track::read_track(file_bytes(file.temporary()), {o_.split_gap_s});
    std::unique_ptr<TrackFile> kept_file;
    TrackFile* out = &file;
    std::optional<std::string> bad;
    try {
      if (!o_.raw) {
        kept_file = std::make_unique<TrackFile>(target_folder());
        kept_file->append(track::kept_gpx(kept, {o_.creator, o_.name}), true);
        out = kept_file.get();
      }
      bad = xml_error(out->temporary());
      const TrackFile::Saved done = out->save(target, replace, numbered);
      what.file = done.name;
      if (done.warning) console_.say(*done.warning);
    } catch (const FileError& e) {
      console_.say(e.what());
      finish(kBadUsage);
      return false;
    }
    what.figures = track::figures_of(kept);
    if (!o_.html.empty()) {
      // The first page is the name given (replaced only with --force); a
      // later document's page takes the first free name of FILE-2.html,
      // FILE-3.html ... beside it. A device or a FIFO gets every page.
      const Destination d = destination_of(o_.html);
      const bool first = saved_.empty() || d.write_through;
      try {
        TrackFile html(first ? temporary_folder(d) : o_.html.has_parent_path() ? o_.html.parent_path() : fs::path("."),
                       "the page");
        html.append(track::page_html(kept, what.figures, {o_.name, o_.creator, {}}), false);
        const TrackFile::Saved done = html.save(o_.html, first && o_.force, !first);
        what.page = done.name;
        if (done.warning) console_.say(*done.warning);
      } catch (const FileError& e) {
        console_.say(e.what());
        page_failed_ = true;
      }
    }
    if (!what.recovered) saved_here_ = true;
    saved_.push_back(what);
    console_.say("saved " + what.file.string() + " (" + count(what.summary.points(), "trackpoint") +
                 (what.recovered ? ", recovered" : what.complete ? "" : ", closed by the recorder") + ")");
    if (bad)
      console_.say(what.file.string() + " is not well-formed XML (" + *bad + ")" +
                   (o_.raw ? ": --raw kept the bytes as received" : ""));
    return true;
  }

  // The disk refused mid-document: what was synced stays in the temporary file.
  void file_failed(const FileError& e) {
    console_.say(std::string(e.what()) + "; the track so far is in " + doc_.file->temporary().string());
    doc_.file->keep();
    finish(kBadUsage);
  }

  // A page that could not be written makes a session that saved its
  // documents end as one whose output could not be written.
  void finish(int status) {
    status_ = status == kSaved && page_failed_ ? kBadUsage : status;
    done_ = true;
  }

  std::string status_text() const {
    std::string state;
    switch (phase_) {
      case Phase::Starting: state = "asking for a document"; break;
      case Phase::EndingStale: state = "ending the device's unfinished document"; break;
      case Phase::Recording: state = ending_ ? "ending" : want_pause_ ? "paused" : "recording"; break;
      case Phase::Between: state = "waiting for a document"; break;
    }
    std::string text = state;
    if (phase_ == Phase::Recording) {
      text += "  " + count(doc_.summary.points(), "point");
      if (const auto& last = doc_.summary.last()) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "  last %s %.6f %.6f %.2f m/s", last->time.c_str(), last->lat,
                      last->lon, last->speed);
        text += buf;
      }
    }
    text += "  " + clock_text(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_));
    text += "  " + std::to_string(reader_.received()) + " bytes";
    // The keys only where they are read.
    if (phase_ == Phase::Recording && !ending_ && console_.key_fd() >= 0)
      text += want_pause_ ? "   g resume, e end" : "   p pause, e end";
    return text;
  }

  // A run of line noise being reported.
  struct Noise {
    uint64_t bytes = 0, at = 0;
    std::string where;
    bool announced = false;
  };

  Signals signals_;  // first: blocked before anything else is set up
  const Options& o_;
  std::vector<SavedDocument>& saved_;
  const DocumentShape shape_;
  BlockReader reader_;
  Console console_;
  std::unique_ptr<SerialPort> port_;
  Document doc_;
  Command cmd_;
  Noise noise_;

  Phase phase_ = Phase::Starting;
  // want_pause_: the user paused (the device is asked until it takes it);
  // saved_here_: a document of this session was saved; closed_by_us_: one
  // was closed without the device's footer.
  bool want_pause_ = false, ending_ = false, stale_tried_ = false, done_ = false, milestone_ = true;
  bool saved_here_ = false, closed_by_us_ = false, page_failed_ = false;
  int status_ = kSaved;
  uint64_t received_at_ask_ = 0;
  Clock::time_point start_{}, asked_at_{}, ending_since_{};
};

}  // namespace

int record(const Options& options, std::vector<SavedDocument>& saved) {
  // The session is destroyed on return or on a throw, so the console has given the terminal back
  // before main() prints.
  Session session(options, saved);
  return session.run();
}

}  // namespace trekbox::rec
