#include "ieee-registry.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <csv.h>

namespace {

// One list of the registry: its file, the word in its Registry column and
// the hex digits of its assignments (so the prefix's bits are 4 times that).
struct registry_list {
  const char* file;
  const char* registry;
  size_t digits;
  size_t table;   // index into the blocks by length: 0 for 36 bits, 1 for 28, 2 for 24
};
constexpr std::array<registry_list, 4> lists{{
    {"oui.csv", "MA-L", 6, 2},
    {"mam.csv", "MA-M", 7, 1},
    {"oui36.csv", "MA-S", 9, 0},
    {"iab.csv", "IAB", 9, 0},
}};
constexpr uint8_t table_bits[3] = {36, 28, 24};

// No field of the registry comes near this; a field that grows past it is
// no registry's, and libcsv is refused the memory (its parse then fails)
// rather than letting a damaged file take what it likes.
constexpr size_t max_field_bytes = 16 * 1024;
void* bounded_realloc(void* p, size_t n) { return n > max_field_bytes ? nullptr : std::realloc(p, n); }

constexpr size_t max_fields = 4;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One record as read, before the names are stored once each.
struct raw_block {
  uint64_t prefix;
  uint32_t name;     // offset in the names read
  uint16_t length;
  uint8_t table;
};

// The state of one file's parse, which libcsv's callbacks fill.
struct csv_reader {
  const registry_list* list;
  std::vector<std::string> fields;   // of the record being read, at most max_fields kept
  size_t field_count = 0;
  size_t records = 0;                // records read, the header included
  std::string fault;                 // the first fault, empty while there is none
  // Every list's records, as read: the owners' names back to back (each
  // list's rows point into it). Two large buffers rather than a string a
  // record, so that what the load leaves behind is freed whole.
  std::string* names;
  std::vector<raw_block>* rows;

  void record() {
    ++records;
    if (!fault.empty()) return;
    if (field_count != max_fields) {
      fault = "record " + std::to_string(records) + " has " + std::to_string(field_count) +
              " fields, not 4";
      return;
    }
    if (records == 1) {
      if (fields[0] != "Registry" || fields[1] != "Assignment")
        fault = "its first record is not the header Registry,Assignment,...";
      return;
    }
    if (fields[0] != list->registry) {
      fault = "record " + std::to_string(records) + " is of the registry \"" +
              fields[0].substr(0, 16) + "\", not " + list->registry;
      return;
    }
    const std::string& a = fields[1];
    uint64_t prefix = 0;
    bool hex = a.size() == list->digits;
    for (size_t i = 0; hex && i < a.size(); ++i) {
      int v = hex_value(a[i]);
      hex = v >= 0;
      prefix = prefix << 4 | static_cast<uint64_t>(v < 0 ? 0 : v);
    }
    if (!hex) {
      fault = "record " + std::to_string(records) + " has the assignment \"" + a.substr(0, 16) +
              "\", not " + std::to_string(list->digits) + " hex digits";
      return;
    }
    // The owner's name on one line: control characters (a name never has
    // one, an address often has a line break) become spaces, and the ends
    // are trimmed.
    std::string name = fields[2];
    for (char& c : name)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    size_t b = name.find_first_not_of(' '), e = name.find_last_not_of(' ');
    std::string_view kept = b == std::string::npos ? std::string_view() : std::string_view(name).substr(b, e - b + 1);
    kept = kept.substr(0, UINT16_MAX);
    rows->push_back({prefix, static_cast<uint32_t>(names->size()), static_cast<uint16_t>(kept.size()),
                     static_cast<uint8_t>(list->table)});
    names->append(kept);
  }
};

extern "C" void on_field(void* s, size_t len, void* data) {
  auto* r = static_cast<csv_reader*>(data);
  if (r->field_count < max_fields)
    r->fields[r->field_count].assign(s ? static_cast<const char*>(s) : "", s ? len : 0);
  ++r->field_count;
}

extern "C" void on_record(int, void* data) {
  auto* r = static_cast<csv_reader*>(data);
  r->record();
  r->field_count = 0;
}

using file_ptr = std::unique_ptr<FILE, int (*)(FILE*)>;

// Reads one list with libcsv (RFC 4180: quoted fields may hold commas,
// doubled quotes and line breaks). Returns the fault, empty when the file
// was read whole.
std::string read_list(const std::string& path, csv_reader& reader) {
  file_ptr f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return std::strerror(errno);
  csv_parser p;
  // Strict: a stray quote is a fault; and an open quote at the end of the
  // file (a file cut inside a quoted field) is one too.
  if (csv_init(&p, CSV_STRICT | CSV_STRICT_FINI) != 0) return "out of memory";
  std::unique_ptr<csv_parser, void (*)(csv_parser*)> guard(&p, csv_free);
  csv_set_realloc_func(&p, bounded_realloc);
  reader.fields.assign(max_fields, std::string());
  char buf[64 * 1024];
  size_t n = 0;
  char last = '\n';
  bool empty = true;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    empty = false;
    last = buf[n - 1];
    if (csv_parse(&p, buf, n, on_field, on_record, &reader) != n)
      return std::string("not CSV: ") + csv_strerror(csv_error(&p));
    if (!reader.fault.empty()) return reader.fault;
  }
  if (std::ferror(f.get())) return std::strerror(errno);
  if (csv_fini(&p, on_field, on_record, &reader) != 0)
    return "cut short (inside a quoted field)";
  if (!reader.fault.empty()) return reader.fault;
  // Every list ends its last record with a line break; a file that does not
  // was cut inside a record, even where what is left still parses.
  if (empty || reader.records < 2) return "cut short (no records)";
  if (last != '\n') return "cut short (its last record has no line break)";
  return {};
}

}  // namespace

