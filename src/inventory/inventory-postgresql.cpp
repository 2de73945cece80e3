#include "inventory-postgresql.h"
#include "retention.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <variant>

#include "inventory-columns.h"
#include "inventory-postgresql-schema.h"  // postgresql_schema_sql, made from the shipped file

#ifndef VELM_POSTGRESQL_SCHEMA_FILE
#error "VELM_POSTGRESQL_SCHEMA_FILE must be set by the build"
#endif

std::string postgresql_schema_file() {
  // debian/rules installs with another prefix than the build was made for.
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const std::filesystem::path beside =
        program.parent_path().parent_path() / "share/velm-report-receiver/inventory-postgresql.sql";
    if (std::filesystem::exists(beside, error)) return beside.string();
  }
  return VELM_POSTGRESQL_SCHEMA_FILE;
}

bool is_postgresql_target(std::string_view target) {
  return target.starts_with("postgresql://") || target.starts_with("postgres://");
}

std::vector<std::string_view> postgresql_schema_steps() {
  // What stands outside the steps (the transaction, the version) is for
  // psql alone.
  return schema_file_steps(postgresql_schema_sql);
}

namespace {

// SQLSTATEs the store tells apart (PostgreSQL's manual, appendix A).
constexpr std::string_view serialization_failure = "40001";
constexpr std::string_view deadlock_detected = "40P01";
constexpr std::string_view unique_violation = "23505";  // a device another receiver just added
constexpr std::string_view insufficient_privilege = "42501";

// A libpq message (often several lines, with a trailing newline) as one line.
std::string one_line(const char* message) {
  std::string out;
  bool space = false;
  for (const char* p = message; p && *p; ++p) {
    const char c = *p;
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// text with what it quotes ("...") left out.
std::string without_quoted(const std::string& text) {
  std::string out;
  bool quoted = false;
  for (const char c : text) {
    if (c == '"') {
      if (!quoted) out += "\"...\"";
      quoted = !quoted;
    } else if (!quoted) {
      out += c;
    }
  }
  return out;
}

struct result_free {
  void operator()(PGresult* r) const { PQclear(r); }
};
using pg_result = std::unique_ptr<PGresult, result_free>;

struct conn_free {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using pg_conn = std::unique_ptr<PGconn, conn_free>;

std::string_view sqlstate_of(const PGresult* r) {
  const char* s = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return s ? std::string_view(s) : std::string_view();
}

// An array parameter in PostgreSQL's text form, every element quoted, so
// that no string from the wire (a host name "NULL", braces, commas,
// backslashes) is read as anything but itself.
class array_text {
 public:
  void add(std::string_view v) {
    separate();
    text_ += '"';
    for (const char c : v) {
      if (c == '"' || c == '\\') text_ += '\\';
      text_ += c;
    }
    text_ += '"';
  }
  void add(const std::string& v) { add(std::string_view(v)); }
  void add(const char* v) { add(std::string_view(v)); }
  void add(const std::optional<std::string>& v) {
    if (v) {
      add(std::string_view(*v));
    } else {
      separate();
      text_ += "NULL";
    }
  }
  void add_number(uint64_t n) {
    separate();
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    text_.append(digits, end);
  }
  void add_number(const std::optional<uint32_t>& n) {
    if (n) {
      add_number(uint64_t{*n});
    } else {
      separate();
      text_ += "NULL";
    }
  }
  void add_bool(bool b) {
    separate();
    text_ += b ? 't' : 'f';
  }
  // A device column's value, by its type.
  void add_value(const std::string& v) { add(v); }
  void add_value(const std::optional<std::string>& v) { add(v); }
  void add_value(uint64_t n) { add_number(n); }
  void add_value(const std::optional<uint32_t>& n) { add_number(n); }
  void add_value(bool b) { add_bool(b); }
  const char* text() {
    if (!closed_) {
      text_ += '}';
      closed_ = true;
    }
    return text_.c_str();
  }
  size_t size() const { return count_; }

 private:
  void separate() {
    if (count_++ > 0) text_ += ',';
  }
  std::string text_ = "{";
  size_t count_ = 0;
  bool closed_ = false;
};

// A fixed set of array parameters, one statement's.
template <size_t N>
struct array_params {
  std::array<array_text, N> columns;
  std::array<const char*, N> values() {
    std::array<const char*, N> v;
    for (size_t i = 0; i < N; ++i) v[i] = columns[i].text();
    return v;
  }
};

// The statements, prepared on each connection and made from the column
// tables. Each takes whole columns as arrays, so a batch is a few
// statements whatever its size.
struct statement {
  const char* name;
  std::string sql;
};

// A column's array parameter type.
const char* array_type(column_type t) {
  switch (t) {
    case column_type::integer:
    case column_type::id:
      return "bigint[]";
    case column_type::family:
      return "integer[]";
    case column_type::boolean:
      return "boolean[]";
    case column_type::text:
      break;
  }
  return "text[]";
}

// "unnest($1::text[], $2::bigint[], ...)" for the columns from column from on.
std::string unnest_of(std::span<const column> columns, size_t from = 0) {
  std::string out = "unnest(";
  for (size_t i = from; i < columns.size(); ++i) {
    if (i > from) out += ", ";
    out += "$" + std::to_string(i - from + 1) + "::" + array_type(columns[i].type);
  }
  return out + ")";
}

// "name = u.name, ..." for the columns at these indexes of device_columns.
std::string set_from_u(std::initializer_list<size_t> indexes) {
  std::string out;
  for (const size_t i : indexes) {
    const std::string name(device_columns[i].c.name);
    out += (out.empty() ? "" : ", ") + name + " = u." + name;
  }
  return out;
}

// Fingerprints and places merge their spans with what other receivers wrote.
constexpr const char* merge_spans(char alias) {
  return alias == 'f' ? "first_seen = least(f.first_seen, excluded.first_seen), "
                        "last_seen = greatest(f.last_seen, excluded.last_seen), "
                        "reports = f.reports + excluded.reports"
                      : "first_seen = least(p.first_seen, excluded.first_seen), "
                        "last_seen = greatest(p.last_seen, excluded.last_seen), "
                        "reports = p.reports + excluded.reports";
}

// The upserts of fingerprints and places from arrays of their columns,
// the rows taken where filter (on the arrays' row u) holds, if given.
constexpr const char* still_there = "EXISTS (SELECT 1 FROM devices d WHERE d.device = u.device)";
std::string rows_of_arrays(std::span<const column> columns, const std::string& filter) {
  return unnest_of(columns) + " AS u(" + column_list(columns) + ")" +
         (filter.empty() ? "" : " WHERE " + filter);
}
std::string upsert_fingerprints_sql(const std::string& filter) {
  return "INSERT INTO fingerprints AS f (" + column_list(fingerprint_columns) + ") SELECT * FROM " +
         rows_of_arrays(fingerprint_columns, filter) +
         " ON CONFLICT (device, family, fingerprint) DO UPDATE SET address = excluded.address, "
         "duid = excluded.duid, " + merge_spans('f');
}
std::string upsert_places_sql(const std::string& filter) {
  return "INSERT INTO places AS p (" + column_list(place_columns) + ") SELECT * FROM " +
         rows_of_arrays(place_columns, filter) +
         " ON CONFLICT (device, agent, vlan, (coalesce(relay_address, ''))) DO UPDATE SET "
         "address = excluded.address, duid = excluded.duid, " + merge_spans('p');
}

// statements()[i], in this order.
enum statement_index { load_devices, devices_after, insert_devices, update_devices, touch_devices,
                       add_touches, upsert_fingerprints, upsert_places, touch_fingerprints,
                       touch_places, insert_events };

const std::array<statement, insert_events + 1>& statements() {
  static const std::array<statement, insert_events + 1> made = [] {
    const std::string devices = column_list(device_plain_columns);
    std::string set_all;  // every column but the key
    for (size_t i = 1; i < device_column_count; ++i) {
      const std::string name(device_columns[i].c.name);
      set_all += (i > 1 ? ", " : "") + name + " = u." + name;
    }
    const std::array<column, 4> touched = {device_plain_columns[0],
                                           device_plain_columns[first_seen_column],
                                           device_plain_columns[last_seen_column],
                                           device_plain_columns[reports_column]};
    std::string event_aliases;
    for (size_t i = 1; i < std::size(event_columns); ++i)
      event_aliases += (i > 1 ? ", c" : "c") + std::to_string(i);
    std::array<statement, insert_events + 1> all{{
        // The batch's devices that exist, held against other writers until
        // the transaction ends; in the key's order, so that two receivers
        // lock the devices they share in the same order.
        {"velm_load", "SELECT " + devices +
                          " FROM devices WHERE device = ANY($1::text[]) ORDER BY device FOR UPDATE"},
        // The next chunk of a pass over every device, held as the load
        // above holds its rows, in the same order.
        {"velm_devices_after", "SELECT " + devices +
                                   " FROM devices WHERE device > $1 ORDER BY device"
                                   " LIMIT $2::bigint FOR UPDATE"},
        // A device new to this store. Without ON CONFLICT: when another
        // receiver added the same device since load, the unique violation
        // makes the batch start again and find it.
        {"velm_insert_devices",
         "INSERT INTO devices (" + devices + ") SELECT * FROM " + unnest_of(device_plain_columns)},
        // A device the batch loaded and holds: its row as the rules made it.
        {"velm_update_devices", "UPDATE devices AS d SET " + set_all + " FROM " +
                                    unnest_of(device_plain_columns) + " AS u(" + devices +
                                    ") WHERE d.device = u.device"},
        // A device the batch holds that only reported again: its times and
        // count.
        {"velm_touch_devices",
         "UPDATE devices AS d SET " +
             set_from_u({first_seen_column, last_seen_column, reports_column}) + " FROM " +
             unnest_of(touched) + " AS u(" + column_list(touched) + ") WHERE d.device = u.device"},
        // Held touches, added to what the rows hold whoever wrote them since:
        // last_seen never moves backwards, reports add up.
        {"velm_add_touches",
         "UPDATE devices AS d SET last_seen = greatest(d.last_seen, u.last_seen), reports = "
         "d.reports + u.reports FROM unnest($1::text[], $2::text[], $3::bigint[]) AS u(device, "
         "last_seen, reports) WHERE d.device = u.device"},
        {"velm_fingerprints", upsert_fingerprints_sql("")},
        {"velm_places", upsert_places_sql("")},
        // A held touch's rows, as the two above, but only for a device that
        // is still there: add_touches, just before, holds the rows it
        // updated, so a device another receiver's retention removed is not
        // given a fingerprint or place again without its row.
        {"velm_touch_fingerprints", upsert_fingerprints_sql(still_there)},
        {"velm_touch_places", upsert_places_sql(still_there)},
        // Events in the order the rules gave them, so their ids keep it.
        {"velm_events", "INSERT INTO events (" + column_list(event_columns, 1) + ") SELECT " +
                            event_aliases + " FROM " + unnest_of(event_columns, 1) +
                            " WITH ORDINALITY AS e(" + event_aliases + ", i) ORDER BY i"},
    }};
    return all;
  }();
  return made;
}

// The advisory lock that keeps two receivers (or a receiver and psql with
// the shipped file) from creating the schema at once; the file takes the
// same one.
constexpr const char* schema_lock_sql =
    "SELECT pg_advisory_xact_lock(hashtext('velm-report-receiver inventory schema'))";

std::optional<std::string> text_of(const PGresult* r, int row, int column) {
  if (PQgetisnull(r, row, column)) return std::nullopt;
  return std::string(PQgetvalue(r, row, column), static_cast<size_t>(PQgetlength(r, row, column)));
}

uint64_t number_of(const PGresult* r, int row, int column) {
  const char* s = PQgetvalue(r, row, column);
  uint64_t n = 0;
  std::from_chars(s, s + std::strlen(s), n);
  return n;
}

// A device column's value in a row, read from a column of a result.
void read(const PGresult* r, int row, int column, std::string& out) {
  out.assign(PQgetvalue(r, row, column), static_cast<size_t>(PQgetlength(r, row, column)));
}
void read(const PGresult* r, int row, int column, std::optional<std::string>& out) {
  out = text_of(r, row, column);
}
void read(const PGresult* r, int row, int column, uint64_t& out) { out = number_of(r, row, column); }
void read(const PGresult* r, int row, int column, std::optional<uint32_t>& out) {
  if (PQgetisnull(r, row, column))
    out.reset();
  else
    out = static_cast<uint32_t>(number_of(r, row, column));
}
void read(const PGresult* r, int row, int column, bool& out) {
  out = PQgetvalue(r, row, column)[0] == 't';
}

// A device's row from row i of r, which selects the device columns in
// their order.
device_row read_row(const PGresult* r, int i) {
  device_row row;
  for (size_t c = 0; c < device_column_count; ++c)
    std::visit([&](auto m) { read(r, i, static_cast<int>(c), row.*m); }, device_columns[c].field);
  return row;
}

class postgresql_store final : public inventory_store {
 public:
  explicit postgresql_store(std::string target) : target_(std::move(target)) {}

  std::string open() override {
    switch (connect()) {
      case outcome::ready:
        return "";
      case outcome::refused:
        return error_;
      case outcome::down:
        // A server that is not there, or not yet, is waited for: begin
        // says down until it answers, and prepares the schema then.
        return "";
    }
    return "";
  }

  store_result begin() override {
    if (!ready()) return store_result::down;
    pg_result r(PQexec(conn_.get(), "BEGIN"));
    if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) return store_result::ok;
    // A connection the server closed while idle (a restart that is over):
    // one more try on a new one before saying the store is down.
    if (PQstatus(conn_.get()) != CONNECTION_BAD) return failed(r.get());
    conn_.reset();
    if (!ready()) return store_result::down;
    r.reset(PQexec(conn_.get(), "BEGIN"));
    return PQresultStatus(r.get()) == PGRES_COMMAND_OK ? store_result::ok : failed(r.get());
  }

  store_result commit() override { return run("COMMIT"); }

  void rollback() override {
    if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) return;
    if (PQpipelineStatus(conn_.get()) != PQ_PIPELINE_OFF) leave_pipeline();
    pg_result r(PQexec(conn_.get(), "ROLLBACK"));
  }

  store_result load_devices(std::span<const std::string> devices,
                            std::unordered_map<std::string, device_row>& rows) override {
    array_text keys;
    for (const std::string& d : devices) keys.add(d);
    const char* values[] = {keys.text()};
    pg_result r(PQexecPrepared(conn_.get(), statements()[statement_index::load_devices].name, 1,
                               values, nullptr, nullptr, 0));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return failed(r.get());
    const PGresult* p = r.get();
    for (int i = 0, n = PQntuples(p); i < n; ++i) {
      device_row row = read_row(p, i);
      std::string key = row.device;
      rows.insert_or_assign(std::move(key), std::move(row));
    }
    return store_result::ok;
  }

  store_result devices_after(const std::string& after, size_t limit,
                             std::vector<device_row>& rows) override {
    rows.clear();
    const std::string n = std::to_string(limit);
    const char* values[] = {after.c_str(), n.c_str()};
    pg_result r(PQexecPrepared(conn_.get(), statements()[statement_index::devices_after].name, 2,
                               values, nullptr, nullptr, 0));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return failed(r.get());
    const PGresult* p = r.get();
    const int count = PQntuples(p);
    rows.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) rows.push_back(read_row(p, i));
    return store_result::ok;
  }

  store_result write(const write_set& w) override {
    // The statements go out together in one pipeline and their answers
    // come back together: one round trip for the whole batch.
    array_params<device_column_count> added, changed;
    array_params<4> touched;
    for (size_t i = 0; i < w.devices.size(); ++i) {
      const device_row& d = w.devices[i];
      if (!w.known[i]) {
        add_device(added, d);
      } else if ((w.changed[i] & ~count_columns) == 0) {
        touched.columns[0].add(d.device);
        touched.columns[1].add(d.first_seen);
        touched.columns[2].add(d.last_seen);
        touched.columns[3].add_number(d.reports);
      } else {
        add_device(changed, d);
      }
    }

    // A held touch's fingerprints and places go in statements of their own:
    // one upsert may not meet the same row twice, and a device written now
    // carries the touch held of it, whose rows may be those it writes.
    array_params<std::size(fingerprint_columns)> fingerprints, touch_fingerprints;
    const auto add_fingerprint = [](auto& into, const std::string& device,
                                    const std::optional<std::string>& address,
                                    const std::optional<std::string>& duid,
                                    const fingerprint_key& key, const seen_span& seen) {
      auto& c = into.columns;
      c[0].add(device);
      c[1].add(address);
      c[2].add(duid);
      c[3].add_number(uint64_t{key.family});
      c[4].add(key.fingerprint);
      c[5].add(seen.first_seen);
      c[6].add(seen.last_seen);
      c[7].add_number(seen.reports);
    };
    array_params<std::size(place_columns)> places, touch_places;
    const auto add_place = [](auto& into, const std::string& device,
                              const std::optional<std::string>& address,
                              const std::optional<std::string>& duid, const place_key& key,
                              const seen_span& seen) {
      auto& c = into.columns;
      c[0].add(device);
      c[1].add(address);
      c[2].add(duid);
      c[3].add(key.agent);
      c[4].add(key.vlan);
      c[5].add(key.relay_address);
      c[6].add(seen.first_seen);
      c[7].add(seen.last_seen);
      c[8].add_number(seen.reports);
    };
    for (const auto& f : w.fingerprints) {
      const device_row& d = w.devices[f.device];
      add_fingerprint(fingerprints, d.device, d.address, d.duid, f.key, f.seen);
    }
    for (const auto& p : w.places) {
      const device_row& d = w.devices[p.device];
      add_place(places, d.device, d.address, d.duid, p.key, p.seen);
    }
    array_params<3> held;
    for (const write_set::touch_write& t : w.touches) {
      const held_touch& h = *t.touch;
      held.columns[0].add(*t.device);
      held.columns[1].add(h.last_seen);
      held.columns[2].add_number(h.reports);
      for (const auto& [key, seen] : h.fingerprints)
        add_fingerprint(touch_fingerprints, *t.device, h.address, h.duid, key, seen);
      for (const auto& [key, seen] : h.places)
        add_place(touch_places, *t.device, h.address, h.duid, key, seen);
    }
    array_params<std::size(event_columns) - 1> events;  // the id is the database's
    for (const device_event& e : w.events) {
      auto& c = events.columns;
      c[0].add(e.time);
      c[1].add(event_kind_names[static_cast<size_t>(e.kind)]);
      c[2].add(e.device);
      c[3].add(e.address);
      c[4].add(e.duid);
      c[5].add_number(uint64_t{e.family});
      c[6].add(e.old_value);
      c[7].add(e.new_value);
      c[8].add(e.agent);
    }

    PGconn* c = conn_.get();
    if (PQenterPipelineMode(c) != 1) return failed(nullptr);
    int sent = 0;
    bool ok = true;
    const auto send = [&](const statement& s, auto& params) {
      if (params.columns[0].size() == 0 || !ok) return;
      const auto values = params.values();
      ok = PQsendQueryPrepared(c, s.name, static_cast<int>(values.size()), values.data(), nullptr,
                               nullptr, 0) == 1;
      sent += ok;
    };
    // New devices first: a device another receiver added since load fails
    // the batch before anything else of it is written.
    const auto& made = statements();
    send(made[insert_devices], added);
    send(made[update_devices], changed);
    send(made[touch_devices], touched);
    send(made[add_touches], held);
    send(made[upsert_fingerprints], fingerprints);
    send(made[upsert_places], places);
    send(made[statement_index::touch_fingerprints], touch_fingerprints);
    send(made[statement_index::touch_places], touch_places);
    send(made[insert_events], events);
    if (!ok || PQpipelineSync(c) != 1) {
      // The connection is broken, or its pipeline in an unknown state:
      // the next begin makes a new one.
      error_ = one_line(PQerrorMessage(c));
      conn_.reset();
      return store_result::down;
    }
    store_result result = store_result::ok;
    for (int i = 0; i < sent; ++i) {
      pg_result r(PQgetResult(c));
      if (!r) break;
      const ExecStatusType s = PQresultStatus(r.get());
      if (s != PGRES_COMMAND_OK && s != PGRES_PIPELINE_ABORTED && result == store_result::ok)
        result = failed(r.get());
      // Each statement's results end with a null.
      while (pg_result more{PQgetResult(c)}) {
      }
    }
    if (result == store_result::ok) error_.clear();
    leave_pipeline();
    if (!conn_ || PQstatus(conn_.get()) == CONNECTION_BAD) {
      if (error_.empty()) error_ = "lost the connection";
      return store_result::down;
    }
    return result;
  }

  store_result count_devices(uint64_t& count) override {
    if (!ready()) return store_result::down;
    pg_result r(PQexec(conn_.get(), "SELECT count(*) FROM devices"));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return failed(r.get());
    count = number_of(r.get(), 0, 0);
    return store_result::ok;
  }

  store_result newest_time_of_agent(const std::string& agent, std::string& time) override {
    if (!ready()) return store_result::down;
    const char* values[] = {agent.c_str()};
    pg_result r(PQexecParams(conn_.get(),
                             "SELECT coalesce(max(last_seen), '') FROM places WHERE agent = $1", 1,
                             nullptr, values, nullptr, nullptr, 0));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return failed(r.get());
    time = PQgetvalue(r.get(), 0, 0);
    return store_result::ok;
  }

  std::string error() const override { return error_; }

  // One retention batch (docs/inventory.md): SKIP LOCKED gives each
  // receiver rows no other holds, and the DELETE's last_seen check leaves
  // a device another receiver saw after the batch began.
  store_result prune(const prune_batch& b, prune_outcome& o) override {
    o = prune_outcome{};
    if (!ready()) return store_result::down;
    leave_pipeline();
    const std::string limit = std::to_string(b.limit);
    pg_result r;
    if (b.what == prune_target::events) {
      const char* values[] = {b.cutoff_text.c_str(), limit.c_str()};
      r.reset(PQexecParams(conn_.get(),
                           "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE time < $1 "
                           "ORDER BY time LIMIT $2::integer FOR UPDATE SKIP LOCKED)",
                           2, nullptr, values, nullptr, nullptr, 0));
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return failed(r.get());
      o.examined = o.removed = std::strtoull(PQcmdTuples(r.get()), nullptr, 10);
      return store_result::ok;
    }
    const char* values[] = {b.cutoff_text.c_str(), b.after_time.c_str(), b.after_device.c_str(),
                            limit.c_str(), b.what == prune_target::seen_once ? "5 minutes" : nullptr};
    r.reset(PQexecParams(
        conn_.get(),
        "WITH scanned AS ("
        " SELECT device, last_seen,"
        "  $5::interval IS NULL"
        "   OR last_seen::timestamptz - first_seen::timestamptz < $5::interval AS gone"
        " FROM devices WHERE last_seen < $1 AND (last_seen, device) > ($2, $3)"
        " ORDER BY last_seen, device LIMIT $4::integer FOR UPDATE SKIP LOCKED),"
        "removed AS ("
        " DELETE FROM devices AS d USING scanned AS s"
        " WHERE d.device = s.device AND s.gone AND d.last_seen < $1 RETURNING d.device),"
        "fingerprints_removed AS ("
        " DELETE FROM fingerprints WHERE device IN (SELECT device FROM removed)),"
        "places_removed AS ("
        " DELETE FROM places WHERE device IN (SELECT device FROM removed))"
        "SELECT (SELECT count(*) FROM scanned), (SELECT count(*) FROM removed),"
        " (SELECT last_seen FROM scanned ORDER BY last_seen DESC, device DESC LIMIT 1),"
        " (SELECT device FROM scanned ORDER BY last_seen DESC, device DESC LIMIT 1)",
        5, nullptr, values, nullptr, nullptr, 0));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return failed(r.get());
    o.examined = number_of(r.get(), 0, 0);
    o.removed = number_of(r.get(), 0, 1);
    o.last_time = PQgetvalue(r.get(), 0, 2);
    o.last_device = PQgetvalue(r.get(), 0, 3);
    return store_result::ok;
  }

 private:
  enum class outcome { ready, down, refused };

  // A connection with the schema in place and the statements prepared,
  // made now when there is none.
  bool ready() {
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) return true;
    conn_.reset();
    return connect() == outcome::ready;
  }

