#include "inventory-sqlite.h"
#include "retention.h"

#include <sqlite3.h>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <variant>
#include <vector>

#include "inventory-columns.h"
#include "inventory-sqlite-schema.h"  // sqlite_schema_sql, made from the shipped file

namespace {

// "?1, ?2, ..., ?n".
std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 1; i <= n; ++i) out += (i > 1 ? ", ?" : "?") + std::to_string(i);
  return out;
}

// The statements, made from the column tables.
std::string load_sql() {
  return "SELECT " + column_list(device_plain_columns) + " FROM devices WHERE device = ?1";
}
// The next chunk of a pass over every device: whole rows, in key order.
std::string range_sql() {
  return "SELECT " + column_list(device_plain_columns) +
         " FROM devices WHERE device > ?1 ORDER BY device LIMIT ?2";
}
std::string save_sql() {
  std::string sql = "INSERT INTO devices (" + column_list(device_plain_columns) + ") VALUES (" +
                    placeholders(device_column_count) + ") ON CONFLICT (device) DO UPDATE SET ";
  for (size_t i = 1; i < device_column_count; ++i) {
    const std::string_view name = device_columns[i].c.name;
    sql.append(i > 1 ? ", " : "").append(name).append(" = excluded.").append(name);
  }
  return sql;
}
// A device that only reported again: its times and count.
std::string touch_sql() {
  return std::string("UPDATE devices SET ") + std::string(device_columns[first_seen_column].c.name) +
         " = ?2, " + std::string(device_columns[last_seen_column].c.name) + " = ?3, " +
         std::string(device_columns[reports_column].c.name) + " = ?4 WHERE device = ?1";
}
// A held touch: added to what the row holds.
std::string add_touch_sql() {
  const std::string last_seen(device_columns[last_seen_column].c.name);
  const std::string reports(device_columns[reports_column].c.name);
  return "UPDATE devices SET " + last_seen + " = max(" + last_seen + ", ?2), " + reports + " = " +
         reports + " + ?3 WHERE device = ?1";
}
// A held touch's fingerprint and place: their spans added to the rows they
// name, which exist unless retention removed them since (then the upserts
// below add them again).
// The span's three from parameter at on.
std::string touch_spans(int at) {
  return "first_seen = min(first_seen, ?" + std::to_string(at) + "), last_seen = max(last_seen, ?" +
         std::to_string(at + 1) + "), reports = reports + ?" + std::to_string(at + 2);
}
std::string touch_fingerprint_sql() {
  return "UPDATE fingerprints SET " + touch_spans(4) +
         " WHERE device = ?1 AND family = ?2 AND fingerprint = ?3";
}
std::string touch_place_sql() {
  return "UPDATE places SET " + touch_spans(5) +
         " WHERE device = ?1 AND agent = ?2 AND vlan = ?3 AND coalesce(relay_address, '') ="
         " coalesce(?4, '')";
}
// Fingerprints and places add their spans to what the file holds.
constexpr const char* merge_spans =
    "first_seen = min(first_seen, excluded.first_seen),"
    " last_seen = max(last_seen, excluded.last_seen), reports = reports + excluded.reports";
std::string fingerprint_sql() {
  return "INSERT INTO fingerprints (" + column_list(fingerprint_columns) + ") VALUES (" +
         placeholders(std::size(fingerprint_columns)) +
         ") ON CONFLICT (device, family, fingerprint) DO UPDATE SET address = excluded.address,"
         " duid = excluded.duid, " + merge_spans;
}
std::string place_sql() {
  return "INSERT INTO places (" + column_list(place_columns) + ") VALUES (" +
         placeholders(std::size(place_columns)) +
         ") ON CONFLICT (device, agent, vlan, coalesce(relay_address, '')) DO UPDATE SET"
         " address = excluded.address, duid = excluded.duid, " + merge_spans;
}
// The id is the file's.
std::string event_sql() {
  return "INSERT INTO events (" + column_list(event_columns, 1) + ") VALUES (" +
         placeholders(std::size(event_columns) - 1) + ")";
}

