#include "platform/Messages.h"

#include <atomic>

#include "platform/Dialog.h"

namespace {

std::atomic<void*> g_main_window{nullptr};
std::atomic<bool> g_error_boxes_enabled{true};
std::atomic<OutputDebugTextHook> g_debug_text_hook{nullptr};

}  // namespace

void Set_Main_Window(void* window) { g_main_window.store(window, std::memory_order_release); }

void* Get_Main_Window() { return g_main_window.load(std::memory_order_acquire); }

void Enable_Error_Message_Boxes(bool enable) {
  g_error_boxes_enabled.store(enable, std::memory_order_release);
}

void Show_Error_Message_Box(const char* text) {
  if (!g_error_boxes_enabled.load(std::memory_order_acquire)) return;
  Show_Message_Box(text, ERROR_MESSAGE_BOX_TITLE, MB_OK | MB_ICONERROR);
}

OutputDebugTextHook Set_Output_Debug_Text_Hook(OutputDebugTextHook hook) {
  return g_debug_text_hook.exchange(hook, std::memory_order_acq_rel);
}

void Output_Debug_Text(const char* text) {
  OutputDebugTextHook hook = g_debug_text_hook.load(std::memory_order_acquire);
  if (hook != nullptr && text != nullptr) hook(text);
}

bool Get_Debug_Print_Flag() { return false; }

void Debug_Printf(const char*, ...) {}
