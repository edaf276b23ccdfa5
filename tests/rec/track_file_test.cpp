// A document's file: nothing under the final name until it is saved, an
// existing file never replaced unless asked, a numbered name where one is
// allowed, and nothing left behind by a document that is dropped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "document_shape.h"
#include "gpx_templates.h"
#include "gpx_readers.h"
#include "recovery.h"
#include "scratch_folder.h"
#include "track_file.h"

namespace trekbox::test {
namespace {

using trekbox::rec::FileError;
using trekbox::rec::Leftover;
using trekbox::rec::TrackFile;

TEST(TrackFile, SavedWholeUnderItsNameOrDroppedWithoutTrace) {
  ScratchFolder f;
  {
    TrackFile dropped(f.path());
    dropped.append("<gpx>", true);
    EXPECT_EQ(f.names().size(), 1u) << "the temporary file";
  }
  EXPECT_TRUE(f.names().empty());

  TrackFile t(f.path());
  t.append("<gpx>  ", true);
  t.overwrite(5, "</");
  t.append("gpx>", false);
  EXPECT_FALSE(std::filesystem::exists(f / "a.gpx")) << "nothing under the name before it is saved";
  EXPECT_EQ(t.save(f / "a.gpx", false, false).name, f / "a.gpx");
  EXPECT_EQ(slurp(f / "a.gpx"), "<gpx></gpx>");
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
    std::ofstream(f / "a.gpx") << "old";
    std::ofstream(f / "a-2.gpx") << "old";
    TrackFile t(f.path());
    t.append("new", true);
    if (*c.saved_as) {
      EXPECT_EQ(t.save(f / "a.gpx", c.replace, c.numbered).name, f / c.saved_as);
      EXPECT_EQ(slurp(f / c.saved_as), "new");
    } else {
      try {
        (void)t.save(f / "a.gpx", c.replace, c.numbered);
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
    std::filesystem::create_directory(f / "a.gpx");
    std::filesystem::path temporary;
    {
      TrackFile t(f.path());
      temporary = t.temporary();
      t.append("<gpx></gpx>", true);
      try {
        (void)t.save(f / c.target, c.replace, false);
        ADD_FAILURE() << "saved as " << c.target;
      } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find(temporary.string()), std::string::npos)
            << "says where the track is: " << e.what();
      }
    }
    EXPECT_EQ(slurp(temporary), "<gpx></gpx>") << "the track outlives the recorder's file";
  }
}

// A soft limit of this process for one scope: the file system's refusals on demand.
class SoftLimit {
 public:
  SoftLimit(int resource, rlim_t soft) : resource_(resource) {
    ::getrlimit(resource_, &old_);
    rlimit now = old_;
    now.rlim_cur = soft;
    ::setrlimit(resource_, &now);
  }
  ~SoftLimit() { ::setrlimit(resource_, &old_); }
  SoftLimit(const SoftLimit&) = delete;
  SoftLimit& operator=(const SoftLimit&) = delete;

 private:
  int resource_;
  rlimit old_{};
};

// A write cut short by the file size limit, then refused: the message gives
// the refusal's reason, not whatever errno held before.
TEST(TrackFile, AShortWriteIsContinuedAndARefusalNamesItsReason) {
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwrite" : "append");
    ScratchFolder f;
    TrackFile t(f.path());
    t.append("<gpx>0000000000</gpx>", true);
    std::string message;
    {
      const SoftLimit limit(RLIMIT_FSIZE, 12);
      errno = 0;
      try {
        if (overwrite) {
          t.overwrite(5, "1111111111");
        } else {
          t.append("<trkpt/>", false);
        }
      } catch (const FileError& e) {
        message = e.what();
      }
    }
    EXPECT_NE(message.find(std::strerror(EFBIG)), std::string::npos) << message;
    if (overwrite) {
      EXPECT_EQ(slurp(t.temporary()).substr(0, 12), "<gpx>1111111") << "the short write kept";
    }
  }
  ::signal(SIGXFSZ, old_handler);
  {
    ScratchFolder f;
    TrackFile t(f.path());
    t.append("<gpx>  </gpx>", true);
    const SoftLimit limit(RLIMIT_FSIZE, 1 << 20);
    t.overwrite(5, "ok");
    EXPECT_EQ(slurp(t.temporary()), "<gpx>ok</gpx>");
  }
}

// A folder that cannot be synced after the rename: the track is saved, with
// a warning that its name may not survive a power loss.
TEST(TrackFile, AFolderThatCannotBeSyncedIsAWarning) {
  ScratchFolder f;
  TrackFile t(f.path());
  t.append("<gpx></gpx>", true);
  TrackFile::Saved saved;
  {
    const SoftLimit no_new_descriptors(RLIMIT_NOFILE, 0);
    saved = t.save(f / "a.gpx", false, false);
  }
  EXPECT_EQ(saved.name, f / "a.gpx");
  EXPECT_EQ(slurp(f / "a.gpx"), "<gpx></gpx>");
  ASSERT_TRUE(saved.warning);
  EXPECT_NE(saved.warning->find("a.gpx may not survive a power loss"), std::string::npos) << *saved.warning;

  TrackFile synced(f.path());
  synced.append("<gpx></gpx>", true);
  EXPECT_FALSE(synced.save(f / "b.gpx", false, false).warning);
}

