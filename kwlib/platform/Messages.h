// Error message boxes, the debug-text hook and the debug trace switch.
//
// The main window is an opaque pointer kept for owners of boxes; boxes are headless
// (platform/Dialog.h). Output_Debug_Text goes to a hook that does nothing until one is
// installed. The debug trace switch is off and nothing sets it: Debug_Printf prints
// nothing, and callers test Get_Debug_Print_Flag first.
//
// Thread safety: all functions may run on any thread; the settings are atomics.
#pragma once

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
