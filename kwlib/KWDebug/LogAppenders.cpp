#include "KWDebug/LogAppenders.h"

#include "KWDebug/KWFileAppender.h"
#include "KWDebug/KWODBCAppender.h"
#include "KWDebug/KWSplunkAppender.h"

void Register_Log_Appenders() {
  log4cxx::net::KWSplunkAppender::registerClass();
  log4cxx::db::KWODBCAppender::registerClass();
  // log4cxx's own registration of "FileAppender" is done once for good; ours, made after
  // it, replaces it in the registry whatever the order of the static initialisers.
  log4cxx::FileAppender::registerClass();
  log4cxx::KWFileAppender::registerClass();
  log4cxx::helpers::Class::registerClass(log4cxx::KWFileAppender::getStaticClass());
}