  outcome connect() {
    // Defaults the target may override (it comes after them), and what it
    // may not: the client's encoding, since the rows are UTF-8.
    const char* keys[] = {"connect_timeout", "fallback_application_name", "keepalives_idle",
                          "keepalives_interval", "keepalives_count", "dbname",
                          "client_encoding", nullptr};
    const char* values[] = {"10", "velm-report-receiver", "30", "10", "3", target_.c_str(),
                            "UTF8", nullptr};
    pg_conn c(PQconnectdbParams(keys, values, 1));
    if (!c) {
      error_ = "cannot connect: out of memory";
      return outcome::down;
    }
    if (PQstatus(c.get()) != CONNECTION_OK) {
      error_ = one_line(PQerrorMessage(c.get()));
      if (PQconnectionNeedsPassword(c.get())) {
        error_ = "the database asks for a password and none was found: put it in a password file "
                 "(passfile= in the target, or PGPASSFILE)";
        return first_ ? outcome::refused : outcome::down;
      }
      // The server answered and refused us (a wrong password, no such role
      // or database, pg_hba.conf): at start that is for the operator to
      // mend, not to wait out. Later it may be a server being moved.
      if (first_ && PQpingParams(keys, values, 1) == PQPING_OK) {
        error_ = "the PostgreSQL server refused the inventory's connection: " + error_;
        return outcome::refused;
      }
      return outcome::down;
    }
    const char* encoding = PQparameterStatus(c.get(), "server_encoding");
    if (!encoding || (std::strcmp(encoding, "UTF8") != 0 && std::strcmp(encoding, "SQL_ASCII") != 0)) {
      error_ = std::string("database \"") + PQdb(c.get()) + "\" has the encoding " +
               (encoding ? encoding : "(unknown)") +
               "; the inventory needs UTF8 (createdb -E UTF8)";
      return outcome::refused;
    }
    conn_ = std::move(c);
    outcome o = prepare_schema();
    if (o == outcome::ready) o = prepare_statements();
    if (o != outcome::ready) conn_.reset();
    if (o != outcome::down) first_ = false;
    return o;
  }

