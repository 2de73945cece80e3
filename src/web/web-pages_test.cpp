// The pages and their JSON on an SQLite inventory of the test's own: the
// schema the receiver's store makes, rows written here with plain SQL.
#include "web-pages.h"

#include <sqlite3.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inventory-sqlite.h"
#include "test_dir.h"

namespace {

// A database of five devices, opened through a reader, with get() asking web_page for one page as
// the server would. Members are destroyed in reverse order, so the reader goes before dir, whose
// directory holds the database it reads. Each test makes its own fixture, so no test sees
// another's rows or snapshot.
struct fixture {
  temp_dir dir{"/tmp/velm-web-test-"};
  std::string path = dir.path + "/inventory.db";
  std::unique_ptr<inventory_reader> reader;
  web_snapshot snap;

  fixture() {
    // The store is opened only to make the schema, and is released before the plain connection
    // below writes its rows.
    auto store = make_sqlite_store(path);
    EXPECT_EQ(store->open(), "");
    store.reset();
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // Five devices: reports 1..5, host names a..e but the third, which is
    // hostile; the fourth is keyed by its DUID.
    const char* sql =
        "INSERT INTO devices (device, address, duid, first_seen, last_seen, reports, fingerprint4,"
        " fingerprint6, hostname, vendor_class, mac_local, agent, vlan) VALUES"
        " ('00:00:00:00:00:01', '00:00:00:00:00:01', NULL, '2026-12-10T00:00:00.000Z',"
        "  '2026-12-15T00:00:00.000Z', 3, '1, 3, 6', NULL, 'alpha', 'MSFT 5.0', 0, '127.0.0.1', ''),"
        " ('00:00:00:00:00:02', '00:00:00:00:00:02', NULL, '2026-12-11T00:00:00.000Z',"
        "  '2026-12-14T00:00:00.000Z', 5, '1, 3, 6', NULL, 'bravo', NULL, 0, '127.0.0.2', '100'),"
        " ('00:00:00:00:00:03', '00:00:00:00:00:03', NULL, '2026-12-12T00:00:00.000Z',"
        "  '2026-12-13T00:00:00.000Z', 1, '1, 121, 3', NULL, '<script>alert(\"x\")</script>',"
        "  '50%_off', 1, '127.0.0.1', '100'),"
        " ('00027ed90000000000000bee', NULL, '00027ed90000000000000bee', '2026-12-13T00:00:00.000Z',"
        "  '2026-12-16T00:00:00.000Z', 2, NULL, '23, 24', NULL, NULL, 0, '127.0.0.2', ''),"
        " ('00:00:00:00:00:05', '00:00:00:00:00:05', NULL, '2026-12-14T00:00:00.000Z',"
        "  '2026-12-12T00:00:00.000Z', 4, '1, 3, 6', NULL, 'echo', NULL, 0, '127.0.0.1', '');"
        "INSERT INTO fingerprints VALUES ('00:00:00:00:00:01', '00:00:00:00:00:01', NULL, 4, '1, 3, 6',"
        " '2026-12-10T00:00:00.000Z', '2026-12-15T00:00:00.000Z', 3),"
        " ('00:00:00:00:00:02', '00:00:00:00:00:02', NULL, 4, '1, 3, 6', '2026-12-11T00:00:00.000Z',"
        "  '2026-12-14T00:00:00.000Z', 5),"
        " ('00:00:00:00:00:03', '00:00:00:00:00:03', NULL, 4, '1, 121, 3', '2026-12-12T00:00:00.000Z',"
        "  '2026-12-13T00:00:00.000Z', 1);"
        "INSERT INTO places VALUES ('00:00:00:00:00:01', '00:00:00:00:00:01', NULL, '127.0.0.1', '',"
        " NULL, '2026-12-10T00:00:00.000Z', '2026-12-15T00:00:00.000Z', 3);"
        "INSERT INTO events (time, kind, device, address, duid, family, old, new, agent) VALUES"
        " ('2026-12-10T00:00:00.000Z', 'new device', '00:00:00:00:00:01', '00:00:00:00:00:01', NULL, 4,"
        "  NULL, '1, 3, 6', '127.0.0.1'),"
        " ('2026-12-11T00:00:00.000Z', 'host name changed', '00:00:00:00:00:01', '00:00:00:00:00:01',"
        "  NULL, 4, 'old-name', 'alpha', '127.0.0.1'),"
        " ('2026-12-12T00:00:00.000Z', 'new device', '00:00:00:00:00:03', '00:00:00:00:00:03', NULL, 4,"
        "  NULL, '1, 121, 3', '127.0.0.1');";
    char* error = nullptr;
    // The message is streamed before sqlite3_free releases it. On success error stays null, which
    // sqlite3_free accepts.
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
    // The reader is made last, when the rows are in and the writing connection is closed.
    reader = make_sqlite_reader(path);
  }

