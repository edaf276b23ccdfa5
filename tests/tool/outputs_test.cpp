// Outputs are written whole or not at all; the glass animation is a GIF that a
// decoder reads back frame by frame.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lcd/animation.h"
#include "output_file.h"
#include "scratch_folder.h"

namespace fs = std::filesystem;

namespace trekbox::test {
namespace {


TEST(PendingFile, CommitReplacesTheTargetWhole) {
  ScratchFolder dir;
  const fs::path target = dir.path() / "track.gpx";
  std::ofstream(target) << "old";
  {
    trekbox::sim::PendingFile f(target);
    f.write("new content");
    EXPECT_EQ(slurp(target), "old") << "the target is untouched until commit";
    f.commit();
  }
  EXPECT_EQ(slurp(target), "new content");
  EXPECT_EQ(dir.names().size(), 1u) << "no temporary file left behind";
}

TEST(PendingFile, AbandonedLeavesNothing) {
  ScratchFolder dir;
  {
    trekbox::sim::PendingFile f(dir.path() / "lamps.csv");
    f.write("half");
  }
  EXPECT_EQ(dir.names().size(), 0u);
}

TEST(PendingFile, UnwritableTargetIsFoundAtOnceAndNamed) {
  ScratchFolder dir;
  for (const fs::path& bad : {dir.path() / "missing" / "x.gpx", dir.path()}) {
    try {
      trekbox::sim::PendingFile f(bad);
      FAIL() << "accepted " << bad;
    } catch (const trekbox::sim::OutputError& e) {
      EXPECT_NE(std::string(e.what()).find(bad.string()), std::string::npos) << e.what();
    }
  }
  if (::geteuid() != 0) {  // root writes into read-only folders
    fs::create_directory(dir.path() / "ro");
    ::chmod((dir.path() / "ro").c_str(), 0555);
    EXPECT_THROW(trekbox::sim::PendingFile(dir.path() / "ro" / "x"), trekbox::sim::OutputError);
  }
}

TEST(GlassAnimation, OneFramePerChangeWithItsDuration) {
  lcd::GlassAnimation anim(lcd::flat_style(2, 4));
  lcd::Glass dots;
  anim.observe(dots, 0.0);
  anim.observe(dots, 0.5);  // no change, no frame
  dots.set(20, 10, true);
  anim.observe(dots, 1.0);
  dots.set(21, 10, true);
  anim.observe(dots, 1.004);  // within one delay step: replaces the last frame
  dots.set(0, 0, true);
  anim.observe(dots, 3.0);
  ASSERT_EQ(anim.frames(), 3u);

  ScratchFolder dir;
  const fs::path p = dir.path() / "s.gif";
  trekbox::sim::PendingFile f(p);
  f.write(anim.encode(4.5));
  f.commit();

  int err = 0;
  GifFileType* gif = DGifOpenFileName(p.c_str(), &err);
  ASSERT_NE(gif, nullptr);
  ASSERT_EQ(DGifSlurp(gif), GIF_OK);
  EXPECT_EQ(gif->SWidth, 84 * 2 + 8);
  EXPECT_EQ(gif->SHeight, 48 * 2 + 8);
  ASSERT_EQ(gif->ImageCount, 3);
  const int want_cs[] = {100, 200, 150};
  for (int i = 0; i < 3; ++i) {
    GraphicsControlBlock gcb;
    ASSERT_EQ(DGifSavedExtensionToGCB(gif, i, &gcb), GIF_OK);
    EXPECT_EQ(gcb.DelayTime, want_cs[i]) << "frame " << i;
  }
  // The second frame covers just the changed dots (20..21, row 10), dark.
  const SavedImage& second = gif->SavedImages[1];
  EXPECT_EQ(second.ImageDesc.Left, 4 + 20 * 2);
  EXPECT_EQ(second.ImageDesc.Top, 4 + 10 * 2);
  EXPECT_EQ(second.ImageDesc.Width, 4);
  EXPECT_EQ(second.ImageDesc.Height, 2);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(second.RasterBits[i], 1);
  // The first frame is the whole picture: bare glass around dots that are off.
  EXPECT_EQ(gif->SavedImages[0].ImageDesc.Width, gif->SWidth);
  EXPECT_EQ(gif->SavedImages[0].RasterBits[0], 0);
  EXPECT_EQ(gif->SavedImages[0].RasterBits[4 * gif->SWidth + 4], 2);
  DGifCloseFile(gif, &err);
}

}  // namespace
}  // namespace trekbox::test
