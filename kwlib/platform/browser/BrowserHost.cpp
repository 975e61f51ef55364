#include "platform/browser/BrowserHost.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/Messages.h"
#include "platform/Notice.h"

namespace {

std::mutex StartLock;
bool Started = false;
std::thread::id HostThread;
// The context every view runs in (made once, on the browser thread, kept to the end).
WebKitWebContext* SiteContext = nullptr;
BrowserPointerHook PointerHook = nullptr;
BrowserCallAnsweredHook CallAnsweredHook = nullptr;

XErrorHandler GdkErrorHandler = nullptr;

// Another client may destroy our windows at any time (a killed window, a parent that
// went away), and requests on them then fail. GDK takes every error outside its traps
// for a fault of ours and ends the process: those two are expected here.
int On_X_Error(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable) return 0;
  return GdkErrorHandler != nullptr ? GdkErrorHandler(display, error) : 0;
}

void Say_Unavailable() {
  Platform_Notice_Once("embedded-browser-unavailable", "Embedded browser unavailable");
}

// A download's destination is asked for only when the download still runs: it is
// cancelled again and given none, so nothing is written.
gboolean On_Download_Destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

// No view downloads: every download the engine starts, from any view, is cancelled
// before it has a destination.
void On_Download_Started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(On_Download_Destination), nullptr);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const gchar* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  Debug_Printf("Embedded browser: download cancelled: %s\n", uri != nullptr ? uri : "");
  webkit_download_cancel(download);
}

// The thread's GDK event handler: pointer events reach the hook before any widget.
void Dispatch_Event(GdkEvent* event, gpointer) {
  if (PointerHook != nullptr) {
    bool swallow = false;
    switch (event->type) {
      case GDK_BUTTON_PRESS:
        if (event->button.button == 1) {
          swallow = PointerHook(BrowserPointerKind::LEFT_DOWN, int32_t(event->button.x_root),
                                int32_t(event->button.y_root));
        }
        break;
      case GDK_MOTION_NOTIFY:
        swallow = PointerHook(BrowserPointerKind::MOVE, int32_t(event->motion.x_root),
                              int32_t(event->motion.y_root));
        break;
      case GDK_BUTTON_RELEASE:
        if (event->button.button == 1) {
          swallow = PointerHook(BrowserPointerKind::LEFT_UP, int32_t(event->button.x_root),
                                int32_t(event->button.y_root));
        }
        break;
      default:
        break;
    }
    if (swallow) return;
  }
  gtk_main_do_event(event);
}

}  // namespace

bool Start_Browser_Host() {
  std::lock_guard<std::mutex> lock(StartLock);
  if (Started) {
    if (std::this_thread::get_id() == HostThread) return true;
    Say_Unavailable();
    return false;
  }
  static bool backends_set = false;
  if (!backends_set) gdk_set_allowed_backends("x11");  // GDK keeps the first copy
  backends_set = true;
  // wait: row Start_Browser_Host
  if (!gtk_init_check(nullptr, nullptr)) {
    Say_Unavailable();
    return false;
  }
  // Before the first web process starts. Every view shares one context that keeps no
  // site data, cache or cookies on disk: what a page stores (local storage, databases,
  // its cache) lives in the engine's processes and goes with them, never in the user's
  // folders.
  if (SiteContext == nullptr) SiteContext = webkit_web_context_new_ephemeral();
  WebKitWebContext* context = SiteContext;
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  g_signal_connect(context, "download-started", G_CALLBACK(On_Download_Started), nullptr);
  // A certificate the system does not trust fails the load; no exception is ever added.
  webkit_website_data_manager_set_tls_errors_policy(
      webkit_web_context_get_website_data_manager(context), WEBKIT_TLS_ERRORS_POLICY_FAIL);
  gdk_event_handler_set(Dispatch_Event, nullptr, nullptr);
  GdkErrorHandler = XSetErrorHandler(On_X_Error);
  Started = true;
  HostThread = std::this_thread::get_id();
  return true;
}

bool Is_Browser_Host_Thread() {
  std::lock_guard<std::mutex> lock(StartLock);
  return Started && std::this_thread::get_id() == HostThread;
}

