// The stand-in engine: starts no Dart code. It checks that the data folder holds the application,
// shows a recognisable view, runs the next-frame callback, passes top-level window messages to
// the plug-ins and plays the application's part of asking the window plug-in to show the window.
// What it is asked to do goes to the stand-in journal.
#define FLUTTER_ENGINE_IMPLEMENTATION
#include "flutter_windows.h"

#include <shellscalingapi.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stand_in_journal.h"
#include "utf16.h"

// The linker places this symbol at the start of the module, so its address doubles as the module's
// handle.
extern "C" IMAGE_DOS_HEADER __ImageBase;

using orvalink::WideToUtf8Replacing;
using orvalink::stand_in::Journal;
using orvalink::stand_in::PointerText;
using orvalink::stand_in::Setting;

// The engine pointer is a way back, not ownership: the engine holds its registrars, so a registrar
// handle dies with it.
struct FlutterDesktopPluginRegistrar {
  FlutterDesktopEngine* engine;
  std::string name;
};

// State shared by the exported functions and the view's window procedure. The caller owns an
// engine from creation until it passes it to the destroy function or to a view controller.
struct FlutterDesktopEngine {
  std::wstring assets_path, icu_data_path, aot_library_path;
  std::string entrypoint;
  std::vector<std::string> arguments;
  bool running = false;
  // Not owned. Null until a view controller takes the engine over, so plug-ins that ask for the
  // view earlier get none.
  FlutterDesktopViewController* controller = nullptr;
  std::map<std::string, std::unique_ptr<FlutterDesktopPluginRegistrar>> registrars;
  // Asked in the order of registration; the first delegate that handles a message ends the search.
  std::vector<std::pair<FlutterDesktopWindowProcDelegate, void*>> window_proc_delegates;
  std::map<std::string, std::pair<FlutterDesktopMethodHandler, void*>> method_handlers;
  FlutterDesktopCallback next_frame_callback = nullptr;
  void* next_frame_user_data = nullptr;
  int frames = 0;
  // Keeps the request to show the window to one per engine, however many frames follow.
  bool application_started = false;
};

struct FlutterDesktopView {
  HWND window = nullptr;
};

// The view is a member, so the view handle given out points into this object and is valid only as
// long as the controller lives.
struct FlutterDesktopViewController {
  std::unique_ptr<FlutterDesktopEngine> engine;
  FlutterDesktopView view;
  // Holds the view's child window until the host adopts it.
  HWND parking = nullptr;
  int width = 0, height = 0;
};

namespace {

constexpr wchar_t kViewClass[] = L"OrvalinkStandInFlutterView";
// Stands for one frame. It is posted rather than sent, so a frame runs from the thread's message
// loop and not inside the call that asked for it.
constexpr UINT kFrameMessage = WM_APP + 1;

HINSTANCE ThisModule() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

// Cuts the path at its last separator: "C:\app\host.exe" gives "C:\app".
std::wstring ExecutableFolder() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  size_t slash = folder.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash);
}

// A drive letter or a leading slash passes unchanged; "data\app.so" is put under the executable's
// folder.
std::wstring Resolve(const std::wstring& path) {
  bool absolute = (path.size() >= 2 && path[1] == L':') || (!path.empty() && (path[0] == L'\\' || path[0] == L'/'));
  return absolute ? path : ExecutableFolder() + L"\\" + path;
}

