#include "platform/Notice.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include <vector>

#include "platform/ImmortalObject.h"

namespace {
std::atomic<PlatformNoticeHook> g_notice_hook{nullptr};

struct EarlyNotices {
  std::mutex Lock;
  std::vector<std::string> Texts;
};

EarlyNotices& Early_Notices() {
  static EarlyNotices* notices = new EarlyNotices();  // used until the process ends
  return *notices;
}
}  // namespace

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
  EarlyNotices& early = Early_Notices();
  {
    std::lock_guard<std::mutex> guard(early.Lock);
    // A hook installed since the look above may have replayed the kept notices already:
    // the hook is looked at again under the lock the replay takes, so this notice is
    // either kept before that replay or passed to the hook below, never kept after it.
    hook = g_notice_hook.load(std::memory_order_acquire);
    if (hook == nullptr) {
      if (early.Texts.size() < PLATFORM_EARLY_NOTICE_LIMIT) early.Texts.emplace_back(text);
      return;
    }
  }
  hook(text);
}

void Replay_Early_Platform_Notices() {
  PlatformNoticeHook hook = g_notice_hook.load(std::memory_order_acquire);
  if (hook == nullptr) return;
  std::vector<std::string> texts;
  {
    EarlyNotices& early = Early_Notices();
    std::lock_guard<std::mutex> guard(early.Lock);
    texts.swap(early.Texts);
  }
  for (const std::string& text : texts) hook(text.c_str());
}

void Platform_Notice_Once(const char* key, const char* text) {
  // Never destroyed: threads may report notices while the process exits.
  static std::mutex lock;
  static ImmortalObject<std::set<std::string>> seen;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!seen->insert(key ? key : "").second) return;
  }
  Platform_Notice(text);
}
