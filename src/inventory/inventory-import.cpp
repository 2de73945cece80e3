#include "inventory-import.h"

#include <simdjson.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "inventory-worker.h"

namespace {

namespace od = simdjson::ondemand;

// At most this many bad lines are named; the rest are counted.
constexpr uint64_t bad_lines_named = 5;

simdjson::error_code plain_string(od::value v, std::optional<std::string>& out) {
  bool is_null = false;
  if (auto e = v.is_null().get(is_null)) return e;
  if (is_null) {
    out.reset();
    return simdjson::SUCCESS;
  }
  std::string_view s;
  if (auto e = v.get_string().get(s)) return e;
  out.emplace(s);
  return simdjson::SUCCESS;
}

// The JSON text of a value as the line has it, once it is of the kind the
// key writes (or null): a string with its quotes and escapes, a number, true
// or false, an array of numbers as "[1,2]". text is scratch room for what
// is not taken from the line as it stands.
simdjson::error_code value_text(od::value v, key_encoding encoding, std::string& text,
                                std::string_view& out) {
  bool is_null = false;
  if (auto e = v.is_null().get(is_null)) return e;
  if (is_null) {
    out = "null";
    return simdjson::SUCCESS;
  }
  switch (encoding) {
    case key_encoding::text:
    case key_encoding::plain:
    case key_encoding::hex: {
      od::json_type t;
      if (auto e = v.type().get(t)) return e;
      if (t != od::json_type::string) return simdjson::INCORRECT_TYPE;
      // The token runs on to the next structural character.
      std::string_view token = v.raw_json_token();
      while (!token.empty() && token.back() != '"') token.remove_suffix(1);
      if (token.size() < 2) return simdjson::INCORRECT_TYPE;
      out = token;
      return simdjson::SUCCESS;
    }
    case key_encoding::number: {
      uint64_t n = 0;
      if (auto e = v.get_uint64().get(n)) return e;
      text = std::to_string(n);
      out = text;
      return simdjson::SUCCESS;
    }
    case key_encoding::numbers: {
      od::array a;
      if (auto e = v.get_array().get(a)) return e;
      text = "[";
      for (auto item : a) {
        uint64_t n = 0;
        if (auto e = item.get_uint64().get(n)) return e;
        if (text.size() > 1) text += ',';
        text += std::to_string(n);
      }
      text += ']';
      out = text;
      return simdjson::SUCCESS;
    }
    case key_encoding::boolean: {
      bool b = false;
      if (auto e = v.get_bool().get(b)) return e;
      out = b ? "true" : "false";
      return simdjson::SUCCESS;
    }
    case key_encoding::object:
      break;
  }
  return simdjson::INCORRECT_TYPE;
}

struct line_parser {
  od::parser parser;
  std::string padded;
  std::string scratch;

