// velm-identify: names devices as the inventory will, from the command
// line, for whoever writes or checks rules (and for the tests). Not
// installed: a developer's and a test's tool.
//
//   velm-identify [-r rules]... [-R registry-folder]... [-l]
//
// -r: a rules file, first to last in precedence (default: the operator's,
// then the shipped file); -R: a folder of the IEEE registry (default
// /var/lib/ieee-data, then /usr/share/ieee-data); -l: list the rules loaded
// (file:line, class, detail, weight) instead of naming devices.
// Devices are read from standard input, one a line, tab-separated:
//   address  fingerprint4  fingerprint6  vendor_class4  vendor_class6  hostname
// (empty fields are absent; strings in the JSON lines' escaped form) and
// each is written as
//   class  detail  maker  evidence
// What loading said goes to standard error. Exit status 0, or 2 for a
// wrong command line.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "identify.h"

namespace {

std::vector<std::string_view> split_tabs(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    size_t t = s.find('\t', pos);
    out.push_back(s.substr(pos, t == std::string_view::npos ? std::string_view::npos : t - pos));
    if (t == std::string_view::npos) break;
    pos = t + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> rules, dirs;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    if ((!std::strcmp(argv[i], "-r") || !std::strcmp(argv[i], "-R")) && i + 1 < argc) {
      (argv[i][1] == 'r' ? rules : dirs).push_back(argv[i + 1]);
      ++i;
    } else if (!std::strcmp(argv[i], "-l")) {
      list = true;
    } else {
      std::fprintf(stderr, "usage: %s [-r rules]... [-R registry-folder]... [-l]\n", argv[0]);
      return 2;
    }
  }
  if (rules.empty()) rules = {operator_rules_file, shipped_rules_file};
  if (dirs.empty()) dirs.assign(std::begin(ieee_data_dirs), std::end(ieee_data_dirs));

  std::vector<std::string> said;
  rule_set set = load_rules(rules, said);
  ieee_registry registry = list ? ieee_registry() : ieee_registry::load(dirs, said);
  for (const std::string& s : said) std::fprintf(stderr, "velm-identify: %s\n", s.c_str());

  if (list) {
    for (const identification_rule& r : set.rules) {
      std::printf("%s:%u\t%s\t%s\t%u conditions, %u exact, %u literal bytes\n", set.files[r.file].c_str(),
                  r.line, r.klass.c_str(), r.detail.c_str(), r.weight.conditions, r.weight.exact,
                  r.weight.literal);
    }
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string_view> f = split_tabs(line);
    f.resize(6);
    identification id = identify(set, registry, {.fingerprint4 = f[1], .fingerprint6 = f[2],
                                                 .vendor_class4 = f[3], .vendor_class6 = f[4],
                                                 .hostname = f[5], .address = f[0]});
    std::string maker(maker_text(id.maker));
    std::printf("%s\t%s\t%s\t%s\n", id.klass.c_str(), id.detail.c_str(), maker.c_str(),
                evidence_text(id).c_str());
  }
  return 0;
}