// Empty when the application is complete; otherwise what is missing.
std::string MissingApplicationPart(const FlutterDesktopEngine& engine) {
  struct Part {
    const std::wstring& path;
    bool folder;
  } parts[] = {{engine.aot_library_path, false}, {engine.assets_path, true}, {engine.icu_data_path, false}};
  // Stops at the first part that fails, so a missing library is reported before missing assets. An
  // empty library path resolves to the executable's folder itself and fails too, because a file is
  // expected there.
  for (const Part& part : parts) {
    std::wstring resolved = Resolve(part.path);
    DWORD attributes = GetFileAttributesW(resolved.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so it must be ruled
    // out before that bit means anything. A file where a folder belongs, or the reverse, counts as
    // missing.
    bool is_folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (attributes == INVALID_FILE_ATTRIBUTES || is_folder != part.folder) return WideToUtf8Replacing(resolved);
  }
  return {};
}

// Draws back to front: background, band, title, details. BeginPaint also marks the area as
// painted; without it Windows would keep sending WM_PAINT.
void Paint(HWND window, const FlutterDesktopViewController& controller) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window, &paint);
  RECT area;
  GetClientRect(window, &area);
  HBRUSH background = CreateSolidBrush(RGB(2, 86, 155));
  FillRect(dc, &area, background);
  DeleteObject(background);
  RECT band = area;
  // The band takes the bottom eighth: in a view 720 pixels high it runs from 630 to 720.
  band.top = area.bottom - area.bottom / 8;
  HBRUSH accent = CreateSolidBrush(RGB(255, 196, 0));
  FillRect(dc, &band, accent);
  DeleteObject(accent);

  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(255, 255, 255));
  // A negative height asks for the height of the characters rather than of the whole line cell:
  // 720 pixels give -90.
  HFONT title_font = CreateFontW(-area.bottom / 8, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0,
                                 ANTIALIASED_QUALITY, 0, L"Arial");
  HGDIOBJ previous = SelectObject(dc, title_font);
  RECT title = area;
  title.bottom = area.bottom / 2;
  DrawTextW(dc, L"Orvalink", -1, &title, DT_CENTER | DT_BOTTOM | DT_SINGLELINE);
  // The font has to leave the device context before it is deleted.
  SelectObject(dc, previous);
  DeleteObject(title_font);

  const FlutterDesktopEngine& engine = *controller.engine;
  // A client area starts at 0,0, so its right and bottom edges are also its width and height.
  std::wstring details = L"stand-in Flutter view \x2014 frame " + std::to_wstring(engine.frames) + L", " +
                         std::to_wstring(area.right) + L" x " + std::to_wstring(area.bottom) + L" px";
  details += L"\nentrypoint arguments: " + std::to_wstring(engine.arguments.size());
  RECT text = area;
  text.top = area.bottom / 2 + 16;
  // Without DT_SINGLELINE the line feed in the text starts a second line.
  DrawTextW(dc, details.c_str(), -1, &text, DT_CENTER | DT_TOP);
  EndPaint(window, &paint);
}

// One frame: count it, ask for a repaint, run the pending callback, and on the first frame play
// the application's start. The repaint itself comes later, as a WM_PAINT.
void OnFrame(HWND window, FlutterDesktopViewController& controller) {
  FlutterDesktopEngine& engine = *controller.engine;
  ++engine.frames;
  InvalidateRect(window, nullptr, TRUE);
  Journal("engine: frame " + std::to_string(engine.frames));
  if (FlutterDesktopCallback callback = engine.next_frame_callback) {
    void* user_data = engine.next_frame_user_data;
    // Cleared before the call, so a callback that sets the next one does not have its new entry
    // wiped afterwards.
    engine.next_frame_callback = nullptr;
    engine.next_frame_user_data = nullptr;
    Journal("engine: next-frame callback run");
    callback(user_data);
  }
  if (!engine.application_started) {
    // What the application does once it is up: ask the window plug-in to show the window.
    engine.application_started = true;
    // The plug-in must have set its handler by the first frame. If there is none, the request is
    // dropped, as the flag is already set.
    auto handler = engine.method_handlers.find("window_manager");
    if (handler != engine.method_handlers.end()) {
      Journal("application: window_manager show");
      handler->second.first("show", handler->second.second);
    }
  }
}

