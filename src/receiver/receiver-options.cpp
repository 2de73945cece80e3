#include "receiver-options.h"

#include <string>

#include <unistd.h>

receiver_options parse_receiver_options(int argc, char** argv) {
  receiver_options o;
  optind = 0;
  const int complaints = opterr;
  opterr = 0;  // complaints are the receiver's own, one line each
  auto refuse = [&o](std::string why) {
    o.refusal = std::move(why);
    return o;
  };
  struct restore {
    int value;
    ~restore() { opterr = value; }
  } restore_opterr{complaints};

  int c;
  while ((c = getopt(argc, argv, ":hjl:n:C:D:I:K:M:o:p:P:t:U:W:")) != -1) {
    switch (c) {
      case 'h':
        o.help = true;
        return o;
      case 'C':
        o.web_certificate = optarg;
        break;
      case 'D':
        o.inventory = optarg;
        break;
      case 'K':
        o.web_key = optarg;
        break;
      case 'U':
        o.web_password = optarg;
        break;
      case 'W':
        o.web = optarg;
        break;
      case 'I':
        o.import_files.push_back(optarg);
        break;
      case 'j':
        o.json = true;
        break;
      case 'l':
        o.listen = optarg;
        break;
      case 'M':
        o.metrics = optarg;
        break;
      case 'o':
        o.output = optarg;
        break;
      case 'n':
        o.count = parse_positive(optarg);
        if (!o.count)
          return refuse(std::string("invalid count '") + optarg +
                        "': expected a number from 1 to 2147483647");
        break;
      case 'p':
      case 'P':
        take_password(c, optarg, o.password, o.refusal);
        if (!o.refusal.empty()) return o;
        break;
      case 't':
        o.seconds = parse_positive(optarg);
        if (!o.seconds)
          return refuse(std::string("invalid time '") + optarg +
                        "': expected seconds from 1 to 2147483647");
        break;
      case ':':
        return refuse(std::string("option -") + static_cast<char>(optopt) +
                      " needs an argument; -h for help");
      default:
        return refuse(std::string("invalid option -") + static_cast<char>(optopt) +
                      "; -h for help");
    }
  }
  // -I's further files follow the options.
  if (!o.import_files.empty())
    for (; optind < argc; ++optind) o.import_files.push_back(argv[optind]);
  if (optind < argc) return refuse(std::string("unexpected argument '") + argv[optind] + "'; -h for help");
  if (!o.import_files.empty() && !o.inventory) return refuse("-I needs the inventory to import into (-D)");
  if (!o.web && (o.web_password || o.web_certificate || o.web_key))
    return refuse("-U, -C and -K are settings of the web view, which -W turns on");
  return o;
}
