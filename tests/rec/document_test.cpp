// The recorder's reading of the device's stream: every document the firmware
// can send comes out block for block however the bytes are split, and line
// noise takes out exactly the block it hit; a trackpoint time that is not real is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "block_reader.h"
#include "document_shape.h"
#include "gpx_templates.h"
#include "track_summary.h"

namespace trekbox::test {
namespace {

using trekbox::rec::BlockReader;
using trekbox::rec::DocumentShape;
using trekbox::rec::Piece;

// A trackpoint as the firmware writes it: the template with its fields patched.
std::string random_point(std::mt19937& rng) {
  std::string p = TREKBOX_GPX_POINT;
  auto digits = [&](size_t at, int n) {
    for (int i = 0; i < n; ++i) p[at + i] = static_cast<char>('0' + rng() % 10);
  };
  auto coordinate = [&](const std::string& open, int whole) {
    const size_t at = p.find(open) + open.size();
    if (rng() % 2) {  // south or west: "-", the degrees, one decimal fewer
      p[at] = '-';
      digits(at + 1, whole);
      p[at + 1 + whole] = '.';
      digits(at + 2 + whole, 5);
    } else {
      digits(at, whole);
      digits(at + whole + 1, 6);
    }
  };
  coordinate("lat=\"", 2);
  coordinate("lon=\"", 3);
  const size_t t = p.find("<time>") + 6;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) p[t + i] = static_cast<char>('0' + rng() % 10);
  const size_t s = p.find("<speed>") + 7;
  digits(s, 3);
  digits(s + 4, 2);
  return p;
}

struct Block {
  Piece::Kind kind;
  std::string bytes;
};

std::vector<Block> random_document(std::mt19937& rng, int points) {
  std::vector<Block> doc = {{Piece::Header, TREKBOX_GPX_HEADER}};
  for (int i = 0; i < points; ++i) doc.push_back({Piece::Point, random_point(rng)});
  doc.push_back({Piece::Footer, TREKBOX_GPX_FOOTER});
  return doc;
}

// Feeds `stream` in random pieces, as reads from a port return it.
std::vector<Piece> read_in_pieces(const DocumentShape& shape, const std::string& stream, std::mt19937& rng) {
  BlockReader reader(shape);
  std::vector<Piece> out;
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min<size_t>(stream.size() - at, 1 + rng() % 200);
    for (Piece& p : reader.feed(std::string_view(stream).substr(at, n))) out.push_back(std::move(p));
    at += n;
  }
  for (Piece& p : reader.finish()) out.push_back(std::move(p));
  EXPECT_TRUE(reader.pending().empty());
  return out;
}

TEST(BlockReader, EveryDocumentComesOutBlockForBlock) {
  const DocumentShape shape = trekbox::rec::make_document_shape();
  std::mt19937 rng(12);
  for (int round = 0; round < 300; ++round) {
    const auto doc = random_document(rng, static_cast<int>(rng() % 6));
    std::string stream;
    for (const auto& b : doc) stream += b.bytes;
    const auto pieces = read_in_pieces(shape, stream, rng);
    ASSERT_EQ(pieces.size(), doc.size()) << "round " << round;
    uint64_t offset = 0;
    for (size_t i = 0; i < doc.size(); ++i) {
      EXPECT_EQ(pieces[i].kind, doc[i].kind) << "round " << round << " block " << i;
      EXPECT_EQ(pieces[i].bytes, doc[i].bytes) << "round " << round << " block " << i;
      EXPECT_EQ(pieces[i].offset, offset);
      offset += doc[i].bytes.size();
    }
  }
}

// Noise on the line: bytes slipped in, a byte lost, a byte changed to one
// that fits nowhere there. The block it hit, noise and all, is one misfit at
// that block's offset; noise between two blocks is a misfit of its own; every
// other block comes out whole. A document follows, so that even a damaged
// footer is followed by something.
TEST(BlockReader, NoiseTakesOutExactlyTheBlockItHit) {
  const DocumentShape shape = trekbox::rec::make_document_shape();
  std::mt19937 rng(7);
  const std::string noise_bytes = std::string("x#~\xff", 4) + std::string(1, '\0');
  auto noise = [&] { return std::string(1 + rng() % 3, noise_bytes[rng() % noise_bytes.size()]); };
  for (int round = 0; round < 800; ++round) {
    auto doc = random_document(rng, 2 + static_cast<int>(rng() % 4));
    const size_t hit = rng() % doc.size();
    const int how = static_cast<int>(rng() % 4);
    const size_t at = 1 + rng() % (doc[hit].bytes.size() - 1);
    std::vector<Block> expected;
    std::string stream;
    for (size_t i = 0; i < doc.size(); ++i) {
      std::string b = doc[i].bytes;
      if (i == hit) {
        if (how == 0) b.insert(at, noise());
        if (how == 1) b.erase(at, 1);
        if (how == 2) b[at] = noise_bytes[rng() % noise_bytes.size()];
        if (how == 3) {  // between this block and the one before
          const std::string n = noise();
          expected.push_back({Piece::Misfit, n});
          stream += n;
        }
      }
      expected.push_back({i == hit && how != 3 ? Piece::Misfit : doc[i].kind, b});
      stream += b;
    }
    expected.push_back({Piece::Header, TREKBOX_GPX_HEADER});
    stream += TREKBOX_GPX_HEADER;

    const auto pieces = read_in_pieces(shape, stream, rng);
    const std::string what = "round " + std::to_string(round) + " block " + std::to_string(hit) +
                             " change " + std::to_string(how) + " at " + std::to_string(at);
    ASSERT_EQ(pieces.size(), expected.size()) << what;
    uint64_t offset = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(pieces[i].kind, expected[i].kind) << what << ": piece " << i;
      EXPECT_EQ(pieces[i].bytes, expected[i].bytes) << what << ": piece " << i;
      EXPECT_EQ(pieces[i].offset, offset) << what << ": piece " << i;
      offset += expected[i].bytes.size();
    }
  }
}

