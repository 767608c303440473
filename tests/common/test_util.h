// Helpers shared by the test suites: scratch folders, files, and running a
// program to its end with its output captured. Test-only code; every call is
// made from the test's main thread.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace gk_test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when
// the object goes out of scope. Not copyable.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "gk");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// A scratch slot directory that is the working directory while the object
// lives (the programs under test write their files into the current folder).
class ScopedSlot {
 public:
  explicit ScopedSlot(const std::string& tag = "gk-slot");
  ~ScopedSlot();
  ScopedSlot(const ScopedSlot&) = delete;
  ScopedSlot& operator=(const ScopedSlot&) = delete;
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
  std::string old_cwd_;
};

// A temporary FILE holding `text`, rewound; closed with the object.
class TextFile {
 public:
  explicit TextFile(const std::string& text) : file_(tmpfile()) {
    fwrite(text.data(), 1, text.size(), file_);
    rewind(file_);
  }
  ~TextFile() { fclose(file_); }
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;
  FILE* get() const { return file_; }

 private:
  FILE* file_;
};

// Sets TZ to `zone` while the object lives, so that local times read the
// same on every machine; the old setting comes back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool had_zone_ = false;
  std::string old_zone_;
};

// A clock for the (now, sleep) seams that moves only when the code under test
// sleeps, so a schedule of waits that would take seconds runs at once.
// `on_wait` sees the number of the wait just made and may change the world
// (or errno) meanwhile. One clock per process; reset() it in each test.
struct FakeSleepClock {
  static double now_value;
  static std::vector<double> waits;
  static std::function<void(size_t)> on_wait;
  static double now() { return now_value; }
  static void sleep(double seconds);
  static void reset(double start);
};

// Whole-file helpers; read_file returns "" for a missing file.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
bool path_exists(const std::string& path);
void make_dirs(const std::string& path);
void remove_tree(const std::string& path);

// How often `part` occurs in `text`.
int occurrences(const std::string& text, const std::string& part);

// Waits until the file at `path` holds `part` more than `already` times;
// false when `seconds` pass first.
bool wait_for_count(const std::string& path, const std::string& part, int already, double seconds);

struct RunResult {
  int exit_status = -1;  // exit code, or 128 + signal number if killed
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (searched on PATH) with the given arguments in `cwd` (current
// folder if empty), with `env` entries ("NAME=value") added to the
// environment, and waits for it. Output is captured in full.
RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd = "",
                      const std::vector<std::string>& env = {});

// Programs built by this build tree.
// The whole answer of one plain HTTP/1.0 request for / to 127.0.0.1:port;
// "" when nothing answers there.
std::string http_get(int port);

std::string build_dir();  // the CMake binary folder
std::string source_dir();  // the project's source folder
std::string testbed_bin_dir();  // folder holding VBoxManage and zemlo-client
std::string program_path(const std::string& name);  // build_dir()/bin/<name>

}  // namespace gk_test
