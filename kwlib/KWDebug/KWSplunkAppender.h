// log4cxx::net::KWSplunkAppender: sends every event, formatted by its layout, as plain
// text over TCP to a receiver (host and port from the properties file; port 8002 and
// reconnection delay -1, never reconnect, unless configured).
//
// The layout's text goes out as UTF-8 bytes, unchanged; no separator is added (the
// layout supplies the line end). Without a connection an event is skipped. The first
// failed write drops the connection, warns once through log4cxx's internal log
// ("Detected problem with connection: ...") and, with a positive reconnection delay,
// starts the base's connector; otherwise nothing more is sent.
//
// Writes to a receiver that went away must not raise SIGPIPE: the library start-up
// ignores it (KWCore/LibraryInit.h).
//
// Registered as "KWSplunkAppender" by Register_Log_Appenders (logging start-up).
// Thread safety: log4cxx serialises appends; the stream is swapped under a mutex.
#pragma once

#include <log4cxx/helpers/socketoutputstream.h>
#include <log4cxx/net/socketappenderskeleton.h>

#include <memory>
#include <mutex>

namespace log4cxx {
namespace net {

class KWSplunkAppender : public SocketAppenderSkeleton {
 public:
  static constexpr int DEFAULT_PORT = 8002;
  static constexpr int DEFAULT_RECONNECTION_DELAY = -1;

  DECLARE_LOG4CXX_OBJECT(KWSplunkAppender)
  BEGIN_LOG4CXX_CAST_MAP()
  LOG4CXX_CAST_ENTRY(KWSplunkAppender)
  LOG4CXX_CAST_ENTRY_CHAIN(AppenderSkeleton)
  END_LOG4CXX_CAST_MAP()

  KWSplunkAppender();
  KWSplunkAppender(helpers::InetAddressPtr address, int port);
  KWSplunkAppender(const LogString& host, int port);
  ~KWSplunkAppender() override;

  bool requiresLayout() const override { return true; }
  bool Is_Connected() const;

 protected:
  void append(const spi::LoggingEventPtr& event, helpers::Pool& pool) override;
  void setSocket(helpers::SocketPtr& socket, helpers::Pool& pool) override;
  void cleanUp(helpers::Pool& pool) override;
  int getDefaultDelay() const override { return DEFAULT_RECONNECTION_DELAY; }
  int getDefaultPort() const override { return DEFAULT_PORT; }

 private:
  std::shared_ptr<helpers::SocketOutputStream> Take_Stream();

  mutable std::mutex Stream_Mutex;
  std::shared_ptr<helpers::SocketOutputStream> Stream;
};

}  // namespace net
}  // namespace log4cxx
