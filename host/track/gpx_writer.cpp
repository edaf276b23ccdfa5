/*
 * Turns a track into the text of a GPX 1.1 document, built by appending to one string. Positions
 * and times are copied from the text kept in each point rather than printed again from the
 * doubles, so no digit changes. Free text, meaning the name and the creator, passes through
 * xml_escaped first, which checks every non-ASCII sequence with xml_char_length.
 */
#include "gpx_writer.h"

namespace trekbox::track {

namespace {

// The length of the UTF-8 sequence at text[at] if it is well-formed and a
// character XML 1.0 allows (not a surrogate, U+FFFE or U+FFFF), else 0.
size_t xml_char_length(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t n = 0;
  uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2, code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3, code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4, code = lead & 0x07u;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to n - 1 bytes past the lead.
  if (at + n > text.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((byte(at + i) & 0xC0u) != 0x80u) return 0;
    code = code << 6 | (byte(at + i) & 0x3Fu);
  }
  // Indexed by sequence length. E0 80 80 decodes to 0, which is below the 0x800 a three-byte form
  // must reach, so it is refused.
  constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};  // shorter forms are not UTF-8
  if (code < kLeast[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE ||
      code == 0xFFFF)
    return 0;
  return n;
}

}  // namespace

std::string xml_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // The file declares UTF-8: bytes that are not (a name typed in
      // another encoding, a sequence cut short) become U+FFFD.
      const size_t n = xml_char_length(text, at);
      if (n == 0) {
        // Only the one bad byte is used up and the next is judged afresh: E2 82 followed by A
        // gives two U+FFFD and then A.
        out += "\xEF\xBF\xBD";
      } else {
        out.append(text, at, n);
        // The loop's own ++at steps over the last byte of the sequence.
        at += n - 1;
      }
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Control characters are not XML 1.0 text; tabs and line ends are.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
        out += c;
    }
  }
  return out;
}

// Cuts the date and the clock out of the fixed form that utc_seconds accepts, 10 characters, a T,
// then 8 more. A time text shorter than 11 characters would make substr throw.
std::string default_name(const Track& t) {
  if (t.empty()) return "trekbox track";
  const std::string& s = t.first().time_text;
  return s.substr(0, 10) + " " + s.substr(11, 8) + " UTC";
}

namespace {

// The device's fixed-width speed ("004.86") as a plain number ("4.86").
std::string plain_number(const std::string& text) {
  // Stops at the last zero before the point, so "000.00" becomes "0.00" and not ".00".
  size_t at = 0;
  while (at + 1 < text.size() && text[at] == '0' && text[at + 1] != '.') ++at;
  return text.substr(at);
}

}  // namespace

std::string kept_gpx(const Track& t, const KeptFileInfo& info) {
  // Escaped once here, then used in both the metadata and the track.
  const std::string name = xml_escaped(info.name.empty() ? default_name(t) : info.name);
  std::string out;
  // An estimate to spare reallocations; a longer document still fits, as the string grows.
  out.reserve(400 + static_cast<size_t>(t.points()) * 200);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<gpx xmlns=\"http://www.topografix.com/GPX/1/1\" version=\"1.1\" creator=\"" +
         xml_escaped(info.creator) + "\"\n";
  out += "     xmlns:gpxtpx=\"http://www.garmin.com/xmlschemas/TrackPointExtension/v2\"\n";
  out += "     xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n";
  out += "     xsi:schemaLocation=\"http://www.topografix.com/GPX/1/1 "
         "http://www.topografix.com/GPX/1/1/gpx.xsd "
         "http://www.garmin.com/xmlschemas/TrackPointExtension/v2 "
         "http://www.garmin.com/xmlschemas/TrackPointExtensionv2.xsd\">\n";
  out += "  <metadata>\n    <name>" + name + "</name>\n";
  if (!t.empty()) out += "    <time>" + t.first().time_text + "</time>\n";
  out += "  </metadata>\n";
  out += "  <trk>\n    <name>" + name + "</name>\n";
  for (const Segment& s : t.segments) {
    out += "    <trkseg>\n";
    for (const Point& p : s.points) {
      // These texts go in unescaped. read_point takes them only when the whole text parses as a
      // number or a UTC time, so they hold no markup characters.
      out += "      <trkpt lat=\"" + p.lat_text + "\" lon=\"" + p.lon_text + "\">\n";
      out += "        <time>" + p.time_text + "</time>\n";
      // Without a speed text the whole extension is left out, so that a reader does not take a
      // missing speed for standing still.
      if (!p.speed_text.empty()) {
        out += "        <extensions>\n          <gpxtpx:TrackPointExtension>\n";
        out += "            <gpxtpx:speed>" + plain_number(p.speed_text) + "</gpxtpx:speed>\n";
        out += "          </gpxtpx:TrackPointExtension>\n        </extensions>\n";
      }
      out += "      </trkpt>\n";
    }
    out += "    </trkseg>\n";
  }
  out += "  </trk>\n</gpx>\n";
  return out;
}

}  // namespace trekbox::track
