// Test support: a log4cxx appender that keeps every event it receives, with the
// caller's thread id and time stamp the library puts into the event's MDC. A closed
// gate makes append wait, which holds the writing thread (the asynchronous logging
// thread) so that tests can fill its queue.
#pragma once

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KWDebug/Logger.h"
#include "platform/Format.h"

namespace log_test {

struct CapturedEvent {
  std::string Logger;
  int32_t Level = 0;
  std::string Message;
  std::string Thread_Id;    // MDC KWThreadID
  std::string Time;         // MDC KWTime
  int64_t Time_Micros = 0;  // MDC KWTimeMicros
  std::string Context;      // MDC LOG_CONTEXT
  std::string Function;
  std::string File;
  int Line = 0;
};

class CaptureAppender : public log4cxx::AppenderSkeleton {
 public:
  void close() override {}
  bool requiresLayout() const override { return false; }

  std::vector<CapturedEvent> Events() const {
    std::lock_guard<std::mutex> guard(Lock);
    return Captured;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> guard(Lock);
    return Captured.size();
  }
  // True once at least `count` events arrived within the timeout.
  bool Wait_For_Count(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(Lock);
    return Changed.wait_for(guard, timeout, [&] { return Captured.size() >= count; });
  }
  // Counts appends that are waiting at the gate or past it.
  int32_t Arrivals() const {
    std::lock_guard<std::mutex> guard(Lock);
    return Arrived;
  }
  void Close_Gate() {
    std::lock_guard<std::mutex> guard(Lock);
    Gate_Open = false;
  }
  // Called on the writing thread for every event, before the gate.
  void Set_On_Append(std::function<void(const CapturedEvent&)> callback) {
    std::lock_guard<std::mutex> guard(Lock);
    On_Append = std::move(callback);
  }
  void Open_Gate() {
    {
      std::lock_guard<std::mutex> guard(Lock);
      Gate_Open = true;
    }
    Changed.notify_all();
  }

 protected:
  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
    CapturedEvent captured;
    captured.Logger = event->getLoggerName();
    captured.Level = Log4cxx_To_Level(event->getLevel());
    captured.Message = event->getRenderedMessage();
    event->getMDC(LOG_MDC_THREAD_ID, captured.Thread_Id);
    event->getMDC(LOG_MDC_TIME, captured.Time);
    std::string micros;
    if (event->getMDC(LOG_MDC_TIME_MICROS, micros)) {
      captured.Time_Micros = std::strtoll(micros.c_str(), nullptr, 10);
    }
    event->getMDC("LOG_CONTEXT", captured.Context);
    const log4cxx::spi::LocationInfo& location = event->getLocationInformation();
    captured.Function = location.getMethodName();
    captured.File = location.getFileName() != nullptr ? location.getFileName() : "";
    captured.Line = location.getLineNumber();
    std::function<void(const CapturedEvent&)> callback;
    {
      std::lock_guard<std::mutex> guard(Lock);
      callback = On_Append;
    }
    if (callback) callback(captured);
    std::unique_lock<std::mutex> guard(Lock);
    ++Arrived;
    Changed.notify_all();
    Changed.wait(guard, [&] { return Gate_Open; });
    Captured.push_back(std::move(captured));
    Changed.notify_all();
  }

 private:
  mutable std::mutex Lock;
  std::condition_variable Changed;
  std::vector<CapturedEvent> Captured;
  int32_t Arrived = 0;
  bool Gate_Open = true;
  std::function<void(const CapturedEvent&)> On_Append;
};

// A thread id as the library writes it into MDC KWThreadID.
inline std::string Thread_Id_Text(uint32_t id) {
  char text[16];
  Format_String(text, sizeof text, "0x%.8x", id);
  return text;
}

// Attaches a fresh capture appender to the root logger.
inline std::shared_ptr<CaptureAppender> Attach_Capture() {
  auto appender = std::make_shared<CaptureAppender>();
  log4cxx::Logger::getRootLogger()->addAppender(appender);
  return appender;
}

}  // namespace log_test