  web_response get(const std::string& path_, std::vector<std::pair<std::string, std::string>> params = {}) {
    // A fixed clock keeps the pages the same on whatever day the tests run. It is also the newest
    // last_seen of the rows, that of the device keyed by its DUID.
    web_request r{path_, std::move(params), 1797379200};  // 2026-12-16T00:00:00Z
    return web_page(r, reader.get(), snap);
  }
};

// Counts matches that do not overlap, by the distance between the first match and the end
// iterator. The regex is a named local because the iterators keep a pointer to it.
size_t count_of(const std::string& body, const std::string& pattern) {
  const std::regex re(pattern);
  return static_cast<size_t>(std::distance(std::sregex_iterator(body.begin(), body.end(), re),
                                           std::sregex_iterator()));
}

// The devices a page lists, in order.
std::vector<std::string> listed(const std::string& body) {
  std::vector<std::string> out;
  // Only a cell that holds nothing but a device link counts, so links elsewhere on the page are
  // not listed. The capture is the link's text, not its href, and so needs no percent decoding.
  const std::regex link("<td><a class=\"device\" href=\"/device\\?d=[^\"]*\">([^<]*)</a></td>");
  for (std::sregex_iterator it(body.begin(), body.end(), link), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// The href of the link with rel (next or prev), with &amp; read back.
std::vector<std::pair<std::string, std::string>> link_params(const std::string& body, const std::string& rel) {
  const std::regex link("<a rel=\"" + rel + "\" href=\"/devices\\?([^\"]*)\">");
  std::smatch m;
  std::vector<std::pair<std::string, std::string>> out;
  // No such link gives an empty list. The paging test takes that as the end of the list, or as its
  // beginning for prev.
  if (!std::regex_search(body, m, link)) return out;
  // The entity is undone before the query is split: otherwise "a=1&amp;b=2" would give a second
  // name of "amp;b".
  std::string q = std::regex_replace(std::string(m[1]), std::regex("&amp;"), "&");
  size_t at = 0;
  // The last piece ends at q.size(), which puts at one past it and ends the loop.
  while (at <= q.size()) {
    size_t end = q.find('&', at);
    if (end == std::string::npos) end = q.size();
    const std::string kv = q.substr(at, end - at);
    const size_t eq = kv.find('=');
    // With no '=' in the piece, eq is npos and eq + 1 wraps to 0, so name and value are both the
    // whole piece.
    std::string v = kv.substr(eq + 1), decoded;
    for (size_t i = 0; i < v.size(); ++i) {
      // Two characters must follow the '%' for it to be decoded. In "%3A", i is 0 and 2 < 3 holds:
      // the byte ':' is added, and i skips both digits.
      if (v[i] == '%' && i + 2 < v.size()) {
        decoded += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += v[i];
      }
    }
    out.emplace_back(kv.substr(0, eq), decoded);
    at = end + 1;
  }
  return out;
}

}  // namespace

// Follows the page's own links through the list, two devices at a time, then one step back from
// the end. Five devices make pages of two, two and one.
TEST(WebPages, DevicesSortAndPageForwardAndBackByKey) {
  fixture f;
  struct Case {
    const char* name;
    std::string sort, dir;
    std::vector<std::string> order;  // the whole list in the page's order
  };
  const std::string d1 = "00:00:00:00:00:01", d2 = "00:00:00:00:00:02", d3 = "00:00:00:00:00:03",
                    d4 = "00027ed90000000000000bee", d5 = "00:00:00:00:00:05";
  // The orders also pin how ties fall. In the last case four devices have no DHCPv6 fingerprint,
  // and they follow the one that has in falling order of device, so the key runs the same way as
  // the sort.
  const Case cases[] = {
      // Compared as bytes: '0' comes before ':'.
      {"by device", "device", "asc", {d4, d1, d2, d3, d5}},
      {"by reports, most first", "reports", "desc", {d2, d5, d1, d4, d3}},
      {"by last seen", "last_seen", "asc", {d5, d3, d2, d1, d4}},
      // Null host names sort as '' (first going up); '<' sorts before letters.
      {"by host name", "hostname", "asc", {d4, d3, d1, d2, d5}},
      {"by DHCPv6 fingerprint, down", "fingerprint6", "desc", {d4, d5, d3, d2, d1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    std::vector<std::pair<std::string, std::string>> params = {{"sort", c.sort}, {"dir", c.dir}, {"limit", "2"}};
    std::vector<std::string> last_page;
    std::vector<std::pair<std::string, std::string>> last_params;
    // Three pages are enough. The bound of five keeps a "next" link that leads round in a circle
    // from hanging the test.
    for (int page = 0; page < 5; ++page) {
      const web_response r = f.get("/devices", params);
      ASSERT_EQ(r.status, 200u) << r.body;
      last_page = listed(r.body);
      seen.insert(seen.end(), last_page.begin(), last_page.end());
      // Kept before params is overwritten, so that the last page can be asked for again after the
      // loop.
      last_params = params;
      // The link's parameters replace the earlier ones entirely, so the link itself has to carry
      // the sort, the direction and the limit along with its cursor.
      params = link_params(r.body, "next");
      if (params.empty()) break;
    }
    // The joined pages must equal the whole order, which shows that no device is repeated or
    // skipped where one page ends and the next begins.
    EXPECT_EQ(seen, c.order);
    // Back from the last page (its "Previous" link): the two before it, and
    // the first page has no link back.
    EXPECT_TRUE(link_params(f.get("/devices", {{"sort", c.sort}, {"dir", c.dir}, {"limit", "2"}}).body, "prev").empty());
    // After a normal end params is empty, and last_params names the last page.
    const auto prev = link_params(f.get("/devices", params.empty() ? last_params : params).body, "prev");
    // Without this stop, an empty prev would ask for the plain device list and the comparison
    // below would fail for a misleading reason.
    ASSERT_FALSE(prev.empty());
    const web_response r = f.get("/devices", prev);
    ASSERT_EQ(r.status, 200u) << r.body;
    // Going back must still show the rows in the list's own direction. By reports, the last page
    // holds d3 and the one before it d1 then d4, not d4 then d1.
    EXPECT_EQ(listed(r.body), (std::vector<std::string>{c.order[2], c.order[3]}));
  }
}

// Each search must find exactly the devices listed, in the page's default order: one too many
// fails as surely as one missing.
TEST(WebPages, SearchIsTextNotSqlOrPattern) {
  fixture f;
  struct Case {
    const char* name;
    std::string q;
    std::vector<std::string> found;
  };
  // As SQL patterns, "%" and "_" would match every device. Here they must find only the third,
  // whose vendor class is "50%_off". No column holds a backslash, so both searches with one find
  // nothing. "alphabravo" joins the host names of two devices, and so is in neither.
  const Case cases[] = {
      {"a host name, any case", "BRAV", {"00:00:00:00:00:02"}},
      {"an address part", "00:05", {"00:00:00:00:00:05"}},
      {"a DUID", "7ed9", {"00027ed90000000000000bee"}},
      {"a fingerprint", "121", {"00:00:00:00:00:03"}},
      {"a VLAN", "100", {"00:00:00:00:00:02", "00:00:00:00:00:03"}},
      {"a vendor class", "msft", {"00:00:00:00:00:01"}},
      {"an agent", "127.0.0.2", {"00027ed90000000000000bee", "00:00:00:00:00:02"}},
      {"percent is itself", "%", {"00:00:00:00:00:03"}},
      {"underscore is itself", "%_", {"00:00:00:00:00:03"}},
      {"an underscore alone is itself, not any character", "_", {"00:00:00:00:00:03"}},
      {"a backslash is itself, not an escape", "\\", {}},
      {"a backslash before a pattern character", "\\%", {}},
      {"a part of no column", "alphabravo", {}},
      {"a DUID in upper case", "7ED9", {"00027ed90000000000000bee"}},
      {"an address part in lower case, not the DUID", "00:00:00:00:00:0",
       {"00:00:00:00:00:01", "00:00:00:00:00:02", "00:00:00:00:00:03", "00:00:00:00:00:05"}},
      {"hex letters in a host name", "ec", {"00:00:00:00:00:05"}},
      {"hex letters at the end of a DUID", "BEE", {"00027ed90000000000000bee"}},
      {"a fingerprint with its spaces", "121, 3", {"00:00:00:00:00:03"}},
      {"codes as no fingerprint writes them", "121,3", {}},
      {"a quote is itself", "' OR '1'='1", {}},
      {"markup as text", "<script>", {"00:00:00:00:00:03"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const web_response r = f.get("/devices", {{"q", c.q}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(listed(r.body), c.found);
  }
}

// The third device's host name is a script element. The three pages asked for here all show it:
// the list, the device's own page and the page of its fingerprint.
TEST(WebPages, HostileStringsAreTextOnEveryPage) {
  fixture f;
  for (const auto& [path, params] :
       std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>{
           {"/devices", {}}, {"/device", {{"d", "00:00:00:00:00:03"}}}, {"/fingerprint", {{"family", "4"}, {"fp", "1, 121, 3"}}}}) {
    SCOPED_TRACE(path);
    const web_response r = f.get(path, params);
    ASSERT_EQ(r.status, 200u) << r.body;
    // The search is for the start of the tag, so a script element with attributes would be caught
    // as well.
    EXPECT_EQ(r.body.find("<script"), std::string::npos);
    // The escaped name must also be there. Otherwise a page that simply left the host name out
    // would pass.
    EXPECT_NE(r.body.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"), std::string::npos);
  }
  const web_response j = f.get("/api/device", {{"d", "00:00:00:00:00:03"}});
  ASSERT_EQ(j.status, 200u);
  EXPECT_EQ(j.content_type, "application/json");
  EXPECT_NE(j.body.find("\"hostname\":\"\\u003cscript\\u003ealert(\\\"x\\\")\\u003c/script\\u003e\""),
            std::string::npos);
}

// Each refusal is checked by its status and by a part of its text, so that a 400 given for some
// other reason does not pass.
TEST(WebPages, RefusalsAreClear4xx) {
  fixture f;
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> params;
    unsigned status;
    std::string says;
  };
  // Bad input gets 400, and a well-formed request for something that is not there gets 404. The
  // cursor shows both: kv without kd is 400, while the pair "zz", "zz" is complete but sorts after
  // every device and is 404. Pages are found by key and not by number, so "page" is an unknown
  // parameter. A cursor value also has to suit its sort: reports is a number, so "x" is refused.
  const Case cases[] = {
      {"no such page", "/etc/passwd", {}, 404, "no such page"},
      {"dot dot", "/../devices", {}, 404, "no such page"},
      {"an unknown parameter", "/devices", {{"page", "2"}}, 400, "unknown query parameter"},
      {"a negative limit", "/api/devices", {{"limit", "-1"}}, 400, "must be a whole number from 1 to 500"},
      {"a huge limit", "/devices", {{"limit", "1000000"}}, 400, "must be a whole number from 1 to 500"},
      {"an absurd search", "/devices", {{"q", std::string(5000, 'a')}}, 400, "longer than 128 bytes"},
      {"a cursor half given", "/devices", {{"kv", "x"}}, 400, "come together"},
      {"a cursor past the end", "/devices", {{"kv", "zz"}, {"kd", "zz"}}, 404, "past the end"},
      {"events past the end", "/events", {{"kt", "2000-01-01"}, {"ki", "1"}}, 404, "past the end"},
      {"no such device", "/device", {{"d", "no-such"}}, 404, "no such device"},
      {"a device not named", "/api/device", {}, 400, "the parameter d names it"},
      {"a kind that is none", "/events", {{"kind", "deleted"}}, 400, "must be one of"},
      {"a number key for a number order", "/devices", {{"sort", "reports"}, {"kv", "x"}, {"kd", "y"}}, 400,
       "kv must be a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const web_response r = f.get(c.path, c.params);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
  }
}

// Joins the two sources of the front page: the device total and the day plot come from the
// database, the hour plot and the writer's state from the snapshot.
TEST(WebPages, OverviewCountsAndPlotsTheDays) {
  fixture f;
  f.snap.inventory = true;
  f.snap.hourly[47] = 12;
  // The hour labels are counted back from this time, so hourly[47] is the bar 2026-12-16T00h that
  // is looked for below.
  f.snap.time = 1797379200;
  const web_response r = f.get("/");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.body.find("<span class=\"value\">5</span> <span class=\"name\">devices in total"), std::string::npos);
  // The snapshot's behind is false and its pending 0, as web_snapshot starts them.
  EXPECT_NE(r.body.find("caught up"), std::string::npos);
  // Two new devices, on the 10th and the 12th; the day plot has 30 bars.
  EXPECT_NE(r.body.find("data-label=\"2026-12-10\" data-value=\"1\""), std::string::npos);
  EXPECT_NE(r.body.find("data-label=\"2026-12-12\" data-value=\"1\""), std::string::npos);
  // The second device was first seen on the 11th but has no "new device" event, so this 0 shows
  // that the plot counts events, not first_seen.
  EXPECT_NE(r.body.find("data-label=\"2026-12-11\" data-value=\"0\""), std::string::npos);
  EXPECT_NE(r.body.find("data-label=\"2026-12-16T00h\" data-value=\"12\""), std::string::npos);
  // Days and hours with a count of 0 have a bar too, which makes 78 in all.
  EXPECT_EQ(count_of(r.body, "class=\"bar\""), 30u + 48u);
}

// The three events lie at midnight of the 10th, 11th and 12th, exactly on the bounds asked for, so
// the counts show which end is included: from the 11th gives two, up to the 11th gives one.
TEST(WebPages, EventsByKindAndTime) {
  fixture f;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> params;
    size_t rows;
  };
  const Case cases[] = {
      {"all", {}, 3},
      {"new devices", {{"kind", "new device"}}, 2},
      {"from a day", {{"from", "2026-12-11"}}, 2},
      {"to a day, exclusive", {{"to", "2026-12-11"}}, 1},
      {"one device", {{"device", "00:00:00:00:00:01"}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const web_response r = f.get("/api/events", c.params);
    ASSERT_EQ(r.status, 200u) << r.body;
    // Each event in the JSON has one "id" member, so counting these counts the rows.
    EXPECT_EQ(count_of(r.body, "\"id\":"), c.rows);
  }
}