  // Creates the schema, or brings an older one up to this receiver's, under
  // the advisory lock; refuses a newer one and changes nothing in it.
  outcome prepare_schema() {
    PGconn* c = conn_.get();
    const std::vector<std::string_view> steps = postgresql_schema_steps();
    const int latest = static_cast<int>(steps.size());
    const auto fail = [&](const PGresult* r) {
      const std::string_view state = sqlstate_of(r);
      const std::string why = one_line(r ? PQresultErrorMessage(r) : PQerrorMessage(c));
      pg_result rolled_back(PQexec(c, "ROLLBACK"));
      if (PQstatus(c) == CONNECTION_BAD) {
        error_ = "lost the connection: " + why;
        return outcome::down;
      }
      if (state == insufficient_privilege) {
        error_ = std::string("the role \"") + PQuser(c) + "\" may not create the inventory's tables in "
                 "database \"" + PQdb(c) + "\" (" + why + "): run " + postgresql_schema_file() +
                 " there as the schema's owner and grant the role its rights (see docs/inventory-postgresql.md)";
        return outcome::refused;
      }
      error_ = why;
      return outcome::down;
    };
    for (const char* sql : {"BEGIN", schema_lock_sql}) {
      pg_result r(PQexec(c, sql));
      const ExecStatusType s = PQresultStatus(r.get());
      if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) return fail(r.get());
    }
    int version = 0;
    {
      pg_result r(PQexec(c, "SELECT to_regclass('schema_version') IS NOT NULL"));
      if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail(r.get());
      if (PQgetvalue(r.get(), 0, 0)[0] == 't') {
        r.reset(PQexec(c, "SELECT coalesce(max(version), 0) FROM schema_version"));
        if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail(r.get());
        version = static_cast<int>(number_of(r.get(), 0, 0));
      }
    }
    if (version > latest) {
      pg_result rolled_back(PQexec(c, "ROLLBACK"));
      error_ = "database \"" + std::string(PQdb(c)) + "\" holds an inventory of schema version " +
               std::to_string(version) + ", newer than this receiver's " + std::to_string(latest) +
               "; nothing in it was changed";
      return outcome::refused;
    }
    for (int step = version; step < latest; ++step) {
      const std::string sql(steps[static_cast<size_t>(step)]);
      pg_result r(PQexec(c, sql.c_str()));
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail(r.get());
    }
    if (version < latest) {
      const std::string v = std::to_string(latest);
      const char* values[] = {v.c_str()};
      pg_result r(PQexec(c, "DELETE FROM schema_version"));
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail(r.get());
      r.reset(PQexecParams(c, "INSERT INTO schema_version (version) VALUES ($1::integer)", 1,
                           nullptr, values, nullptr, nullptr, 0));
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail(r.get());
    }
    pg_result r(PQexec(c, "COMMIT"));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail(r.get());
    return outcome::ready;
  }

  outcome prepare_statements() {
    for (const statement& s : statements()) {
      pg_result r(PQprepare(conn_.get(), s.name, s.sql.c_str(), 0, nullptr));
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        error_ = one_line(PQresultErrorMessage(r.get()));
        // The tables are there but the role may not use them.
        if (sqlstate_of(r.get()) == insufficient_privilege) {
          error_ = std::string("the role \"") + PQuser(conn_.get()) +
                   "\" may not use the inventory's tables (" + error_ +
                   "): grant it its rights (see docs/inventory-postgresql.md)";
          return outcome::refused;
        }
        return outcome::down;
      }
    }
    return outcome::ready;
  }

  static void add_device(array_params<device_column_count>& p, const device_row& d) {
    for (size_t i = 0; i < device_column_count; ++i)
      std::visit([&](auto m) { p.columns[i].add_value(d.*m); }, device_columns[i].field);
  }

  // Reads what is left of a pipeline and leaves it; a connection that
  // never gets there is given up (the next begin makes a new one).
  void leave_pipeline() {
    PGconn* c = conn_.get();
    for (int nulls = 0; PQpipelineStatus(c) != PQ_PIPELINE_OFF;) {
      if (PQexitPipelineMode(c) == 1) return;
      pg_result r(PQgetResult(c));
      if (r) {
        nulls = 0;
      } else if (++nulls > 2 || PQstatus(c) == CONNECTION_BAD) {
        conn_.reset();
        return;
      }
    }
  }

  store_result run(const char* sql) {
    pg_result r(PQexec(conn_.get(), sql));
    if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) return store_result::ok;
    return failed(r.get());
  }

  // What a failed call means: a conflict with another writer is done
  // again; anything else (a lost connection, a full disk, a database in
  // recovery) leaves the store down until a later begin succeeds.
  store_result failed(const PGresult* r) {
    const std::string_view state = sqlstate_of(r);
    error_ = one_line(r && PQresultErrorMessage(r)[0] ? PQresultErrorMessage(r)
                                                      : PQerrorMessage(conn_.get()));
    if (state == serialization_failure || state == deadlock_detected || state == unique_violation)
      return store_result::retry;
    return store_result::down;
  }

  std::string target_;
  pg_conn conn_;
  std::string error_;
  bool first_ = true;  // no connection made yet: a server that refuses us is a refusal
};

}  // namespace

std::unique_ptr<inventory_store> make_postgresql_store(const std::string& target,
                                                       std::string& refusal) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(target.c_str(), &message);
  if (!options) {
    // libpq's reason quotes the part it could not read, or the whole
    // target, which may hold a password: what it quotes is left out then.
    std::string why = message ? one_line(message) : std::string("out of memory");
    PQfreemem(message);
    if (target.find('@') != std::string::npos || target.find("password") != std::string::npos)
      why = without_quoted(why);
    refusal = "cannot read the PostgreSQL target: " + why;
    return nullptr;
  }
  bool password = false;
  for (const PQconninfoOption* o = options; o->keyword; ++o) {
    if (std::strcmp(o->keyword, "password") == 0 && o->val && o->val[0]) password = true;
  }
  PQconninfoFree(options);
  if (password) {
    refusal = "a password in the PostgreSQL target would show in the process list: put it in a "
              "password file instead (passfile= in the target, or PGPASSFILE; see docs/inventory-postgresql.md)";
    return nullptr;
  }
  return std::make_unique<postgresql_store>(target);
}
