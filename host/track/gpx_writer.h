// The GPX 1.1 file people keep: valid against the GPX 1.1 schema, named,
// with the device's speed where GPX 1.1 readers look for it (Garmin's
// TrackPointExtension v2, as Garmin's own devices write it) and the
// trackpoints' positions and times exactly as the device sent them.
#pragma once

#include <string>

#include "track.h"

namespace trekbox::track {

struct KeptFileInfo {
  std::string creator;  // "trekbox-rec 0.1.0"
  std::string name;     // empty: the start's date and time
};

// "2024-05-17 09:41:13 UTC": the default name of a track starting then.
std::string default_name(const Track& track);

std::string kept_gpx(const Track& track, const KeptFileInfo& info);

// Text for XML character data and attribute values: markup escaped, control
// characters dropped, bytes that are no UTF-8 character XML allows as U+FFFD.
std::string xml_escaped(std::string_view text);

}  // namespace trekbox::track
