/*
 * Formats each event with the layout and writes the text to a TCP stream that arrives through
 * setSocket. The stream pointer is the state shared between threads: append copies it under the
 * mutex and writes through its own copy, so a swap or clean-up meanwhile cannot free the object. A
 * failed write empties the pointer, and later events return early until setSocket stores a new
 * stream.
 */
#include "KWDebug/KWSplunkAppender.h"

#include <log4cxx/helpers/bytebuffer.h>
#include <log4cxx/helpers/loglog.h>
#include <log4cxx/layout.h>

using namespace log4cxx;
using namespace log4cxx::net;
using namespace log4cxx::helpers;

IMPLEMENT_LOG4CXX_OBJECT(KWSplunkAppender)

KWSplunkAppender::KWSplunkAppender()
    // wait: none, no host yet
    : SocketAppenderSkeleton(DEFAULT_PORT, DEFAULT_RECONNECTION_DELAY) {}

KWSplunkAppender::KWSplunkAppender(InetAddressPtr address, int port)
    // wait: none, an address needs no look-up
    : SocketAppenderSkeleton(address, port, DEFAULT_RECONNECTION_DELAY) {}

KWSplunkAppender::KWSplunkAppender(const LogString& host, int port)
    // wait: row KWSplunkAppender::KWSplunkAppender
    : SocketAppenderSkeleton(host, port, DEFAULT_RECONNECTION_DELAY) {}

// The base cannot call our clean-up once we are gone.
KWSplunkAppender::~KWSplunkAppender() { finalize(); }

bool KWSplunkAppender::Is_Connected() const {
  std::lock_guard<std::mutex> lock(Stream_Mutex);
  return Stream != nullptr;
}

std::shared_ptr<SocketOutputStream> KWSplunkAppender::Take_Stream() {
  std::lock_guard<std::mutex> lock(Stream_Mutex);
  // Reading and clearing are one step under the lock, so when append and cleanUp both give up the
  // stream, one gets it and the other gets null.
  return std::exchange(Stream, nullptr);
}

void KWSplunkAppender::append(const spi::LoggingEventPtr& event, Pool& pool) {
  std::shared_ptr<SocketOutputStream> stream;
  {
    std::lock_guard<std::mutex> lock(Stream_Mutex);
    // Only the copy is made under the lock; a slow write then blocks neither Is_Connected nor
    // setSocket.
    stream = Stream;
  }
  if (stream == nullptr || getLayout() == nullptr) return;
  LogString text;
  getLayout()->format(text, event, pool);  // UTF-8 already
  try {
    ByteBuffer bytes(text.data(), text.size());
    // wait: row KWSplunkAppender::append
    stream->write(bytes, pool);
    // wait: row KWSplunkAppender::append
    stream->flush(pool);
  } catch (const std::exception& error) {
    Take_Stream();
    LogLog::warn(LOG4CXX_STR("Detected problem with connection: ") + LogString(error.what()));
    if (getReconnectionDelay() > 0) fireConnector();
  }
}

void KWSplunkAppender::setSocket(SocketPtr& socket, Pool& /*pool*/) {
  // Built before locking, so an exception here leaves the previous stream in place.
  auto stream = std::make_shared<SocketOutputStream>(socket);
  std::lock_guard<std::mutex> lock(Stream_Mutex);
  Stream = std::move(stream);
}

void KWSplunkAppender::cleanUp(Pool& pool) {
  std::shared_ptr<SocketOutputStream> stream = Take_Stream();
  if (stream == nullptr) return;
  try {
    stream->close(pool);
  } catch (const std::exception&) {
  }
}
