// The web view's reader of the SQLite file: opened read-only, so that it can
// write nothing, and in WAL mode (the writer set it), so that a read sees the
// last whole write while the next one is made and neither waits for the
// other.
#include <sqlite3.h>

#include <chrono>
#include <map>

#include "web-source.h"

namespace {

class sqlite_reader final : public inventory_reader {
 public:
  explicit sqlite_reader(std::string path) : path_(std::move(path)) {}
  ~sqlite_reader() override { close(); }

  std::string begin() override {
    if (db_ == nullptr) {
      if (std::string why = open(); !why.empty()) return why;
    }
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(reader_budget_ms);
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::string why = sqlite3_errmsg(db_);
      close();
      return why;
    }
    return "";
  }

  void end() override {
    if (db_ != nullptr) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }

  std::string query(std::string_view sql, std::span<const std::string> params,
                    std::vector<web_row>& rows) override {
    if (db_ == nullptr) return "the inventory is not open";
    sqlite3_stmt* st = prepared(sql);
    if (st == nullptr) return sqlite3_errmsg(db_);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    for (size_t i = 0; i < params.size(); ++i)
      sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].data(),
                        static_cast<int>(params[i].size()), SQLITE_STATIC);
    const int columns = sqlite3_column_count(st);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      web_row& r = rows.emplace_back();
      r.reserve(static_cast<size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        if (sqlite3_column_type(st, c) == SQLITE_NULL) {
          r.emplace_back(std::nullopt);
        } else {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          r.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(st, c))));
        }
      }
    }
    std::string why;
    if (rc != SQLITE_DONE)
      why = rc == SQLITE_INTERRUPT ? "the query took too long" : sqlite3_errmsg(db_);
    sqlite3_reset(st);
    return why;
  }

  const char* backend() const override { return "sqlite"; }

 private:
  std::string open() {
    // The URI form keeps a file name with '?' or '#' as it is; mode=ro as
    // the flags say.
    const int rc = sqlite3_open_v2(path_.c_str(), &db_,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      close();
      return path_ + ": " + why;
    }
    // A checkpoint's brief lock is waited for, not longer.
    sqlite3_busy_timeout(db_, 200);
    sqlite3_exec(db_, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
    // Every thousand steps of the engine the budget is looked at.
    sqlite3_progress_handler(
        db_, 1000,
        [](void* self) -> int {
          return std::chrono::steady_clock::now() > static_cast<sqlite_reader*>(self)->deadline_;
        },
        this);
    return "";
  }

  void close() {
    for (auto& [sql, st] : statements_) sqlite3_finalize(st);
    statements_.clear();
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }

  // The page's statements are a few fixed texts: each is prepared once.
  sqlite3_stmt* prepared(std::string_view sql) {
    const auto it = statements_.find(std::string(sql));
    if (it != statements_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &st, nullptr) != SQLITE_OK)
      return nullptr;
    statements_.emplace(std::string(sql), st);
    return st;
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> statements_;
  std::chrono::steady_clock::time_point deadline_{};
};

}  // namespace

std::unique_ptr<inventory_reader> make_sqlite_reader(const std::string& path) {
  return std::make_unique<sqlite_reader>(path);
}
