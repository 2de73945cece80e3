// The keys of the receiver's JSON line, defined once: their names in the
// order the line has them, which reports give them a value, how the value is
// written, and what of it the inventory's device report takes. The line's
// writer, the device report and the import's reader of the lines are loops
// over this table, so a key added or changed here reaches all three.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Which reports a key has a value in; in the others it is null.
enum class key_family : uint8_t {
  every,  // every datagram, also a rejected one
  both,   // a good report that holds a DHCP message of either family
  v4,     // ... of DHCPv4 only
  v6,     // ... of DHCPv6 only
};

// How a key's value is written.
enum class key_encoding : uint8_t {
  text,     // a JSON string of any bytes, escaped as json_string says
  plain,    // a JSON string of printable ASCII that needs no escape (addresses, times, names)
  hex,      // a JSON string of the bytes in lowercase hex
  number,   // a JSON number
  numbers,  // a JSON array of numbers
  boolean,  // true or false
  object,   // a JSON object of hex strings (the relay agent's sub-options)
};

// The field of the inventory's device report a key's value goes to.
enum class device_field : uint8_t {
  none,  // the device report takes nothing of the key
  agent,          // the sender without its port
  time,
  address,
  fingerprint,
  vendor_class,
  hostname,
  client_id,      // also the DUID in DHCPv6
  fqdn,
  vlan,           // the numbers without the brackets: "100,7"
  mac_local,
  family,
  enterprise,
  relay_address,
};

struct json_key {
  std::string_view name;
  key_family family;
  key_encoding encoding;
  // The value written where the key has none (a rejected report, the
  // other family's key).
  std::string_view null;
  device_field field;
  // A value that the device report takes as no value at all, besides null:
  // the all-zero client address, the unrelayed DHCPv4 relay address.
  std::string_view none;
};

// The keys in the order of the line.
inline constexpr json_key json_keys[] = {
    {"sender", key_family::every, key_encoding::plain, "null", device_field::agent, ""},
    {"length", key_family::every, key_encoding::number, "null", device_field::none, ""},
    {"status", key_family::every, key_encoding::plain, "null", device_field::none, ""},
    {"link", key_family::both, key_encoding::plain, "null", device_field::none, ""},
    {"source_address", key_family::both, key_encoding::plain, "null", device_field::address,
     R"("00:00:00:00:00:00")"},
    {"relay_address", key_family::both, key_encoding::plain, "null", device_field::relay_address,
     R"("0.0.0.0")"},
    {"fingerprint", key_family::both, key_encoding::plain, "null", device_field::fingerprint, ""},
    {"request_list", key_family::both, key_encoding::numbers, "null", device_field::none, ""},
    {"time", key_family::every, key_encoding::plain, "null", device_field::time, ""},
    {"message_type", key_family::both, key_encoding::number, "null", device_field::none, ""},
    {"vendor_class", key_family::both, key_encoding::text, "null", device_field::vendor_class, ""},
    {"hostname", key_family::v4, key_encoding::text, "null", device_field::hostname, ""},
    {"options", key_family::both, key_encoding::numbers, "null", device_field::none, ""},
    {"client_id", key_family::both, key_encoding::hex, "null", device_field::client_id, ""},
    {"fqdn", key_family::both, key_encoding::text, "null", device_field::fqdn, ""},
    {"requested_address", key_family::both, key_encoding::plain, "null", device_field::none, ""},
    {"relay_agent", key_family::both, key_encoding::object, "null", device_field::none, ""},
    {"vlan", key_family::both, key_encoding::numbers, "null", device_field::vlan, ""},
    {"mac_local", key_family::both, key_encoding::boolean, "null", device_field::mac_local, ""},
    {"family", key_family::both, key_encoding::number, "null", device_field::family, ""},
    {"duid_type", key_family::v6, key_encoding::number, "null", device_field::none, ""},
    {"enterprise", key_family::v6, key_encoding::number, "null", device_field::enterprise, ""},
};
inline constexpr size_t json_key_count = std::size(json_keys);

// The place of a key in json_keys, by name; json_key_count for none.
constexpr size_t json_key_index(std::string_view name) {
  size_t i = 0;
  while (i < json_key_count && json_keys[i].name != name) ++i;
  return i;
}

// Where a key's value sits in a JSON line: from its offset to the line's
// start, size bytes.
struct value_span {
  uint32_t at = 0;
  uint32_t size = 0;
};
using line_spans = std::array<value_span, json_key_count>;

namespace json_key_checks {
constexpr bool names_unique() {
  for (size_t i = 0; i < json_key_count; ++i)
    if (json_key_index(json_keys[i].name) != i) return false;
  return true;
}
constexpr bool fields_once() {
  for (size_t i = 0; i < json_key_count; ++i)
    for (size_t j = i + 1; j < json_key_count; ++j)
      if (json_keys[i].field != device_field::none && json_keys[i].field == json_keys[j].field)
        return false;
  return true;
}
}  // namespace json_key_checks
static_assert(json_key_checks::names_unique(), "a key name twice");
static_assert(json_key_checks::fields_once(), "two keys feed one field of the device report");
static_assert(json_keys[0].name == "sender");
