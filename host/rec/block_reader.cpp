/*
 * Matches the front of a growing buffer against the shape's patterns. feed() appends to pending_,
 * then keeps cutting: a whole block goes out, a possible partial one stops the loop until more
 * bytes come, and bytes that fit neither go to take() as misfit. pending_at_ moves with each cut,
 * so offsets stay those of the stream.
 */
#include "block_reader.h"

#include <algorithm>

namespace trekbox::rec {

namespace {
Piece::Kind piece_kind(BlockKind k) {
  switch (k) {
    case BlockKind::Header: return Piece::Header;
    case BlockKind::Point: return Piece::Point;
    case BlockKind::Footer: return Piece::Footer;
  }
  return Piece::Misfit;
}
}  // namespace

bool BlockReader::could_start(std::string_view bytes) const {
  for (const Pattern& p : shape_.patterns) {
    if (p.fits_prefix(bytes)) return true;
  }
  return false;
}

void BlockReader::flush_misfit(std::vector<Piece>& out) {
  // A run handed on in full pieces still gets its last piece, empty if need be,
  // so that whoever reads the pieces sees where it ends.
  if (misfit_.bytes.empty() && !run_open_) return;
  // All of the run went out in full pieces, so the closing empty piece stands just past them.
  if (misfit_.bytes.empty()) misfit_.offset = pending_at_;
  misfit_.more = false;
  out.push_back(std::move(misfit_));
  misfit_ = Piece{Piece::Misfit, 0, {}};
  run_open_ = false;
}

void BlockReader::take(std::vector<Piece>& out, Piece::Kind kind, size_t n) {
  if (kind == Piece::Misfit) {
    for (size_t done = 0; done < n;) {
      if (misfit_.bytes.empty()) misfit_.offset = pending_at_ + done;
      // With 65530 bytes held and n = 10, part is 6: that piece goes out full, and the other 4
      // bytes start a new one.
      const size_t part = std::min(n - done, kMisfitPiece - misfit_.bytes.size());
      misfit_.bytes.append(pending_, done, part);
      done += part;
      if (misfit_.bytes.size() == kMisfitPiece) {
        misfit_.more = true;
        out.push_back(std::move(misfit_));
        misfit_ = Piece{Piece::Misfit, 0, {}};
        run_open_ = true;
      }
    }
  } else {
    flush_misfit(out);
    out.push_back(Piece{kind, pending_at_, pending_.substr(0, n)});
  }
  pending_.erase(0, n);
  pending_at_ += n;
}

std::vector<Piece> BlockReader::feed(std::string_view bytes) {
  std::vector<Piece> out;
  pending_.append(bytes);
  while (!pending_.empty()) {
    const Pattern* whole = nullptr;
    bool partial = false;
    for (const Pattern& p : shape_.patterns) {
      if (!p.fits_prefix(pending_)) continue;
      if (pending_.size() >= p.size()) {
        whole = &p;
        break;
      }
      partial = true;
    }
    if (whole) {
      take(out, piece_kind(whole->kind), whole->size());
      continue;
    }
    if (partial) break;  // a block on its way
    // Nothing fits from here: skip to where a block could begin.
    size_t k = 1;
    while (k < pending_.size() && !could_start(std::string_view(pending_).substr(k))) ++k;
    // k stops at the first suffix that could begin a block, even a single byte, so a block split
    // between two calls survives noise before it.
    take(out, Piece::Misfit, k);
  }
  return out;
}

std::vector<Piece> BlockReader::finish() {
  std::vector<Piece> out;
  flush_misfit(out);
  return out;
}

}  // namespace trekbox::rec
