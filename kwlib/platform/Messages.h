// Error message boxes, the debug-text hook and the debug trace switch.
//
// The main window is an opaque pointer kept for owners of boxes; boxes are headless
// (platform/Dialog.h). Output_Debug_Text goes to a hook that does nothing until one is
// installed. The debug trace switch is off in programs: Debug_Printf and
// Debug_Facility_Printf print nothing, and callers test Get_Debug_Print_Flag first.
// Tests turn it on by installing a capture of the traces.
//
// Thread safety: all functions may run on any thread; the settings are atomics.
#pragma once

#include <cstdint>

// The title of error message boxes.
inline constexpr const char* ERROR_MESSAGE_BOX_TITLE = "Kettlewick Message";

void Set_Main_Window(void* window);
void* Get_Main_Window();

// On at start.
void Enable_Error_Message_Boxes(bool enable);
// When enabled, an OK box with the error icon and the title above.
void Show_Error_Message_Box(const char* text);

using OutputDebugTextHook = void (*)(const char* text);
// Installs the hook (null: nothing) and returns the previous one.
OutputDebugTextHook Set_Output_Debug_Text_Hook(OutputDebugTextHook hook);
void Output_Debug_Text(const char* text);

bool Get_Debug_Print_Flag();
void Debug_Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The debug trace of a facility (mask) at a level; off like Debug_Printf.
void Debug_Facility_Printf(uint32_t mask, int32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Test-only: while a capture is installed the debug print switch is on and every trace
// goes to it, formatted (Debug_Printf with mask 0 and level 0). Programs never install
// one. Returns the previous capture (null: none).
using DebugPrintCapture = void (*)(uint32_t mask, int32_t level, const char* text);
DebugPrintCapture Set_Debug_Print_Capture_For_Tests(DebugPrintCapture capture);
