// The live view: the glass drawn in the terminal with half blocks, the three
// lamps beside it, a status line, and keys read without waiting.
#pragma once

#include <string>

#include "lcd/pcd8544.h"

namespace trekbox::sim {

class LiveTerminal {
 public:
  // Takes the terminal (raw keys, alternate screen, no cursor) until destroyed.
  LiveTerminal();
  ~LiveTerminal();
  LiveTerminal(const LiveTerminal&) = delete;
  LiveTerminal& operator=(const LiveTerminal&) = delete;

  // Keys pressed since the last call.
  std::string keys();
  void draw(const lcd::Glass& glass, const bool lamps[3], const std::string& status);

 private:
  bool raw_ = false;
  struct Saved;
  Saved* saved_ = nullptr;
};

// The picture the live view draws, without terminal controls: a frame of box
// lines around the glass (two dot rows per text line), lamps to the right.
std::string live_picture(const lcd::Glass& glass, const bool lamps[3], bool colour);
// The same for a small terminal (80 x 24 and up): the glass in braille cells
// of 2 x 4 dots, 42 columns by 12 rows.
std::string live_picture_small(const lcd::Glass& glass, const bool lamps[3], bool colour);

}  // namespace trekbox::sim
