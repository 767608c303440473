/*
 * Runs the client program on a test job, in the foreground or forked into the background, and
 * gathers what it leaves behind into a ClientResult. Both ways build the same argument vector and
 * finish in fill_result, which reads the report beside the slot directory and the log inside it. A
 * background run goes through start_client, then type_action if input was asked for, then
 * wait_client with the same slot, because the file paths are derived from it. The JSON readers
 * scan for a key and rely on the report's layout rather than parse JSON in general.
 */
#include "tests/e2e/runtime_client_helpers.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "support/base.h"

namespace gk_test {

namespace {

std::string report_path(const std::string& slot) { return slot + ".report.json"; }

std::vector<std::string> client_argv(const std::string& slot, const std::vector<std::string>& client_args,
                                     const std::vector<std::string>& job_args) {
  std::vector<std::string> argv = {client_path(),   "--slot", slot,
                                   "--no-progress", "--json", report_path(slot)};
  argv.insert(argv.end(), client_args.begin(), client_args.end());
  argv.push_back("--");
  argv.push_back(test_job_path());
  argv.insert(argv.end(), job_args.begin(), job_args.end());
  return argv;
}

void fill_result(const std::string& slot, ClientResult& result) {
  result.report = read_file(report_path(slot));
  result.log = read_file(slot + "/stderr.txt");
}

// Index just past the string that starts at json[i] == '"', its text in `out`.
size_t parse_string(const std::string& json, size_t i, std::string& out) {
  out.clear();
  // A backslash takes the next character with it, so an escaped quote does not end the string.
  for (i++; i < json.size() && json[i] != '"'; i++) {
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out += json[i];
      continue;
    }
    char c = json[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u':
        out += static_cast<char>(strtol(json.substr(i + 1, 4).c_str(), nullptr, 16));
        i += 4;
        break;
      default: out += c;
    }
  }
  return i + 1;
}

size_t value_start(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\": ");
  // The 4 covers two quotes, the colon and one space: for "runs" the value starts 8 characters
  // after the match.
  return at == std::string::npos ? at : at + key.size() + 4;
}

}  // namespace

std::string test_job_path() { return build_dir() + "/tests/bin/test_job"; }
std::string client_path() { return testbed_bin_dir() + "/zemlo-client"; }

ClientResult run_client(const std::string& slot, const std::vector<std::string>& client_args,
                        const std::vector<std::string>& job_args) {
  ClientResult result;
  result.run = run_program(client_argv(slot, client_args, job_args));
  fill_result(slot, result);
  return result;
}

pid_t start_client(const std::string& slot, const std::vector<std::string>& client_args,
                   const std::vector<std::string>& job_args, int* typed) {
  std::vector<std::string> argv = client_argv(slot, client_args, job_args);
  int pipe_fds[2] = {-1, -1};
  if (typed) {
    // Goes right after the program path, since anything behind "--" belongs to the job.
    argv.insert(argv.begin() + 1, "--interactive");
    if (pipe(pipe_fds) != 0) return -1;
    signal(SIGPIPE, SIG_IGN);  // a client that has ended makes type_action fail instead
  }
  std::string out = slot + ".client-out.txt";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = typed ? pipe_fds[0] : open("/dev/null", O_RDONLY);
    // If the child kept the write end, its own standard input would never reach end of file after
    // the caller closes *typed.
    if (typed) close(pipe_fds[1]);
    // _exit skips the exit handlers and stream buffers copied from the test process. wait_client
    // then shows 126 for failed setup and 127 for a failed exec.
    if (fd < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (typed) {
    // With the parent's read end closed, a write fails once the client is gone.
    close(pipe_fds[0]);
    *typed = pipe_fds[1];
  }
  return pid;
}

bool type_action(int typed, const std::string& action) {
  std::string line = action + "\n";
  return write(typed, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

ClientResult wait_client(pid_t pid, const std::string& slot) {
  ClientResult result;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A client killed by signal 9 is reported as 137.
  result.run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Both output streams share this file, so run.err is not filled here.
  result.run.out = read_file(slot + ".client-out.txt");
  fill_result(slot, result);
  return result;
}

std::string json_value(const std::string& json, const std::string& key) {
  size_t i = value_start(json, key);
  // A missing key and an empty string both give "".
  if (i == std::string::npos) return "";
  std::string text;
  if (json[i] == '"') {
    parse_string(json, i, text);
    return text;
  }
  size_t end = json.find_first_of(",\n}", i);
  return json.substr(i, end - i);
}

std::vector<std::string> json_strings(const std::string& json, const std::string& key) {
  std::vector<std::string> items;
  size_t i = value_start(json, key);
  if (i == std::string::npos || json[i] != '[') return items;
  for (i++; i < json.size() && json[i] != ']';) {
    if (json[i] == '"') {
      std::string text;
      i = parse_string(json, i, text);
      items.push_back(text);
    } else {
      i++;
    }
  }
  return items;
}

// The search for "{" goes on to the end of the text, so no other object may follow the list.
std::vector<std::string> json_runs(const std::string& json) {
  std::vector<std::string> runs;
  size_t i = value_start(json, "runs");
  if (i == std::string::npos) return runs;
  // Each run is an object of plain fields: it ends at the first "}" outside a string.
  while ((i = json.find('{', i)) != std::string::npos) {
    size_t j = i + 1;
    while (j < json.size() && json[j] != '}') {
      // Strings are skipped whole, so a "}" inside a reason text does not end the run early.
      if (json[j] == '"') {
        std::string skipped;
        j = parse_string(json, j, skipped);
      } else {
        j++;
      }
    }
    runs.push_back(json.substr(i, j - i + 1));
    i = j;
  }
  return runs;
}

bool wait_for_file(const std::string& path, double seconds) {
  double until = wall_clock() + seconds;
  while (!path_exists(path)) {
    if (wall_clock() > until) return false;
    sleep_seconds(0.1);
  }
  return true;
}

}  // namespace gk_test