TEST(BlockReader, BlockCutShortStaysPendingUntilTheStreamEnds) {
  const DocumentShape shape = trekbox::rec::make_document_shape();
  BlockReader reader(shape);
  const std::string header = TREKBOX_GPX_HEADER, point = TREKBOX_GPX_POINT;
  const auto pieces = reader.feed(header + point + point.substr(0, 50));
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(reader.pending(), point.substr(0, 50));
  EXPECT_EQ(reader.pending_offset(), header.size() + point.size());
  EXPECT_TRUE(reader.finish().empty());
}

TEST(DocumentShape, ReadsTheFieldsOfATrackpoint) {
  const DocumentShape shape = trekbox::rec::make_document_shape();
  struct Case {
    const char* lat;
    const char* lon;
    double want_lat, want_lon;
  };
  for (const Case c : {Case{"47.263920", "011.360633", 47.26392, 11.360633},
                       Case{"-47.26392", "-011.36063", -47.26392, -11.36063},
                       Case{"00.000001", "-179.99999", 0.000001, -179.99999}}) {
    std::string p = TREKBOX_GPX_POINT;
    p.replace(p.find("lat=\"") + 5, 9, c.lat);
    p.replace(p.find("lon=\"") + 5, 10, c.lon);
    p.replace(p.find("<time>") + 6, 20, "2024-05-17T09:42:06Z");
    p.replace(p.find("<speed>") + 7, 6, "004.86");
    ASSERT_EQ(p.size(), shape.point.size());
    const auto tp = shape.read_point(p);
    EXPECT_DOUBLE_EQ(tp.lat, c.want_lat);
    EXPECT_DOUBLE_EQ(tp.lon, c.want_lon);
    EXPECT_EQ(tp.time, "2024-05-17T09:42:06Z");
    EXPECT_DOUBLE_EQ(tp.speed, 4.86);
  }
}

TEST(TrackSummary, TimesThatAreNotRealAreRefused) {
  struct Case {
    const char* time;
    bool real;
  };
  for (const Case c : {Case{"2024-05-17T09:42:06Z", true}, Case{"0000-00-00T00:00:00Z", false},
                       Case{"2024-02-29T23:59:59Z", true}, Case{"2023-02-29T12:00:00Z", false},
                       Case{"2024-13-01T12:00:00Z", false}, Case{"2024-05-17T24:00:00Z", false},
                       Case{"2024-05-17T09:42", false}}) {
    EXPECT_EQ(trekbox::rec::utc_seconds(c.time).has_value(), c.real) << c.time;
  }
  // Consecutive times are a second apart across a day, month and year end.
  EXPECT_EQ(*trekbox::rec::utc_seconds("2025-01-01T00:00:00Z") -
                *trekbox::rec::utc_seconds("2024-12-31T23:59:59Z"),
            1);
  EXPECT_EQ(*trekbox::rec::utc_seconds("1970-01-02T00:00:00Z"), 86400);
}

// Endless line noise is handed on in bounded pieces as it comes, never held
// whole, and every byte of it is accounted for; the block after it still fits.
TEST(BlockReader, EndlessNoiseIsHeldOnlyInBoundedPieces) {
  const DocumentShape shape = trekbox::rec::make_document_shape();
  std::mt19937 rng(7);
  for (const char* noise_kind : {"letters", "random"}) {
    SCOPED_TRACE(noise_kind);
    BlockReader reader(shape);
    std::vector<Piece> pieces = reader.feed(TREKBOX_GPX_HEADER);
    size_t most_held = 0, fed = 0;
    const size_t total = 4 * 1024 * 1024;
    std::string chunk(4096, 'x');
    while (fed < total) {
      if (std::string(noise_kind) == "random")
        for (char& c : chunk) c = static_cast<char>(rng() % 256 == 0 ? '<' : 'a' + rng() % 26);
      for (Piece& p : reader.feed(chunk)) pieces.push_back(std::move(p));
      fed += chunk.size();
      most_held = std::max(most_held, reader.held());
    }
    for (Piece& p : reader.feed(random_point(rng))) pieces.push_back(std::move(p));
    EXPECT_LE(most_held, trekbox::rec::kMisfitPiece + 512);
    uint64_t noise = 0;
    uint64_t next = pieces.front().bytes.size();
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
      ASSERT_EQ(pieces[i].kind, Piece::Misfit) << i;
      EXPECT_LE(pieces[i].bytes.size(), trekbox::rec::kMisfitPiece);
      EXPECT_EQ(pieces[i].offset, next) << "pieces follow each other";
      next += pieces[i].bytes.size();
      noise += pieces[i].bytes.size();
    }
    EXPECT_EQ(noise, total);
    EXPECT_EQ(pieces.back().kind, Piece::Point) << "the block after the noise";
    // Only the noise run's last piece says that it ends.
    EXPECT_FALSE(pieces[pieces.size() - 2].more);
  }
}

}  // namespace
}  // namespace trekbox::test