void Pump_Browser_Host() {
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(BROWSER_PUMP_BUDGET_MS);
  // wait: row Pump_Browser_Host
  while (g_main_context_pending(nullptr)) {
    g_main_context_iteration(nullptr, FALSE);
    if (std::chrono::steady_clock::now() >= end) break;
  }
}

void Get_Browser_Screen_Size(int32_t& width, int32_t& height) {
  width = 0;
  height = 0;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  width = area.width;
  height = area.height;
}

bool Browser_File_Url_To_Path(const KW_string& url, KW_string& path) {
  path.clear();
  if (url.compare(0, 7, "file://") != 0) return false;
  // The page's query and fragment are no part of its file.
  const KW_string file = url.substr(0, url.find_first_of("?#"));
  gchar* local = g_filename_from_uri(file.c_str(), nullptr, nullptr);
  if (local == nullptr) return false;
  path = local;
  g_free(local);
  return true;
}

void Set_Browser_Pointer_Hook(BrowserPointerHook hook) { PointerHook = hook; }

void Set_Browser_Call_Answered_Hook(BrowserCallAnsweredHook hook) { CallAnsweredHook = hook; }

namespace {

// State of one asynchronous engine call, on the heap: the waiter may give up before the
// engine answers, and the answer then only frees it.
struct PendingCall {
  bool Done = false;
  bool Abandoned = false;
  bool WindowGone = false;  // the window was destroyed while the call waited
  BrowserHostWindow::CallResult Result;
  GCancellable* Cancel = g_cancellable_new();
  ~PendingCall() { g_object_unref(Cancel); }
};

struct PendingSnapshot {
  BrowserHostWindow::Impl* Owner = nullptr;  // null once the window is gone
  GCancellable* Cancel = g_cancellable_new();
  ~PendingSnapshot() { g_object_unref(Cancel); }
};

// The pixels that are not pure green, as a bitmap of the page's size in the X bitmap
// form (each row whole bytes, the first pixel in the lowest bit). A page of any content
// reaches the X server as one small shape request naming a pixmap; the bitmap itself
// travels as an image, which Xlib splits into requests the server takes. A list of
// rectangles would grow with the page's runs past what one request can hold.
struct ShapeMask {
  int Width = 0;
  int Height = 0;
  std::vector<unsigned char> Bits;
  bool operator==(const ShapeMask& other) const {
    return Width == other.Width && Height == other.Height && Bits == other.Bits;
  }
};

ShapeMask Opaque_Mask(cairo_surface_t* surface) {
  ShapeMask mask;
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return mask;
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const cairo_format_t format = cairo_image_surface_get_format(surface);
  if (data == nullptr || width <= 0 || height <= 0 ||
      (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24)) {
    return mask;
  }
  const size_t row_bytes = (size_t(width) + 7) / 8;
  mask.Width = width;
  mask.Height = height;
  mask.Bits.assign(row_bytes * size_t(height), 0);
  for (int y = 0; y < height; ++y) {
    const uint32_t* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride));
    unsigned char* out = mask.Bits.data() + size_t(y) * row_bytes;
    for (int x = 0; x < width; ++x) {
      if ((row[x] & 0x00FFFFFFu) != 0x0000FF00u) out[x / 8] |= (unsigned char)(1u << (x % 8));
    }
  }
  return mask;
}

bool Is_Attachment(const char* disposition) {
  // The disposition's type: anything but "inline" is saved by a browser, never shown.
  if (disposition == nullptr) return false;
  const char* start = disposition;
  while (*start == ' ' || *start == '\t') ++start;
  const char* end = start;
  while (*end != '\0' && *end != ';' && *end != ' ' && *end != '\t') ++end;
  const size_t length = size_t(end - start);
  if (length == 0) return false;
  return !(length == 6 && g_ascii_strncasecmp(start, "inline", 6) == 0);
}

// A response the view shows in place: a type it displays, not marked for saving.
bool Can_Show(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return false;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers =
      response != nullptr ? webkit_uri_response_get_http_headers(response) : nullptr;
  return headers == nullptr ||
         !Is_Attachment(soup_message_headers_get_one(headers, "Content-Disposition"));
}

const char* Termination_Reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "ended by the host";
  }
  return "ended";
}

}  // namespace

