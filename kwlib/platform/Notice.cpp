#include "platform/Notice.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace {
std::atomic<PlatformNoticeHook> g_notice_hook{nullptr};
}

PlatformNoticeHook Set_Platform_Notice_Hook(PlatformNoticeHook hook) {
  return g_notice_hook.exchange(hook, std::memory_order_acq_rel);
}

void Platform_Notice(const char* text) {
  if (text == nullptr) return;
  PlatformNoticeHook hook = g_notice_hook.load(std::memory_order_acquire);
  if (hook != nullptr) {
    hook(text);
    return;
  }
  std::fprintf(stderr, "%s\n", text);
}

void Platform_Notice_Once(const char* key, const char* text) {
  static std::mutex lock;
  static std::set<std::string> seen;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!seen.insert(key ? key : "").second) return;
  }
  Platform_Notice(text);
}