struct statement_deleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using statement = std::unique_ptr<sqlite3_stmt, statement_deleter>;

void bind(sqlite3_stmt* s, int i, const std::string& text) {
  sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}
void bind(sqlite3_stmt* s, int i, const std::optional<std::string>& text) {
  if (text)
    bind(s, i, *text);
  else
    sqlite3_bind_null(s, i);
}
void bind(sqlite3_stmt* s, int i, int64_t n) { sqlite3_bind_int64(s, i, n); }
void bind(sqlite3_stmt* s, int i, uint64_t n) { bind(s, i, static_cast<int64_t>(n)); }
void bind(sqlite3_stmt* s, int i, bool b) { bind(s, i, int64_t{b}); }
void bind(sqlite3_stmt* s, int i, const std::optional<uint32_t>& n) {
  if (n)
    bind(s, i, int64_t{*n});
  else
    sqlite3_bind_null(s, i);
}

std::optional<std::string> column_text(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(s, i)));
}

// A device column's value in row, read from column i of s.
void read(sqlite3_stmt* s, int i, std::string& out) { out = column_text(s, i).value_or(""); }
void read(sqlite3_stmt* s, int i, std::optional<std::string>& out) { out = column_text(s, i); }
void read(sqlite3_stmt* s, int i, uint64_t& out) {
  out = static_cast<uint64_t>(sqlite3_column_int64(s, i));
}
void read(sqlite3_stmt* s, int i, std::optional<uint32_t>& out) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL)
    out.reset();
  else
    out = static_cast<uint32_t>(sqlite3_column_int64(s, i));
}
void read(sqlite3_stmt* s, int i, bool& out) { out = sqlite3_column_int(s, i) != 0; }

// A device's row from the current row of s, which selects the device
// columns in their order.
device_row read_row(sqlite3_stmt* s) {
  device_row row;
  for (size_t i = 0; i < device_column_count; ++i)
    std::visit([&](auto m) { read(s, static_cast<int>(i), row.*m); }, device_columns[i].field);
  return row;
}

class sqlite_store final : public inventory_store {
 public:
  explicit sqlite_store(std::string path) : path_(std::move(path)) {}
  ~sqlite_store() override { close(); }

  std::string open() override {
    // A folder that is not there is a mistake in the setting; a file that
    // cannot be written now (a read-only or full file system) is not, and
    // is tried again at each write, so receiving starts all the same.
    const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
    std::error_code ec;
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
      return "cannot open the inventory " + path_ + ": no folder " + folder.string();
    if (std::string why = prepare(); !why.empty()) {
      if (refused_) return why;
      error_ = why;
      close();
    }
    return "";
  }

