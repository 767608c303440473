// zemlo-client: plays the ZEMLO client for one job (see README.md here).
#include <cstdio>

#include "testbed/client/client_options.h"
#include "testbed/client/client_report.h"
#include "testbed/client/client_session.h"

// Status 3 means that the slot couldn't be prepared or the job couldn't be started. How the job
// itself ended doesn't change the exit status: it shows in the summary and the JSON report, and a
// report that can't be written only gives a message.
int main(int argc, char** argv) {
  CLIENT_OPTIONS options;
  int retval = parse_client_options(argc, argv, options);
  if (retval) return retval;
  if (options.help) {
    fputs(client_usage_text(), stdout);
    return 0;
  }
  CLIENT_SESSION session(options);
  if (session.prepare() != 0) return 3;
  if (session.run() != 0) return 3;
  print_summary(stdout, session.runs(), options.all_status);
  if (!options.json_file.empty() && write_json_report(options.json_file, session.runs()) != 0) {
    fprintf(stderr, "zemlo-client: can't write %s\n", options.json_file.c_str());
  }
  if (session.left_job_running()) printf("job left running: pid %d\n", session.runs().back().job_pid);
  fflush(stdout);
  return 0;
}
