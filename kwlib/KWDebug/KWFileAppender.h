// log4cxx::KWFileAppender: the file appender every configuration gets. Its class is
// registered under log4cxx's own name "FileAppender" (Register_Log_Appenders), so that a
// properties file naming "org.apache.log4j.FileAppender" (any dotted name whose last part
// is "FileAppender") makes one of these; it keeps every option of
// log4cxx's appender (File, Append, BufferedIO, BufferSize, Encoding, ImmediateFlush)
// and changes only how the file is opened.
//
// The log lies in a folder other processes of the user can change (the game folder),
// and log4cxx's own appender opens it by name, blocking and following links. This one
// opens it without blocking (a FIFO) and without following a link at its name, and
// writes only when the descriptor opened is a regular file of one link, or a character
// device such as /dev/null (checked with fstat on that descriptor, which is the one
// written). Folders of the name that are
// missing are made, as log4cxx's appender makes them. When the file is not taken, the
// appender has no output, writes nothing (quietly: no warning per event) and
// Get_Refusal says why; the logging start-up detaches such an appender and logs that
// reason once (KWDebug/LogManager.h).
//
// Thread safety: activation is for configuration time, as with log4cxx's appender;
// appends are serialised by log4cxx; Get_Refusal may be called from any thread.
#pragma once

#include <log4cxx/fileappender.h>
#include <log4cxx/helpers/class.h>

#include <mutex>

namespace log4cxx {

class KWFileAppender : public FileAppender {
 public:
  // The class the registry hands out for "FileAppender".
  class ClazzKWFileAppender : public helpers::Class {
   public:
    LogString getName() const override { return LOG4CXX_STR("FileAppender"); }
    helpers::Object* newInstance() const override { return new KWFileAppender(); }
  };

  DECLARE_LOG4CXX_OBJECT_WITH_CUSTOM_CLASS(KWFileAppender, ClazzKWFileAppender)
  BEGIN_LOG4CXX_CAST_MAP()
  LOG4CXX_CAST_ENTRY(KWFileAppender)
  LOG4CXX_CAST_ENTRY_CHAIN(FileAppender)
  END_LOG4CXX_CAST_MAP()

  KWFileAppender() = default;
  ~KWFileAppender() override = default;

  // Opens the file named by the options (closing the one open before); see above.
  void activateOptions(helpers::Pool& pool) override;
  // Why the last activation left the appender without output; empty when it writes.
  LogString Get_Refusal() const;

 protected:
  bool checkEntryConditions() const override;

 private:
  void Set_Refusal(const LogString& reason);

  mutable std::mutex Refusal_Lock;
  LogString Refusal;
};

LOG4CXX_PTR_DEF(KWFileAppender);

}  // namespace log4cxx
