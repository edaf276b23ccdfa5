/*
 * Turns a finished session into the files the user asked for. The constructor settles the names,
 * checks them against each other and opens a PendingFile for each, all before the run. Afterwards
 * `write` fills each output's data from the board, the animation and the statistics, then stores
 * and commits them. An output whose `file` is null was not asked for, and the later steps skip it.
 */
#include "outputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "gpx_writer.h"
#include "lcd/render.h"
#include "page.h"
#include "track.h"

namespace trekbox::sim {

namespace fs = std::filesystem;

std::string lamps_csv(const std::vector<sim::Lamps::Change>& changes) {
  std::string out = "time,lamp,level\n";
  char line[64];
  for (const auto& c : changes) {
    // Times are counted in picoseconds: a change at 1500000000000 is written as 1.500000.
    std::snprintf(line, sizeof line, "%.6f,%s,%d\n", static_cast<double>(c.time) / 1e12,
                  std::string(sim::lamp_name(c.lamp)).c_str(), c.level ? 1 : 0);
    out += line;
  }
  return out;
}

// The ordered type keeps the keys in the order they are assigned here. Scenario files name these
// same keys in their `expect` lines, so renaming one makes such expectations fail.
nlohmann::ordered_json summary_json(const SessionStats& s, const Options& a, const std::string& source) {
  nlohmann::ordered_json j;
  j["log"] = source;
  j["reformat"] = a.reformat;
  j["crystal"] = !a.no_crystal;
  j["epochs_total"] = s.epochs_total;
  j["epochs_sent"] = s.epochs_sent;
  j["lines_sent"] = s.lines_sent;
  j["sentences_stored"] = s.sentences_stored;
  j["sentences_ignored"] = s.sentences_ignored;
  j["sentences_dropped"] = s.sentences_dropped;
  j["conversions"] = s.conversions;
  j["trackpoints_sent"] = s.trackpoints_sent;
  j["trackpoints_resent"] = s.trackpoints_resent;
  j["documents"] = s.documents;
  j["document_complete"] = s.document_complete;
  j["device_time_s"] = s.device_time_s;
  j["wall_time_s"] = s.wall_time_s;
  j["core"] = s.core;
  j["halted"] = s.halted;
  // The key is present in every summary, with null when the core did not halt, so a reader need
  // not test for it.
  j["halt_site"] = s.halted ? nlohmann::ordered_json(s.halt_site) : nlohmann::ordered_json(nullptr);
  j["chip_faults"] = s.chip_faults;
  j["gps_overruns"] = s.gps_overruns;
  j["why_no_trackpoint"] =
      s.why_nothing.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.why_nothing);
  return j;
}

namespace {

// Two outputs into one file would leave only the last of them.
void refuse_shared_names(const Options& o) {
  const std::pair<const char*, const std::string*> named[] = {
      {"--gpx", &o.gpx}, {"--screen", &o.screen}, {"--screens", &o.screens},
      {"--lamps", &o.lamps}, {"--summary", &o.summary}, {"--track", &o.track}, {"--html", &o.html}};
  // Each pair is compared once, since j starts after i. Names left empty are outputs not asked for
  // and cannot clash.
  for (size_t i = 0; i < std::size(named); ++i) {
    for (size_t j = i + 1; j < std::size(named); ++j) {
      const std::string& a = *named[i].second;
      const std::string& b = *named[j].second;
      // "-" is standard output, which /dev/stdout also names.
      const auto output = [](const std::string& name) { return name == "-" ? "/dev/stdout" : name; };
      if (!a.empty() && !b.empty() && files::same_output(output(a), output(b))) {
        throw UsageError(std::string(named[i].first) + " and " + named[j].first + " both name " +
                         (a == "-" ? "standard output" : a) + "; give each output its own file");
      }
    }
  }
}

}  // namespace

