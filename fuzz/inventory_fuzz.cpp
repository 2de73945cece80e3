// The inventory's two ways in: a report the receiver decoded, and the same
// report read back from its JSON line by the import. Both must give the
// same device report, field for field, whatever the frame holds; and any
// bytes at all, read as a line, are a report, skipped or bad, never a crash.
//
// Input: as the datagram harness's (a length byte and the password, a
// length byte and the sender text, then the datagram), so the two share
// their seeds; only the datagram's frame is used here.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inventory-import.h"
#include "inventory.h"
#include "report-view.h"

namespace {

void check(bool ok, const char* what, const std::string& line) {
  if (ok) return;
  std::fprintf(stderr, "inventory_fuzz: %s differs for the line\n%s\n", what, line.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why;
  device_report_of_line(std::string_view(reinterpret_cast<const char*>(data), size), why);

  std::span<const uint8_t> in(data, size);
  for (int skip = 0; skip < 2; ++skip) {  // the password, then the sender
    if (in.empty()) return 0;
    const size_t n = in[0];
    if (in.size() < 1 + n) return 0;
    in = in.subspan(1 + n);
  }
  if (in.size() < 8) return 0;
  report_view view{"198.51.100.7:" + std::to_string(in[0] * 256 + in[1]), in.size(),
                   report_status::ok, summarize_frame(in.subspan(8)),
                   timespec{1'700'000'000 + in[2] * 86'400L, in[3] * 3'900'000L}};
  const auto live = device_report_of(view);
  check(live.has_value() == view.frame.has_value(), "whether there is a report", "");
  if (!live) return 0;
  const std::string line = json_line(view);
  const auto read = device_report_of_line(line, why);
  check(read.has_value(), why.c_str(), line);
  const device_report& a = *live;
  const device_report& b = *read;
  check(a.time == b.time, "time", line);
  check(a.agent == b.agent, "agent", line);
  check(a.family == b.family, "family", line);
  check(a.address == b.address, "address", line);
  check(a.duid == b.duid, "duid", line);
  check(a.fingerprint == b.fingerprint, "fingerprint", line);
  check(a.hostname == b.hostname, "hostname", line);
  check(a.fqdn == b.fqdn, "fqdn", line);
  check(a.vendor_class == b.vendor_class, "vendor_class", line);
  check(a.enterprise == b.enterprise, "enterprise", line);
  check(a.client_id == b.client_id, "client_id", line);
  check(a.mac_local == b.mac_local, "mac_local", line);
  check(a.vlan == b.vlan, "vlan", line);
  check(a.relay_address == b.relay_address, "relay_address", line);
  check(device_key(a) == device_key(b), "the device key", line);
  return 0;
}
