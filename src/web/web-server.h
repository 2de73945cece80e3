// The receiver's web view (-W): a read-only HTTP server on a thread of its
// own (libmicrohttpd's), reading the inventory through a connection of its
// own and the receiver's counts through the snapshot the receiving thread
// publishes. Nothing here is ever waited for by the receiving thread: it
// only stores a new snapshot, an atomic exchange of a pointer.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "web-pages.h"

struct web_settings {
  sockaddr_in address{};
  std::string where;                         // the address as lines show it
  std::optional<std::string> password_file;  // "user:password" on its first line
  std::optional<std::string> certificate;    // PEM files for TLS
  std::optional<std::string> key;
  std::optional<std::string> inventory;      // -D: an SQLite file or a postgresql:// URI
};

// The limits a client meets.
inline constexpr unsigned web_max_connections = 64;
inline constexpr unsigned web_max_connections_per_address = 16;
inline constexpr unsigned web_idle_seconds = 15;
// A request's line and headers together; a larger one is refused by the
// library (431) before any page is made.
inline constexpr size_t web_request_bytes = 16 * 1024;

// Whether an address is a loopback one (127.0.0.0/8).
bool web_loopback(const sockaddr_in& a);

// Why the settings may not serve (an address other than loopback without a
// password file, or without TLS), or "".
std::string web_settings_refusal(const web_settings& s);

// The password file's credentials ("user:password", its first line), or a
// refusal in why: a file that cannot be read, an empty first line, one
// without a colon, or one longer than 1,024 bytes.
std::optional<std::string> read_web_credentials(const std::string& path, std::string& why);

// Compares two secrets in a time that depends on their lengths only, not on
// where they first differ.
bool same_secret(std::string_view a, std::string_view b);

// The good reports a minute and an hour, kept by the receiving thread from
// its count of good reports, noted at each snapshot.
class report_tally {
 public:
  // Notes the count of good reports at now (seconds since the epoch), and
  // fills the snapshot's figures from what was noted.
  void note(uint64_t good, double now, web_snapshot& out);

 private:
  std::deque<std::pair<double, uint64_t>> minute_;  // (time, count), the last 60 s and one before
  std::array<uint64_t, 48> hourly_{};
  int64_t hour_ = -1;
  uint64_t last_ = 0;
};

class web_server {
 public:
  web_server();
  web_server(const web_server&) = delete;
  web_server& operator=(const web_server&) = delete;
  ~web_server();

  // Binds the address and starts serving; "" or a one-line refusal.
  std::string start(const web_settings& s);
  // Stops serving: closes the listening socket and every connection.
  void stop();
  // Makes s the snapshot that the pages and /metrics show from now on.
  void publish(std::shared_ptr<const web_snapshot> s) { latest_.store(std::move(s)); }

  // For the access handler, on the server's thread.
  struct state;

 private:
  std::atomic<std::shared_ptr<const web_snapshot>> latest_;
  std::unique_ptr<state> state_;
};