// A saved track has the modes of any new file (the temporary file starts private).
TEST(TrackFile, ASavedTrackHasTheModesOfANewFile) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    ScratchFolder f;
    const mode_t old = ::umask(mask);
    TrackFile t(f.path());
    ::umask(old);
    t.append("<gpx></gpx>", true);
    (void)t.save(f / "a.gpx", false, false);
    struct stat st {};
    ASSERT_EQ(::stat((f / "a.gpx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
}

// An output that is not a regular file the tool made is written through,
// never renamed onto: a symlink to a file is followed (the link stays), a
// FIFO and a symlink to nothing are written through.
TEST(TrackFile, OutputsAreWrittenThroughLinksAndFifos) {
  ScratchFolder f;
  std::ofstream(f / "real.gpx") << "old";
  std::filesystem::create_symlink("real.gpx", f / "link.gpx");
  std::filesystem::create_symlink("made.gpx", f / "dangling.gpx");
  ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0600), 0);
  for (const char* name : {"link.gpx", "dangling.gpx", "pipe"}) {
    SCOPED_TRACE(name);
    const std::filesystem::path out = f / name;
    std::string read_back;
    std::thread reader;
    if (std::string(name) == "pipe") reader = std::thread([&] { read_back = slurp(out); });
    TrackFile t(trekbox::rec::temporary_folder(trekbox::rec::destination_of(out)));
    t.append("<gpx></gpx>", true);
    (void)t.save(out, true, false);
    if (reader.joinable()) reader.join();
    if (std::string(name) == "pipe") {
      EXPECT_EQ(read_back, "<gpx></gpx>");
      struct stat st {};
      ASSERT_EQ(::lstat(out.c_str(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is still one";
    } else {
      EXPECT_TRUE(std::filesystem::is_symlink(out)) << "the link is still one";
      EXPECT_EQ(slurp(out), "<gpx></gpx>");
    }
  }
  EXPECT_EQ(slurp(f / "made.gpx"), "<gpx></gpx>");
  EXPECT_EQ(f.names(), (std::vector<std::string>{"dangling.gpx", "link.gpx", "made.gpx", "pipe", "real.gpx"}))
      << "no temporary file left";
}

// A temporary file left by a killed recorder: header, whole trackpoints, a
// trackpoint cut short. Recovered into a well-formed document of the whole
// trackpoints, the zero header time replaced; one a running recorder holds is
// not touched, nor a file that holds no document.
TEST(Leftover, RecoversTheWholeTrackpointsOfAKilledRecording) {
  const auto shape = trekbox::rec::make_document_shape();
  ScratchFolder f;
  std::string point = TREKBOX_GPX_POINT;
  const size_t t = point.find("<time>") + 6;
  point.replace(t, 20, "2024-05-17T09:42:10Z");
  const std::string header = TREKBOX_GPX_HEADER;
  ASSERT_NE(header.find("0000-00-00T00:00:00Z"), std::string::npos);
  const std::string left = header + point + point + point + point + point.substr(0, 50);
  std::ofstream(f / ".trekbox-rec-AAAAAA.part", std::ios::binary) << left;
  std::ofstream(f / ".trekbox-rec-BBBBBB.part", std::ios::binary) << "{\"exit_status\": 0";
  TrackFile running(f.path());
  running.append(header, true);

  const auto found = Leftover::find(f.path());
  ASSERT_EQ(found.size(), 2u) << "the running recorder's file is locked";
  EXPECT_EQ(found[0]->path().filename(), ".trekbox-rec-AAAAAA.part");
  EXPECT_FALSE(found[1]->recover(shape, f.path(), "2030-01-01T00:00:00Z")) << "not a document";
  const auto r = found[0]->recover(shape, f.path(), "2030-01-01T00:00:00Z");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary.points(), 4);
  EXPECT_FALSE(r->complete);
  EXPECT_EQ(r->left_out, 50u);
  (void)r->file->save(f / "track.gpx", false, false);
  found[0]->remove();
  std::string expected = header + point + point + point + point + TREKBOX_GPX_FOOTER;
  expected.replace(expected.find("0000-00-00T00:00:00Z"), 20, "2024-05-17T09:42:10Z");
  EXPECT_EQ(slurp(f / "track.gpx"), expected);
  EXPECT_EQ(trekbox::test::xmllint(f / "track.gpx").status, 0);
  EXPECT_FALSE(std::filesystem::exists(f / ".trekbox-rec-AAAAAA.part"));
  EXPECT_TRUE(std::filesystem::exists(f / ".trekbox-rec-BBBBBB.part"));
}

}  // namespace
}  // namespace trekbox::test
