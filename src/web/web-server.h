// The receiver's web view (-W): a read-only HTTP server on a thread of its
// own (libmicrohttpd's), reading the inventory through a connection of its
// own and the receiver's counts through the snapshot the receiving thread
// publishes. Nothing here is ever waited for by the receiving thread: it
// fills a snapshot of its own and hands it over with one atomic exchange.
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

// The snapshots between one writer (the receiving thread) and one reader
// (the server's thread), as a triple buffer: each owns a slot, and the third
// changes hands by an atomic exchange of its index, with a bit that says it
// holds a snapshot the reader has not taken. Neither ever waits for the
// other, and no slot is touched by both at once.
class snapshot_exchange {
 public:
  // The writer's slot, to fill before publish().
  web_snapshot& back() { return slots_[back_]; }
  // Hands the writer's slot over; the writer gets the one handed back.
  void publish() { back_ = middle_.exchange(back_ | fresh, std::memory_order_acq_rel) & index; }
  // The reader's slot, after taking the latest published one if there is one.
  const web_snapshot& latest() {
    if (middle_.load(std::memory_order_acquire) & fresh)
      front_ = middle_.exchange(front_, std::memory_order_acq_rel) & index;
    return slots_[front_];
  }

 private:
  static constexpr uint8_t fresh = 4, index = 3;
  std::array<web_snapshot, 3> slots_;
  uint8_t back_ = 0, front_ = 1;
  std::atomic<uint8_t> middle_{2};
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
  // The receiving thread's snapshot to fill, and the hand-over that makes it
  // the one the pages and /metrics show from then on.
  web_snapshot& next_snapshot() { return snapshots_.back(); }
  void publish() { snapshots_.publish(); }

  // For the access handler, on the server's thread.
  struct state;

 private:
  snapshot_exchange snapshots_;
  std::unique_ptr<state> state_;
};
