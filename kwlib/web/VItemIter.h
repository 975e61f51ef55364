// Debug dump of a VItem tree: one Debug_Printf line per value, three blanks per level.
// Walks the whole tree even while the debug trace is off. The depth counter is shared by
// the process: dumps on two threads at once mix their indentation.
#pragma once

class VItem;

void VItem_Iter(const VItem& item);
