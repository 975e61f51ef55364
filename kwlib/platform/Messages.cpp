/*
 * Routes error and debug text through process-wide atomics that are read afresh on each call, with
 * no lock held while a callback runs. Error text passes a switch on its way to Show_Message_Box,
 * and debug text goes to a hook. Both printf-style functions hand their arguments to
 * Capture_Trace, whose capture pointer doubles as the trace switch, so the two cannot disagree.
 */
#include "platform/Messages.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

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
  // Loaded once into a local, so the pointer tested is the pointer called even if another thread
  // clears the hook in between.
  OutputDebugTextHook hook = g_debug_text_hook.load(std::memory_order_acquire);
  if (hook != nullptr && text != nullptr) hook(text);
}

namespace {

std::atomic<DebugPrintCapture> g_debug_print_capture{nullptr};

void Capture_Trace(uint32_t mask, int32_t level, const char* format, va_list args) {
  const DebugPrintCapture capture = g_debug_print_capture.load(std::memory_order_acquire);
  if (capture == nullptr || format == nullptr) return;
  va_list copy;
  // The measuring pass uses up the list it reads, so it gets a copy and args stays intact for the
  // second pass.
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length < 0) return;
  // The extra byte holds the terminator vsnprintf writes; the resize below drops it again. "value
  // 5\n" measures 8, is formatted into 9 and ends as 8.
  std::string text(size_t(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(size_t(length));
  capture(mask, level, text.c_str());
}

}  // namespace

bool Get_Debug_Print_Flag() {
  return g_debug_print_capture.load(std::memory_order_acquire) != nullptr;
}

void Debug_Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Capture_Trace(0, 0, format, args);
  va_end(args);
}

void Debug_Facility_Printf(uint32_t mask, int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Capture_Trace(mask, level, format, args);
  va_end(args);
}

DebugPrintCapture Set_Debug_Print_Capture_For_Tests(DebugPrintCapture capture) {
  return g_debug_print_capture.exchange(capture, std::memory_order_acq_rel);
}