// The controller pointer is stored after the window is created and cleared before it is destroyed.
// Messages outside that span find null and get the default handling.
LRESULT CALLBACK ViewProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* controller = reinterpret_cast<FlutterDesktopViewController*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (controller) {
    switch (message) {
      case WM_PAINT:
        Paint(window, *controller);
        return 0;
      case WM_ERASEBKGND:
        // Claims the background is erased, since Paint fills the whole client area anyway; erasing
        // first would only add flicker.
        return 1;
      case kFrameMessage:
        OnFrame(window, *controller);
        return 0;
      case WM_SETFOCUS:
        Journal("view: focused");
        return 0;
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

bool RegisterViewClass() {
  static bool registered = false;
  if (registered) return true;
  WNDCLASSW view_class{};
  view_class.lpfnWndProc = ViewProc;
  view_class.hInstance = ThisModule();
  view_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  view_class.lpszClassName = kViewClass;
  // A class that already exists counts as success. The error code is read only after a failed
  // registration, when it is meaningful.
  registered = RegisterClassW(&view_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  return registered;
}

// Takes the engine by value, so it is freed when this returns, after the journal entry. A null
// engine leaves no entry.
void DestroyEngine(std::unique_ptr<FlutterDesktopEngine> engine) {
  if (engine) Journal("engine: destroyed");
}

// "<message>=<result>" in ORVALINK_STANDIN_HOOK_HANDLES: the hook handles that message itself.
bool HookSettingHandles(UINT message, LRESULT* result) {
  std::string setting = Setting(L"ORVALINK_STANDIN_HOOK_HANDLES");
  unsigned handled_message = 0;
  long long handled_result = 0;
  // Both numbers must parse: "132=1" answers 1 to message 132, while "132" alone is ignored. The
  // setting is read afresh for each message.
  if (setting.empty() || std::sscanf(setting.c_str(), "%u=%lld", &handled_message, &handled_result) != 2) return false;
  if (handled_message != message) return false;
  *result = static_cast<LRESULT>(handled_result);
  return true;
}

}  // namespace

extern "C" {

// Copies every string, so the properties need to last only for this call. The files are not looked
// for until the engine is run.
FlutterDesktopEngineRef FlutterDesktopEngineCreate(const FlutterDesktopEngineProperties* properties) {
  // Assets and ICU data are required; a null library path or entrypoint becomes empty instead.
  if (!properties || !properties->assets_path || !properties->icu_data_path) return nullptr;
  auto engine = std::make_unique<FlutterDesktopEngine>();
  engine->assets_path = properties->assets_path;
  engine->icu_data_path = properties->icu_data_path;
  engine->aot_library_path = properties->aot_library_path ? properties->aot_library_path : L"";
  engine->entrypoint = properties->dart_entrypoint ? properties->dart_entrypoint : "";
  for (int i = 0; i < properties->dart_entrypoint_argc; ++i)
    engine->arguments.emplace_back(properties->dart_entrypoint_argv[i] ? properties->dart_entrypoint_argv[i] : "");
  Journal("engine: created");
  Journal("engine: assets_path " + WideToUtf8Replacing(engine->assets_path));
  Journal("engine: icu_data_path " + WideToUtf8Replacing(engine->icu_data_path));
  Journal("engine: aot_library_path " + WideToUtf8Replacing(engine->aot_library_path));
  Journal("engine: entrypoint " + (engine->entrypoint.empty() ? std::string("(default)") : engine->entrypoint));
  for (const std::string& argument : engine->arguments) Journal("engine: argument " + argument);
  return engine.release();
}

// Only for an engine that no view controller has taken over, as the controller frees its own. True
// even for null.
bool FlutterDesktopEngineDestroy(FlutterDesktopEngineRef engine) {
  DestroyEngine(std::unique_ptr<FlutterDesktopEngine>(engine));
  return true;
}

// On failure the engine stays alive and still belongs to the caller.
bool FlutterDesktopEngineRun(FlutterDesktopEngineRef engine, const char* entry_point) {
  if (!engine) return false;
  std::string missing = MissingApplicationPart(*engine);
  if (!missing.empty()) {
    Journal("engine: cannot run, missing " + missing);
    std::fprintf(stderr, "stand-in engine: the application is incomplete: %s not found\n", missing.c_str());
    return false;
  }
  // Null or empty keeps the entrypoint given at creation.
  if (entry_point && *entry_point) engine->entrypoint = entry_point;
  engine->running = true;
  Journal("engine: running");
  return true;
}

FlutterDesktopPluginRegistrarRef FlutterDesktopEngineGetPluginRegistrar(FlutterDesktopEngineRef engine,
                                                                        const char* plugin_name) {
  if (!engine || !plugin_name) return nullptr;
  // The lookup adds an empty slot for a new name, which the next line fills. Asking again for the
  // same name returns the same handle.
  auto& registrar = engine->registrars[plugin_name];
  if (!registrar) registrar.reset(new FlutterDesktopPluginRegistrar{engine, plugin_name});
  Journal("engine: registrar " + std::string(plugin_name) + " " + PointerText(registrar.get()));
  return registrar.get();
}

// Does not request a frame: the callback waits for the next one, which a forced redraw can bring
// about. A null callback cancels the pending one.
void FlutterDesktopEngineSetNextFrameCallback(FlutterDesktopEngineRef engine, FlutterDesktopCallback callback,
                                              void* user_data) {
  if (!engine) return;
  engine->next_frame_callback = callback;
  engine->next_frame_user_data = user_data;
  Journal("engine: next-frame callback set");
}

void FlutterDesktopEngineReloadSystemFonts(FlutterDesktopEngineRef engine) {
  if (engine) Journal("engine: system fonts reloaded");
}

FlutterDesktopViewControllerRef FlutterDesktopViewControllerCreate(int width, int height,
                                                                   FlutterDesktopEngineRef engine_ref) {
  // Ownership passes here, before anything can fail. Each failure below ends the engine, so the
  // caller must not destroy it after getting null.
  std::unique_ptr<FlutterDesktopEngine> engine(engine_ref);
  if (!engine) return nullptr;
  if (!engine->running && !FlutterDesktopEngineRun(engine.get(), nullptr)) {
    DestroyEngine(std::move(engine));
    return nullptr;
  }
  if (!RegisterViewClass()) {
    DestroyEngine(std::move(engine));
    return nullptr;
  }
  auto controller = std::make_unique<FlutterDesktopViewController>();
  controller->width = width;
  controller->height = height;
  // A child window needs a parent, and the host's window is not known here. This popup lacks
  // WS_VISIBLE, so the view stays unseen until it is moved to another parent.
  controller->parking =
      CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, width, height, nullptr, nullptr, ThisModule(), nullptr);
  controller->view.window = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, width, height,
                                            controller->parking, nullptr, ThisModule(), nullptr);
  if (!controller->parking || !controller->view.window) {
    // Destroying the parking window takes a view created in it along.
    if (controller->parking) DestroyWindow(controller->parking);
    DestroyEngine(std::move(engine));
    return nullptr;
  }
  SetWindowLongPtrW(controller->view.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(controller.get()));
  // The engine points back to the controller that owns it; both are on the heap, so the moves and
  // the release below leave the addresses valid.
  engine->controller = controller.get();
  controller->engine = std::move(engine);
  Journal("view controller: created " + std::to_string(width) + "x" + std::to_string(height) + ", view window " +
          PointerText(controller->view.window));
  // Posted, so the host can still register plug-ins and set a next-frame callback after this
  // returns and before it pumps messages.
  PostMessageW(controller->view.window, kFrameMessage, 0, 0);
  return controller.release();
}

void FlutterDesktopViewControllerDestroy(FlutterDesktopViewControllerRef controller_ref) {
  std::unique_ptr<FlutterDesktopViewController> controller(controller_ref);
  if (!controller) return;
  // The host may already have destroyed the view along with its own window.
  if (IsWindow(controller->view.window)) {
    // Cuts the link first: DestroyWindow sends messages to ViewProc, which then no longer reaches
    // the controller.
    SetWindowLongPtrW(controller->view.window, GWLP_USERDATA, 0);
    DestroyWindow(controller->view.window);
  }
  // A view adopted by the host is no longer a child of this window, so the two are destroyed
  // separately.
  if (IsWindow(controller->parking)) DestroyWindow(controller->parking);
  Journal("view controller: destroyed");
  DestroyEngine(std::move(controller->engine));
}

// Lends the engine; the controller keeps ownership.
FlutterDesktopEngineRef FlutterDesktopViewControllerGetEngine(FlutterDesktopViewControllerRef controller) {
  return controller ? controller->engine.get() : nullptr;
}

FlutterDesktopViewRef FlutterDesktopViewControllerGetView(FlutterDesktopViewControllerRef controller) {
  return controller ? &controller->view : nullptr;
}

void FlutterDesktopViewControllerForceRedraw(FlutterDesktopViewControllerRef controller) {
  if (!controller) return;
  Journal("view controller: redraw requested");
  // Runs a whole frame, not just a repaint, so a pending next-frame callback runs as well.
  PostMessageW(controller->view.window, kFrameMessage, 0, 0);
}

bool FlutterDesktopViewControllerHandleTopLevelWindowProc(FlutterDesktopViewControllerRef controller, HWND window,
                                                          UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  if (!controller || !result) return false;
  // The setting comes before the plug-ins: a message it handles does not reach their delegates.
  if (HookSettingHandles(message, result)) {
    Journal("engine: top-level message " + std::to_string(message) + " handled");
    return true;
  }
  // Delegates must not register further ones from inside this loop, because a growing vector would
  // invalidate it.
  for (auto [delegate, user_data] : controller->engine->window_proc_delegates) {
    if (delegate(window, message, wparam, lparam, user_data, result)) return true;
  }
  return false;
}

HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view) { return view ? view->window : nullptr; }

