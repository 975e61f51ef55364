// The process locale (LC_ALL) for one test's scope; the previous one is restored when it
// goes. Tests of number texts set a decimal comma locale with it to show that the C
// locale's forms are read and written whatever the process runs under.
#pragma once

#include <clocale>
#include <string>

class ScopedProcessLocale {
 public:
  explicit ScopedProcessLocale(const char* name) : Previous(std::setlocale(LC_ALL, nullptr)) {
    Set = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~ScopedProcessLocale() { std::setlocale(LC_ALL, Previous.c_str()); }
  ScopedProcessLocale(const ScopedProcessLocale&) = delete;
  ScopedProcessLocale& operator=(const ScopedProcessLocale&) = delete;

  bool Set = false;  // the locale asked for is in force

 private:
  std::string Previous;
};
