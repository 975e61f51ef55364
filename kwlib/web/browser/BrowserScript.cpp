/*
 * Turns the Call_Function overloads into one call on the bound view and keeps the page's answer.
 * Each overload gathers its arguments and hands them to Call, which converts them, waits for the
 * page and checks that the view is still bound.
 */
#include "web/browser/BrowserScript.h"

#include <vector>

#include "KWCore/StringConvert.h"

bool BrowserScriptClass::Get_Script(BrowserHostWindow*& script) const {
  script = Document;
  return Document != nullptr;
}

bool BrowserScriptClass::Call_Function(const char* name) { return Call(name, nullptr, 0); }

bool BrowserScriptClass::Call_Function(const char* name, const KW_wstring& a) {
  // Holds addresses and no copies, so the caller's texts must last until Call has converted them.
  const KW_wstring* arguments[] = {&a};
  return Call(name, arguments, 1);
}

bool BrowserScriptClass::Call_Function(const char* name, const KW_wstring& a,
                                       const KW_wstring& b) {
  const KW_wstring* arguments[] = {&a, &b};
  return Call(name, arguments, 2);
}

bool BrowserScriptClass::Call_Function(const char* name, const KW_wstring& a,
                                       const KW_wstring& b, const KW_wstring& c) {
  const KW_wstring* arguments[] = {&a, &b, &c};
  return Call(name, arguments, 3);
}

bool BrowserScriptClass::Call(const char* name, const KW_wstring* const* arguments, int count) {
  BrowserHostWindow* script = nullptr;
  if (!Get_Script(script) || name == nullptr) return false;
  // Empty for a caller the caller owns directly; its lifetime is the caller's business.
  const std::shared_ptr<BrowserScriptClass> keep_alive = weak_from_this().lock();
  std::vector<KW_string> values;
  values.resize(size_t(count));
  // All texts are converted before the wait, so events handled during it cannot pull the caller's
  // strings away.
  for (int i = 0; i < count; ++i) Wide_To_UTF8(values[size_t(i)], *arguments[i]);
  const BrowserHostWindow::CallResult call =
      script->Call_Function(name, values, BROWSER_SCRIPT_TIMEOUT_MS);
  // Unbound during the call: the window is gone, whatever the page answered.
  if (Document != script) return false;
  switch (call.Outcome) {
    case BrowserHostWindow::CallOutcome::FAILED:
      // Result is left alone, so Get_Result still gives the answer of an earlier call.
      return false;
    case BrowserHostWindow::CallOutcome::BOOLEAN:
      Result = {BrowserScriptResult::Kind::BOOLEAN, call.Boolean};
      // A false from the page is stored like a true, though the caller sees the same return value
      // as for a failure.
      return call.Boolean;
    case BrowserHostWindow::CallOutcome::OTHER:
      Result = {BrowserScriptResult::Kind::OTHER, false};
      return true;
  }
  return false;
}
