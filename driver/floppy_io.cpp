/*
 * Exchanges messages with a peer through fixed areas of a shared image file, each paired with a
 * control byte that says whether data is waiting. The constructor picks the direction, opens the
 * image and normally zeroes it; send fills one area and raises its byte, receive empties the other
 * and lowers its byte. Both can poll the control byte to keep in step with the peer. Failures go
 * through set_error, whose recorded code blocks further transfers until clear_error.
 */
#include "driver/floppy_io.h"

#include <algorithm>
#include <vector>

#include "support/base.h"

namespace FloppyIO {

namespace {

const char kNotReady[] = "Stream is not ready!";
const char kBadWhileSending[] = "I/O Stream reported no-good state while sending!";
const char kBadWhileReceiving[] = "I/O Stream reported no-good state while receiving!";
const char kBadWhileSyncing[] = "I/O Stream reported no-good state while waiting for sync!";
const char kSyncTimeout[] = "Timed-out while waiting for sync!";
const char kCreateFailed[] = "Error while creating floppy I/O file!";
const char kCreateFailedNoCreate[] =
    "Error while creating floppy I/O file, because it wasn't found even though "
    "F_NOCREATE was specified!";

class SystemSyncClock : public SyncClock {
 public:
  double now() override { return monotonic_clock(); }
  void sleep(double seconds) override { sleep_seconds(seconds); }
};

}  // namespace

// The full text is built here so that what() has nothing to allocate and its pointer stays valid
// as long as the exception does.
FloppyIOException::FloppyIOException(int code_in, const std::string& message_in)
    : code(code_in),
      message(message_in),
      what_text_(message_in + ". Error code = " + std::to_string(code_in)) {}

const char* FloppyIOException::what() const noexcept { return what_text_.c_str(); }

SyncClock& system_sync_clock() {
  static SystemSyncClock clock;
  return clock;
}

FloppyIO::FloppyIO(const char* filename, int flags, SyncClock* clock)
    : input_offset(0),
      input_size(0),
      output_offset(0),
      output_size(0),
      input_ctrl_offset(0),
      output_ctrl_offset(0),
      synchronised(false),
      timeout(kDefaultSyncTimeout),
      error_code(0),
      use_exceptions((flags & F_RAISE) != 0),
      stream(new std::fstream),
      image_size(kImageSize),
      clock_(clock ? clock : &system_sync_clock()) {
  // Offsets are set before the open, so they hold even when the constructor returns early.
  set_view((flags & F_GUEST_VIEW) != 0);
  synchronised = (flags & F_WAIT_SYNC) != 0;
  if (!open_image(filename, flags)) return;
  // The stream raises only once the image is open, so that a missing image
  // with F_NOCREATE is still created and a failed open is still reported as
  // FLOPPY_CREATE_ERROR.
  if (use_exceptions) stream->exceptions(std::ios::badbit | std::ios::failbit);
  // Tests the flags after open_image, which may have dropped F_KEEP_IMAGE.
  if (!(flags & F_KEEP_IMAGE)) reset();
}

FloppyIO::~FloppyIO() = default;  // the fstream closes the image

bool FloppyIO::open_image(const char* filename, int& flags) {
  const std::ios::openmode read_write = std::ios::in | std::ios::out | std::ios::binary;
  if (!(flags & F_NOCREATE)) {
    // With trunc, a missing file is created and an existing one is emptied; reset() then gives it
    // its full size.
    stream->open(filename, read_write | std::ios::trunc);
    if (stream->is_open()) return true;
    set_error(FLOPPY_CREATE_ERROR, kCreateFailed);
    return false;
  }
  // Without trunc, this open fails on a missing file instead of creating it.
  stream->open(filename, read_write);
  if (stream->is_open()) return true;
  stream->clear();
  stream->open(filename, read_write | std::ios::trunc);
  if (!stream->is_open()) {
    set_error(FLOPPY_CREATE_ERROR, kCreateFailedNoCreate);
    return false;
  }
  flags &= ~F_KEEP_IMAGE;  // a new image is zeroed whatever was asked
  return true;
}

void FloppyIO::set_view(bool guest_view) {
  input_size = kAreaSize;
  output_size = kAreaSize;
  // One end's input is the other's output: the host reads at 14335 and writes at 0, the guest the
  // reverse.
  input_offset = guest_view ? kHostToGuestOffset : kGuestToHostOffset;
  output_offset = guest_view ? kGuestToHostOffset : kHostToGuestOffset;
  input_ctrl_offset = guest_view ? kHostToGuestCtrlOffset : kGuestToHostCtrlOffset;
  output_ctrl_offset = guest_view ? kGuestToHostCtrlOffset : kHostToGuestCtrlOffset;
}

void FloppyIO::reset() {
  if (!ready()) {
    set_error(FLOPPY_NOT_READY, kNotReady);
    return;
  }
  const std::vector<char> zeros(image_size, 0);
  stream->seekp(0);
  stream->write(zeros.data(), zeros.size());
  stream->flush();
}

int FloppyIO::send(const std::string& data) {
  if (!ready()) return set_error(FLOPPY_NOT_READY, kNotReady);
  // The whole area is rewritten, so a short message leaves no tail of a longer earlier one.
  std::vector<char> area(output_size, 0);
  // One byte is kept for the terminating zero: 20000 bytes of data are cut to 14334, and the
  // returned count shows the cut.
  const size_t count = std::min(data.size(), static_cast<size_t>(output_size - 1));
  std::copy(data.begin(), data.begin() + count, area.begin());
  if (!stream->good()) return set_error(FLOPPY_STREAM_ERROR, kBadWhileSending);
  stream->seekp(output_offset);
  stream->write(area.data(), area.size());
  if (!stream->good()) return set_error(FLOPPY_STREAM_ERROR, kBadWhileSending);
  // The control byte goes last, since the seek first writes out the buffered data; a peer that
  // sees 1 must find the message complete.
  stream->seekp(output_ctrl_offset);
  stream->put(1);
  stream->flush();
  if (synchronised) {
    // On a timeout the caller gets -2 although the message is already in the image.
    const int result = wait_for_sync(output_ctrl_offset, 0, timeout);
    if (result < 0) return result;
  }
  return static_cast<int>(count);
}

int FloppyIO::receive(std::string& data) {
  if (!ready()) return set_error(FLOPPY_NOT_READY, kNotReady);
  // Without synchronisation the control byte is not consulted, so an old message can be returned
  // again.
  if (synchronised) {
    const int result = wait_for_sync(input_ctrl_offset, 1, timeout);
    if (result < 0) return result;
  }
  if (!stream->good()) return set_error(FLOPPY_STREAM_ERROR, kBadWhileReceiving);
  std::vector<char> area(input_size, 0);
  stream->seekg(input_offset);
  stream->read(area.data(), area.size());
  // A short read (an image cut by someone else) must not pass as data.
  if (!stream->good()) return set_error(FLOPPY_STREAM_ERROR, kBadWhileReceiving);
  // Lowered only after the area has been read, because a waiting sender takes 0 as leave to
  // overwrite it.
  stream->seekp(input_ctrl_offset);
  stream->put(0);
  stream->flush();
  // Data holding a zero byte ends there; an area with no zero is returned whole, all 14335 bytes.
  const auto end = std::find(area.begin(), area.end(), '\0');
  data.assign(area.begin(), end);
  return static_cast<int>(data.size());
}

bool FloppyIO::ready() { return error_code == 0 && stream && stream->good(); }

void FloppyIO::clear_error() {
  error_code = 0;
  error_message.clear();
  if (stream) stream->clear();
}

int FloppyIO::wait_for_sync(int offset, char expected, int timeout_seconds) {
  const double deadline = clock_->now() + timeout_seconds;
  for (;;) {
    // The deadline is tested before each read and must be passed, not just reached: with 5 seconds
    // and a clock moved only by the sleeps, reads run from 0 to 5.0, 21 in all.
    if (timeout_seconds != 0 && clock_->now() > deadline) {
      return set_error(FLOPPY_SYNC_TIMEOUT, kSyncTimeout);
    }
    if (!stream->good()) return set_error(FLOPPY_STREAM_ERROR, kBadWhileSyncing);
    // Seeking drops the stream's buffer, so each read sees the peer's writes.
    stream->seekg(offset);
    const int byte = stream->get();
    // The cast matches get(), which returns 0 to 255, or a negative value at end of file. A read
    // past the end also spoils the stream state, so the next round reports a stream error.
    if (stream->good() && byte == static_cast<unsigned char>(expected)) return 0;
    clock_->sleep(kSyncPollInterval);
  }
}

int FloppyIO::set_error(int code, const std::string& message) {
  // The newest code replaces the older one while the texts chain: a send after a timeout leaves -4
  // and "Stream is not ready! (Timed-out while waiting for sync!)".
  error_code = code;
  if (error_message.empty()) {
    error_message = message;
  } else {
    error_message = message + " (" + error_message + ")";
  }
  // The exception carries only the new message; the chain stays in error_message.
  if (use_exceptions) throw FloppyIOException(code, message);
  return code;
}

}  // namespace FloppyIO
