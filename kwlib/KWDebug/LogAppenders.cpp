#include "KWDebug/LogAppenders.h"

#include "KWDebug/KWODBCAppender.h"
#include "KWDebug/KWSplunkAppender.h"

void Register_Log_Appenders() {
  log4cxx::net::KWSplunkAppender::registerClass();
  log4cxx::db::KWODBCAppender::registerClass();
}
