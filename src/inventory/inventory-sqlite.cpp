#include "inventory-sqlite.h"

#include <sqlite3.h>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace {

// The schema, one step a version: step i brings a file from version i to
// i + 1. A step is never changed once released; a new version is a new step.
constexpr std::array<const char*, sqlite_schema_version> schema_steps = {
    // 1: the tables.
    "CREATE TABLE devices ("
    " device TEXT PRIMARY KEY, address TEXT, duid TEXT,"
    " first_seen TEXT NOT NULL, last_seen TEXT NOT NULL, reports INTEGER NOT NULL,"
    " fingerprint4 TEXT, fingerprint6 TEXT, hostname TEXT, fqdn TEXT, vendor_class TEXT,"
    " enterprise INTEGER, client_id TEXT, mac_local INTEGER NOT NULL,"
    " agent TEXT NOT NULL, vlan TEXT NOT NULL, relay_address TEXT, vendor_class4 TEXT,"
    " vendor_class6 TEXT);"
    "CREATE TABLE fingerprints ("
    " device TEXT NOT NULL, address TEXT, duid TEXT, family INTEGER NOT NULL,"
    " fingerprint TEXT NOT NULL, first_seen TEXT NOT NULL, last_seen TEXT NOT NULL,"
    " reports INTEGER NOT NULL, PRIMARY KEY (device, family, fingerprint));"
    "CREATE TABLE places ("
    " device TEXT NOT NULL, address TEXT, duid TEXT, agent TEXT NOT NULL, vlan TEXT NOT NULL,"
    " relay_address TEXT, first_seen TEXT NOT NULL, last_seen TEXT NOT NULL,"
    " reports INTEGER NOT NULL);"
    "CREATE UNIQUE INDEX places_key ON places (device, agent, vlan, coalesce(relay_address, ''));"
    "CREATE TABLE events ("
    " id INTEGER PRIMARY KEY, time TEXT NOT NULL, kind TEXT NOT NULL, device TEXT NOT NULL,"
    " address TEXT, duid TEXT, family INTEGER NOT NULL, old TEXT, new TEXT,"
    " agent TEXT NOT NULL);",
    // 2: indexes for the questions people ask of it.
    "CREATE INDEX IF NOT EXISTS events_time ON events (time);"
    "CREATE INDEX IF NOT EXISTS events_device ON events (device);"
    "CREATE INDEX IF NOT EXISTS devices_last_seen ON devices (last_seen);"
    "CREATE INDEX IF NOT EXISTS fingerprints_fingerprint ON fingerprints (fingerprint);"
    "CREATE INDEX IF NOT EXISTS places_agent_vlan ON places (agent, vlan);",
};

constexpr const char* load_sql =
    "SELECT device, address, duid, first_seen, last_seen, reports, fingerprint4, fingerprint6,"
    " hostname, fqdn, vendor_class, enterprise, client_id, mac_local, agent, vlan,"
    " relay_address, vendor_class4, vendor_class6 FROM devices WHERE device = ?1";
constexpr const char* save_sql =
    "INSERT INTO devices (device, address, duid, first_seen, last_seen, reports, fingerprint4,"
    " fingerprint6, hostname, fqdn, vendor_class, enterprise, client_id, mac_local, agent, vlan,"
    " relay_address, vendor_class4, vendor_class6) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9,"
    " ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19) ON CONFLICT (device) DO UPDATE SET"
    " address = excluded.address,"
    " duid = excluded.duid, first_seen = excluded.first_seen, last_seen = excluded.last_seen,"
    " reports = excluded.reports, fingerprint4 = excluded.fingerprint4,"
    " fingerprint6 = excluded.fingerprint6, hostname = excluded.hostname, fqdn = excluded.fqdn,"
    " vendor_class = excluded.vendor_class, enterprise = excluded.enterprise,"
    " client_id = excluded.client_id, mac_local = excluded.mac_local, agent = excluded.agent,"
    " vlan = excluded.vlan, relay_address = excluded.relay_address,"
    " vendor_class4 = excluded.vendor_class4, vendor_class6 = excluded.vendor_class6";
constexpr const char* fingerprint_sql =
    "INSERT INTO fingerprints (device, address, duid, family, fingerprint, first_seen, last_seen,"
    " reports) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (device, family, fingerprint)"
    " DO UPDATE SET address = excluded.address, duid = excluded.duid,"
    " first_seen = min(first_seen, excluded.first_seen),"
    " last_seen = max(last_seen, excluded.last_seen), reports = reports + excluded.reports";
constexpr const char* place_sql =
    "INSERT INTO places (device, address, duid, agent, vlan, relay_address, first_seen, last_seen,"
    " reports) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
    " ON CONFLICT (device, agent, vlan, coalesce(relay_address, '')) DO UPDATE SET"
    " address = excluded.address, duid = excluded.duid,"
    " first_seen = min(first_seen, excluded.first_seen),"
    " last_seen = max(last_seen, excluded.last_seen), reports = reports + excluded.reports";
