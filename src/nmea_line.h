// The longest line the GPS receiver keeps. NMEA 0183 (IEC 61162-1, "Sentence
// length") allows at most 82 characters in a sentence, from its "$" to the LF
// of its CR LF; a longer line is no sentence and is dropped. The firmware and
// the tools that check what it must keep read this one constant.
#pragma once

constexpr int kRxLineMax = 82;
