/*
 * Serves the web view from libmicrohttpd's own thread. web_server::start() checks the settings,
 * loads the credentials and TLS files, opens the inventory, binds the socket and starts the
 * daemon, which calls answer() for requests with the server's state as context. answer() checks
 * method, password and path in that order, then gives web_page() the query and the latest snapshot
 * and sends the result. The daemon uses the state until it is stopped, so stop() ends it first and
 * frees the state afterwards. report_tally runs on the receiving thread and fills the figures that
 * the pages show.
 */
#include "web-server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include "inventory-postgresql.h"  // is_postgresql_target
#include "query.h"                 // max_params

// What the access handler needs, owned by the server.
struct web_server::state {
  MHD_Daemon* daemon = nullptr;
  int listener = -1;
  // Without a value no password is asked for. That can only be so on a loopback address, since
  // web_settings_refusal wants a password file for any other.
  std::optional<std::string> credentials;
  // Null when no inventory was given.
  std::unique_ptr<inventory_reader> reader;
  std::string certificate, key;  // kept alive while the daemon runs
  snapshot_exchange* snapshots = nullptr;  // read on the server's thread only
};

namespace {

constexpr const char* realm = "velm-report-receiver";

// Headers of every response: no framing, no sniffing of types, nothing but
// the view's own stylesheet and images, no script at all, nothing kept.
constexpr std::pair<const char*, const char*> common_headers[] = {
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy",
     "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
     "frame-ancestors 'none'; base-uri 'none'"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

MHD_Result send(MHD_Connection* c, unsigned status, const std::string& type, const std::string& body,
                bool auth_failed = false) {
  // The library copies the body, because it may still be sending after answer() has returned and
  // its web_response is gone.
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  for (const auto& [name, value] : common_headers) MHD_add_response_header(r, name, value);
  MHD_add_response_header(r, "Content-Type", type.c_str());
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(r, "Allow", "GET, HEAD");
  // The library's call for a failed log-in sets status 401 and the header naming the realm by
  // itself, so status is not passed on there.
  const MHD_Result ok = auth_failed ? MHD_queue_basic_auth_fail_response(c, realm, r)
                                    : MHD_queue_response(c, status, r);
  // This drops only the reference held here: a queued response keeps one of its own until it is
  // sent.
  MHD_destroy_response(r);
  return ok;
}

// Called by the library for each query parameter, with the vector to fill as cls. Returning MHD_NO
// ends the walk, not the request, so web_page still gets the overlong list.
MHD_Result collect(void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value,
                   size_t value_size) {
  auto* params = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  // One more than any page takes is enough to refuse the query.
  if (params->size() > max_params) return MHD_NO;
  // The sizes are used rather than the ends of C strings, so a zero byte decoded from the query
  // does not cut a value short. A name without '=' comes with a null value and is stored as "".
  params->emplace_back(std::string(key, key_size),
                       value != nullptr ? std::string(value, value_size) : std::string());
  return MHD_YES;
}

bool authorized(MHD_Connection* c, const std::string& credentials) {
  char* password = nullptr;
  char* user = MHD_basic_auth_get_username_password(c, &password);
  bool ok = false;
  if (user != nullptr && password != nullptr) {
    // The two parts are joined as the password file writes them, so one comparison covers both,
    // and a colon within the password needs no special care.
    const std::string given = std::string(user) + ":" + password;
    ok = same_secret(given, credentials);
  }
  // The library's copies of the password are wiped before they go.
  if (password != nullptr) {
    explicit_bzero(password, std::strlen(password));
    MHD_free(password);
  }
  if (user != nullptr) MHD_free(user);
  return ok;
}

MHD_Result answer(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                  const char*, size_t*, void**) {
  auto* st = static_cast<web_server::state*>(cls);
  const std::string_view m = method;
  if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD)
    return send(c, MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8",
                "only GET and HEAD: the web view is read-only\n");
  // Asked before the path is looked at, so a client without the password gets 401 for known and
  // unknown paths alike.
  if (st->credentials && !authorized(c, *st->credentials))
    return send(c, MHD_HTTP_UNAUTHORIZED, "text/plain; charset=utf-8", "a user name and password are needed\n",
                true);
  web_request req;
  req.path = url;
  req.now = std::time(nullptr);
  if (!web_known_path(req.path))
    return send(c, MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8", "no such page\n");
  MHD_get_connection_values_n(c, MHD_GET_ARGUMENT_KIND, collect, &req.params);
  // The snapshot is a reference into the reader's slot and holds until the next latest(). The
  // daemon has a single thread that answers one request at a time, so neither the slot nor the
  // inventory reader needs a lock.
  const web_response res = web_page(req, st->reader.get(), st->snapshots->latest());
  return send(c, res.status, res.content_type, res.body);
}

// An empty file counts as read, so the caller has to check for that itself.
bool read_file(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

}  // namespace

bool web_loopback(const sockaddr_in& a) { return (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

std::string web_settings_refusal(const web_settings& s) {
  // True when exactly one of the two is given. It comes before the loopback test because half a
  // TLS setting is refused on any address.
  if (s.certificate.has_value() != s.key.has_value())
    return "the web view's TLS needs both a certificate (-C) and its key (-K)";
  if (web_loopback(s.address)) return "";
  if (!s.password_file)
    return "the web view on " + s.where +
           ", not a loopback address, needs a password file (-U); or serve it on 127.0.0.1 behind a "
           "reverse proxy";
  if (!s.certificate)
    return "the web view on " + s.where +
           ", not a loopback address, needs TLS (-C and -K); or serve it on 127.0.0.1 behind a reverse "
           "proxy";
  return "";
}

std::optional<std::string> read_web_credentials(const std::string& path, std::string& why) {
  std::ifstream f(path);
  if (!f) {
    why = "cannot read the web view's password file " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string line;
  // No more than a kilobyte and a byte is read: a longer first line is refused.
  char ch;
  while (line.size() <= 1024 && f.get(ch) && ch != '\n') line += ch;
  // The carriage return goes before the length is checked. A line of 1024 bytes ending in CRLF is
  // read as 1025, loses one here and is accepted.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > 1024) {
    why = "the web view's password file " + path + " has a first line longer than 1024 bytes";
  } else if (line.empty()) {
    why = "the web view's password file " + path + " is empty";
  } else if (line.find(':') == std::string::npos || line.front() == ':') {
    // A leading colon would mean an empty user name. The refusals name the path and never quote
    // the line, which may hold the password.
    why = "the web view's password file " + path + " must hold user:password on its first line";
  } else {
    return line;
  }
  return std::nullopt;
}

bool same_secret(std::string_view a, std::string_view b) {
  const size_t n = std::max(a.size(), b.size());
  // The lengths have to count by themselves: the shorter text is padded with zeros below, so "a"
  // and "a" with a zero byte behind it would otherwise look equal. volatile keeps the compiler
  // from ending the loop early.
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

void report_tally::note(uint64_t good, double now, web_snapshot& out) {
  const auto hour = static_cast<int64_t>(now / 3600);
  // The first call only sets the starting point, so reports counted before it are not credited to
  // the current hour.
  if (hour_ < 0) {
    hour_ = hour;
    last_ = good;
  }
  if (hour > hour_) {
    // The hours gone by move to the left; the new ones start at zero.
    const auto shift = static_cast<size_t>(std::min<int64_t>(hour - hour_, 48));
    // Going upwards, each slot is read before it is overwritten. With a shift of 2, slot 45 takes
    // the value of slot 47, and slots 46 and 47 become 0. A shift of 48 clears them all.
    for (size_t i = 0; i < hourly_.size(); ++i)
      hourly_[i] = i + shift < hourly_.size() ? hourly_[i + shift] : 0;
    hour_ = hour;
  }
  // Added after the shift, so everything since the last call goes to the hour of now, even if some
  // of it came before the hour turned.
  hourly_.back() += good - last_;
  last_ = good;
  minute_.emplace_back(now, good);
  // The oldest sample kept is the newest one at least 60 s old.
  while (minute_.size() > 1 && minute_[1].first <= now - 60) minute_.pop_front();
  out.hourly = hourly_;
  out.reports = good;
  // With samples of 0 at 0 s, 100 at 30 s and 250 at 90 s, the one at 0 s has been dropped. This
  // gives 250 - 100 = 150, over the 60 s that the next line works out.
  out.reports_last_minute = good - minute_.front().second;
  out.minute_seconds = now - minute_.front().first;
  out.time = now;
}

std::string web_server::start(const web_settings& s) {
  if (std::string why = web_settings_refusal(s); !why.empty()) return why;
  // Held locally until the daemon runs, so a refusal on the way leaves state_ as it was. The
  // daemon gets pointers to the state and its texts, and these stay good when the unique_ptr is
  // moved at the end.
  auto st = std::make_unique<state>();
  st->snapshots = &snapshots_;
  if (s.password_file) {
    std::string why;
    st->credentials = read_web_credentials(*s.password_file, why);
    if (!st->credentials) return why;
  }
  if (s.certificate) {
    if (!read_file(*s.certificate, st->certificate) || st->certificate.empty())
      return "cannot read the web view's certificate " + *s.certificate;
    // The key is known to be there, as web_settings_refusal lets no certificate through without
    // one.
    if (!read_file(*s.key, st->key) || st->key.empty())
      return "cannot read the web view's key " + *s.key;
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
      return "this libmicrohttpd has no TLS";
  }
  if (s.inventory)
    st->reader = is_postgresql_target(*s.inventory) ? make_postgresql_reader(*s.inventory)
                                                    : make_sqlite_reader(*s.inventory);

  // The socket is the view's own, so that a failure to bind says why.
  st->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (st->listener < 0) return std::string("cannot make the web view's socket: ") + std::strerror(errno);
  const int on = 1;
  // Lets a restarted receiver bind again while connections of the previous run still linger in
  // TIME_WAIT.
  setsockopt(st->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(st->listener, reinterpret_cast<const sockaddr*>(&s.address), sizeof s.address) != 0 ||
      listen(st->listener, 64) != 0) {
    // The text is made before close(), which may change errno.
    const std::string why = "cannot serve the web view on " + s.where + ": " + std::strerror(errno);
    close(st->listener);
    return why;
  }

  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO;
  if (s.certificate) flags |= MHD_USE_TLS;
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_LISTEN_SOCKET, st->listener, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, web_max_connections, nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, web_max_connections_per_address, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, web_idle_seconds, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(web_request_bytes), nullptr},
  };
  if (s.certificate) {
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, st->certificate.data()});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, st->key.data()});
  }
  // The library reads the array up to this item, so it has to be added last.
  options.push_back({MHD_OPTION_END, 0, nullptr});

  // The server's thread takes no signal: the receiver reads its own from a
  // signalfd in the main thread, and a closed connection is an error of the
  // write (EPIPE), never SIGPIPE.
  sigset_t all, before;
  // A new thread inherits the signal mask of the one that makes it, so everything is blocked just
  // for the start and the caller's mask is put back whether or not the start succeeds.
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  // The port is 0 because the listening socket is handed over already bound.
  st->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, answer, st.get(), MHD_OPTION_ARRAY,
                                options.data(), MHD_OPTION_END);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (st->daemon == nullptr) {
    close(st->listener);
    return "cannot start the web view on " + s.where + (s.certificate ? " (is the certificate and key PEM?)" : "");
  }
  state_ = std::move(st);
  return "";
}

web_server::web_server() = default;
web_server::~web_server() { stop(); }

void web_server::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (!state_) return;
  // Returns only when the server's thread has ended, so from here on nothing else uses the state.
  if (state_->daemon != nullptr) MHD_stop_daemon(state_->daemon);
  // MHD_stop_daemon closes the listening socket it was given.
  explicit_bzero(state_->key.data(), state_->key.size());
  state_.reset();
}
