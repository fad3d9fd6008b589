// Writes the seed corpus of the option-file fuzz target from the server's own option table:
//   embedx_options_seeds <corpus directory>
// every option at its default (the file-opening ones left out), and a file as the daemon's
// installation sets it, with comments and an option given twice.
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/ehttpd/options.h"
#include "support/FuzzSupport.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: embedx_options_seeds <corpus directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  fuzz_support::make_dirs(dir);
  std::string defaults;
  for (const opt* o = options; o->sw != 0; ++o) {
    if (o->def == nullptr) continue;
    defaults += std::string(o->name) + " " + o->def + "\n";
  }
  fuzz_support::write_file(dir + "/defaults.conf", defaults);
  const opt* root = find_option('d', nullptr);
  const opt* home = find_option('s', nullptr);
  const opt* ports = find_option('p', nullptr);
  const opt* peers = find_option('P', nullptr);
  const opt* head = find_option('T', nullptr);
  std::string installed = "# the daemon's web server\n";
  installed += std::string(root->name) + " /var/QLNStzq/web\n";
  installed += std::string(home->name) + " /opt/QLNSat\n";
  installed += std::string(ports->name) + " 2410u, 2411 # plain, then TLS\n";
  installed += std::string(ports->name) + " 2411\n";
  installed += std::string(peers->name) + " 128\n" + head->name + " 5\n\n";
  fuzz_support::write_file(dir + "/installed.conf", installed);
  return 0;
}
