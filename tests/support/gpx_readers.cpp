/*
 * Each reader builds one command line around the quoted path, hands it to run_command and returns
 * its result; only the gpsbabel output is altered.
 */
#include "gpx_readers.h"

#include <algorithm>

namespace trekbox::test {

CommandResult xmllint(const std::filesystem::path& gpx) {
  return run_command("xmllint --noout " + quoted(gpx));
}

CommandResult gpsbabel_unicsv(const std::filesystem::path& gpx) {
  CommandResult r = run_command("gpsbabel -t -i gpx -f " + quoted(gpx) + " -o unicsv -F -");
  std::erase(r.out, '\r');
  return r;
}

CommandResult gpxpy_listing(const std::filesystem::path& gpx) {
  // The script stands between single quotes, so it can't contain one; sys.argv[1] is the path.
  return run_command(
      "/usr/bin/python3 -c 'import gpxpy,sys\n"
      "g = gpxpy.parse(open(sys.argv[1]))\n"
      "print(g.time.isoformat() if g.time else None)\n"
      "for t in g.tracks:\n"
      "  for s in t.segments:\n"
      "    for p in s.points: print(repr(p.latitude), repr(p.longitude), p.time.isoformat())' " +
      quoted(gpx));
}

}  // namespace trekbox::test
