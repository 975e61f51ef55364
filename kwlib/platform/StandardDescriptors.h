// The standard descriptors 0, 1 and 2 of a program started without them.
//
// A program started with stdin, stdout or stderr closed (by a service manager, or from a
// shell with ">&-") gives the first files it opens those numbers, so that everything it
// prints lands in them: the console log in a named object's file, stderr in an eventfd,
// and children inherit them as their own 1 and 2. Ensure_Standard_Descriptors, called
// first thing in main (before anything is opened), opens /dev/null on every one of the
// three that is closed, so later opens get 3 and above. Descriptors that are open are
// left as they are.
//
// Thread safety: call it before the program starts threads; it only opens and
// duplicates descriptors.
#pragma once

// True when 0, 1 and 2 are all open afterwards; false when /dev/null could not be
// opened for one that was closed (that one stays closed).
bool Ensure_Standard_Descriptors();