struct BrowserHostWindow::Impl {
  BrowserHostEvents* Events = nullptr;
  GtkWidget* TopWidget = nullptr;  // one reference of ours
  WebKitWebView* View = nullptr;  // one reference of ours
  bool Destroyed = false;
  bool Child = false;
  bool ColourKey = false;
  bool ShapeDirty = false;
  bool HasShape = false;
  ShapeMask Shape;
  PendingSnapshot* Snapshot = nullptr;
  std::vector<PendingCall*> Calls;  // script calls waiting on this window, innermost last
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Width = 0;
  int32_t Height = 0;

  ~Impl() {
    Events = nullptr;
    // A call waiting on this window ends at once and touches nothing of it again.
    for (PendingCall* call : Calls) {
      call->WindowGone = true;
      g_cancellable_cancel(call->Cancel);
    }
    if (Snapshot != nullptr) {
      Snapshot->Owner = nullptr;
      g_cancellable_cancel(Snapshot->Cancel);
    }
    if (View != nullptr) g_signal_handlers_disconnect_by_data(View, this);
    if (TopWidget != nullptr) {
      g_signal_handlers_disconnect_by_data(TopWidget, this);
      // A child's parent belongs to someone else and may be gone already.
      GdkDisplay* display = gtk_widget_get_display(TopWidget);
      gdk_x11_display_error_trap_push(display);
      if (!Destroyed) gtk_widget_destroy(TopWidget);
      // wait: row BrowserHostWindow::Impl
      gdk_display_sync(display);
      gdk_x11_display_error_trap_pop_ignored(display);
    }
    if (View != nullptr) g_object_unref(View);
    if (TopWidget != nullptr) g_object_unref(TopWidget);
  }

  ::Window Xid() const {
    GdkWindow* window = TopWidget != nullptr ? gtk_widget_get_window(TopWidget) : nullptr;
    return window != nullptr ? gdk_x11_window_get_xid(window) : 0;
  }