  std::optional<device_report> parse(std::string_view line, std::string& why) {
    why.clear();
    padded.assign(line);
    padded.reserve(line.size() + simdjson::SIMDJSON_PADDING);
    od::document doc;
    const auto fail = [&why](std::string_view what, simdjson::error_code e) {
      why = std::string(what) + ": " + simdjson::error_message(e);
      return std::nullopt;
    };
    if (auto e = parser.iterate(padded.data(), padded.size(), padded.capacity()).get(doc))
      return fail("not JSON", e);
    od::object o;
    if (auto e = doc.get_object().get(o)) return fail("not a JSON object", e);

    std::optional<std::string> sender, status, link;
    for (auto [key, out] : {std::pair{"sender", &sender}, {"status", &status}, {"link", &link}}) {
      od::value v;
      if (auto e = o.find_field_unordered(key).get(v)) return fail(key, e);
      if (auto e = plain_string(v, *out)) return fail(key, e);
    }
    if (!sender || !status) return fail("sender or status", simdjson::INCORRECT_TYPE);
    // A rejected report, or one without a DHCP message: nothing to take.
    if (*status != "ok" || !link) return std::nullopt;
    // Every key the device report takes, read as the line wrote it and
    // handed to the same rule the live report goes through.
    device_report r;
    for (const json_key& k : json_keys) {
      if (k.field == device_field::none) continue;
      od::value v;
      std::string_view text;
      if (auto e = o.find_field_unordered(k.name).get(v)) return fail(k.name, e);
      if (auto e = value_text(v, k.encoding, scratch, text)) return fail(k.name, e);
      if (!device_report_take(r, k, text)) return fail(k.name, simdjson::INCORRECT_TYPE);
    }
    device_report_finish(r);
    return r;
  }
};

// Reads a file, plain or gzip, a line at a time.
class line_reader {
 public:
  explicit line_reader(const std::string& path) : file_(gzopen(path.c_str(), "rb")) {}
  ~line_reader() {
    if (file_) gzclose(file_);
  }
  bool is_open() const { return file_ != nullptr; }
  // The next line without its newline; false at the end or on an error
  // (error() says which).
  bool next(std::string& line) {
    line.clear();
    for (;;) {
      if (at_ == end_) {
        const int n = gzread(file_, buffer_, sizeof buffer_);
        if (n < 0) {
          int code = 0;
          error_ = gzerror(file_, &code);
          return false;
        }
        if (n == 0) return !line.empty();
        at_ = 0;
        end_ = static_cast<size_t>(n);
      }
      const void* nl = std::memchr(buffer_ + at_, '\n', end_ - at_);
      const size_t stop = nl ? static_cast<size_t>(static_cast<const char*>(nl) - buffer_) : end_;
      line.append(buffer_ + at_, stop - at_);
      at_ = nl ? stop + 1 : stop;
      if (nl) return true;
    }
  }
  const std::string& error() const { return error_; }

 private:
  gzFile file_;
  char buffer_[1 << 16];
  size_t at_ = 0;
  size_t end_ = 0;
  std::string error_;
};

}  // namespace

std::optional<device_report> device_report_of_line(std::string_view line, std::string& why) {
  static thread_local line_parser p;
  return p.parse(line, why);
}

std::string import_files(inventory_writer& writer, const std::vector<std::string>& files,
                         import_counts& counts, std::FILE* log, const char* program) {
  std::string line;
  std::string why;
  line_parser parser;
  // The newest report the inventory held of each agent before the import,
  // read when the agent's first line comes (before any line of it is
  // taken). An agent's lines come in time order in its receiver's files.
  std::unordered_map<std::string, std::string> newest_of_agent;
  for (const std::string& path : files) {
    auto reader = std::make_unique<line_reader>(path);
    if (!reader->is_open()) return "cannot open " + path + ": " + std::strerror(errno);
    uint64_t number = 0;
    while (reader->next(line)) {
      ++number;
      if (line.empty()) continue;
      std::optional<device_report> r = parser.parse(line, why);
      if (!r) {
        if (why.empty()) {
          ++counts.skipped;
          continue;
        }
        if (++counts.bad <= bad_lines_named)
          std::fprintf(log, "%s: %s:%llu: not a report line (%s)\n", program, path.c_str(),
                       static_cast<unsigned long long>(number), why.c_str());
        continue;
      }
      auto newest = newest_of_agent.find(r->agent);
      if (newest == newest_of_agent.end()) {
        std::string time;
        // Between two writes of the import, so in a transaction of its own;
        // what the import holds of the agent's places is written first.
        if (!writer.flush_held() ||
            writer.store().newest_time_of_agent(r->agent, time) != store_result::ok)
          return "cannot read the inventory: " + writer.store().error();
        newest = newest_of_agent.emplace(r->agent, std::move(time)).first;
      }
      if (!newest->second.empty() && r->time <= newest->second) {
        ++counts.skipped;
        continue;
      }
      ++counts.taken;
      if (!writer.import(std::move(*r))) return "cannot write the inventory: " + writer.why();
    }
    if (!reader->error().empty()) return "cannot read " + path + ": " + reader->error();
  }
  if (!writer.import_finish()) return "cannot write the inventory: " + writer.why();
  return "";
}