constexpr const char* event_sql =
    "INSERT INTO events (time, kind, device, address, duid, family, old, new, agent)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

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

std::optional<std::string> column_text(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(s, i)));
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
    for (auto [s, sql] : {std::pair{&load_, load_sql}, {&save_, save_sql},
                          {&fingerprint_, fingerprint_sql}, {&place_, place_sql},
                          {&event_, event_sql}}) {
      sqlite3_stmt* p = nullptr;
      if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &p, nullptr) != SQLITE_OK)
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
    for (statement* s : {&load_, &save_, &fingerprint_, &place_, &event_}) s->reset();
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
    for (int v = version; v < target; ++v) {
      const std::string sql = std::string("BEGIN IMMEDIATE;") + schema_steps[static_cast<size_t>(v)] +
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
      device_row row;
      row.device = device;
      row.address = column_text(s, 1);
      row.duid = column_text(s, 2);
      row.first_seen = column_text(s, 3).value_or("");
      row.last_seen = column_text(s, 4).value_or("");
      row.reports = static_cast<uint64_t>(sqlite3_column_int64(s, 5));
      row.fingerprint4 = column_text(s, 6);
      row.fingerprint6 = column_text(s, 7);
      row.hostname = column_text(s, 8);
      row.fqdn = column_text(s, 9);
      row.vendor_class = column_text(s, 10);
      if (sqlite3_column_type(s, 11) != SQLITE_NULL)
        row.enterprise = static_cast<uint32_t>(sqlite3_column_int64(s, 11));
      row.client_id = column_text(s, 12);
      row.mac_local = sqlite3_column_int(s, 13) != 0;
      row.agent = column_text(s, 14).value_or("");
      row.vlan = column_text(s, 15).value_or("");
      row.relay_address = column_text(s, 16);
      row.vendor_class4 = column_text(s, 17);
      row.vendor_class6 = column_text(s, 18);
      rows.emplace(device, std::move(row));
    }
    sqlite3_reset(s);
    return store_result::ok;
  }

  store_result write(const write_set& w) override {
    for (const device_row& row : w.devices) {
      sqlite3_stmt* s = save_.get();
      bind(s, 1, row.device);
      bind(s, 2, row.address);
      bind(s, 3, row.duid);
      bind(s, 4, row.first_seen);
      bind(s, 5, row.last_seen);
      bind(s, 6, static_cast<int64_t>(row.reports));
      bind(s, 7, row.fingerprint4);
      bind(s, 8, row.fingerprint6);
      bind(s, 9, row.hostname);
      bind(s, 10, row.fqdn);
      bind(s, 11, row.vendor_class);
      if (row.enterprise)
        bind(s, 12, int64_t{*row.enterprise});
      else
        sqlite3_bind_null(s, 12);
      bind(s, 13, row.client_id);
      bind(s, 14, int64_t{row.mac_local});
      bind(s, 15, row.agent);
      bind(s, 16, row.vlan);
      bind(s, 17, row.relay_address);
      bind(s, 18, row.vendor_class4);
      bind(s, 19, row.vendor_class6);
      if (!step(s)) return failed();
    }
    for (const auto& f : w.fingerprints) {
      const device_row& row = w.devices[f.device];
      sqlite3_stmt* s = fingerprint_.get();
      bind(s, 1, row.device);
      bind(s, 2, row.address);
      bind(s, 3, row.duid);
      bind(s, 4, int64_t{f.key.family});
      bind(s, 5, f.key.fingerprint);
      bind(s, 6, f.seen.first_seen);
      bind(s, 7, f.seen.last_seen);
      bind(s, 8, static_cast<int64_t>(f.seen.reports));
      if (!step(s)) return failed();
    }
    for (const auto& p : w.places) {
      const device_row& row = w.devices[p.device];
      sqlite3_stmt* s = place_.get();
      bind(s, 1, row.device);
      bind(s, 2, row.address);
      bind(s, 3, row.duid);
      bind(s, 4, p.key.agent);
      bind(s, 5, p.key.vlan);
      bind(s, 6, p.key.relay_address);
      bind(s, 7, p.seen.first_seen);
      bind(s, 8, p.seen.last_seen);
      bind(s, 9, static_cast<int64_t>(p.seen.reports));
      if (!step(s)) return failed();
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

  store_result newest_time(std::string& time) override {
    time.clear();
    if (!ready_) return store_result::down;
    sqlite3_stmt* p = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT max(last_seen) FROM devices", -1, &p, nullptr) != SQLITE_OK)
      return failed();
    statement s(p);
    if (sqlite3_step(p) != SQLITE_ROW) return failed();
    time = column_text(p, 0).value_or("");
    return store_result::ok;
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

  std::string error() const override { return error_; }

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
  statement load_, save_, fingerprint_, place_, event_;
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