  // The window's shape becomes the page's opaque pixels in one step: the server never
  // shows a part of a new shape.
  void Apply_Shape(ShapeMask mask) {
    if (Destroyed || (HasShape && mask == Shape)) return;
    const ::Window xid = Xid();
    if (xid == 0) return;
    GdkDisplay* gdk_display = gtk_widget_get_display(TopWidget);
    Display* display = gdk_x11_display_get_xdisplay(gdk_display);
    // A pixmap the server cannot make leaves the shape as it was.
    gdk_x11_display_error_trap_push(gdk_display);
    if (mask.Width == 0 || mask.Height == 0) {
      XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, YXBanded);
    } else {
      const Pixmap bitmap = XCreateBitmapFromData(
          display, xid, reinterpret_cast<const char*>(mask.Bits.data()), unsigned(mask.Width),
          unsigned(mask.Height));
      if (bitmap != 0) {
        XShapeCombineMask(display, xid, ShapeBounding, 0, 0, bitmap, ShapeSet);
        XFreePixmap(display, bitmap);
      }
    }
    XFlush(display);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    Shape = std::move(mask);
    HasShape = true;
  }

  static gboolean On_Decide_Policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // A reply the view cannot show is refused like a navigation the host did not
      // choose: the page or frame stays as it was, and nothing is saved.
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (Can_Show(response_decision)) {
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      webkit_policy_decision_ignore(decision);
      WebKitURIRequest* request = webkit_response_policy_decision_get_request(response_decision);
      const gchar* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
      Debug_Printf("Embedded browser: response not shown, not saved: %s\n",
                   uri != nullptr ? uri : "");
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const KW_string url = uri != nullptr ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // The view never opens a second view: the owner decides where the page goes.
      webkit_policy_decision_ignore(decision);
      self->New_Window(url);
      return TRUE;
    }
    if (self->Events != nullptr && self->Events->On_Navigation(url, false)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static GtkWidget* On_Create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    static_cast<Impl*>(data)->New_Window(uri != nullptr ? uri : "");
    return nullptr;
  }

  void New_Window(const KW_string& url) {
    if (Events == nullptr) return;
    if (!Events->On_Navigation(url, true) && Events != nullptr) Events->On_New_Window_Allowed(url);
  }

  static void On_Load_Changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    self->ShapeDirty = true;
    if (self->Events != nullptr) self->Events->On_Load_Finished();
  }

  static gboolean On_Context_Menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
    return TRUE;  // handled: no menu
  }

  // The engine's own print runs a modal dialog, a main loop of its own, on this thread:
  // print is answered here, at once, with nothing printed.
  static gboolean On_Print(WebKitWebView*, WebKitPrintOperation*, gpointer) {
    Debug_Printf("Embedded browser: print refused\n");
    return TRUE;
  }

  static gboolean On_File_Chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
    webkit_file_chooser_request_cancel(request);
    Debug_Printf("Embedded browser: file chooser refused\n");
    return TRUE;
  }

  static gboolean On_Colour_Chooser(WebKitWebView*, WebKitColorChooserRequest* request,
                                    gpointer) {
    webkit_color_chooser_request_cancel(request);
    Debug_Printf("Embedded browser: colour chooser refused\n");
    return TRUE;
  }

  static gboolean On_Permission_Request(WebKitWebView*, WebKitPermissionRequest* request,
                                        gpointer) {
    webkit_permission_request_deny(request);
    Debug_Printf("Embedded browser: permission refused: %s\n", G_OBJECT_TYPE_NAME(request));
    return TRUE;
  }

  static gboolean On_Permission_Query(WebKitWebView*, WebKitPermissionStateQuery* query,
                                      gpointer) {
    webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_DENIED);
    Debug_Printf("Embedded browser: permission state answered: denied\n");
    return TRUE;
  }

  static gboolean On_Authenticate(WebKitWebView*, WebKitAuthenticationRequest* request,
                                  gpointer) {
    webkit_authentication_request_cancel(request);
    Debug_Printf("Embedded browser: authentication refused: %s\n",
                 webkit_authentication_request_get_host(request));
    return TRUE;
  }

  // alert, confirm and prompt show inside the view for the user to answer; a page never
  // holds back a navigation with a leave-page dialog.
  static gboolean On_Script_Dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    if (webkit_script_dialog_get_dialog_type(dialog) !=
        WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
      return FALSE;
    }
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    Debug_Printf("Embedded browser: leave-page dialog answered: leave\n");
    return TRUE;
  }

  static gboolean On_Enter_Fullscreen(WebKitWebView*, gpointer) {
    Debug_Printf("Embedded browser: fullscreen refused\n");
    return TRUE;
  }

  static gboolean On_Show_Notification(WebKitWebView*, WebKitNotification*, gpointer) {
    Debug_Printf("Embedded browser: notification refused\n");
    return TRUE;
  }

  static void On_Close_Request(WebKitWebView*, gpointer) {
    Debug_Printf("Embedded browser: window.close() ignored: the window stays\n");
  }

  static gboolean On_Tls_Errors(WebKitWebView*, gchar* uri, GTlsCertificate*,
                                GTlsCertificateFlags, gpointer) {
    Debug_Printf("Embedded browser: certificate not trusted, load refused: %s\n",
                 uri != nullptr ? uri : "");
    return TRUE;  // handled: no exception, no error page; the page shown stays
  }

  static void On_Web_Process_Ended(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                   gpointer) {
    // The engine starts a new one for the view's page (within its own limit on
    // reloads); the window and its owner stay.
    Debug_Printf("Embedded browser: the web process %s\n", Termination_Reason(reason));
  }

  static gboolean On_View_Drawn(GtkWidget*, cairo_t*, gpointer data) {
    static_cast<Impl*>(data)->ShapeDirty = true;
    return FALSE;
  }

  static gboolean On_Focus_Out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->Events != nullptr) self->Events->On_Focus_Out();
    return FALSE;
  }

  static void On_Destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->Destroyed = true;
    if (self->Events != nullptr) self->Events->On_Destroyed();
  }

  static void On_Snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingSnapshot*>(data);
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    Impl* self = pending->Owner;
    if (self != nullptr) self->Snapshot = nullptr;
    delete pending;
    if (surface == nullptr) return;
    if (self != nullptr) self->Apply_Shape(Opaque_Mask(surface));
    cairo_surface_destroy(surface);
  }
};

BrowserHostWindow::BrowserHostWindow(std::unique_ptr<Impl> impl) : Body(std::move(impl)) {}
BrowserHostWindow::~BrowserHostWindow() = default;

