// A document's file: nothing under the final name until it is saved, an
// existing file never replaced unless asked, a numbered name where one is
// allowed, and nothing left behind by a document that is dropped.
#include <gtest/gtest.h>

#include <fstream>

#include "scratch_folder.h"
#include "track_file.h"

namespace {

using trekbox::rec::FileError;
using trekbox::rec::TrackFile;
using trekbox::test::ScratchFolder;
using trekbox::test::slurp;

TEST(TrackFile, SavedWholeUnderItsNameOrDroppedWithoutTrace) {
  ScratchFolder f;
  {
    // The inner scope destroys this document unsaved, which must remove its temporary file before
    // the folder is listed again.
    TrackFile dropped(f.path());
    dropped.append("<gpx>", true);
    EXPECT_EQ(f.names().size(), 1u) << "the temporary file";
  }
  EXPECT_TRUE(f.names().empty());

  TrackFile t(f.path());
  t.append("<gpx>  ", true);
  // "<gpx>" fills offsets 0 to 4, so this replaces the two spaces at 5 and 6. The next append must
  // still land at offset 7, the end of the file, not after the overwritten bytes.
  t.overwrite(5, "</");
  t.append("gpx>", false);
  EXPECT_FALSE(std::filesystem::exists(f / "a.gpx")) << "nothing under the name before it is saved";
  EXPECT_EQ(t.save(f / "a.gpx", false, false), f / "a.gpx");
  EXPECT_EQ(slurp(f / "a.gpx"), "<gpx></gpx>");
  // Checked while t is still alive: the save itself has to leave no temporary file beside the
  // result.
  EXPECT_EQ(f.names(), std::vector<std::string>{"a.gpx"});
}

TEST(TrackFile, AnExistingFileIsReplacedOnlyWhenAsked) {
  struct Case {
    const char* name;
    bool replace, numbered;
    const char* saved_as;  // empty: refused
    const char* old_file;  // what a.gpx holds afterwards
  };
  for (const Case c : {Case{"refused", false, false, "", "old"}, Case{"numbered", false, true, "a-3.gpx", "old"},
                       Case{"replaced", true, false, "a.gpx", "new"}}) {
    SCOPED_TRACE(c.name);
    ScratchFolder f;
    // The unnamed stream closes at the end of the statement, so the text is on disk before save
    // runs.
    std::ofstream(f / "a.gpx") << "old";
    // With a-2.gpx taken as well, the numbered case has to go on to a-3.gpx.
    std::ofstream(f / "a-2.gpx") << "old";
    TrackFile t(f.path());
    t.append("new", true);
    if (*c.saved_as) {
      EXPECT_EQ(t.save(f / "a.gpx", c.replace, c.numbered), f / c.saved_as);
      EXPECT_EQ(slurp(f / c.saved_as), "new");
    } else {
      try {
        // Only the exception counts as a refusal; a normal return reaches ADD_FAILURE.
        t.save(f / "a.gpx", c.replace, c.numbered);
        ADD_FAILURE() << "saved over a.gpx";
      } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find(t.temporary().string()), std::string::npos)
            << "says where the track is: " << e.what();
      }
      EXPECT_EQ(slurp(t.temporary()), "new") << "the track is kept";
    }
    EXPECT_EQ(slurp(f / "a.gpx"), c.old_file);
  }
}

TEST(TrackFile, ASaveTheFileSystemRefusesKeepsTheTrackAndSaysWhere) {
  struct Case {
    const char* name;
    const char* target;
    bool replace;
  };
  for (const Case c : {Case{"target_is_a_folder", "a.gpx", true}, Case{"folder_gone", "gone/a.gpx", false},
                       Case{"folder_gone_replacing", "gone/a.gpx", true}}) {
    SCOPED_TRACE(c.name);
    ScratchFolder f;
    // A folder holds the name a.gpx, so the first case fails even though replacing is allowed. The
    // other two aim into "gone", which is not created.
    std::filesystem::create_directory(f / "a.gpx");
    // Kept outside the inner scope because t is destroyed before the file is read back.
    std::filesystem::path temporary;
    {
      TrackFile t(f.path());
      temporary = t.temporary();
      t.append("<gpx></gpx>", true);
      try {
        t.save(f / c.target, c.replace, false);
        ADD_FAILURE() << "saved as " << c.target;
      } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find(temporary.string()), std::string::npos)
            << "says where the track is: " << e.what();
      }
    }
    // A failed save changes what destruction does: the unsaved document in the first test vanishes
    // with its object, while this one must stay on disk, since the error message has sent the user
    // to it.
    EXPECT_EQ(slurp(temporary), "<gpx></gpx>") << "the track outlives the recorder's file";
  }
}

}  // namespace
