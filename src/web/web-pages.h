// The web view's pages and their JSON, made from a request's path and query:
// no HTTP here (web-server.cpp holds that), so that every page can be made
// and checked in a unit test with an inventory of the test's own.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "web-source.h"

// What the receiving thread publishes for the web view about once a second:
// the view reads this and nothing else of the receiver's.
struct web_snapshot {
  std::string metrics_text;          // the -M file's text, as of the snapshot
  double time = 0;                   // when it was made (seconds since the epoch)
  uint64_t reports = 0;              // good reports since the start
  uint64_t reports_last_minute = 0;  // good reports in the 60 s before time
  double minute_seconds = 0;         // how much of that minute the receiver ran
  // Good reports an hour, the current hour last: hourly[47] counts the hour
  // that holds time, hourly[0] the one 47 hours before it. Hours before the
  // receiver started hold 0.
  std::array<uint64_t, 48> hourly{};
  bool inventory = false;            // -D given
  bool behind = false;               // the writer cannot write now
  uint64_t pending = 0;              // devices whose updates wait
};

struct web_request {
  std::string path;                                        // as the client sent it, decoded
  std::vector<std::pair<std::string, std::string>> params;  // the query, decoded
  std::time_t now = 0;                                     // for "today" and "this week"
};

struct web_response {
  unsigned status = 200;
  std::string content_type;
  std::string body;
};

// The response to a GET (or HEAD) of request. reader may be null (no
// inventory: its pages say so); snapshot is what the receiver last published.
web_response web_page(const web_request& request, inventory_reader* reader,
                      const web_snapshot& snapshot);

// The paths the view answers; every other is 404.
bool web_known_path(const std::string& path);
