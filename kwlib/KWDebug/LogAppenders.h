// The library's own log4cxx appenders, "KWSplunkAppender" and "KWODBCAppender",
// registered with log4cxx's class registry so that a properties file can name them, and
// the file appender that takes the place of log4cxx's "FileAppender"
// (KWDebug/KWFileAppender.h). The logging start-up calls it; the explicit call also
// keeps these classes in programs that link the static library.
#pragma once

void Register_Log_Appenders();
