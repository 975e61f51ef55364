#include "KWDebug/KWFileAppender.h"

#include <fcntl.h>
#include <log4cxx/helpers/bufferedwriter.h>
#include <log4cxx/helpers/bytebuffer.h>
#include <log4cxx/helpers/exception.h>
#include <log4cxx/helpers/outputstream.h>
#include <log4cxx/helpers/stringhelper.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

using namespace log4cxx;
using namespace log4cxx::helpers;

IMPLEMENT_LOG4CXX_OBJECT_WITH_CUSTOM_CLASS(KWFileAppender, ClazzKWFileAppender)

namespace {

constexpr char HELD_REASON[] =
    "that name is held by something other than a regular file, which is left as it is";

// The log file's bytes go straight to the descriptor that was checked.
class DescriptorOutputStream : public OutputStream {
 public:
  explicit DescriptorOutputStream(int fd) : Fd(fd) {}
  ~DescriptorOutputStream() override {
    if (Fd >= 0) ::close(Fd);
  }
  void close(Pool&) override {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
  }
  void flush(Pool&) override {}
  void write(ByteBuffer& buffer, Pool&) override {
    if (Fd < 0) throw IOException(LogString("the log file is closed"));
    while (buffer.remaining() > 0) {
      // wait: none, a regular file or character device checked on its descriptor, opened non-blocking
      const ssize_t written = ::write(Fd, buffer.data() + buffer.position(), buffer.remaining());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) throw IOException(LogString(std::strerror(errno)));
      buffer.position(buffer.position() + size_t(written));
    }
  }

 private:
  int Fd;
};

int Open_Without_Following(const LogString& path, bool append) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                    (append ? O_APPEND : 0);
  // wait: none, O_NONBLOCK is in flags
  return open(path.c_str(), flags, 0666);
}

// The log file, opened never blocking nor following a link at its name, and kept only
// when the descriptor is a regular file of one link or a character device (a log sent
// to /dev/null, as the platform layer's writes take it; an unprivileged process cannot
// make one, and a link to one is not followed). Else a name held elsewhere: a FIFO, a socket, a folder, a
// link, a second name of another file. -1 with the reason otherwise.
int Open_Log_File(const LogString& path, bool append, LogString& reason) {
  int fd = Open_Without_Following(path, append);
  if (fd < 0 && errno == ENOENT) {
    // Missing folders are made, as log4cxx's own appender makes them.
    std::error_code ignored;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty() && std::filesystem::create_directories(parent, ignored)) {
      fd = Open_Without_Following(path, append);
    }
  }
  if (fd < 0) {
    const int error = errno;
    reason = error == ELOOP || error == ENXIO || error == EISDIR ? LogString(HELD_REASON)
                                                                   : LogString(std::strerror(error));
    return -1;
  }
  struct stat info {};
  const bool taken = fstat(fd, &info) == 0 &&
                     ((S_ISREG(info.st_mode) && info.st_nlink == 1) || S_ISCHR(info.st_mode));
  if (!taken) {
    reason = HELD_REASON;
    ::close(fd);
    return -1;
  }
  // Emptied only once known to be ours to write.
  if ((!append && S_ISREG(info.st_mode) && ftruncate(fd, 0) != 0) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    reason = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void KWFileAppender::activateOptions(Pool& pool) {
  closeWriter();
  const LogString path = getFile();
  if (path.empty()) {
    Set_Refusal("no file is named");
    return;
  }
  LogString reason;
  const bool append = getAppend();
  const int fd = Open_Log_File(path, append, reason);
  if (fd < 0) {
    Set_Refusal(reason);
    return;
  }
  struct stat info {};
  const bool empty = fstat(fd, &info) == 0 && info.st_size == 0;
  OutputStreamPtr stream = std::make_shared<DescriptorOutputStream>(fd);
  // A new UTF-16 log starts with its byte order mark, as log4cxx's appender writes it.
  if (empty && StringHelper::equalsIgnoreCase(getEncoding(), LOG4CXX_STR("utf-16"),
                                               LOG4CXX_STR("UTF-16"))) {
    char mark[] = {char(0xFE), char(0xFF)};
    ByteBuffer buffer(mark, sizeof(mark));
    // wait: none, our stream over the checked descriptor
    stream->write(buffer, pool);
  }
  WriterPtr writer = createWriter(stream);
  if (getBufferedIO()) {
    // Immediate flushing makes no sense with a buffer.
    setImmediateFlush(false);
    writer = std::make_shared<BufferedWriter>(writer, size_t(getBufferSize()));
  }
  setWriter(writer);
  Set_Refusal(LogString());
  writeHeader(pool);
  // wait: none, the writer set above is ours; nothing is opened here
  WriterAppender::activateOptions(pool);
}

LogString KWFileAppender::Get_Refusal() const {
  std::lock_guard<std::mutex> guard(Refusal_Lock);
  return Refusal;
}

void KWFileAppender::Set_Refusal(const LogString& reason) {
  std::lock_guard<std::mutex> guard(Refusal_Lock);
  Refusal = reason;
}

bool KWFileAppender::checkEntryConditions() const {
  // A refused file was reported once already: no warning per event.
  if (!Get_Refusal().empty()) return false;
  return WriterAppender::checkEntryConditions();
}
