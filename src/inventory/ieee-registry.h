// The maker of a link-layer address: the owner of its longest registered
// prefix in the IEEE registry, as Debian's ieee-data package ships it (MA-L,
// 24-bit prefixes in oui.csv; MA-M, 28-bit, in mam.csv; MA-S, 36-bit, in
// oui36.csv; and the older IAB, 36-bit, in iab.csv). Read once, at start and
// on reload, never fetched; held compactly and only read afterwards, so one
// loaded registry can be shared by threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Where the registry is looked for, first to last: update-ieee-data's copy,
// then the package's own files.
inline constexpr const char* ieee_data_dirs[] = {"/var/lib/ieee-data", "/usr/share/ieee-data"};

// What the registry says of one address.
enum class maker_kind : uint8_t {
  known,      // a registered prefix holds it: name is its owner
  local,      // locally administered (a random or assigned address): no maker by design
  group,      // a group (multicast) address: no device sends from one
  unlisted,   // a universal address whose prefix is in no list
  unknown,    // the registry is not loaded
  invalid,    // the text is no link-layer address of 6 octets
};

struct maker_result {
  maker_kind kind = maker_kind::unknown;
  std::string_view name;   // the owner's name for known, else empty; valid while the registry is
  uint8_t bits = 0;        // the matching prefix's length for known: 24, 28 or 36
};

// The registry's text for a result: the owner's name, or what stands in for
// it ("locally administered", "group address", "unlisted", "unknown",
// "invalid address").
std::string_view maker_text(const maker_result& m);

class ieee_registry {
 public:
  // An empty registry: every universal address is unknown.
  ieee_registry() = default;

  // Reads oui.csv, mam.csv, oui36.csv and iab.csv, each from the first of
  // dirs that has it. All four or none: a file that is missing, unreadable,
  // cut short or holds a record that is not a registry record leaves the
  // whole registry empty (with one list missing, the blocks it assigns would
  // be named after the 24-bit block around them, "IEEE Registration
  // Authority"), and one line in said names the file and what is wrong.
  // Never throws for the files' content.
  static ieee_registry load(const std::vector<std::string>& dirs, std::vector<std::string>& said);

  // The owner of the address text ("00:1B:21:0A:00:01"; '-' or no
  // separators and either case accepted), by the longest registered prefix:
  // 36 bits, then 28, then 24.
  maker_result lookup(std::string_view address) const;

  bool loaded() const { return loaded_; }
  size_t entries() const { return blocks_[0].size() + blocks_[1].size() + blocks_[2].size(); }
  // The bytes the loaded tables hold (blocks and names), for the benchmark.
  size_t bytes() const;
  // The same blocks with the same owners: what a reload compares.
  bool operator==(const ieee_registry&) const = default;

 private:
  struct block {
    uint64_t prefix;     // the prefix's bits, right-aligned
    uint32_t name;       // offset of the owner's name in names_
    uint16_t length;     // the name's length
    bool operator==(const block&) const = default;
  };
  // 36-, 28- and 24-bit blocks, each sorted by prefix.
  std::vector<block> blocks_[3];
  std::string names_;    // every distinct owner name once, back to back
  bool loaded_ = false;

  friend struct registry_builder;
};

// Whether the address text names a locally administered address (the
// second-lowest bit of its first octet); false for text that is no address.
bool address_is_local(std::string_view address);
