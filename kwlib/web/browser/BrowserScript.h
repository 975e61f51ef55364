// Calls functions of the page shown in the browser's view.
//
// The engine has no per-document object: Set_Document binds the view at the first load
// and calls go to whatever page it shows then. A call waits for the page's answer at
// most BROWSER_SCRIPT_TIMEOUT_MS while the browser thread's main context runs.
//
// A call runs the browser thread's events while it waits, and a handler may destroy the
// window or the browser's own script caller meanwhile: a caller owned by a shared_ptr
// (the browser's) keeps itself alive for the call, and the call then returns false.
//
// Thread safety: the browser thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Types.h"
#include "platform/browser/BrowserHost.h"

constexpr uint32_t BROWSER_SCRIPT_TIMEOUT_MS = 5000;

// The last successful call's result.
struct BrowserScriptResult {
  enum class Kind { EMPTY, BOOLEAN, OTHER };
  Kind Type = Kind::EMPTY;
  bool Boolean = false;
};

class BrowserScriptClass : public std::enable_shared_from_this<BrowserScriptClass> {
 public:
  virtual ~BrowserScriptClass() = default;

  // Null unbinds. The view must outlive the binding.
  void Set_Document(BrowserHostWindow* document) { Document = document; }
  // Whether a view is bound; its script context then comes out.
  bool Get_Script(BrowserHostWindow*& script) const;

  // Calls the page's global function `name` (UTF-8) with 0 to 3 text arguments, passed
  // as values. False without a document, for a missing function, an exception or the
  // time limit, and for a boolean false; true otherwise.
  bool Call_Function(const char* name);
  bool Call_Function(const char* name, const KW_wstring& a);
  bool Call_Function(const char* name, const KW_wstring& a, const KW_wstring& b);
  bool Call_Function(const char* name, const KW_wstring& a, const KW_wstring& b,
                     const KW_wstring& c);

  const BrowserScriptResult& Get_Result() const { return Result; }

 private:
  bool Call(const char* name, const KW_wstring* const* arguments, int count);

  BrowserHostWindow* Document = nullptr;
  BrowserScriptResult Result;
};
