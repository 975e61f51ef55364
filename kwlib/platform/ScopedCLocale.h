// Makes the "C" locale the calling thread's locale for a scope (uselocale), so texts
// other programs or the library's own readers parse are written and read with a '.'
// decimal point and no digit grouping, whatever locale the process has set. Other
// threads keep theirs.
#pragma once

#include <locale.h>

class ScopedCLocale {
 public:
  ScopedCLocale() : Previous(uselocale(C_Locale())) {}
  ~ScopedCLocale() {
    if (Previous != locale_t(0)) uselocale(Previous);
  }
  ScopedCLocale(const ScopedCLocale&) = delete;
  ScopedCLocale& operator=(const ScopedCLocale&) = delete;

 private:
  static locale_t C_Locale() {
    // Made once; when it cannot be made, uselocale(0) leaves the thread's locale as it is.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return locale;
  }
  locale_t Previous;
};
