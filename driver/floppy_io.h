// The floppy data channel: a fixed 28672-byte image that VirtualBox attaches
// to the VM as a floppy drive, used to hand data to guests that cannot use a
// shared folder. The image is no file system; it holds two areas and two
// control bytes:
//
//   offset 0      14335 bytes  host-to-guest data, then zero bytes
//   offset 14335  14335 bytes  guest-to-host data, then zero bytes
//   offset 28670  1 byte       host-to-guest control: 1 = data waiting, 0 = taken
//   offset 28671  1 byte       guest-to-host control: 1 = data waiting, 0 = taken
//
// FloppyIO implements either end over a read-write file stream that it keeps
// open for its whole life. The host end is the default; F_GUEST_VIEW swaps the
// directions.
//
// Errors: every operation returns 0 or a count on success and one of the
// negative FLOPPY_* codes below on failure; the code and a text are recorded
// in error_code / error_message. An error is sticky: after it, ready() is
// false and every operation answers FLOPPY_NOT_READY (-4) until clear_error().
// Error messages chain, newest first: "<new> (<older>)".
// Only with F_RAISE does anything throw (FloppyIOException, and the stream's
// own std::ios_base::failure); this program never passes it.
//
// Threads: one object is used by one thread at a time.
#pragma once

#include <exception>
#include <fstream>
#include <memory>
#include <string>

namespace FloppyIO {

// Open flags (bits).
enum : int {
  F_KEEP_IMAGE = 1,  // do not zero the image after opening
  F_NOCREATE = 2,  // open an existing image; create it only when missing
  F_WAIT_SYNC = 4,  // send waits for the peer to take the data; receive
                    // waits for data to arrive
  F_RAISE = 8,  // throw FloppyIOException instead of returning codes
  F_GUEST_VIEW = 16,  // act as the guest end
};

// Result codes of the channel (its own small table, apart from the system's).
enum : int {
  FLOPPY_STREAM_ERROR = -1,  // the stream went bad during an operation
  FLOPPY_SYNC_TIMEOUT = -2,  // the peer did not answer within `timeout`
  FLOPPY_CREATE_ERROR = -3,  // the image could not be opened or created
  FLOPPY_NOT_READY = -4,  // an earlier error is pending
};

// Image geometry.
constexpr int kAreaSize = 14335;
constexpr int kHostToGuestOffset = 0;
constexpr int kGuestToHostOffset = 14335;
constexpr int kHostToGuestCtrlOffset = 28670;
constexpr int kGuestToHostCtrlOffset = 28671;
constexpr int kImageSize = 28672;
constexpr int kDefaultSyncTimeout = 5;  // seconds
constexpr double kSyncPollInterval = 0.25;  // seconds between control-byte reads

class FloppyIOException : public std::exception {
 public:
  FloppyIOException(int code, const std::string& message);
  // message + ". Error code = " + code in decimal
  const char* what() const noexcept override;

  int code;
  std::string message;

 private:
  std::string what_text_;
};

// Time source for the sync waits, so tests can run them on a fake clock.
class SyncClock {
 public:
  virtual ~SyncClock() = default;
  virtual double now() = 0;  // seconds
  virtual void sleep(double seconds) = 0;
};

// monotonic_clock() and sleep_seconds(); shared, stateless.
SyncClock& system_sync_clock();

class FloppyIO {
 public:
  // Opens (by default creates or truncates) the image at `filename` and,
  // unless F_KEEP_IMAGE, zeroes it. A failure is recorded (-3) rather than
  // returned: check ready() afterwards. `clock` (not owned, must outlive the
  // object) defaults to system_sync_clock().
  FloppyIO(const char* filename, int flags = 0, SyncClock* clock = nullptr);
  virtual ~FloppyIO();
  FloppyIO(const FloppyIO&) = delete;
  FloppyIO& operator=(const FloppyIO&) = delete;

  // Writes at most output_size - 1 bytes of `data` into the outgoing area
  // (the rest of the area zeroed, so its last byte is always 0) and sets the
  // outgoing control byte. Returns the number of bytes written or a negative
  // code; with F_WAIT_SYNC it then waits for the peer to clear the byte.
  [[nodiscard]] int send(const std::string& data);
  // Reads the incoming area up to its first zero byte into `data` and clears
  // the incoming control byte. Returns the length or a negative code; with
  // F_WAIT_SYNC it first waits for the peer to set the byte.
  [[nodiscard]] int receive(std::string& data);
  // Zeroes the whole image (records -4 when not ready).
  void reset();
  // No error recorded and the stream in a good state.
  bool ready();
  // Forgets the recorded error and the stream's error state.
  void clear_error();
  // Polls the byte at `offset` every kSyncPollInterval seconds until it
  // equals `expected`: 0, or -2 once `timeout_seconds` have passed (0 waits
  // for ever), or -1 when the stream goes bad.
  [[nodiscard]] int wait_for_sync(int offset, char expected, int timeout_seconds);
  // Records `code` and `message` (chained in front of an earlier message)
  // and returns `code`, or throws FloppyIOException with F_RAISE.
  int set_error(int code, const std::string& message);

  int input_offset;
  int input_size;
  int output_offset;
  int output_size;
  int input_ctrl_offset;
  int output_ctrl_offset;
  bool synchronised;
  int timeout;  // seconds, for the F_WAIT_SYNC waits
  int error_code;
  std::string error_message;
  bool use_exceptions;
  std::unique_ptr<std::fstream> stream;
  int image_size;

 private:
  bool open_image(const char* filename, int& flags);
  void set_view(bool guest_view);

  SyncClock* clock_;
};

}  // namespace FloppyIO
