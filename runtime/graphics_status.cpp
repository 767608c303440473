// "graphics_status.xml": the job's progress and flags for a graphics program.
#include "runtime/graphics_status.h"

#include <cstdio>

#include "runtime/startup.h"
#include "support/base.h"
#include "support/file_helpers.h"
#include "support/xml_reader.h"

// Opening with "w" empties the file first, so each call replaces the former status completely. The
// flags are fetched at the time of the call and the time stamp comes from the runtime's clock; the
// caller supplies only the three progress values.
int write_graphics_status(double cpu_time, double elapsed_time, double fraction_done) {
  FILE* f = open_file(GRAPHICS_STATUS_FILE_NAME, "w");
  if (!f) return ERR_FOPEN;
  RUNTIME_STATUS status;
  read_runtime_status(status);
  TEXT_STREAM out;
  out.attach_file(f);
  out.print(
      "<graphics_status>\n"
      "    <updated_time>%f</updated_time>\n"
      "    <cpu_time>%f</cpu_time>\n"
      "    <elapsed_time>%f</elapsed_time>\n"
      "    <fraction_done>%f</fraction_done>\n"
      "    <zemlo_status>\n"
      "        <no_heartbeat>%d</no_heartbeat>\n"
      "        <suspended>%d</suspended>\n"
      "        <quit_request>%d</quit_request>\n"
      "        <abort_request>%d</abort_request>\n"
      "        <network_suspended>%d</network_suspended>\n"
      "    </zemlo_status>\n"
      "</graphics_status>\n",
      runtime_env().now(), cpu_time, elapsed_time, fraction_done, status.no_heartbeat, status.suspended,
      status.quit_request, status.abort_request, status.network_suspended);
  fclose(f);
  return 0;
}

// The flags block, up to "</zemlo_status>".
static int parse_status_block(XML_READER& xp, RUNTIME_STATUS& status) {
  // Only the block's own end tag ends it well. If that is missing, the loop runs on past the outer
  // end tag to the end of the input and fails.
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.item_is("/zemlo_status")) return 0;
    if (xp.read_int("no_heartbeat", status.no_heartbeat)) continue;
    if (xp.read_int("suspended", status.suspended)) continue;
    if (xp.read_int("quit_request", status.quit_request)) continue;
    if (xp.read_int("abort_request", status.abort_request)) continue;
    // The result is not needed: taken or not, the loop moves on to the next item.
    xp.read_int("network_suspended", status.network_suspended);
  }
  return ERR_XML_PARSE;
}

// Kept apart from the opening and closing of the file, so that its several returns all lead to the
// one fclose() in read_graphics_status().
static int parse_graphics_status(XML_READER& xp, double& updated_time, double& cpu_time, double& elapsed_time,
                                 double& fraction_done, RUNTIME_STATUS& status) {
  if (!xp.expect_document("graphics_status")) return ERR_XML_PARSE;
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.item_is("/graphics_status")) return 0;
    if (xp.read_double("updated_time", updated_time)) continue;
    if (xp.read_double("cpu_time", cpu_time)) continue;
    if (xp.read_double("elapsed_time", elapsed_time)) continue;
    if (xp.read_double("fraction_done", fraction_done)) continue;
    if (xp.item_is("zemlo_status")) {
      int retval = parse_status_block(xp, status);
      // A broken flags block fails the whole read, as the outer end tag can no longer be relied
      // on.
      if (retval) return retval;
    }
  }
  return ERR_XML_PARSE;
}

int read_graphics_status(double& updated_time, double& cpu_time, double& elapsed_time, double& fraction_done,
                         RUNTIME_STATUS& status) {
  FILE* f = open_file(GRAPHICS_STATUS_FILE_NAME, "r");
  if (!f) return ERR_FOPEN;
  // Reset only once the file is open: after ERR_FOPEN the caller's values are untouched, while
  // after a parse error they are a mix of values read and zeros.
  updated_time = cpu_time = elapsed_time = fraction_done = 0;
  status = RUNTIME_STATUS();
  TEXT_STREAM in;
  in.attach_file(f);
  XML_READER xp(&in);
  int retval = parse_graphics_status(xp, updated_time, cpu_time, elapsed_time, fraction_done, status);
  fclose(f);
  return retval;
}