  // Opens the file, brings its schema to this receiver's, and prepares the
  // statements; "" once the store can be written.
  std::string prepare() {
    if (ready_) return "";
    // One thread at a time uses the connection (the writer's, or the
    // import's), so SQLite's own lock around every call is not needed.
    if (sqlite3_open_v2(path_.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      // SQLite says no more than that; the folder tells why (a read-only
      // file system, no right to write there).
      std::string why = "cannot open the inventory " + path_ + ": " + sqlite3_errmsg(db_);
      const std::string folder = std::filesystem::path(path_).parent_path().string();
      if (access(folder.empty() ? "." : folder.c_str(), W_OK) != 0)
        why += std::string(" (") + std::strerror(errno) + ")";
      return why;
    }
    // A file another writer holds for a moment is waited for this long;
    // longer, and the batch is tried again later.
    sqlite3_busy_timeout(db_, 200);
    if (std::string why = upgrade(sqlite_schema_version); !why.empty()) return why;
    // WAL: readers see the last commit while a batch is written; NORMAL
    // loses no commit when the process dies, only on a power loss.
    if (!exec("PRAGMA journal_mode = WAL") || !exec("PRAGMA synchronous = NORMAL"))
      return "cannot use the inventory " + path_ + ": " + message();
    for (auto [s, sql] : {std::pair{&load_, load_sql()}, {&range_, range_sql()},
                          {&save_, save_sql()},
                          {&touch_, touch_sql()},
                          {&add_touch_, add_touch_sql()},
                          {&touch_fingerprint_, touch_fingerprint_sql()},
                          {&touch_place_, touch_place_sql()}, {&fingerprint_, fingerprint_sql()},
                          {&place_, place_sql()}, {&event_, event_sql()}}) {
      sqlite3_stmt* p = nullptr;
      if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &p, nullptr) !=
          SQLITE_OK)
        return "cannot use the inventory " + path_ + ": " + message();
      s->reset(p);
    }
    ready_ = true;
    return "";
  }

  // The schema's steps up to version, on a file of its own (tests).
  std::string create(int version) {
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      return message();
    return upgrade(version);
  }

  void close() {
    for (statement* s : {&load_, &range_, &save_, &touch_, &add_touch_, &touch_fingerprint_, &touch_place_,
                         &fingerprint_, &place_, &event_}) s->reset();
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    ready_ = false;
  }

  // Brings the open file to version target, a step a transaction; refuses
  // a newer file and leaves it as it is.
  std::string upgrade(int target) {
    int version = 0;
    if (!user_version(version)) {
      refused_ = sqlite3_errcode(db_) == SQLITE_NOTADB;
      return "cannot read the inventory " + path_ + ": " + message();
    }
    if (version > sqlite_schema_version) {
      refused_ = true;
      return "the inventory " + path_ + " has schema version " + std::to_string(version) +
             ", newer than this receiver's " + std::to_string(sqlite_schema_version) +
             "; it is left as it is";
    }
    const std::vector<std::string_view> steps = schema_file_steps(sqlite_schema_sql);
    if (steps.size() != static_cast<size_t>(sqlite_schema_version))
      return "the receiver's own schema of the inventory has " + std::to_string(steps.size()) +
             " steps, not " + std::to_string(sqlite_schema_version);
    for (int v = version; v < target; ++v) {
      const std::string sql = "BEGIN IMMEDIATE;" + std::string(steps[static_cast<size_t>(v)]) +
                              "PRAGMA user_version = " + std::to_string(v + 1) + ";COMMIT;";
      if (!exec(sql.c_str())) {
        const std::string why = message();
        exec("ROLLBACK");
        return "cannot bring the inventory " + path_ + " to schema version " +
               std::to_string(v + 1) + ": " + why;
      }
    }
    return "";
  }

  store_result begin() override {
    if (std::string why = prepare(); !why.empty()) {
      error_ = why;
      close();
      return store_result::down;
    }
    return exec("BEGIN IMMEDIATE") ? store_result::ok : failed();
  }
  store_result commit() override { return exec("COMMIT") ? store_result::ok : failed(); }
  // After a failure other than a lock the file is opened afresh at the next
  // begin: a file system remounted read-only keeps its open files so.
  void rollback() override {
    if (db_ && !sqlite3_get_autocommit(db_)) exec("ROLLBACK");
    if (db_ && reopen_) close();
    reopen_ = false;
  }

  store_result load_devices(std::span<const std::string> devices,
                            std::unordered_map<std::string, device_row>& rows) override {
    sqlite3_stmt* s = load_.get();
    for (const std::string& device : devices) {
      sqlite3_reset(s);
      bind(s, 1, device);
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) continue;
      if (rc != SQLITE_ROW) return failed();
      rows.emplace(device, read_row(s));
    }
    sqlite3_reset(s);
    return store_result::ok;
  }

  store_result write(const write_set& w) override {
    for (size_t d = 0; d < w.devices.size(); ++d) {
      const device_row& row = w.devices[d];
      sqlite3_stmt* s = nullptr;
      if (w.known[d] && (w.changed[d] & ~count_columns) == 0) {
        s = touch_.get();
        bind(s, 1, row.device);
        bind(s, 2, row.first_seen);
        bind(s, 3, row.last_seen);
        bind(s, 4, row.reports);
      } else {
        s = save_.get();
        for (size_t i = 0; i < device_column_count; ++i)
          std::visit([&](auto m) { bind(s, static_cast<int>(i + 1), row.*m); },
                     device_columns[i].field);
      }
      if (!step(s)) return failed();
    }
    for (const auto& f : w.fingerprints) {
      const device_row& row = w.devices[f.device];
      if (!write_fingerprint(row.device, row.address, row.duid, f.key, f.seen)) return failed();
    }
    for (const auto& p : w.places) {
      const device_row& row = w.devices[p.device];
      if (!write_place(row.device, row.address, row.duid, p.key, p.seen)) return failed();
    }
    for (const write_set::touch_write& t : w.touches) {
      const held_touch& h = *t.touch;
      sqlite3_stmt* s = add_touch_.get();
      bind(s, 1, *t.device);
      bind(s, 2, h.last_seen);
      bind(s, 3, h.reports);
      if (!step(s)) return failed();
      // A device removed since (by hand, or another program on the file)
      // stays removed: its fingerprints and places are not added again
      // without it.
      if (sqlite3_changes(db_) == 0) continue;
      for (const auto& [key, seen] : h.fingerprints) {
        sqlite3_stmt* f = touch_fingerprint_.get();
        bind(f, 1, *t.device);
        bind(f, 2, int64_t{key.family});
        bind(f, 3, key.fingerprint);
        if (!touch_span(f, 4, seen)) return failed();
        if (sqlite3_changes(db_) == 0 &&
            !write_fingerprint(*t.device, h.address, h.duid, key, seen))
          return failed();
      }
      for (const auto& [key, seen] : h.places) {
        sqlite3_stmt* p = touch_place_.get();
        bind(p, 1, *t.device);
        bind(p, 2, key.agent);
        bind(p, 3, key.vlan);
        bind(p, 4, key.relay_address);
        if (!touch_span(p, 5, seen)) return failed();
        if (sqlite3_changes(db_) == 0 && !write_place(*t.device, h.address, h.duid, key, seen))
          return failed();
      }
    }
    for (const device_event& e : w.events) {
      sqlite3_stmt* s = event_.get();
      bind(s, 1, e.time);
      sqlite3_bind_text(s, 2, event_kind_names[static_cast<size_t>(e.kind)], -1, SQLITE_STATIC);
      bind(s, 3, e.device);
      bind(s, 4, e.address);
      bind(s, 5, e.duid);
      bind(s, 6, int64_t{e.family});
      bind(s, 7, e.old_value);
      bind(s, 8, e.new_value);
      bind(s, 9, e.agent);
      if (!step(s)) return failed();
    }
    return store_result::ok;
  }

  store_result devices_after(const std::string& after, size_t limit,
                             std::vector<device_row>& rows) override {
    rows.clear();
    sqlite3_stmt* s = range_.get();
    bind(s, 1, after);
    bind(s, 2, static_cast<int64_t>(limit));
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) rows.push_back(read_row(s));
    const store_result result = rc == SQLITE_DONE ? store_result::ok : failed();
    sqlite3_reset(s);
    return result;
  }

  store_result count_devices(uint64_t& count) override {
    if (!ready_) return store_result::down;
    sqlite3_stmt* p = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM devices", -1, &p, nullptr) != SQLITE_OK)
      return failed();
    statement s(p);
    if (sqlite3_step(p) != SQLITE_ROW) return failed();
    count = static_cast<uint64_t>(sqlite3_column_int64(p, 0));
    return store_result::ok;
  }

  store_result newest_time_of_agent(const std::string& agent, std::string& time) override {
    time.clear();
    if (!ready_) return store_result::down;
    sqlite3_stmt* p = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT max(last_seen) FROM places WHERE agent = ?1", -1, &p,
                           nullptr) != SQLITE_OK)
      return failed();
    statement s(p);
    bind(p, 1, agent);
    if (sqlite3_step(p) != SQLITE_ROW) return failed();
    time = column_text(p, 0).value_or("");
    return store_result::ok;
  }

  std::string error() const override { return error_; }

  store_result prune(const prune_batch& b, prune_outcome& o) override {
    if (!ready_) return store_result::down;
    error_ = run_sqlite_batch(db_, b, o);
    return error_.empty() ? store_result::ok : store_result::down;
  }

  // The file is the receiver's own: an import waits until no receiver
  // writes it (docs/inventory.md).
  bool sole_writer() const override { return true; }

 private:
  // SQLite's text, and the system's where a system call failed ("unable to
  // open database file (Read-only file system)").
  std::string message() const {
    if (!db_) return "out of memory";
    std::string text = sqlite3_errmsg(db_);
    if (const int e = sqlite3_system_errno(db_); e != 0) text += std::string(" (") + std::strerror(e) + ")";
    return text;
  }

  // Every failure of a file leaves the batch for later: a lock, a full disk,
  // a file made read-only, an I/O error all pass.
  store_result failed() {
    error_ = path_ + ": " + message();
    const int code = sqlite3_errcode(db_);
    reopen_ = code != SQLITE_BUSY && code != SQLITE_LOCKED;
    return store_result::down;
  }

  bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  // Binds a span's first_seen, last_seen and reports from index at on, and
  // runs the statement.
  static bool touch_span(sqlite3_stmt* s, int at, const seen_span& seen) {
    bind(s, at, seen.first_seen);
    bind(s, at + 1, seen.last_seen);
    bind(s, at + 2, seen.reports);
    return step(s);
  }

  bool write_fingerprint(const std::string& device, const std::optional<std::string>& address,
                         const std::optional<std::string>& duid, const fingerprint_key& key,
                         const seen_span& seen) {
    sqlite3_stmt* s = fingerprint_.get();
    bind(s, 1, device);
    bind(s, 2, address);
    bind(s, 3, duid);
    bind(s, 4, int64_t{key.family});
    bind(s, 5, key.fingerprint);
    bind(s, 6, seen.first_seen);
    bind(s, 7, seen.last_seen);
    bind(s, 8, seen.reports);
    return step(s);
  }

  bool write_place(const std::string& device, const std::optional<std::string>& address,
                   const std::optional<std::string>& duid, const place_key& key,
                   const seen_span& seen) {
    sqlite3_stmt* s = place_.get();
    bind(s, 1, device);
    bind(s, 2, address);
    bind(s, 3, duid);
    bind(s, 4, key.agent);
    bind(s, 5, key.vlan);
    bind(s, 6, key.relay_address);
    bind(s, 7, seen.first_seen);
    bind(s, 8, seen.last_seen);
    bind(s, 9, seen.reports);
    return step(s);
  }

  // Runs a bound statement to its end and clears its bindings' use.
  static bool step(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
  }

  bool user_version(int& version) {
    sqlite3_stmt* p = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &p, nullptr) != SQLITE_OK) return false;
    statement s(p);
    if (sqlite3_step(p) != SQLITE_ROW) return false;
    version = sqlite3_column_int(p, 0);
    return true;
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  bool ready_ = false;    // open, current and prepared
  bool refused_ = false;  // a file this receiver must never write
  bool reopen_ = false;   // the last failure asks for the file afresh
  statement load_, range_, save_, touch_, add_touch_, touch_fingerprint_, touch_place_, fingerprint_, place_, event_;
  std::string error_;
};

}  // namespace

std::unique_ptr<inventory_store> make_sqlite_store(const std::string& path) {
  return std::make_unique<sqlite_store>(path);
}

std::string sqlite_create_schema(const std::string& path, int version) {
  sqlite_store store(path);
  return store.create(version);
}