struct registry_builder {
  // The tables from the records read: each distinct name stored once (the
  // registry's 46,500 blocks have some 29,600 owners), each table sorted by
  // prefix, a prefix listed twice keeping its first record.
  static void build(ieee_registry& r, const std::string& names, const std::vector<raw_block>& rows) {
    auto name_of = [&](const raw_block& b) { return std::string_view(names).substr(b.name, b.length); };
    std::vector<uint32_t> order(rows.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return name_of(rows[a]) < name_of(rows[b]); });
    std::vector<uint32_t> stored(rows.size());
    for (size_t k = 0; k < order.size(); ++k) {
      const raw_block& b = rows[order[k]];
      if (k == 0 || name_of(rows[order[k - 1]]) != name_of(b)) {
        stored[order[k]] = static_cast<uint32_t>(r.names_.size());
        r.names_.append(name_of(b));
      } else {
        stored[order[k]] = stored[order[k - 1]];
      }
    }
    size_t sizes[3] = {};
    for (const raw_block& b : rows) ++sizes[b.table];
    for (size_t t = 0; t < 3; ++t) r.blocks_[t].reserve(sizes[t]);
    for (size_t i = 0; i < rows.size(); ++i)
      r.blocks_[rows[i].table].push_back({rows[i].prefix, stored[i], rows[i].length});
    for (auto& t : r.blocks_) {
      std::stable_sort(t.begin(), t.end(), [](auto& a, auto& b) { return a.prefix < b.prefix; });
      t.erase(std::unique(t.begin(), t.end(), [](auto& a, auto& b) { return a.prefix == b.prefix; }),
              t.end());
      t.shrink_to_fit();
    }
    r.names_.shrink_to_fit();
    r.loaded_ = true;
  }
};

ieee_registry ieee_registry::load(const std::vector<std::string>& dirs, std::vector<std::string>& said) {
  ieee_registry r;
  std::string names;
  std::vector<raw_block> rows;
  for (const registry_list& l : lists) {
    std::string path;
    for (const std::string& d : dirs) {
      std::string p = d + "/" + l.file;
      if (FILE* f = std::fopen(p.c_str(), "rb")) {
        std::fclose(f);
        path = std::move(p);
        break;
      }
    }
    std::string where = dirs.empty() ? std::string("(no folder)") : dirs.front();
    if (path.empty()) {
      for (size_t i = 1; i < dirs.size(); ++i) where += " or " + dirs[i];
      said.push_back("IEEE registry: no " + std::string(l.file) + " in " + where +
                     "; makers unknown (is the ieee-data package installed?)");
      return {};
    }
    csv_reader reader{&l, {}, 0, 0, {}, &names, &rows};
    std::string fault = read_list(path, reader);
    if (!fault.empty()) {
      said.push_back("IEEE registry: " + path + ": " + fault + "; makers unknown");
      return {};
    }
  }
  registry_builder::build(r, names, rows);
  return r;
}

namespace {

// The 48 bits of an address text, or -1.
int64_t parse_address(std::string_view s) {
  uint64_t v = 0;
  size_t digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':' || c == '-' || c == '.') {
      if (digits == 0 || digits % 2 != 0) return -1;   // separators only between octets
      continue;
    }
    int h = hex_value(c);
    if (h < 0 || ++digits > 12) return -1;
    v = v << 4 | static_cast<uint64_t>(h);
  }
  return digits == 12 ? static_cast<int64_t>(v) : -1;
}

}  // namespace

bool address_is_local(std::string_view address) {
  int64_t v = parse_address(address);
  return v >= 0 && (static_cast<uint64_t>(v) >> 40 & 0x02) != 0;
}

maker_result ieee_registry::lookup(std::string_view address) const {
  int64_t a = parse_address(address);
  if (a < 0) return {maker_kind::invalid, {}, 0};
  uint64_t v = static_cast<uint64_t>(a);
  uint8_t first = static_cast<uint8_t>(v >> 40);
  if (first & 0x01) return {maker_kind::group, {}, 0};
  if (first & 0x02) return {maker_kind::local, {}, 0};
  if (!loaded_) return {maker_kind::unknown, {}, 0};
  for (size_t t = 0; t < 3; ++t) {
    uint64_t key = v >> (48 - table_bits[t]);
    const auto& blocks = blocks_[t];
    auto it = std::lower_bound(blocks.begin(), blocks.end(), key,
                               [](const block& b, uint64_t k) { return b.prefix < k; });
    if (it != blocks.end() && it->prefix == key)
      return {maker_kind::known, std::string_view(names_).substr(it->name, it->length), table_bits[t]};
  }
  return {maker_kind::unlisted, {}, 0};
}

size_t ieee_registry::bytes() const {
  size_t n = names_.capacity();
  for (const auto& t : blocks_) n += t.capacity() * sizeof(block);
  return n;
}

std::string_view maker_text(const maker_result& m) {
  switch (m.kind) {
    case maker_kind::known: return m.name;
    case maker_kind::local: return "locally administered";
    case maker_kind::group: return "group address";
    case maker_kind::unlisted: return "unlisted";
    case maker_kind::unknown: return "unknown";
    case maker_kind::invalid: return "invalid address";
  }
  return "unknown";
}
