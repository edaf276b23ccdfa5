// Cuts the byte stream from the device into the document's blocks as the
// bytes arrive, checking each against the document's shape. Bytes that fit no
// block (line noise, a block cut short) come out as one misfit run, so that
// whatever follows them is read again from the next block that fits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "document_shape.h"

namespace trekbox::rec {

struct Piece {
  enum Kind { Header, Point, Footer, Misfit };
  Kind kind;
  uint64_t offset;  // of its first byte in the stream since the port was opened
  std::string bytes;
  // A misfit run longer than kMisfitPiece comes out in pieces of that size:
  // set on every piece but the run's last.
  bool more = false;
};

// The most bytes of a misfit run held at once: endless line noise is handed
// on and dropped in pieces of this size instead of being kept.
constexpr size_t kMisfitPiece = 64 * 1024;

class BlockReader {
 public:
  explicit BlockReader(const DocumentShape& shape) : shape_(shape) {}

  // Takes the bytes just received; returns the pieces they completed, in order.
  std::vector<Piece> feed(std::string_view bytes);
  // The misfit run still open (it ends when a block fits after it), for the
  // end of the stream. The block in progress stays pending.
  std::vector<Piece> finish();
  // The bytes of a block begun but not complete, and where they began.
  const std::string& pending() const { return pending_; }
  uint64_t pending_offset() const { return pending_at_; }
  // Everything received so far.
  uint64_t received() const { return pending_at_ + pending_.size(); }
  // The bytes held now: the block in progress and the misfit run not yet handed on.
  size_t held() const { return pending_.size() + misfit_.bytes.size(); }

 private:
  void take(std::vector<Piece>& out, Piece::Kind kind, size_t n);
  void flush_misfit(std::vector<Piece>& out);
  bool could_start(std::string_view bytes) const;

  const DocumentShape& shape_;
  std::string pending_;      // from a block boundary on
  uint64_t pending_at_ = 0;  // stream offset of pending_[0]
  Piece misfit_{Piece::Misfit, 0, {}};  // the run's piece being filled
  bool run_open_ = false;                // a full piece of the run was handed on
};

}  // namespace trekbox::rec