const char* Browser_Create_Step_Name(BrowserCreateStep step) {
  switch (step) {
    case BrowserCreateStep::NONE: return "none";
    case BrowserCreateStep::DISPLAY: return "display";
    case BrowserCreateStep::WINDOW: return "window";
    case BrowserCreateStep::VIEW: return "view";
  }
  return "unknown";
}

std::unique_ptr<BrowserHostWindow> BrowserHostWindow::Create(const BrowserHostWindowSpec& spec,
                                                             BrowserHostEvents* events,
                                                             BrowserCreateError* error) {
  BrowserCreateError ignored;
  BrowserCreateError& failure = error != nullptr ? *error : ignored;
  failure = {};
  GdkDisplay* gdk_display = gdk_display_get_default();
  if (!Is_Browser_Host_Thread() || gdk_display == nullptr) {
    failure = {BrowserCreateStep::DISPLAY, Is_Browser_Host_Thread() ? ENXIO : EPERM};
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->Child = spec.Parent != 0;
  impl->ColourKey = spec.ColourKey && !impl->Child;
  impl->Left = spec.Left;
  impl->Top = spec.Top;
  impl->Width = spec.Width;
  impl->Height = spec.Height;

  // The window step's X errors are caught, not fatal. A plug of a parent that does not
  // exist would silently become a top-level window of its own: ask for the parent first.
  gdk_x11_display_error_trap_push(gdk_display);
  if (impl->Child) {
    XWindowAttributes attributes{};
    // wait: row BrowserHostWindow::Create
    XGetWindowAttributes(gdk_x11_display_get_xdisplay(gdk_display), ::Window(spec.Parent),
                         &attributes);
    const int parent_error = gdk_x11_display_error_trap_pop(gdk_display);
    if (parent_error != 0) {
      failure = {BrowserCreateStep::WINDOW, parent_error};
      return nullptr;
    }
    gdk_x11_display_error_trap_push(gdk_display);
  }
  GtkWidget* window = impl->Child ? gtk_plug_new(::Window(spec.Parent))
                                  : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) {
    failure = {BrowserCreateStep::WINDOW, gdk_x11_display_error_trap_pop(gdk_display)};
    return nullptr;
  }
  impl->TopWidget = GTK_WIDGET(g_object_ref_sink(window));
  GtkWindow* top = GTK_WINDOW(window);
  gtk_window_set_title(top, spec.ClassName.c_str());
  gtk_window_set_decorated(top, FALSE);
  gtk_window_set_default_size(top, spec.Width, spec.Height);
  gtk_window_resize(top, spec.Width, spec.Height);
  gtk_window_move(top, spec.Left, spec.Top);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The hosted control opens script windows without a click; they reach the owner.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, "web-context", SiteContext, nullptr));
  g_object_unref(settings);
  if (view == nullptr) {
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    failure = {BrowserCreateStep::VIEW, ENOMEM};
    return nullptr;
  }
  impl->View = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
  const GdkRGBA black{0, 0, 0, 1};
  webkit_web_view_set_background_color(impl->View, &black);
  if (!spec.UserStyleSheet.empty()) {
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        spec.UserStyleSheet.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_STYLE_LEVEL_AUTHOR, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(
        webkit_web_view_get_user_content_manager(impl->View), sheet);
    webkit_user_style_sheet_unref(sheet);
  }
  gtk_container_add(GTK_CONTAINER(window), view);

  Impl* self = impl.get();
  g_signal_connect(view, "decide-policy", G_CALLBACK(Impl::On_Decide_Policy), self);
  g_signal_connect(view, "create", G_CALLBACK(Impl::On_Create), self);
  g_signal_connect(view, "load-changed", G_CALLBACK(Impl::On_Load_Changed), self);
  g_signal_connect(view, "context-menu", G_CALLBACK(Impl::On_Context_Menu), self);
  g_signal_connect(view, "print", G_CALLBACK(Impl::On_Print), self);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(Impl::On_File_Chooser), self);
  g_signal_connect(view, "run-color-chooser", G_CALLBACK(Impl::On_Colour_Chooser), self);
  g_signal_connect(view, "permission-request", G_CALLBACK(Impl::On_Permission_Request), self);
  g_signal_connect(view, "query-permission-state", G_CALLBACK(Impl::On_Permission_Query), self);
  g_signal_connect(view, "authenticate", G_CALLBACK(Impl::On_Authenticate), self);
  g_signal_connect(view, "script-dialog", G_CALLBACK(Impl::On_Script_Dialog), self);
  g_signal_connect(view, "enter-fullscreen", G_CALLBACK(Impl::On_Enter_Fullscreen), self);
  g_signal_connect(view, "show-notification", G_CALLBACK(Impl::On_Show_Notification), self);
  g_signal_connect(view, "close", G_CALLBACK(Impl::On_Close_Request), self);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(Impl::On_Tls_Errors), self);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(Impl::On_Web_Process_Ended), self);
  g_signal_connect_after(view, "draw", G_CALLBACK(Impl::On_View_Drawn), self);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(Impl::On_Focus_Out), self);
  g_signal_connect(window, "destroy", G_CALLBACK(Impl::On_Destroy), self);

  gtk_widget_realize(window);
  // wait: row BrowserHostWindow::Create
  gdk_display_sync(gdk_display);
  const int x_error = gdk_x11_display_error_trap_pop(gdk_display);
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window == nullptr || self->Destroyed || x_error != 0) {
    failure = {BrowserCreateStep::WINDOW, x_error != 0 ? x_error : BadWindow};
    return nullptr;
  }
  if (impl->Child) gdk_window_move_resize(gdk_window, spec.Left, spec.Top, spec.Width, spec.Height);
  Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(window));
  XClassHint hint{const_cast<char*>(spec.ClassName.c_str()),
                  const_cast<char*>(spec.ClassName.c_str())};
  XSetClassHint(display, gdk_x11_window_get_xid(gdk_window), &hint);
  gtk_widget_show(view);
  impl->Events = events;
  return std::unique_ptr<BrowserHostWindow>(new BrowserHostWindow(std::move(impl)));
}

