#include "testbed/client/client_report.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/base.h"
#include "support/file_helpers.h"

namespace {

// A failed read gives the same result as an empty file, so read_end_files needs no error path.
std::string read_text(const std::string& path) {
  std::string text;
  if (read_file_to_string(path.c_str(), text, 65536, false) != 0) text.clear();
  return text;
}

// A final newline adds no extra line, but empty lines in between are kept, so line positions stay
// true: "0\n\nx\n" gives "0", "", "x".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Messages are several lines of tags; the summary shows each on one line.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) out += (i ? ", " : "") + json_quote(items[i]);
  return out + "]";
}

std::string json_number(double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// Returns the members without braces, a leading newline or a trailing comma, so that
// write_json_report can place them both at the top level and inside each entry of "runs". `n` ends
// the previous member and indents the next.
std::string json_run(const JOB_RUN& r, const std::string& indent) {
  std::string n = ",\n" + indent;
  std::string out = indent + "\"outcome\": " + json_quote(r.outcome);
  out += n + "\"exit_status\": " + std::to_string(r.exit_status);
  out += n + "\"signal\": " + std::to_string(r.signal);
  out += n + "\"job_pid\": " + std::to_string(r.job_pid);
  out += n + "\"finish_called\": " + (r.finish_called ? "true" : "false");
  out += n + "\"finish_status\": " + std::to_string(r.finish_status);
  out += n + "\"finish_message\": " + json_quote(r.finish_message);
  out += n + "\"temporary_exit\": " + (r.temporary_exit ? "true" : "false");
  out += n + "\"temporary_delay\": " + std::to_string(r.temporary_delay);
  out += n + "\"temporary_reason\": " + json_quote(r.temporary_reason);
  out += n + "\"temporary_notice\": " + (r.temporary_notice ? "true" : "false");
  out += n + "\"status_messages\": " + json_list(r.status_messages);
  out += n + "\"last_fraction_done\": " + json_number(r.last_fraction_done);
  out += n + "\"last_cpu_time\": " + json_number(r.last_cpu_time);
  out += n + "\"trickle_notices\": " + json_list(r.trickle_notices);
  out += n + "\"trickle_ups\": " + json_list(r.trickle_ups);
  out += n + "\"upload_requests\": " + json_list(r.upload_requests);
  out += n + "\"graphics_messages\": " + json_list(r.graphics_messages);
  out += n + "\"sent\": " + json_list(r.sent);
  out += n + "\"elapsed\": " + json_number(r.elapsed);
  return out;
}

}  // namespace

void read_end_files(const std::string& slot_dir, JOB_RUN& run) {
  std::string finish_path = slot_dir + "/zemlo_finish_called";
  if (file_exists(finish_path.c_str())) {
    std::vector<std::string> lines = lines_of(read_text(finish_path));
    // The file's existence alone sets the flag; an empty file counts as status 0. When the file is
    // absent, the fields keep what the caller put there.
    run.finish_called = true;
    run.finish_status = lines.empty() ? 0 : atoi(lines[0].c_str());
    if (lines.size() > 1) run.finish_message = lines[1];
  }
  std::string temp_path = slot_dir + "/zemlo_temporary_exit";
  if (file_exists(temp_path.c_str())) {
    std::vector<std::string> lines = lines_of(read_text(temp_path));
    run.temporary_exit = true;
    run.temporary_delay = lines.empty() ? 0 : atoi(lines[0].c_str());
    // The reason counts only on the second line, and "notice" is recognized on any line after the
    // first. "300\nbusy\nnotice" gives delay 300, reason "busy" and the notice; "300\nnotice"
    // gives the notice and leaves the reason alone.
    for (size_t i = 1; i < lines.size(); i++) {
      if (lines[i] == "notice") {
        run.temporary_notice = true;
      } else if (i == 1) {
        run.temporary_reason = lines[i];
      }
    }
  }
}

void print_summary(FILE* out, const std::vector<JOB_RUN>& runs, bool all_status) {
  for (size_t i = 0; i < runs.size(); i++) {
    const JOB_RUN& r = runs[i];
    fprintf(out, "run %zu: pid %d, %s", i + 1, r.job_pid, r.outcome.c_str());
    if (r.outcome == "exited") fprintf(out, " with status %d", r.exit_status);
    if (r.outcome == "signaled") fprintf(out, " by signal %d", r.signal);
    fprintf(out, " after %.1f s\n", r.elapsed);
    if (r.finish_called) {
      fprintf(out, "  zemlo_finish_called: %d%s%s\n", r.finish_status, r.finish_message.empty() ? "" : ", ",
              r.finish_message.c_str());
    }
    if (r.temporary_exit) {
      fprintf(out, "  zemlo_temporary_exit: %d s, \"%s\"%s\n", r.temporary_delay, r.temporary_reason.c_str(),
              r.temporary_notice ? " (notice)" : "");
    }
    fprintf(out, "  fraction done %.4f, cpu %.2f s, %zu status messages\n", r.last_fraction_done,
            r.last_cpu_time, r.status_messages.size());
    const size_t count = r.status_messages.size();
    const size_t shown = all_status || count < kSummaryStatusMessages ? count : kSummaryStatusMessages;
    if (shown < count)
      fprintf(out, "  the last %zu status messages (--all-status for all %zu):\n", shown, count);
    for (size_t m = count - shown; m < count; m++) {
      fprintf(out, "  status: %s\n", one_line(r.status_messages[m]).c_str());
    }
    for (const auto& m : r.trickle_ups) fprintf(out, "  trickle up: %s\n", one_line(m).c_str());
    for (const auto& m : r.upload_requests) fprintf(out, "  upload request: %s\n", m.c_str());
    for (const auto& m : r.graphics_messages) fprintf(out, "  graphics: %s\n", m.c_str());
  }
}

int write_json_report(const std::string& path, const std::vector<JOB_RUN>& runs) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return ERR_FOPEN;
  std::string text = "{\n";
  // The last run is repeated at the top level, so a reader interested in the final outcome need
  // not search "runs". With no runs, a default JOB_RUN keeps the same keys present.
  text += json_run(runs.empty() ? JOB_RUN() : runs.back(), "  ");
  text += ",\n  \"runs\": [";
  for (size_t i = 0; i < runs.size(); i++) {
    text += std::string(i ? "," : "") + "\n    {\n" + json_run(runs[i], "      ") + "\n    }";
  }
  text += "\n  ]\n}\n";
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first in the expression so that the file is closed even after a short write. Its
  // result matters because buffered data may reach the disk only then.
  ok = fclose(f) == 0 && ok;
  return ok ? 0 : ERR_FWRITE;
}
