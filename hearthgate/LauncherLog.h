// The log the launcher's files write to.
#pragma once

#include "KWDebug/LogManager.h"
#include "KWDebug/Logger.h"

// The calling thread's default log; null while there is no log manager (KW_LOG_PRINTF
// writes nothing to a null logger).
inline KW::KWLogger* Default_Logger() {
  KW::LogManagerClass* manager = KW::LogManagerClass::Get_Instance();
  return manager != nullptr ? manager->Get_Thread_Logger_Set()->DefaultLog.Get() : nullptr;
}
