// The receiver's own timing for a log: its lines grouped into epochs, each
// epoch placed on the device's clock, and the lines of an epoch back to back on
// the 9600 baud 8N1 line.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "simchip/time.h"

namespace trekbox::sim::replay {

using simchip::kPicosPerSecond;
using simchip::Picos;

// The longest run, in device seconds, that any time entering a session (an
// option, the host's schedule, the log's own times) may reach: the clock
// counts picoseconds in 63 bits, some hundred days; a run this long takes
// days already.
constexpr double kMaxDeviceSeconds = 1e6;

// A log whose times would place an epoch past kMaxDeviceSeconds; what() says
// which epoch and where.
struct TimeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The lines of an epoch back to back, as a view: a line is the text after the
// previous one up to and including its LF. Only the last line may lack its LF
// (a log's last line without a line end), and no line is empty, so the text
// alone says where each line ends and no record per line is kept.
class LinesView {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    iterator() = default;
    std::string_view operator*() const { return text_.substr(at_, end_ - at_); }
    iterator& operator++() {
      at_ = end_;
      end_ = line_end(text_, at_);
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    friend class LinesView;
    iterator(std::string_view text, size_t at) : text_(text), at_(at), end_(line_end(text, at)) {}
    std::string_view text_;
    size_t at_ = 0, end_ = 0;
  };

  LinesView() = default;
  explicit LinesView(std::string_view text) : text_(text) {}

  iterator begin() const { return {text_, 0}; }
  iterator end() const { return {text_, text_.size()}; }
  bool empty() const { return text_.empty(); }
  // The number of lines and the line at index i, counted from the start.
  size_t size() const;
  std::string_view operator[](size_t i) const;
  // The line that begins at byte `at` of the text.
  std::string_view line_at(size_t at) const { return text_.substr(at, line_end(text_, at) - at); }
  // All the lines back to back, and their bytes.
  std::string_view text() const { return text_; }
  size_t bytes() const { return text_.size(); }

  friend bool operator==(LinesView a, LinesView b) { return a.text_ == b.text_; }
  friend bool operator==(LinesView lines, const std::vector<std::string>& v) {
    return std::equal(lines.begin(), lines.end(), v.begin(), v.end());
  }

 private:
  static size_t line_end(std::string_view text, size_t at) {
    const size_t lf = text.find('\n', at);
    return lf == std::string_view::npos ? text.size() : lf + 1;
  }
  std::string_view text_;
};

// The lines of an epoch, owned: kept back to back in one string, read as a
// LinesView.
class Lines {
 public:
  using iterator = LinesView::iterator;

  Lines() = default;
  Lines(std::initializer_list<std::string_view> lines);

  // Appends a line; throws std::invalid_argument for an empty line or one
  // after a line without its LF.
  void push_back(std::string_view line);
  // Frees the room the appends left beyond the bytes.
  void shrink_to_fit() { text_.shrink_to_fit(); }

  LinesView view() const { return LinesView(text_); }
  operator LinesView() const { return view(); }
  iterator begin() const { return view().begin(); }
  iterator end() const { return view().end(); }
  bool empty() const { return text_.empty(); }
  size_t size() const { return view().size(); }
  std::string_view operator[](size_t i) const { return view()[i]; }
  std::string_view line_at(size_t at) const { return view().line_at(at); }
  std::string_view text() const { return text_; }
  size_t bytes() const { return text_.size(); }

  bool operator==(const Lines& o) const = default;
  friend bool operator==(const Lines& lines, const std::vector<std::string>& v) { return lines.view() == v; }

 private:
  std::string text_;
};

// One epoch: the lines a receiver sends for one fix, beginning at the sentence
// it sends first in each (its RMC by default, of any talker). Lines before the
// first such sentence belong to the first epoch. A line's sentence is the text
// from its last "$", as the firmware resyncs there: noise without a line end
// before a sentence does not hide it.
struct Epoch {
  Lines lines;                        // verbatim, line ends included
  std::optional<double> time_of_day;  // from the RMC, seconds since midnight
  std::optional<std::string> date;    // from the RMC, ddmmyy as sent
};

// Groups lines into epochs as they come, one at a time, and hands each epoch
// to `done` once the next begins (the last one at finish()), so that a log
// read line by line is held once, in its epochs. `first` is the sentence type
// that opens an epoch ("RMC", "GGA", ...).
class EpochGrouper {
 public:
  explicit EpochGrouper(std::function<void(Epoch&&)> done, std::string_view first = "RMC");
  void add(std::string_view line);
  void finish();

