// Real GPX consumers reading a document from a file: xmllint for well-formed
// XML, gpsbabel and gpxpy for what a user's tools make of the track.
#pragma once

#include <filesystem>
#include <string>

#include "command.h"

namespace trekbox::test {

// xmllint --noout: status 0 for a well-formed document, its complaints in err.
CommandResult xmllint(const std::filesystem::path& gpx);

// gpsbabel's tracks as unicsv ("No,Latitude,Longitude,...", one row a point),
// carriage returns removed.
CommandResult gpsbabel_unicsv(const std::filesystem::path& gpx);

// The document as gpxpy reads it: its time on the first line (ISO 8601, "None"
// without one), then a line "latitude longitude time" for every point of every
// track, the numbers as Python prints them.
CommandResult gpxpy_listing(const std::filesystem::path& gpx);

}  // namespace trekbox::test