Outputs::Outputs(const Options& a) {
  // The default names go into a copy; `a` keeps showing what the user really named, which the
  // tests below rely on.
  Options out = a;
  if (!a.out_folder.empty() && a.any_output())
    throw UsageError("--out is the folder for the outputs when none is named; give it or the outputs' "
                     "own names, not both");
  // With no output named, a run that is not interactive gets all seven files, in --out's folder or
  // in trekbox-out. An interactive run gets them only if --out is given; otherwise no file is
  // opened and `folder_` stays empty.
  if (!a.any_output() && (!a.interactive() || !a.out_folder.empty())) {
    folder_ = a.out_folder.empty() ? kDefaultFolder : a.out_folder;
    std::error_code ec;
    if (fs::exists(folder_, ec) && !fs::is_directory(folder_, ec))
      throw UsageError("--out " + folder_ + " is not a folder: name a folder for the outputs, or name the "
                       "outputs themselves (--gpx, --screen, ...)");
    // A folder that already exists is no error here, so repeated runs can use the same one.
    fs::create_directories(folder_, ec);
    if (ec) throw OutputError("cannot create " + folder_ + ": " + ec.message());
    out.gpx = folder_ + "/track.gpx";
    out.screen = folder_ + "/screen.png";
    out.screens = folder_ + "/screens.gif";
    out.lamps = folder_ + "/lamps.csv";
    out.summary = folder_ + "/summary.json";
    out.track = folder_ + "/kept.gpx";
    out.html = folder_ + "/track.html";
  }
  // The names are checked before any PendingFile exists, so a usage error leaves no temporary
  // file. The endings are case-sensitive: shot.PNG is refused.
  if (!out.screen.empty() && !out.screen.ends_with(".png") && !out.screen.ends_with(".pbm"))
    throw UsageError("--screen " + out.screen + ": the name must end in .png or .pbm");
  if (!out.screens.empty() && !out.screens.ends_with(".gif"))
    throw UsageError("--screens " + out.screens + ": the name must end in .gif");
  refuse_shared_names(out);
  // Kept because `write` chooses between PNG and PBM by this name's ending.
  screen_path_ = out.screen;
  for (auto [name, o] : {std::pair{&out.gpx, &gpx_}, {&out.screen, &screen_}, {&out.screens, &screens_},
                         {&out.lamps, &lamps_}, {&out.summary, &summary_}, {&out.track, &track_},
                         {&out.html, &html_}}) {
    // If a later output cannot be opened, the exception destroys the ones already made, and their
    // temporary files go with them.
    if (!name->empty()) o->file = std::make_unique<PendingFile>(*name);
  }
}

bool Outputs::writes_stdout() const {
  struct stat out {};
  // If standard output is closed, fstat fails and only the name "-" can still count as a match.
  const bool have_out = ::fstat(STDOUT_FILENO, &out) == 0;
  for (const Output* o : {&gpx_, &screen_, &screens_, &lamps_, &summary_, &track_, &html_}) {
    if (!o->file) continue;
    if (o->file->is_stdout()) return true;
    struct stat st {};
    const auto& to = o->file->destination();
    // Equal device and inode numbers mean the same open target under another name, such as
    // /dev/fd/1. Only write-through targets are compared, because the others are replaced by a
    // rename.
    if (have_out && to.kind == files::OutputTarget::Kind::WriteThrough && ::stat(to.path.c_str(), &st) == 0 &&
        st.st_dev == out.st_dev && st.st_ino == out.st_ino)
      return true;
  }
  return false;
}

std::vector<std::string> Outputs::write(const Session& session, const SessionStats& st,
                                        const Options& a, const std::string& source) {
  const sim::Board& board = session.board();
  if (gpx_.file) gpx_.data = board.host().text();
  // The glass is read once, so the screen file and the picture in the page show the same moment.
  const lcd::Glass g = board.lcd().glass();
  if (screen_.file) {
    // The ending can only be .png or .pbm here, as the constructor refused others, so the else
    // branch is PBM.
    if (screen_path_.ends_with(".png")) {
      const auto png = lcd::encode_png(lcd::render(g));
      screen_.data.assign(png.begin(), png.end());
    } else {
      screen_.data = lcd::to_pbm(g);
    }
  }
  // The track is parsed once and serves both files.
  if (track_.file || html_.file) {
    // The file to keep and the page, from what the host received, as the
    // recorder makes them from what a real board sends.
    const track::Track kept = track::read_track(board.host().text());
    const std::string creator = std::string("trekbox-sim ") + TREKBOX_VERSION;
    if (track_.file) track_.data = track::kept_gpx(kept, {creator, ""});
    if (html_.file)
      html_.data = track::page_html(kept, track::figures_of(kept), {"", creator, lcd::encode_png(lcd::render(g))});
  }
  if (screens_.file) screens_.data = session.animation().encode(st.device_time_s);
  if (lamps_.file) lamps_.data = lamps_csv(board.lamps().changes());
  if (summary_.file) summary_.data = summary_json(st, a, source).dump(2) + "\n";

  std::vector<std::string> written;
  // Storing and committing are separate passes. If a temporary file cannot be filled, say on a
  // full disk, the exception comes before the first commit and no target has changed. A failure
  // during the second pass leaves the targets committed before it in place.
  for (Output* o : {&gpx_, &screen_, &screens_, &lamps_, &summary_, &track_, &html_}) {
    if (o->file) o->file->write(o->data);
  }
  for (Output* o : {&gpx_, &screen_, &screens_, &lamps_, &summary_, &track_, &html_}) {
    if (o->file) {
      o->file->commit();
      // The name is listed as the user gave it, so a link appears under its own name and standard
      // output as "-".
      written.push_back(o->file->target().string());
    }
  }
  return written;
}

}  // namespace trekbox::sim
