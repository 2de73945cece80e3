// The web view's reader of a PostgreSQL inventory: a connection of its own
// beside the writer's, every request one read-only transaction at
// repeatable read (one snapshot for all of a page's queries), each
// statement bounded by statement_timeout.
#include <libpq-fe.h>

#include "web-source.h"

namespace {

// The shared dialect in PostgreSQL's words: ?N is $N (the pages' statements
// hold no '?' but their parameters, in no string literal), and SQLite's
// LIKE, blind to the case of ASCII letters, is ILIKE.
std::string postgresql_text(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql.substr(i).starts_with(" LIKE ")) {
      out += " ILIKE ";
      i += 5;
    } else {
      out += sql[i] == '?' ? '$' : sql[i];
    }
  }
  return out;
}

class postgresql_reader final : public inventory_reader {
 public:
  explicit postgresql_reader(std::string uri) : uri_(std::move(uri)) {}
  ~postgresql_reader() override {
    if (conn_ != nullptr) PQfinish(conn_);
  }

  std::string begin() override {
    if (conn_ != nullptr && PQstatus(conn_) != CONNECTION_OK) {
      PQfinish(conn_);
      conn_ = nullptr;
    }
    if (conn_ == nullptr) {
      if (std::string why = connect(); !why.empty()) return why;
    }
    return command("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  }

  void end() override {
    if (conn_ != nullptr) command("ROLLBACK");
  }

  std::string query(std::string_view sql, std::span<const std::string> params,
                    std::vector<web_row>& rows) override {
    if (conn_ == nullptr) return "the inventory is not connected";
    const std::string text = postgresql_text(sql);
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* res = PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0);
    std::string why;
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      why = PQresultErrorMessage(res);
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    } else {
      const int n = PQntuples(res), columns = PQnfields(res);
      for (int i = 0; i < n; ++i) {
        web_row& r = rows.emplace_back();
        for (int c = 0; c < columns; ++c) {
          if (PQgetisnull(res, i, c))
            r.emplace_back(std::nullopt);
          else
            r.emplace_back(std::string(PQgetvalue(res, i, c),
                                       static_cast<size_t>(PQgetlength(res, i, c))));
        }
      }
    }
    PQclear(res);
    return why;
  }

  const char* backend() const override { return "postgresql"; }

 private:
  std::string connect() {
    conn_ = PQconnectdb(uri_.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string why = PQerrorMessage(conn_);
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      PQfinish(conn_);
      conn_ = nullptr;
      return why;
    }
    // Nothing this connection runs may write, and no statement runs longer
    // than a request may take.
    const std::string settings = "SET default_transaction_read_only = on; SET statement_timeout = " +
                                 std::to_string(reader_budget_ms) +
                                 "; SET application_name = 'velm-report-receiver web view'";
    return command(settings.c_str());
  }

  std::string command(const char* sql) {
    PGresult* res = PQexec(conn_, sql);
    std::string why;
    if (PQresultStatus(res) != PGRES_COMMAND_OK) why = PQresultErrorMessage(res);
    PQclear(res);
    return why;
  }

  std::string uri_;
  PGconn* conn_ = nullptr;
};

}  // namespace

std::unique_ptr<inventory_reader> make_postgresql_reader(const std::string& uri) {
  return std::make_unique<postgresql_reader>(uri);
}
