// The bare minimum a wrapper must do once a second: ask VBoxManage for the
// VM's state through popen and read the answer. scripts/bench measures this
// program's own CPU beside guestkeeper's, against the same VM.
//
// Usage: popen_loop VM_NAME SECONDS
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s VM_NAME SECONDS\n", argv[0]);
    return 2;
  }
  // The option first: the same query as guestkeeper's, told apart from it in
  // the stand-in's command log.
  const std::string command =
      std::string("VBoxManage -q showvminfo --machinereadable \"") + argv[1] + "\" 2>&1";
  const int seconds = atoi(argv[2]);
  for (int pass = 0; pass < seconds; pass++) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return 1;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
    }
    pclose(p);
    sleep(1);
  }
  return 0;
}
