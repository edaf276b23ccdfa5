// The GPX document the host link sends, as three fixed texts whose digits are
// patched in place: the header, one trackpoint, the footer. Plain macros so that
// the firmware and the host tools that check what it sent read the same text.
#pragma once

#define TREKBOX_GPX_HEADER                                                                   \
  "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\" ?>\r\n"                      \
  "<gpx xmlns=\"http://www.topografix.com/GPX/1/1\" creator=\"GPS\" version=\"1.1\""        \
  " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""                                \
  " xsi:schemaLocation=\"http://www.topografix.com/GPX/1/1"                                 \
  " http://www.topografix.com/GPX/1/1/gpx.xsd\">\r\n"                                       \
  " <metadata>\r\n"                                                                         \
  "  <time>0000-00-00T00:00:00Z</time>\r\n"                                                 \
  " </metadata>\r\n"                                                                        \
  " <trk>\r\n"                                                                              \
  "  <trkseg>\r\n"
#define TREKBOX_GPX_POINT                                \
  "   <trkpt lat=\"00.000000\" lon=\"000.000000\">\r\n" \
  "    <time>0000-00-00T00:00:00Z</time>\r\n"           \
  "    <speed>000.00</speed>\r\n"                       \
  "   </trkpt>\r\n"
#define TREKBOX_GPX_FOOTER "  </trkseg>\r\n </trk>\r\n</gpx>"