BrowserWindowHandle BrowserHostWindow::Window() const { return Body->Xid(); }

BrowserWindowHandle BrowserHostWindow::View_Window() const {
  if (Body->Destroyed) return 0;
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(Body->View));
  return window != nullptr ? gdk_x11_window_get_xid(window) : 0;
}

void BrowserHostWindow::Show(int32_t show_command) {
  if (Body->Destroyed) return;
  GtkWindow* window = GTK_WINDOW(Body->TopWidget);
  switch (show_command) {
    case 0:
      gtk_widget_hide(Body->TopWidget);
      return;
    case 2:
    case 6:
    case 7:
    case 11:
      gtk_window_iconify(window);
      break;
    case 3:
      gtk_window_maximize(window);
      break;
    default:
      break;
  }
  gtk_widget_show(Body->TopWidget);
  if (Body->Child) {
    // No embedder maps a plug in a plain window: it places and maps itself.
    GdkWindow* window = gtk_widget_get_window(Body->TopWidget);
    gdk_window_move_resize(window, Body->Left, Body->Top, Body->Width, Body->Height);
    gdk_window_show(window);
  }
}

void BrowserHostWindow::Raise() {
  if (Body->Destroyed) return;
  GdkWindow* window = gtk_widget_get_window(Body->TopWidget);
  if (window != nullptr) gdk_window_raise(window);
}

void BrowserHostWindow::Hide() {
  if (!Body->Destroyed) gtk_widget_hide(Body->TopWidget);
}

void BrowserHostWindow::Navigate(const KW_string& url) {
  if (!Body->Destroyed) webkit_web_view_load_uri(Body->View, url.c_str());
}

void BrowserHostWindow::Get_Rect(int32_t& left, int32_t& top, int32_t& width,
                                 int32_t& height) const {
  // The place last asked for: without a window manager it is where the window is, and
  // it does not lag behind a move still on its way to the server.
  left = Body->Left;
  top = Body->Top;
  width = Body->Width;
  height = Body->Height;
}

void BrowserHostWindow::Move(int32_t left, int32_t top, int32_t width, int32_t height) {
  if (Body->Destroyed) return;
  Body->Left = left;
  Body->Top = top;
  Body->Width = width;
  Body->Height = height;
  gtk_window_move(GTK_WINDOW(Body->TopWidget), left, top);
  gtk_window_resize(GTK_WINDOW(Body->TopWidget), width, height);
  gtk_widget_queue_draw(Body->TopWidget);
}