// The forced value wins, then the monitor's own; a null monitor, a failed query or a zero falls
// back to 96. A setting of 144 reports 150 %.
UINT FlutterDesktopGetDpiForMonitor(HMONITOR monitor) {
  std::string forced = Setting(L"ORVALINK_STANDIN_DPI");
  if (!forced.empty()) return static_cast<UINT>(std::strtoul(forced.c_str(), nullptr, 10));
  UINT dpi_x = 0, dpi_y = 0;
  if (monitor && SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)) && dpi_x) return dpi_x;
  return 96;
}

void FlutterDesktopResyncOutputStreams(void) {
  // This engine writes through the process's shared C runtime, which already follows the reopened streams.
  std::fflush(stdout);
  std::fflush(stderr);
  Journal("engine: output streams resynced");
}

void FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(FlutterDesktopPluginRegistrarRef registrar,
                                                                     FlutterDesktopWindowProcDelegate delegate,
                                                                     void* user_data) {
  // Entries are neither compared nor removed, so a delegate registered twice can be asked twice,
  // and user_data must stay valid while the engine can pass messages.
  if (registrar && delegate) registrar->engine->window_proc_delegates.emplace_back(delegate, user_data);
}

FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetView(FlutterDesktopPluginRegistrarRef registrar) {
  if (!registrar || !registrar->engine->controller) return nullptr;
  return &registrar->engine->controller->view;
}

void FlutterDesktopPluginRegistrarSetMethodHandler(FlutterDesktopPluginRegistrarRef registrar, const char* channel,
                                                   FlutterDesktopMethodHandler handler, void* user_data) {
  // One handler per channel, a later one replacing the earlier. OnFrame looks up "window_manager"
  // here.
  if (registrar && channel && handler) registrar->engine->method_handlers[channel] = {handler, user_data};
}

}  // extern "C"
