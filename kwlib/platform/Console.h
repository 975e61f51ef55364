// One key from the console, as console tools read a single answer.
//
// On a terminal the key is read with canonical mode off and echo on (no Enter needed),
// and the terminal's settings are restored before returning; otherwise one byte of
// standard input is read. Nothing else is changed.
//
// Thread safety: one caller at a time (the terminal settings are process-wide).
#pragma once

// The key's byte (0..255), or -1 at the end of input or on a read error.
int Read_Console_Key_With_Echo();
