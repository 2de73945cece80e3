// The PostgreSQL store's parts that need no server: which targets it takes,
// which it refuses before connecting, and the steps it reads out of the
// shipped schema file. tests/e2e/test_inventory_postgresql.py runs it
// against a real server.
#include "inventory-postgresql.h"

#include <string>

#include <gtest/gtest.h>

#include "inventory-postgresql-schema.h"
#include "inventory-sqlite.h"

namespace {

TEST(PostgreSQLStore, TakesPostgresqlAndPostgresUrisOnly) {
  const struct {
    const char* target;
    bool postgresql;
  } cases[] = {
      {"postgresql://velm@db.example/velm", true},
      {"postgres:///velm?host=/run/postgresql", true},
      {"inventory.sqlite", false},
      {"/var/lib/velm-report-receiver/postgresql://x", false},
      {"postgresql:", false},
      {"mysql://velm@db/velm", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(is_postgresql_target(c.target), c.postgresql);
  }
}

TEST(PostgreSQLStore, RefusesAPasswordInTheTargetAndWhatLibpqCannotReadWithoutShowingIt) {
  const struct {
    const char* target;
    const char* refusal;  // nullptr: taken (connected only by open)
  } cases[] = {
      {"postgresql://velm:s3cret@db.example/velm", "a password in the PostgreSQL target"},
      {"postgres://velm@db.example/velm?password=s3cret", "a password in the PostgreSQL target"},
      {"postgresql:///velm?host=/tmp&password=s3cret&sslmode=require",
       "a password in the PostgreSQL target"},
      // libpq's reasons quote what they could not read, here the password.
      {"postgresql://velm:s3cret@[::1/velm", "cannot read the PostgreSQL target"},
      {"postgresql://velm:s3%zzcret@db.example/velm", "cannot read the PostgreSQL target"},
      {"postgresql://velm@db.example/velm?password=s3%zzcret", "cannot read the PostgreSQL target"},
      {"postgresql://velm@db.example:notaport/velm", nullptr},  // libpq reads the port at connect
      {"postgresql://velm:@db.example/velm", nullptr},          // an empty password is none
      {"postgresql://velm@db.example/velm?passfile=/run/credentials/x/pgpass&sslmode=verify-full",
       nullptr},
      {"postgresql:///velm?host=/var/run/postgresql", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string refusal;
    const auto store = make_postgresql_store(c.target, refusal);
    if (c.refusal) {
      EXPECT_EQ(store, nullptr);
      EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << refusal;
      EXPECT_EQ(refusal.find("s3cret"), std::string::npos) << refusal;
      EXPECT_EQ(refusal.find('\n'), std::string::npos);
    } else {
      EXPECT_NE(store, nullptr) << refusal;
    }
  }
}

TEST(PostgreSQLSchema, TheShippedFileHoldsTheStepsOfTheSharedVersionAndSetsThatVersion) {
  const auto steps = postgresql_schema_steps();
  // The same version as the SQLite file's, step for step.
  ASSERT_EQ(steps.size(), static_cast<size_t>(sqlite_schema_version));
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steps[i].rfind("-- step " + std::to_string(i + 1), 0), 0u);
    // What psql alone runs (the transaction, the version) is outside.
    EXPECT_EQ(steps[i].find("BEGIN"), std::string_view::npos);
    EXPECT_EQ(steps[i].find("schema_version ("), i == 0 ? steps[i].find("schema_version (")
                                                        : std::string_view::npos);
    EXPECT_EQ(steps[i].find("INSERT INTO schema_version"), std::string_view::npos);
  }
  EXPECT_NE(steps[0].find("CREATE TABLE IF NOT EXISTS devices"), std::string_view::npos);
  EXPECT_NE(steps[1].find("CREATE INDEX IF NOT EXISTS events_time"), std::string_view::npos);
  // The file, run by hand, sets the version the steps reach and stops at a
  // newer one.
  const std::string latest = std::to_string(steps.size());
  const std::string_view sql = postgresql_schema_sql;
  EXPECT_NE(sql.find("INSERT INTO schema_version (version) VALUES (" + latest + ");"),
            std::string_view::npos);
  EXPECT_NE(sql.find("IF found > " + latest + " THEN"), std::string_view::npos);
  EXPECT_NE(postgresql_schema_file().find("/velm-report-receiver/inventory-postgresql.sql"),
            std::string_view::npos);
}

}  // namespace