void BrowserHostWindow::Update_Colour_Key() {
  Impl* self = Body.get();
  if (!self->ColourKey || self->Destroyed || !self->ShapeDirty || self->Snapshot != nullptr) {
    return;
  }
  self->ShapeDirty = false;
  auto* pending = new PendingSnapshot;
  pending->Owner = self;
  self->Snapshot = pending;
  webkit_web_view_get_snapshot(self->View, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, pending->Cancel, Impl::On_Snapshot,
                               pending);
}

void BrowserHostWindow::Draw(void* cairo_context) {
  if (Body->Destroyed || cairo_context == nullptr) return;
  gtk_widget_draw(GTK_WIDGET(Body->View), static_cast<cairo_t*>(cairo_context));
}

void BrowserHostWindow::Set_Events(BrowserHostEvents* events) { Body->Events = events; }

namespace {

void On_Call_Finished(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingCall*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), result, &error);
  if (pending->Abandoned) {
    if (error != nullptr) g_error_free(error);
    if (value != nullptr) g_object_unref(value);
    delete pending;
    return;
  }
  pending->Done = true;
  if (error != nullptr) {
    g_error_free(error);
  } else if (value != nullptr) {
    if (jsc_value_is_boolean(value)) {
      pending->Result.Outcome = BrowserHostWindow::CallOutcome::BOOLEAN;
      pending->Result.Boolean = jsc_value_to_boolean(value);
    } else {
      pending->Result.Outcome = BrowserHostWindow::CallOutcome::OTHER;
    }
  }
  if (value != nullptr) g_object_unref(value);
  if (CallAnsweredHook != nullptr) CallAnsweredHook();
}

gboolean On_Call_Timer(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// The function is looked up by name and called with the arguments as values: neither
// is ever part of the script text. One body per argument count, so that only the values
// the call has travel: the engine converts and copies each value on every call.
// Calling what is not a function throws, and the call fails.
constexpr const char* CALL_BODIES[] = {
    "return globalThis[name]();",
    "return globalThis[name](a0);",
    "return globalThis[name](a0, a1);",
    "return globalThis[name](a0, a1, a2);",
};
constexpr const char* ARGUMENT_NAMES[] = {"a0", "a1", "a2"};
constexpr size_t MAX_ARGUMENTS = sizeof(ARGUMENT_NAMES) / sizeof(ARGUMENT_NAMES[0]);
static_assert(sizeof(CALL_BODIES) / sizeof(CALL_BODIES[0]) == MAX_ARGUMENTS + 1);

}  // namespace

BrowserHostWindow::CallResult BrowserHostWindow::Call_Function(
    const KW_string& name, const std::vector<KW_string>& arguments, uint32_t timeout_ms) {
  if (Body->Destroyed) return {};
  // Each argument travels as a value of its own (a0, a1, a2).
  const size_t count = std::min(arguments.size(), MAX_ARGUMENTS);
  GVariantBuilder values;
  g_variant_builder_init(&values, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&values, "{sv}", "name", g_variant_new_string(name.c_str()));
  for (size_t i = 0; i < count; ++i) {
    g_variant_builder_add(&values, "{sv}", ARGUMENT_NAMES[i],
                          g_variant_new_string(arguments[i].c_str()));
  }

  auto* pending = new PendingCall;
  webkit_web_view_call_async_javascript_function(Body->View, CALL_BODIES[count], -1,
                                                 g_variant_builder_end(&values), nullptr, nullptr,
                                                 pending->Cancel, On_Call_Finished, pending);
  // The wait runs the main context: a handler may destroy this window (and this object)
  // meanwhile, which sets WindowGone; nothing of this object is touched after that.
  Body->Calls.push_back(pending);
  bool timed_out = false;
  const guint timer = g_timeout_add(timeout_ms, On_Call_Timer, &timed_out);
  while (!pending->Done && !timed_out && !pending->WindowGone) {
    g_main_context_iteration(nullptr, TRUE);
  }
  if (!timed_out) g_source_remove(timer);
  const bool gone = pending->WindowGone;
  if (!gone) Body->Calls.erase(std::find(Body->Calls.begin(), Body->Calls.end(), pending));
  if (!pending->Done) {
    pending->Abandoned = true;
    g_cancellable_cancel(pending->Cancel);
    return {};
  }
  const CallResult result = gone ? CallResult{} : pending->Result;
  delete pending;
  return result;
}
