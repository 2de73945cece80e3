/*
 * Turns a request's path and query into a finished response: web_page finds the path in routes,
 * checks the query against that route's rules, opens the reader, and hands over to one function
 * per page. These build SQL with bound parameters, read rows of text cells, and write them as HTML
 * or, under /api/, as JSON. The lists page by key, not by offset: a link carries the sort key of
 * the last row shown, and one row more than the limit is asked for to learn whether another page
 * follows. Errors travel as a non-empty string and end in refusal.
 */
#include "web-pages.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

#include "html.h"
#include "plot.h"
#include "query.h"

namespace {

// ---- Times ----

// A time as the tables write it ("2026-12-15T13:11:27.042Z"), from seconds.
std::string table_time(std::time_t t) {
  // The milliseconds are written as .000 because a time_t has whole seconds here. The fixed width
  // and the UTC fields let the result be compared as text with times in the tables.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char s[32];
  std::strftime(s, sizeof s, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return s;
}

// The first ten characters are the date, so 2026-12-15T13:11:27.000Z gives 2026-12-15.
std::string day_of(std::time_t t) { return table_time(t).substr(0, 10); }

// ---- Parameters of each page ----

constexpr std::string_view directions[] = {"asc", "desc"};
// The one value back may have. read_devices then needs to ask merely whether back is there, as a
// blank one is dropped by check_query.
constexpr std::string_view yes[] = {"1"};
constexpr std::string_view families[] = {"4", "6"};
// These words are compared with the events table's kind column, both in the filter of events_page
// and in the overview's table of counts, so they must equal the stored text exactly. The
// overview's SQL also spells out 'new device' by itself.
constexpr std::string_view kinds[] = {"new device", "fingerprint changed", "host name changed",
                                      "vendor class changed", "class changed", "flood", "flood ended"};

// The devices table's columns: the parameter that sorts by it, the SQL that
// is its sort key (text columns with null as '' so that the key is never
// null), its heading, and whether its key is a number.
struct device_column {
  // Doubles as the value of the sort parameter, through sort_names.
  std::string_view name;
  // Goes into the statement as SQL text, not as a bound value, so it has to stay a constant of
  // this table.
  std::string_view key;
  std::string_view heading;
  // Decides whether the cursor's kv must be a whole number and is cast to BIGINT before it is
  // compared.
  bool number;
};
// The order is that of the table's headings in devices_page, and its row cells are written by
// position in the same order. A column added or moved here needs the same change there.
constexpr std::array<device_column, 11> device_columns = {{
    {"device", "device", "Device", false},
    {"duid", "coalesce(duid, '')", "DUID", false},
    {"hostname", "coalesce(hostname, '')", "Host name", false},
    {"fingerprint4", "coalesce(fingerprint4, '')", "DHCPv4 fingerprint", false},
    {"fingerprint6", "coalesce(fingerprint6, '')", "DHCPv6 fingerprint", false},
    {"vendor_class", "coalesce(vendor_class, '')", "Vendor class", false},
    {"agent", "agent", "Agent", false},
    {"vlan", "vlan", "VLAN", false},
    {"first_seen", "first_seen", "First seen", false},
    {"last_seen", "last_seen", "Last seen", false},
    {"reports", "reports", "Reports", true},
}};
// Taken from device_columns at compile time, so that the words the sort rule allows and the
// columns read_devices can find are the same set.
constexpr auto sort_names = [] {
  std::array<std::string_view, device_columns.size()> names{};
  for (size_t i = 0; i < device_columns.size(); ++i) names[i] = device_columns[i].name;
  return names;
}();
// Stops the build if the lambda above left the names unfilled.
static_assert(sort_names[0] == "device");

// The upper end of the limit parameter. The lists ask the store for limit + 1 rows, so at most 501
// are read for a page.
constexpr int64_t max_limit = 500;
constexpr int64_t default_limit = 100;

// kv may be empty because the coalesce in a sort key makes '' out of null, and a page may well end
// on such a row. kd has no such leave: a blank kd is dropped, and read_devices then refuses the
// lone kv.
constexpr param_rule device_list_rules[] = {
    {"q", param_kind::text, 128},
    {"agent", param_kind::text, 64},
    {"vlan", param_kind::text, 64},
    {"sort", param_kind::choice, 0, 0, 0, sort_names},
    {"dir", param_kind::choice, 0, 0, 0, directions},
    {"kv", param_kind::text, 1024, 0, 0, {}, true},  // the sort key of the row the page starts behind
    {"kd", param_kind::text, 256},    // and its device
    {"back", param_kind::choice, 0, 0, 0, yes},  // the page before that row instead
    {"limit", param_kind::number, 0, 1, max_limit},
};
// A blank d is dropped by check_query, so device_one sees it as missing and answers 400.
constexpr param_rule device_rules[] = {{"d", param_kind::text, 256}};
// kt is text and not a time, because the time rule would drop the Z. The stored "...27.042Z" sorts
// after "...27.042", so with a cut cursor the remaining events of that same millisecond would fail
// the "less than" test and be left out of the next page.
constexpr param_rule event_rules[] = {
    {"kind", param_kind::choice, 0, 0, 0, kinds},
    {"from", param_kind::time},
    {"to", param_kind::time},
    {"device", param_kind::text, 256},
    {"kt", param_kind::text, 32},   // the time of the event the page starts behind
    {"ki", param_kind::number, 0, 0, INT64_MAX},  // and its id
    {"limit", param_kind::number, 0, 1, max_limit},
};
// kf and kfam together are the cursor, as fingerprint and family together are what the list is
// ordered by.
constexpr param_rule fingerprint_list_rules[] = {
    {"family", param_kind::choice, 0, 0, 0, families},
    {"q", param_kind::text, 128},
    {"kf", param_kind::text, 1024, 0, 0, {}, true},  // the fingerprint the page starts behind
    {"kfam", param_kind::choice, 0, 0, 0, families},
    {"limit", param_kind::number, 0, 1, max_limit},
};
constexpr param_rule fingerprint_rules[] = {
    {"family", param_kind::choice, 0, 0, 0, families},
    {"fp", param_kind::text, 1024},
};
// An array cannot have length zero, so this holds one rule that is not used: routes takes a span
// of length 0 over it, and a page with that span refuses any parameter as unknown.
constexpr param_rule no_rules[] = {{"", param_kind::text, 0}};

// ---- Making SQL with numbered parameters ----

struct statement {
  // Holds the placeholders that bind returned, while the values stay in params. Text from a
  // request belongs in params.
  std::string sql;
  // Value n - 1 belongs to placeholder ?n.
  std::vector<std::string> params;
  // Adds a parameter and returns its placeholder.
  std::string bind(std::string value) {
    // The size after the push is the number counted from 1: the first value gives "?1", the second
    // "?2". As each placeholder carries its own number, it may be used several times in the
    // statement, and two binds in one expression may run in either order.
    params.push_back(std::move(value));
    return "?" + std::to_string(params.size());
  }
};

// A search term as a LIKE pattern for "holds this part": '%' around it, and
// its own '%', '_' and '\' escaped (the statements say ESCAPE '\'), so that
// every character is itself. LIKE is blind to the case of ASCII letters in
// SQLite (PostgreSQL's reader asks ILIKE for it); it reads each value as it
// is, where instr(lower(value), term) made a lower-case copy of every value
// of every row first, which cost a search that few devices match most of
// its time (a million devices read past the request's budget).
std::string search_pattern(std::string_view term) {
  // For example, the term 50%_a becomes %50\%\_a%, which finds the text "50%_a" and not "50"
  // followed by anything.
  std::string p = "%";
  for (const char c : term) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  p += '%';
  return p;
}

// What the values of a searched column are made of. The receiver writes
// the device's key as an address (hex and colons) or a DUID in hex, the
// DUID in hex, the fingerprints as codes ("1, 3, 6"), the VLAN tags as
// numbers ("100,7") and the agent as an IPv4 or IPv6 address; the host
// name and the vendor class are the clients' own text. A term with a
// character a column's values never hold cannot be a part of any of them,
// and that column is not read: a host name's search reads two columns a
// row, not eight.
enum class column_text { hex_and_colons, codes, tags, address, any };

// Pairs a column with the kind of text it holds, so that read_devices can leave the column out of
// a search. A column given too narrow a kind would silently miss matches.
struct searched_column {
  // Written into the statement as it stands, so it must be a column of the devices table.
  std::string_view name;
  column_text holds;
};

// In the order they are tried: the host name first, which most searches
// are for.
constexpr searched_column searched_columns[] = {
    {"hostname", column_text::any},           {"device", column_text::hex_and_colons},
    {"duid", column_text::hex_and_colons},    {"fingerprint4", column_text::codes},
    {"fingerprint6", column_text::codes},     {"vendor_class", column_text::any},
    {"agent", column_text::address},          {"vlan", column_text::tags},
};

// Whether a value of this kind can hold term (ASCII letters in any case).
constexpr bool can_hold(column_text holds, std::string_view term) {
  // Capitals count as well as small letters, because LIKE takes them as equal: a search for "AB"
  // must still read a column that holds "ab".
  const auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  // One character that does not fit decides the matter. An empty term fits all kinds; read_devices
  // does not search for one.
  for (const char c : term) {
    const bool digit = c >= '0' && c <= '9';
    switch (holds) {
      case column_text::hex_and_colons:
        if (!hex(c) && c != ':') return false;
        break;
      case column_text::codes:
        if (!digit && c != ',' && c != ' ') return false;
        break;
      case column_text::tags:
        if (!digit && c != ',') return false;
        break;
      case column_text::address:
        if (!hex(c) && c != ':' && c != '.') return false;
        break;
      case column_text::any:
        break;
    }
  }
  return true;
}
static_assert(can_hold(column_text::hex_and_colons, "00:1b:21") &&
              !can_hold(column_text::hex_and_colons, "host"));
static_assert(can_hold(column_text::codes, "1, 3, 6") && !can_hold(column_text::codes, "1,3;"));
// A space is what tells tags from codes: the fingerprints are written "1, 3, 6" and the tags
// "100,7".
static_assert(can_hold(column_text::tags, "100,7") && !can_hold(column_text::tags, "100, 7"));
static_assert(can_hold(column_text::address, "127.0.0.1") &&
              can_hold(column_text::address, "fe80::1") && !can_hold(column_text::address, "10/8"));

// A null cell and one past the row's end both read as empty text. The result is a reference, into
// the row or to the static string, so the row must outlive its use.
const std::string& cell(const web_row& r, size_t i) {
  static const std::string empty;
  return i < r.size() && r[i] ? *r[i] : empty;
}
// For the places where null and empty text must be told apart, which cell cannot do: json_field
// writes null for the one and "" for the other.
bool is_null(const web_row& r, size_t i) { return i >= r.size() || !r[i]; }

// Reads the digits at the start: "12x" gives 12. Text that does not begin with a digit, or a
// number too large for 64 bits, leaves the result at 0.
uint64_t to_number(const std::string& s) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// ---- Responses ----

const char* reason(unsigned status) {
  // The words after the number in a refusal's title, as in "404 Not Found". A status that is not
  // listed still gets a title.
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// The pages' frame: the navigation, the title, the body; one stylesheet of
// the view's own and no script.
std::string page(std::string_view title, std::string_view current, const std::string& body) {
  // The title is escaped here, twice, but body goes in as finished HTML, so whoever builds it must
  // have escaped the values in it.
  std::string s =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  append_html(s, title);
  s += " - VELM inventory</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n</head>\n<body>\n"
       "<nav>";
  constexpr std::pair<std::string_view, std::string_view> links[] = {
      {"/", "Overview"}, {"/devices", "Devices"}, {"/events", "Events"},
      {"/fingerprints", "Fingerprints"}, {"/metrics", "Metrics"}};
  for (const auto& [href, name] : links) {
    s += "<a href=\"" + std::string(href) + "\"";
    // current is compared with the link's name, not its address. An empty one, as refusal and
    // device_one give, marks no link.
    if (name == current) s += " aria-current=\"page\"";
    s += ">" + std::string(name) + "</a> ";
  }
  s += "</nav>\n<main>\n<h1>";
  append_html(s, title);
  s += "</h1>\n" + body + "</main>\n<footer>Times in UTC, as the inventory holds them.</footer>\n"
       "</body>\n</html>\n";
  return s;
}

web_response html_response(unsigned status, std::string_view title, std::string_view current,
                           const std::string& body) {
  return {status, "text/html; charset=utf-8", page(title, current, body)};
}

// A refusal as the kind of response the path gives: JSON under /api/, a
// page elsewhere.
web_response refusal(const std::string& path, unsigned status, const std::string& why) {
  // The prefix of the path alone decides the form, so an unknown path under /api/ is refused in
  // JSON too. Both forms escape why, which may repeat a parameter's name from the request.
  if (path.starts_with("/api/")) {
    std::string body = "{\"error\":\"";
    append_json_text(body, why);
    body += "\"}\n";
    return {status, "application/json", body};
  }
  return html_response(status, std::to_string(status) + " " + reason(status), "",
                       "<p class=\"error\">" + html(why) + "</p>\n");
}

// ---- Links ----

std::string device_link(const std::string& device) {
  // The same key is encoded twice in different ways: for the query string in the address, and for
  // HTML in the text that is shown.
  return "<a class=\"device\" href=\"/device?d=" + url_value(device) + "\">" + html(device) + "</a>";
}
// A device without a fingerprint of this family gets an empty cell and not a link that the
// fingerprint page would refuse.
std::string fingerprint_link(std::string_view family, const std::string& fp) {
  if (fp.empty()) return "";
  // The ampersand is written as an entity because this string is already HTML. The paging links
  // are built with a plain one and pass through html later, as JSON needs them unescaped.
  return "<a class=\"fingerprint\" href=\"/fingerprint?family=" + std::string(family) + "&amp;fp=" +
         url_value(fp) + "\">" + html(fp) + "</a>";
}
std::string agent_link(const std::string& agent) {
  return "<a class=\"agent\" href=\"/devices?agent=" + url_value(agent) + "\">" + html(agent) + "</a>";
}
// An empty VLAN is not linked: read_devices ignores a blank vlan filter, so the link would list
// all devices and not the untagged ones.
std::string vlan_link(const std::string& vlan) {
  if (vlan.empty()) return "";
  return "<a class=\"vlan\" href=\"/devices?vlan=" + url_value(vlan) + "\">" + html(vlan) + "</a>";
}
// inner is HTML and is not escaped here. Callers pass either a link from the functions above or a
// value that went through html.
std::string td(const std::string& inner, std::string_view cls = "") {
  std::string s = "<td";
  if (!cls.empty()) s += " class=\"" + std::string(cls) + "\"";
  return s + ">" + inner + "</td>";
}

// JSON: a string or null, a number.
void json_field(std::string& out, std::string_view key, const web_row& r, size_t i, bool number = false) {
  // The key is written unescaped, so it has to be plain text, as the constant names passed here
  // are.
  out += '"';
  out += key;
  out += "\":";
  // Tested before number, so that a missing number is null and not 0.
  if (is_null(r, i)) {
    out += "null";
  } else if (number) {
    // Goes through to_number and back, so that what stands unquoted in the JSON is always digits,
    // even if the cell held other text.
    out += std::to_string(to_number(cell(r, i)));
  } else {
    out += '"';
    append_json_text(out, cell(r, i));
    out += '"';
  }
}

// A JSON array of rows, each an object of keys[k] for cell k; number(k)
// says which cells are numbers.
template <typename Number>
void json_rows(std::string& out, std::span<const std::string_view> keys,
               const std::vector<web_row>& rows, Number number) {
  out += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    out += i == 0 ? "{" : ",{";
    // Runs over the keys and not the cells: the sort key that read_devices adds as the last cell
    // has no key, and so stays out of the JSON.
    for (size_t k = 0; k < keys.size(); ++k) {
      if (k != 0) out += ',';
      json_field(out, keys[k], rows[i], k, number(k));
    }
    out += '}';
  }
  out += ']';
}

// ,"key":"/api<link>" or ,"key":null.
void json_link(std::string& out, std::string_view key, const std::optional<std::string>& link) {
  // Starts with a comma, so it must follow another member of the object.
  out += ",\"";
  out += key;
  out += "\":";
  if (link) {
    out += '"';
    // Links are built for the HTML pages, and the prefix turns one into its JSON twin:
    // /devices?limit=5 becomes /api/devices?limit=5.
    append_json_text(out, "/api" + *link);
    out += '"';
  } else {
    out += "null";
  }
}

// ---- The devices list (/devices, /api/devices) ----

constexpr const char* device_select =
    "SELECT device, duid, hostname, fingerprint4, fingerprint6, vendor_class, agent, vlan,"
    " first_seen, last_seen, reports, address";
// Names the cells of device_select by position, so the two must change together. Its size, 12, is
// also the index of the sort key that read_devices selects behind them.
constexpr std::array<std::string_view, 12> device_list_keys = {
    "device", "duid", "hostname", "fingerprint4", "fingerprint6", "vendor_class",
    "agent", "vlan", "first_seen", "last_seen", "reports", "address"};

struct device_page {
  std::vector<web_row> rows;  // each row's last cell is its sort key
  // One of the two is measured by the extra row that was asked for. The other follows from the
  // cursor, whose row lies on the side the page was read from.
  bool has_before = false, has_after = false;
};

// The devices page's query string without its cursor, for links that keep
// the search and the order.
std::string device_query(const query_values& q, bool with_sort = true) {
  std::string s;
  // kv, kd and back are left out on purpose: they belong to one page of the list, and the links
  // add their own.
  for (const auto name : {"q", "agent", "vlan", "sort", "dir", "limit"}) {
    // A column heading brings its own sort and dir, and check_query refuses a name given twice.
    if ((!with_sort && (std::string_view(name) == "sort" || std::string_view(name) == "dir")))
      continue;
    const auto v = q.get(name);
    if (!v || v->empty()) continue;
    s += s.empty() ? "" : "&";
    s += name;
    s += '=';
    append_url_value(s, *v);
  }
  return s;
}

// Reads a page of devices; status is 400 for parameters that do not go
// together, 503 when the store fails.
std::string read_devices(inventory_reader& reader, const query_values& q, device_page& out,
                         unsigned& status) {
  // Set ahead of the checks, so that each early return below carries it. It becomes 503 just
  // before the store is asked. After success it is still 503, so callers may look at it only when
  // the returned text is not empty.
  status = 400;
  const std::string sort_name = q.text("sort", "device");
  // This finds a column in all cases, and the result is therefore used without a test: the sort
  // rule admits just the names in sort_names, and the default "device" is one of them.
  const auto column = std::find_if(device_columns.begin(), device_columns.end(),
                                   [&](const device_column& c) { return c.name == sort_name; });
  const bool desc = q.text("dir", "asc") == "desc";
  const bool back = q.get("back").has_value();
  const int64_t limit = q.number("limit", default_limit);
  const auto kv = q.get("kv");
  const auto kd = q.get("kd");
  // Half a cursor cannot place the page: many rows may share a sort key, and the device alone does
  // not say where the row stood in this order.
  if (kv.has_value() != kd.has_value()) return "the parameters kv and kd come together";
  if (back && !kv) return "back needs the row to go back from (kv and kd)";
  // The number parsed is used for this check alone; the text itself is bound later and cast in
  // SQL. "12x", "-1" and an empty kv are refused here, before the store sees them.
  if (kv && column->number) {
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(kv->data(), kv->data() + kv->size(), n);
    if (kv->empty() || ec != std::errc{} || end != kv->data() + kv->size() || n < 0)
      return "kv must be a whole number for this order";
  }

  statement st;
  // "WHERE 1 = 1" lets each condition below begin with AND, whichever of them come first. The sort
  // key is selected once more as the last cell, in the very form it is ordered by, so that a link
  // can carry it as kv.
  st.sql = std::string(device_select) + ", " + std::string(column->key) + " FROM devices WHERE 1 = 1";
  if (const auto term = q.get("q"); term && !term->empty()) {
    // Bound once, and its placeholder is repeated for each column searched.
    const std::string p = st.bind(search_pattern(*term));
    st.sql += " AND (";
    bool first = true;
    // A null value matches no pattern: no coalesce needed. Only the columns
    // whose values can hold the term are read.
    for (const searched_column& c : searched_columns) {
      // For "printer" just hostname and vendor_class are left; for "10.0" the agent comes in as
      // well, since the dot rules out the hex, codes and tags columns. Those two columns take any
      // text, so the parentheses are never empty.
      if (!can_hold(c.holds, *term)) continue;
      st.sql += first ? "" : " OR ";
      st.sql += std::string(c.name) + " LIKE " + p + " ESCAPE '\\'";
      first = false;
    }
    st.sql += ")";
  }
  if (const auto agent = q.get("agent"); agent && !agent->empty())
    st.sql += " AND agent = " + st.bind(std::string(*agent));
  if (const auto vlan = q.get("vlan"); vlan && !vlan->empty())
    st.sql += " AND vlan = " + st.bind(std::string(*vlan));
  // Forward in the page's order, or backward from its first row: the
  // comparison and the order turn round together, and the rows are turned
  // back after.
  const bool ascending = desc == back;
  // Ordered by the device itself, the device is the whole key.
  const bool by_device = column->name == "device";
  // Here kv would repeat kd, so it is not used.
  if (kv && by_device) {
    st.sql += std::string(" AND device ") + (ascending ? ">" : "<") + " " + st.bind(std::string(*kd));
  } else if (kv) {
    // Bound values are strings, so a number has to be cast, or the store would be given text to
    // compare with a number.
    const std::string key = column->number ? "CAST(" + st.bind(std::string(*kv)) + " AS BIGINT)"
                                           : st.bind(std::string(*kv));
    // The pair is compared key first, then device. If devices a, b and c all have 5 reports and
    // the page ended on b, the next one starts at (5, c). With the key alone, c would be skipped
    // or a and b shown again.
    st.sql += " AND (" + std::string(column->key) + ", device) " + (ascending ? ">" : "<") + " (" +
              key + ", " + st.bind(std::string(*kd)) + ")";
  }
  const char* order = ascending ? " ASC" : " DESC";
  st.sql += " ORDER BY " + std::string(column->key) + order;
  // The device breaks ties, in the same direction as the key. This order and the comparison above
  // must agree, or pages would overlap or leave gaps.
  if (!by_device) st.sql += std::string(", device") + order;
  st.sql += " LIMIT CAST(" + st.bind(std::to_string(limit + 1)) + " AS INTEGER)";

  status = 503;
  if (std::string why = reader.query(st.sql, st.params, out.rows); !why.empty()) return why;
  // With a limit of 100, 101 rows mean that more follow. The extra row is the one farthest from
  // the cursor, so it has to be dropped before a backward page is turned round; afterwards it
  // would stand at the front.
  const bool more = out.rows.size() > static_cast<size_t>(limit);
  if (more) out.rows.pop_back();
  if (back) {
    std::reverse(out.rows.begin(), out.rows.end());
    out.has_before = more;
    // The cursor's own row comes after a page read backward from it, so there is a next page
    // without asking.
    out.has_after = true;
  } else {
    // Likewise, a page read forward from a cursor has at least the cursor's row before it.
    out.has_before = kv.has_value();
    out.has_after = more;
  }
  return "";
}

// Serves the list as HTML or JSON from the same read_devices result. The next link is made from
// the last row shown and the previous one from the first, with the search, order and limit of this
// request repeated in both.
web_response devices_page(inventory_reader& reader, const std::string& path, const query_values& q) {
  device_page d;
  unsigned status = 0;
  if (std::string why = read_devices(reader, q, d, status); !why.empty()) return refusal(path, status, why);
  // An empty first page is a search without matches and is shown as such; an empty page behind a
  // cursor is a 404. Past this point a page that has_after is set for holds at least one row, so
  // taking its last row below is allowed.
  if (d.rows.empty() && q.get("kv"))
    return refusal(path, 404, "no devices past this point: the page is past the end of the list");
  const std::string base = device_query(q);
  const std::string sort_name = q.text("sort", "device");
  const size_t key_at = device_list_keys.size();
  // Gives a link with plain ampersands. The JSON takes it as it is, and the HTML passes it through
  // html.
  auto cursor = [&](const web_row& r, bool back) {
    std::string s = "/devices?" + base + (base.empty() ? "" : "&") + "kv=" + url_value(cell(r, key_at)) +
                    "&kd=" + url_value(cell(r, 0));
    if (back) s += "&back=1";
    return s;
  };

  if (path == "/api/devices") {
    std::string body = "{\"devices\":";
    json_rows(body, device_list_keys, d.rows,
              [](size_t k) { return device_list_keys[k] == "reports"; });
    json_link(body, "next",
              d.has_after ? std::optional(cursor(d.rows.back(), false)) : std::nullopt);
    json_link(body, "previous", d.has_before && !d.rows.empty()
                                    ? std::optional(cursor(d.rows.front(), true))
                                    : std::nullopt);
    body += "}\n";
    return {200, "application/json", body};
  }

  std::string b;
  // The search form: GET, so that a search is a link like any other page.
  b += "<form class=\"search\" method=\"get\" action=\"/devices\">"
       "<label>Search <input type=\"search\" name=\"q\" maxlength=\"128\" value=\"";
  append_html(b, q.text("q"));
  b += "\" placeholder=\"address, DUID, host name, fingerprint, vendor class, agent, VLAN\"></label>";
  // These fields keep the filters and the order through a new search. q is the visible field, and
  // the cursor is left out so that the new search starts on its first page.
  for (const auto name : {"agent", "vlan", "sort", "dir", "limit"})
    if (const auto v = q.get(name); v && !v->empty())
      b += "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" + html(*v) + "\">";
  b += " <button type=\"submit\">Search</button></form>\n";
  if (const auto a = q.get("agent"); a && !a->empty()) b += "<p>Agent " + html(*a) + "</p>\n";
  if (const auto v = q.get("vlan"); v && !v->empty()) b += "<p>VLAN " + html(*v) + "</p>\n";

  b += "<table class=\"devices\">\n<thead><tr>";
  const bool desc = q.text("dir", "asc") == "desc";
  // The headings also drop the cursor: kv is a value of the old sort column and would mean nothing
  // in another order.
  const std::string unsorted = device_query(q, false);
  for (const auto& c : device_columns) {
    const bool current = c.name == sort_name;
    // A heading sorts by its column; the current one turns the order round.
    const std::string dir = current && !desc ? "desc" : "asc";
    b += "<th";
    if (current) b += std::string(" aria-sort=\"") + (desc ? "descending" : "ascending") + "\"";
    b += "><a href=\"/devices?" + html(unsorted + (unsorted.empty() ? "" : "&")) + "sort=" +
         std::string(c.name) + "&amp;dir=" + dir + "\">" + std::string(c.heading);
    if (current) b += desc ? " &#9660;" : " &#9650;";
    b += "</a></th>";
  }
  b += "</tr></thead>\n<tbody>\n";
  // Cells 0 to 10 in the order of device_columns. Cell 11, the address, and cell 12, the sort key,
  // are not shown.
  for (const auto& r : d.rows) {
    b += "<tr>" + td(device_link(cell(r, 0))) + td(html(cell(r, 1)), "hex") + td(html(cell(r, 2))) +
         td(fingerprint_link("4", cell(r, 3))) + td(fingerprint_link("6", cell(r, 4))) +
         td(html(cell(r, 5))) + td(agent_link(cell(r, 6))) + td(vlan_link(cell(r, 7))) +
         td(html(cell(r, 8)), "time") + td(html(cell(r, 9)), "time") + td(html(cell(r, 10)), "number") +
         "</tr>\n";
  }
  b += "</tbody>\n</table>\n";
  if (d.rows.empty()) b += "<p class=\"empty\">No devices match.</p>\n";
  b += "<nav class=\"pages\">";
  if (d.has_before && !d.rows.empty())
    b += "<a rel=\"prev\" href=\"" + html(cursor(d.rows.front(), true)) + "\">Previous</a> ";
  if (d.has_after) b += "<a rel=\"next\" href=\"" + html(cursor(d.rows.back(), false)) + "\">Next</a>";
  b += "</nav>\n";
  return html_response(200, "Devices", "Devices", b);
}

// ---- One device (/device, /api/device) ----

// A device's row: its key, where it was, what it sent, and what the
// identification made of it.
constexpr std::array<std::string_view, 23> device_keys = {
    "device", "address", "duid", "first_seen", "last_seen", "reports", "fingerprint4",
    "fingerprint6", "hostname", "fqdn", "vendor_class", "enterprise", "client_id", "mac_local",
    "agent", "vlan", "relay_address", "vendor_class4", "vendor_class6", "maker", "class",
    "class_detail", "class_evidence"};
// The size is tied to device_keys, so a heading too many does not compile. One too few does, and
// leaves an empty heading at the end, so count when adding a column. The order is also that of the
// SELECT in device_one.
constexpr std::array<std::string_view, device_keys.size()> device_headings = {
    "Device", "Address", "DUID", "First seen", "Last seen", "Reports", "DHCPv4 fingerprint",
    "DHCPv6 fingerprint", "Host name", "FQDN", "Vendor class", "Enterprise", "Client identifier",
    "Locally administered address", "Agent", "VLAN", "Relay", "DHCPv4 vendor class",
    "DHCPv6 vendor class", "Maker", "Class", "Class detail", "Why this class"};

// Gathers a device from four queries that share the one parameter ?1. Each runs only if those
// before it succeeded, so why holds the first failure. The store's failure is answered before the
// empty result, so that a broken read is not reported as an unknown device.
web_response device_one(inventory_reader& reader, const std::string& path, const query_values& q) {
  const auto key = q.get("d");
  if (!key || key->empty()) return refusal(path, 400, "which device: the parameter d names it");
  const std::vector<std::string> p = {std::string(*key)};
  std::vector<web_row> dev, fps, places, events;
  std::string why = reader.query(
      "SELECT device, address, duid, first_seen, last_seen, reports, fingerprint4, fingerprint6,"
      " hostname, fqdn, vendor_class, enterprise, client_id,"
      " CASE WHEN mac_local THEN 'yes' ELSE 'no' END, agent, vlan, relay_address, vendor_class4,"
      " vendor_class6, maker, class, class_detail, class_evidence FROM devices WHERE device = ?1",
      p, dev);
  if (why.empty())
    why = reader.query("SELECT family, fingerprint, first_seen, last_seen, reports FROM fingerprints"
                       " WHERE device = ?1 ORDER BY last_seen DESC, family, fingerprint",
                       p, fps);
  if (why.empty())
    why = reader.query("SELECT agent, vlan, relay_address, first_seen, last_seen, reports FROM places"
                       " WHERE device = ?1 ORDER BY last_seen DESC, agent, vlan",
                       p, places);
  // Its latest 500 events: a device that gave more is a storm, and the
  // events page pages through all of them.
  if (why.empty())
    why = reader.query("SELECT id, time, kind, family, old, new, agent FROM events"
                       " WHERE device = ?1 ORDER BY time DESC, id DESC LIMIT 501",
                       p, events);
  if (!why.empty()) return refusal(path, 503, why);
  if (dev.empty()) return refusal(path, 404, "no such device in the inventory");
  // 501 were asked for, so a full result shows that more exist, and the last is dropped to leave
  // 500. The flag feeds the link at the foot of the HTML page.
  const bool more_events = events.size() > 500;
  if (more_events) events.pop_back();
  const web_row& d = dev.front();

  if (path == "/api/device") {
    std::string body = "{\"device\":{";
    for (size_t k = 0; k < device_headings.size(); ++k) {
      if (k != 0) body += ',';
      // The SQL made the words yes and no of it for the HTML table, and here they become a JSON
      // boolean. A null in the column is already "no" by the ELSE of that CASE.
      if (device_keys[k] == "mac_local") {
        body += "\"mac_local\":";
        body += cell(d, k) == "yes" ? "true" : "false";
      } else {
        json_field(body, device_keys[k], d, k, device_keys[k] == "reports" || device_keys[k] == "enterprise");
      }
    }
    body += "},\"fingerprints\":[";
    for (size_t i = 0; i < fps.size(); ++i) {
      body += i == 0 ? "{" : ",{";
      json_field(body, "family", fps[i], 0, true);
      // The numbers are the cells' positions in the SELECT on fingerprints; family at 0 and
      // reports at 4 are written apart because they are numbers.
      for (const auto& [k, at] : {std::pair{"fingerprint", 1}, {"first_seen", 2}, {"last_seen", 3}}) {
        body += ',';
        json_field(body, k, fps[i], static_cast<size_t>(at));
      }
      body += ',';
      json_field(body, "reports", fps[i], 4, true);
      body += '}';
    }
    body += "],\"places\":[";
    for (size_t i = 0; i < places.size(); ++i) {
      body += i == 0 ? "{" : ",{";
      // Counts along with the names, which stand in the order of the SELECT on places. The reports
      // are cell 5.
      size_t k = 0;
      for (const auto name : {"agent", "vlan", "relay_address", "first_seen", "last_seen"}) {
        if (k != 0) body += ',';
        json_field(body, name, places[i], k++);
      }
      body += ',';
      json_field(body, "reports", places[i], 5, true);
      body += '}';
    }
    body += "],\"events\":[";
    for (size_t i = 0; i < events.size(); ++i) {
      body += i == 0 ? "{" : ",{";
      json_field(body, "id", events[i], 0, true);
      body += ',';
      json_field(body, "time", events[i], 1);
      body += ',';
      json_field(body, "kind", events[i], 2);
      body += ',';
      json_field(body, "family", events[i], 3, true);
      body += ',';
      json_field(body, "old", events[i], 4);
      body += ',';
      json_field(body, "new", events[i], 5);
      body += ',';
      json_field(body, "agent", events[i], 6);
      body += '}';
    }
    body += "]}\n";
    return {200, "application/json", body};
  }

  std::string b = "<table class=\"record\">\n";
  for (size_t k = 0; k < device_headings.size(); ++k) {
    std::string value;
    const std::string& v = cell(d, k);
    // The named columns are tested before the test for null, so a null vlan reads "untagged" and a
    // null fingerprint gives an empty value. The other columns say "none" for null and show empty
    // text as empty.
    if (device_keys[k] == "fingerprint4") value = fingerprint_link("4", v);
    else if (device_keys[k] == "fingerprint6") value = fingerprint_link("6", v);
    else if (device_keys[k] == "agent") value = agent_link(v);
    else if (device_keys[k] == "vlan") value = v.empty() ? "untagged" : vlan_link(v);
    else if (is_null(d, k)) value = "<span class=\"none\">none</span>";
    else value = html(v);
    b += "<tr><th>" + std::string(device_headings[k]) + "</th><td>" + value + "</td></tr>\n";
  }
  b += "</table>\n<h2>Fingerprints</h2>\n<table class=\"fingerprints\">\n<thead><tr><th>Family</th>"
       "<th>Fingerprint</th><th>First seen</th><th>Last seen</th><th>Reports</th></tr></thead>\n<tbody>\n";
  for (const auto& r : fps)
    b += "<tr>" + td("DHCPv" + html(cell(r, 0))) + td(fingerprint_link(cell(r, 0), cell(r, 1))) +
         td(html(cell(r, 2)), "time") + td(html(cell(r, 3)), "time") + td(html(cell(r, 4)), "number") +
         "</tr>\n";
  b += "</tbody>\n</table>\n<h2>Places</h2>\n<table class=\"places\">\n<thead><tr><th>Agent</th>"
       "<th>VLAN</th><th>Relay</th><th>First seen</th><th>Last seen</th><th>Reports</th></tr></thead>\n"
       "<tbody>\n";
  for (const auto& r : places)
    b += "<tr>" + td(agent_link(cell(r, 0))) + td(vlan_link(cell(r, 1))) + td(html(cell(r, 2))) +
         td(html(cell(r, 3)), "time") + td(html(cell(r, 4)), "time") + td(html(cell(r, 5)), "number") +
         "</tr>\n";
  b += "</tbody>\n</table>\n<h2>Events, newest first</h2>\n<table class=\"events\">\n<thead><tr>"
       "<th>Time</th><th>Kind</th><th>Family</th><th>Before</th><th>After</th><th>Agent</th></tr></thead>\n"
       "<tbody>\n";
  for (const auto& r : events)
    b += "<tr>" + td(html(cell(r, 1)), "time") + td(html(cell(r, 2))) + td("DHCPv" + html(cell(r, 3))) +
         td(html(cell(r, 4))) + td(html(cell(r, 5))) + td(agent_link(cell(r, 6))) + "</tr>\n";
  b += "</tbody>\n</table>\n";
  if (more_events)
    b += "<p><a href=\"/events?device=" + url_value(*key) + "\">All its events</a> (only its latest 500 are here)</p>\n";
  return html_response(200, "Device " + std::string(*key), "", b);
}

// ---- Events (/events, /api/events) ----

web_response events_page(inventory_reader& reader, const std::string& path, const query_values& q) {
  // Lists events newest first, in one direction only: there is no way back but the link to the
  // newest. The cursor is the time and id of the last event shown.
  const int64_t limit = q.number("limit", default_limit);
  const auto kt = q.get("kt");
  const auto ki = q.get("ki");
  if (kt.has_value() != ki.has_value()) return refusal(path, 400, "the parameters kt and ki come together");
  statement st;
  st.sql = "SELECT id, time, kind, device, family, old, new, agent FROM events WHERE 1 = 1";
  if (const auto k = q.get("kind")) st.sql += " AND kind = " + st.bind(std::string(*k));
  // Times are compared as text. "2026-12-15" is the start of "2026-12-15T00:00:00.000Z" and so
  // sorts before it, which makes a bare day mean its beginning. With a final Z, "...27Z" would
  // sort after "...27.042Z", as '.' comes before 'Z'; that is why the rule drops it.
  if (const auto f = q.get("from")) st.sql += " AND time >= " + st.bind(std::string(*f));
  // Exclusive, so to=2026-12-16 ends with the last event of the 15th, and two ranges that meet at
  // a time share no event.
  if (const auto t = q.get("to")) st.sql += " AND time < " + st.bind(std::string(*t));
  if (const auto d = q.get("device"); d && !d->empty()) st.sql += " AND device = " + st.bind(std::string(*d));
  // Events can share a time, so the id takes part in the comparison as it does in the order;
  // otherwise those left over from the same millisecond would be lost between two pages.
  if (kt)
    st.sql += " AND (time, id) < (" + st.bind(std::string(*kt)) + ", CAST(" + st.bind(std::string(*ki)) +
              " AS BIGINT))";
  st.sql += " ORDER BY time DESC, id DESC LIMIT CAST(" + st.bind(std::to_string(limit + 1)) + " AS INTEGER)";
  std::vector<web_row> rows;
  if (std::string why = reader.query(st.sql, st.params, rows); !why.empty()) return refusal(path, 503, why);
  if (rows.empty() && kt) return refusal(path, 404, "no events past this point: the page is past the end");
  const bool more = rows.size() > static_cast<size_t>(limit);
  if (more) rows.pop_back();
  // Ends in an ampersand unless it is empty, so the cursor can be put straight behind it. The link
  // to the newest page cuts that last character off.
  std::string base;
  for (const auto name : {"kind", "from", "to", "device", "limit"})
    if (const auto v = q.get(name); v && !v->empty()) {
      base += name;
      base += '=';
      append_url_value(base, *v);
      base += '&';
    }
  // Cells 1 and 0 are the time and the id. The limit is at least 1, so a row is left after the
  // extra one was dropped. When there are no more rows the string is empty and is not used.
  const std::string next =
      more ? "/events?" + base + "kt=" + url_value(cell(rows.back(), 1)) + "&ki=" + cell(rows.back(), 0) : "";

  if (path == "/api/events") {
    static constexpr std::string_view keys[] = {"id",     "time", "kind", "device",
                                                "family", "old",  "new",  "agent"};
    std::string body = "{\"events\":";
    // Cells 0 and 4, the id and the family, are the numbers.
    json_rows(body, keys, rows, [](size_t k) { return k == 0 || k == 4; });
    json_link(body, "next", more ? std::optional(next) : std::nullopt);
    body += "}\n";
    return {200, "application/json", body};
  }

  std::string b = "<form class=\"search\" method=\"get\" action=\"/events\"><label>Kind <select name=\"kind\">"
                  "<option value=\"\">any</option>";
  const std::string kind = q.text("kind");
  for (const auto k : kinds) {
    b += "<option";
    // The options have no value attribute, so a browser sends their text, which is what the kind
    // rule allows. "any" sends a blank, which check_query drops.
    if (k == kind) b += " selected";
    b += ">" + std::string(k) + "</option>";
  }
  // The maxlength of 24 is the length of a full time such as 2026-12-15T13:11:27.042Z.
  b += "</select></label> <label>From <input name=\"from\" value=\"" + html(q.text("from")) +
       "\" placeholder=\"2026-12-15\" maxlength=\"24\"></label> <label>To <input name=\"to\" value=\"" +
       html(q.text("to")) + "\" placeholder=\"2026-12-16T08:00\" maxlength=\"24\"></label>";
  // Keeps the list on one device when the form is sent, as the form has no visible field for it.
  if (const auto d = q.get("device"); d && !d->empty())
    b += "<input type=\"hidden\" name=\"device\" value=\"" + html(*d) + "\">";
  b += " <button type=\"submit\">Show</button></form>\n<p class=\"hint\">From is inclusive, to exclusive;"
       " a day alone is its start.</p>\n";
  b += "<table class=\"events\">\n<thead><tr><th>Time</th><th>Kind</th><th>Device</th><th>Family</th>"
       "<th>Before</th><th>After</th><th>Agent</th></tr></thead>\n<tbody>\n";
  for (const auto& r : rows)
    b += "<tr>" + td(html(cell(r, 1)), "time") + td(html(cell(r, 2))) + td(device_link(cell(r, 3))) +
         td("DHCPv" + html(cell(r, 4))) + td(html(cell(r, 5))) + td(html(cell(r, 6))) +
         td(agent_link(cell(r, 7))) + "</tr>\n";
  b += "</tbody>\n</table>\n";
  if (rows.empty()) b += "<p class=\"empty\">No events match.</p>\n";
  b += "<nav class=\"pages\">";
  if (kt) b += "<a href=\"/events?" + html(base.empty() ? "" : base.substr(0, base.size() - 1)) + "\">Newest</a> ";
  if (more) b += "<a rel=\"next\" href=\"" + html(next) + "\">Older</a>";
  b += "</nav>\n";
  return html_response(200, "Events", "Events", b);
}

// ---- Fingerprints (/fingerprints, /api/fingerprints, /fingerprint) ----

web_response fingerprints_page(inventory_reader& reader, const std::string& path, const query_values& q) {
  // Lists fingerprints with one row for each pair of fingerprint and family, in that order, with
  // figures summed over the rows of the group.
  const int64_t limit = q.number("limit", default_limit);
  const auto kf = q.get("kf");
  const auto kfam = q.get("kfam");
  if (kf.has_value() != kfam.has_value())
    return refusal(path, 400, "the parameters kf and kfam come together");
  statement st;
  st.sql = "SELECT family, fingerprint, count(*), min(first_seen), max(last_seen), sum(reports)"
           " FROM fingerprints WHERE 1 = 1";
  if (const auto f = q.get("family")) st.sql += " AND family = CAST(" + st.bind(std::string(*f)) + " AS INTEGER)";
  if (const auto term = q.get("q"); term && !term->empty())
    st.sql += " AND fingerprint LIKE " + st.bind(search_pattern(*term)) + " ESCAPE '\\'";
  // Applied to the rows before they are grouped. This works because both columns compared are the
  // ones grouped by: a group lies wholly before or wholly behind the cursor, so its counts and
  // sums are not cut.
  if (kf)
    st.sql += " AND (fingerprint, family) > (" + st.bind(std::string(*kf)) + ", CAST(" +
              st.bind(std::string(*kfam)) + " AS INTEGER))";
  // Fingerprint before family, as in the cursor's pair. The two must stay in the same order.
  st.sql += " GROUP BY fingerprint, family ORDER BY fingerprint, family LIMIT CAST(" +
            st.bind(std::to_string(limit + 1)) + " AS INTEGER)";
  std::vector<web_row> rows;
  if (std::string why = reader.query(st.sql, st.params, rows); !why.empty()) return refusal(path, 503, why);
  if (rows.empty() && kf) return refusal(path, 404, "no fingerprints past this point: the page is past the end");
  const bool more = rows.size() > static_cast<size_t>(limit);
  if (more) rows.pop_back();
  std::string base;
  for (const auto name : {"family", "q", "limit"})
    if (const auto v = q.get(name); v && !v->empty()) {
      base += name;
      base += '=';
      append_url_value(base, *v);
      base += '&';
    }
  // Cell 1 is the fingerprint and cell 0 the family. An empty fingerprint still gives a kf, which
  // its rule keeps.
  const std::string next = more ? "/fingerprints?" + base + "kf=" + url_value(cell(rows.back(), 1)) +
                                      "&kfam=" + cell(rows.back(), 0)
                                : "";
  if (path == "/api/fingerprints") {
    static constexpr std::string_view keys[] = {"family", "fingerprint", "devices",
                                                "first_seen", "last_seen", "reports"};
    std::string body = "{\"fingerprints\":";
    // The family, the count and the sum of reports are numbers.
    json_rows(body, keys, rows, [](size_t k) { return k == 0 || k == 2 || k == 5; });
    json_link(body, "next", more ? std::optional(next) : std::nullopt);
    body += "}\n";
    return {200, "application/json", body};
  }
  std::string b = "<form class=\"search\" method=\"get\" action=\"/fingerprints\"><label>Fingerprint contains "
                  "<input type=\"search\" name=\"q\" maxlength=\"128\" value=\"" + html(q.text("q")) +
                  "\"></label> <button type=\"submit\">Search</button></form>\n"
                  "<table class=\"fingerprints\">\n<thead><tr><th>Family</th><th>Fingerprint</th><th>Devices</th>"
                  "<th>First seen</th><th>Last seen</th><th>Reports</th></tr></thead>\n<tbody>\n";
  for (const auto& r : rows)
    b += "<tr>" + td("DHCPv" + html(cell(r, 0))) + td(fingerprint_link(cell(r, 0), cell(r, 1))) +
         td(html(cell(r, 2)), "number") + td(html(cell(r, 3)), "time") + td(html(cell(r, 4)), "time") +
         td(html(cell(r, 5)), "number") + "</tr>\n";
  b += "</tbody>\n</table>\n";
  if (rows.empty()) b += "<p class=\"empty\">No fingerprints match.</p>\n";
  b += "<nav class=\"pages\">";
  if (kf) b += "<a href=\"/fingerprints?" + html(base.empty() ? "" : base.substr(0, base.size() - 1)) + "\">First</a> ";
  if (more) b += "<a rel=\"next\" href=\"" + html(next) + "\">Next</a>";
  b += "</nav>\n";
  return html_response(200, "Fingerprints", "Fingerprints", b);
}

// Lists the devices that sent one fingerprint, as HTML alone. There is no paging: the latest 500
// are shown and the text says when there are more.
web_response fingerprint_one(inventory_reader& reader, const std::string& path, const query_values& q) {
  const auto family = q.get("family");
  const auto fp = q.get("fp");
  if (!family || !fp) return refusal(path, 400, "which fingerprint: the parameters family and fp name it");
  std::vector<web_row> rows;
  // The order matters: the fingerprint is ?1 and the family ?2 in the statement below.
  const std::vector<std::string> p = {std::string(*fp), std::string(*family)};
  if (std::string why = reader.query(
          "SELECT f.device, d.hostname, d.vendor_class, f.first_seen, f.last_seen, f.reports"
          " FROM fingerprints AS f JOIN devices AS d ON d.device = f.device"
          " WHERE f.fingerprint = ?1 AND f.family = CAST(?2 AS INTEGER)"
          " ORDER BY f.last_seen DESC, f.device LIMIT 501",
          p, rows);
      !why.empty())
    return refusal(path, 503, why);
  if (rows.empty()) return refusal(path, 404, "no device sent this fingerprint");
  const bool more = rows.size() > 500;
  if (more) rows.pop_back();
  // Counts the rows shown, so with a longer result it reads "500 and more devices".
  std::string b = "<p>DHCPv" + html(*family) + " fingerprint <code>" + html(*fp) + "</code>, sent by " +
                  std::to_string(rows.size()) + (more ? " and more" : "") + " devices, the latest first.</p>\n"
                  "<table class=\"devices\">\n<thead><tr><th>Device</th><th>Host name</th><th>Vendor class</th>"
                  "<th>First seen</th><th>Last seen</th><th>Reports</th></tr></thead>\n<tbody>\n";
  for (const auto& r : rows)
    b += "<tr>" + td(device_link(cell(r, 0))) + td(html(cell(r, 1))) + td(html(cell(r, 2))) +
         td(html(cell(r, 3)), "time") + td(html(cell(r, 4)), "time") + td(html(cell(r, 5)), "number") +
         "</tr>\n";
  b += "</tbody>\n</table>\n";
  return html_response(200, "Fingerprint", "Fingerprints", b);
}

// ---- Overview (/) ----

web_response overview(inventory_reader* reader, const web_snapshot& snap, std::time_t now) {
  // Puts together figures from the store and from the snapshot. Without a reader the page still
  // comes out: the store's figures become "-", its tables stay at zero, and the counts of the
  // snapshot are shown as usual.
  std::string b;
  b += "<section class=\"figures\">\n";
  // value goes in as HTML, so store cells are passed through html first; the other values are
  // numbers and fixed words made here.
  auto figure = [&](const std::string& name, const std::string& value, std::string_view id) {
    b += "<div class=\"figure\" id=\"" + std::string(id) + "\"><span class=\"value\">" + value +
         "</span> <span class=\"name\">" + std::string(name) + "</span></div>\n";
  };
  // Reports a minute: the good reports of the last 60 s as counted, not
  // scaled up from a shorter run (a burst at the start is no rate).
  const std::string rate = std::to_string(snap.reports_last_minute);
  // From 59.5 s on the run counts as a full minute. Below that the label says how long the count
  // has run, cut to whole seconds: 12.7 gives "(12 s ago)".
  const std::string rate_name = snap.minute_seconds >= 59.5
                                    ? "reports in the last minute"
                                    : "reports since the start (" +
                                          std::to_string(static_cast<int>(snap.minute_seconds)) + " s ago)";

  std::vector<web_row> total, today, week, days;
  const std::string today_start = day_of(now) + "T00:00:00.000Z";
  // 29 days back and today make the 30 days of the plot. Used as a bare date, it sorts before all
  // times of its day, so the first day is counted whole.
  const std::time_t month_start_t = now - 29 * 86400;
  const std::string month_start = day_of(month_start_t);
  std::string why;
  if (reader != nullptr) {
    why = reader->query("SELECT count(*) FROM devices", {}, total);
    // New devices come from the events table's "new device" rows, whose
    // time is indexed (devices.first_seen is not).
    const std::vector<std::string> t = {today_start};
    if (why.empty())
      why = reader->query("SELECT count(*) FROM events WHERE kind = 'new device' AND time >= ?1", t, today);
    const std::vector<std::string> w = {table_time(now - 7 * 86400)};
    if (why.empty())
      why = reader->query("SELECT kind, count(*) FROM events WHERE time >= ?1 GROUP BY kind ORDER BY kind", w, week);
    const std::vector<std::string> m = {month_start};
    if (why.empty())
      why = reader->query("SELECT substr(time, 1, 10), count(*) FROM events WHERE kind = 'new device'"
                          " AND time >= ?1 GROUP BY substr(time, 1, 10)",
                          m, days);
  }
  if (!why.empty()) return refusal("/", 503, why);
  // count(*) without GROUP BY gives one row even for an empty table, so row 0 exists once the
  // queries have succeeded. With a null reader the vectors are empty, and the test on reader keeps
  // them from being touched.
  figure("devices in total", reader ? html(cell(total.at(0), 0)) : "-", "devices");
  figure("new today", reader ? html(cell(today.at(0), 0)) : "-", "new-today");
  figure(rate_name, rate, "reports-a-minute");
  // "behind" already names the number that waits. When the writer keeps up, a number is added
  // below only if there is something left to write.
  std::string writer = !snap.inventory ? "no inventory"
                       : snap.behind   ? "behind, " + std::to_string(snap.pending) + " devices waiting"
                                       : "caught up";
  if (snap.inventory && !snap.behind && snap.pending != 0)
    writer += ", " + std::to_string(snap.pending) + " devices to write";
  figure("the inventory's writer", writer, "writer");
  b += "</section>\n";

  b += "<h2>Events in the last 7 days</h2>\n<table class=\"kinds\">\n<thead><tr><th>Kind</th><th>Events</th>"
       "</tr></thead>\n<tbody>\n";
  // Goes through kinds and not the rows, because GROUP BY gives no row for a kind without events,
  // and such a kind is to be shown with 0.
  for (const auto k : kinds) {
    std::string n = "0";
    for (const auto& r : week)
      if (cell(r, 0) == k) n = cell(r, 1);
    b += "<tr>" + td("<a href=\"/events?kind=" + url_value(k) + "&amp;from=" + day_of(now - 7 * 86400) +
                     "\">" + std::string(k) + "</a>") +
         td(html(n), "number") + "</tr>\n";
  }
  b += "</tbody>\n</table>\n";

  // The last value is label_every: each fifth day is written under the axis.
  plot_spec new_devices{"New devices a day, the last 30 days", "day (UTC)", "new devices", {}, 5};
  // From the oldest day to today, so that time runs to the right. A day without new devices has no
  // row in days and must get its bar of 0 here, or the others would close up.
  for (int i = 29; i >= 0; --i) {
    const std::string day = day_of(now - static_cast<std::time_t>(i) * 86400);
    uint64_t n = 0;
    for (const auto& r : days)
      if (cell(r, 0) == day) n = to_number(cell(r, 1));
    new_devices.bars.push_back({day, n, ""});
  }
  b += "<figure id=\"plot-new-devices\">" + svg_bar_plot(new_devices) +
       "<figcaption>From the events table: its &#8220;new device&#8221; events, by the day of their "
       "time.</figcaption></figure>\n";

  plot_spec hourly{"Reports an hour, the last 48 hours", "hour (UTC)", "good reports", {}, 6};
  // Integer division cuts the time to the start of its hour: 7300 / 3600 * 3600 is 7200. It is the
  // snapshot's own time and not now, as hourly belongs to the moment the snapshot was made.
  const std::time_t hour_now = static_cast<std::time_t>(snap.time) / 3600 * 3600;
  for (size_t i = 0; i < snap.hourly.size(); ++i) {
    // The last entry is the current hour and the first the oldest: with 48 entries, entry 0 lies
    // 47 hours back. i stays below the size, so the unsigned subtraction does not wrap.
    const std::time_t h = hour_now - static_cast<std::time_t>(snap.hourly.size() - 1 - i) * 3600;
    const std::string t = table_time(h);
    // Under the axis "12-16 03h"; the bar's own label has the year.
    hourly.bars.push_back({t.substr(0, 13) + "h", snap.hourly[i], t.substr(5, 5) + " " + t.substr(11, 2) + "h"});
  }
  b += "<figure id=\"plot-reports\">" + svg_bar_plot(hourly) +
       "<figcaption>From this receiver's own count of good reports since it started (the tables keep "
       "totals, not the time of every report); hours before its start are empty.</figcaption></figure>\n";
  // Asks the reader which store it reads, so there is no such line without one.
  if (reader != nullptr)
    b += std::string("<p class=\"hint\">Inventory backend: ") + reader->backend() + ".</p>\n";
  return html_response(200, "Overview", "Overview", b);
}

// Served as /style.css. The class names are those written by the page functions above and, under
// svg.plot, by the plots, so a class renamed there has to be renamed here.
constexpr std::string_view stylesheet = R"css(body { font: 14px/1.4 system-ui, sans-serif; margin: 0; color: #1a1a1a; background: #fafafa; }
nav { background: #24323f; padding: 0.5em 1em; }
nav a { color: #fff; margin-right: 1em; text-decoration: none; }
nav a[aria-current="page"] { font-weight: bold; text-decoration: underline; }
main { padding: 0.5em 1.5em; }
h1 { font-size: 1.5em; }
table { border-collapse: collapse; margin: 0.5em 0 1em; background: #fff; }
th, td { border: 1px solid #d0d7de; padding: 0.25em 0.5em; text-align: left; vertical-align: top; }
thead th { background: #eef2f5; }
thead th a { color: inherit; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
td.time, td.hex, code { font-family: ui-monospace, monospace; font-size: 0.92em; }
td.time, a.agent, a.device { white-space: nowrap; }
td { overflow-wrap: anywhere; max-width: 28em; }
.none, .hint, footer { color: #666; }
footer { padding: 1em 1.5em; font-size: 0.9em; }
.figures { display: flex; flex-wrap: wrap; gap: 1em; }
.figure { background: #fff; border: 1px solid #d0d7de; padding: 0.5em 1em; min-width: 10em; }
.figure .value { display: block; font-size: 1.6em; font-weight: bold; }
.pages a { margin-right: 1em; }
.error { color: #a00; font-weight: bold; }
figure { margin: 1em 0; }
svg.plot { background: #fff; border: 1px solid #d0d7de; }
svg.plot .bar { fill: #3b7dd8; }
svg.plot .axis { stroke: #333; stroke-width: 1; }
svg.plot .grid { stroke: #e3e7eb; stroke-width: 1; }
svg.plot text { font: 11px system-ui, sans-serif; fill: #333; }
svg.plot .plot-title { font-size: 13px; font-weight: bold; }
form.search { margin: 0.5em 0; }
form.search input[type="search"] { width: 30em; max-width: 90%; }
)css";

struct route {
  // Compared whole, so "/devices/" is not "/devices".
  std::string_view path;
  std::span<const param_rule> rules;
};
// The paths served and the parameters each takes. A page and its /api/ twin share their rules,
// since one function serves both. A path added here also needs a branch in web_page, whose last
// else takes what is left for a fingerprint.
constexpr route routes[] = {
    {"/", {no_rules, 0}},
    {"/style.css", {no_rules, 0}},
    {"/devices", device_list_rules},
    {"/api/devices", device_list_rules},
    {"/device", device_rules},
    {"/api/device", device_rules},
    {"/events", event_rules},
    {"/api/events", event_rules},
    {"/fingerprints", fingerprint_list_rules},
    {"/api/fingerprints", fingerprint_list_rules},
    {"/fingerprint", fingerprint_rules},
    {"/metrics", {no_rules, 0}},
};

}  // namespace

// Looks in the same table as web_page, so a path it knows is one that web_page does not refuse as
// "no such page".
bool web_known_path(const std::string& path) {
  return std::any_of(std::begin(routes), std::end(routes), [&](const route& r) { return r.path == path; });
}

// The order of the steps matters: an unknown path and a bad query are refused before the reader is
// touched, and what needs no inventory is answered before a missing reader is looked at. The page
// functions can therefore rely on parameters that have passed their rules.
web_response web_page(const web_request& request, inventory_reader* reader, const web_snapshot& snapshot) {
  const std::string& path = request.path;
  const auto r = std::find_if(std::begin(routes), std::end(routes), [&](const route& x) { return x.path == path; });
  if (r == std::end(routes)) return refusal(path, 404, "no such page");
  query_values q;
  if (std::string why = check_query(r->rules, request.params, q); !why.empty()) return refusal(path, 400, why);
  // This and the metrics come from memory alone, so they are answered even while the store cannot
  // be read.
  if (path == "/style.css") return {200, "text/css; charset=utf-8", std::string(stylesheet)};
  if (path == "/metrics") return {200, "text/plain; version=0.0.4; charset=utf-8", snapshot.metrics_text};
  if (path == "/") {
    if (reader != nullptr) {
      // When begin fails the request ends here, without a call of end.
      if (std::string why = reader->begin(); !why.empty())
        return refusal(path, 503, "the inventory cannot be read now: " + why);
    }
    // Kept in a variable so that end can be called before returning, also when the overview turned
    // out to be a refusal.
    web_response res = overview(reader, snapshot, request.now);
    if (reader != nullptr) reader->end();
    return res;
  }
  // The pages below have nothing to show without a store, unlike the overview, which is answered
  // above with the reader or without.
  if (reader == nullptr) return refusal(path, 404, "this receiver keeps no inventory (-D)");
  if (std::string why = reader->begin(); !why.empty())
    return refusal(path, 503, "the inventory cannot be read now: " + why);
  web_response res;
  // The path is passed on because each list function picks HTML or JSON by it.
  if (path == "/devices" || path == "/api/devices") res = devices_page(*reader, path, q);
  else if (path == "/device" || path == "/api/device") res = device_one(*reader, path, q);
  else if (path == "/events" || path == "/api/events") res = events_page(*reader, path, q);
  else if (path == "/fingerprints" || path == "/api/fingerprints") res = fingerprints_page(*reader, path, q);
  else res = fingerprint_one(*reader, path, q);
  // Reached whatever the page function answered, as their refusals are ordinary return values, so
  // each begin that succeeded has its end.
  reader->end();
  return res;
}