 private:
  void hand_over();
  std::function<void(Epoch&&)> done_;
  std::string first_;
  bool seen_first_ = false;
  // The epoch being filled (a value, not an optional: GCC 12 at -O3 takes an
  // optional's strings for uninitialised in the destructor).
  Epoch open_;
  bool is_open_ = false;
};

// All of `lines` grouped as EpochGrouper does.
std::vector<Epoch> group_epochs(const std::vector<std::string>& lines, std::string_view first = "RMC");

// A whole log's epochs, held compactly for a run: every epoch's text in a few
// large blocks (an epoch never spans two) and, per epoch, where its text is,
// its time of day and its date (each distinct date kept once), so that a log
// takes little more than its own bytes. Appended to in the log's order; what
// it hands out stays valid while it lives.
class EpochLog {
 public:
  EpochLog() = default;
  explicit EpochLog(const std::vector<Epoch>& epochs);
  // Moved, the blocks go along and the store moved from is empty (it must not
  // go on filling a block it no longer owns); not copied, as the records
  // point into the blocks.
  EpochLog(EpochLog&& o) { take(o); }
  EpochLog& operator=(EpochLog&& o) {
    if (this != &o) take(o);
    return *this;
  }

  void push_back(const Epoch& e);
  void clear() { *this = EpochLog(); }

  size_t size() const { return epochs_.size(); }
  bool empty() const { return epochs_.empty(); }
  LinesView lines(size_t k) const { return LinesView({epochs_[k].text, epochs_[k].bytes}); }
  std::optional<double> time_of_day(size_t k) const;
  std::optional<std::string_view> date(size_t k) const;
  // The epoch as a value again (for comparisons and tests).
  Epoch epoch(size_t k) const;

  // The bytes this store holds on the heap for its epochs: text blocks, the
  // records and the dates (not the allocator's own bookkeeping).
  size_t bytes_held() const;

  // Blocks of text are this large; an epoch above a sixteenth of it gets a
  // block of its own, so that at most a sixteenth of a block is left unused
  // when the next epoch does not fit.
  static constexpr size_t kBlock = size_t{1} << 18;

 private:
  struct Record {
    const char* text;
    uint64_t bytes;
    double time_of_day;
    uint32_t date;  // 1 + index into dates_, 0: none
    bool has_time_of_day;
  };
  struct Block {
    std::unique_ptr<char[]> bytes;
    size_t size;
  };
  char* room_for(size_t bytes);
  void take(EpochLog& o);
  std::vector<Block> blocks_;
  char* free_ = nullptr;  // the unused rest of the current shared block
  size_t free_left_ = 0;
  std::deque<Record> epochs_;  // no room beyond the records, no copy as it grows
  std::vector<std::string> dates_;
};

// A line on the wire.
struct TimedLine {
  Picos start;   // first start bit
  Picos end;     // last stop bit
  size_t epoch;  // index of its epoch
  std::string bytes;
};

struct Timing {
  double start_s = 1.0;   // first epoch, seconds after power-on
  double baud = 9600.0;   // 8N1: ten bit times per byte
};

// Epoch start times: the first at `start_s`; each later one after the
// difference of its RMC time of day and that of the latest epoch whose time
// could be read. An unreadable time counts as the last interval (1 s at first);
// a time that repeats or goes back also takes the last interval, and so does a
// step back with a new date (a receiver that has found the day: no gap to be
// read from its clock); a step back of more than 12 h on the same date (or
// without one) is a midnight wrap and adds 24 h. An epoch still on the wire
// when the next would start delays it: the next starts when the line is free,
// and later epochs follow from there. Throws TimeError when an epoch would
// start or end past kMaxDeviceSeconds.
std::vector<Picos> epoch_starts(const std::vector<Epoch>& epochs, const Timing& timing);
std::vector<Picos> epoch_starts(const EpochLog& epochs, const Timing& timing);

// Every line with its time on the wire, in order.
std::vector<TimedLine> schedule(const std::vector<Epoch>& epochs, const Timing& timing);

// Time on the wire of `bytes` bytes at `baud`, 8N1.
Picos wire_time(size_t bytes, double baud);

// Re-renders each epoch as one fixed-width $GPRMC and one $GPVTG built from its
// RMC and VTG of any talker. A void fix keeps the last valid position; an
// unreadable time continues from the last one by the last interval; a missing
// date is the last one seen. Epochs without an RMC line are dropped.
std::vector<Epoch> reformat(const std::vector<Epoch>& epochs);

// The same, one epoch at a time in the log's order (what it carries over
// from one epoch to the next is its state): nullopt for an epoch dropped.
class Reformatter {
 public:
  std::optional<Epoch> operator()(const Epoch& e);

 private:
  std::optional<double> last_time_;
  bool last_read_ = false;  // last_time_ came from a sentence
  double last_interval_ = 1.0;
  std::optional<std::string> last_date_;
  std::optional<double> last_lat_, last_lon_;
};

}  // namespace trekbox::sim::replay
