#pragma once

// The engine library's C interface (flutter_windows.dll), as far as this system uses it.

#include <windows.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef FLUTTER_ENGINE_IMPLEMENTATION
#define FLUTTER_EXPORT __declspec(dllexport)
#else
#define FLUTTER_EXPORT __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FlutterDesktopEngine* FlutterDesktopEngineRef;
typedef struct FlutterDesktopViewController* FlutterDesktopViewControllerRef;
typedef struct FlutterDesktopView* FlutterDesktopViewRef;
typedef struct FlutterDesktopPluginRegistrar* FlutterDesktopPluginRegistrarRef;

typedef struct {
  const wchar_t* assets_path;
  const wchar_t* icu_data_path;
  const wchar_t* aot_library_path;
  // Null or empty: the application's default entrypoint.
  const char* dart_entrypoint;
  int dart_entrypoint_argc;
  const char** dart_entrypoint_argv;
} FlutterDesktopEngineProperties;

typedef void (*FlutterDesktopCallback)(void* user_data);

// Engine. Relative paths are taken from the executable's folder.
FLUTTER_EXPORT FlutterDesktopEngineRef FlutterDesktopEngineCreate(const FlutterDesktopEngineProperties* properties);
FLUTTER_EXPORT bool FlutterDesktopEngineDestroy(FlutterDesktopEngineRef engine);
FLUTTER_EXPORT bool FlutterDesktopEngineRun(FlutterDesktopEngineRef engine, const char* entry_point);
FLUTTER_EXPORT FlutterDesktopPluginRegistrarRef FlutterDesktopEngineGetPluginRegistrar(FlutterDesktopEngineRef engine,
                                                                                       const char* plugin_name);
// One callback, run once after the next frame and then forgotten; a later call replaces it.
FLUTTER_EXPORT void FlutterDesktopEngineSetNextFrameCallback(FlutterDesktopEngineRef engine,
                                                             FlutterDesktopCallback callback, void* user_data);
FLUTTER_EXPORT void FlutterDesktopEngineReloadSystemFonts(FlutterDesktopEngineRef engine);

// View controller: takes over the engine, runs it if needed and creates the view's child window.
// Null when the engine cannot start; the engine is destroyed then.
FLUTTER_EXPORT FlutterDesktopViewControllerRef FlutterDesktopViewControllerCreate(int width, int height,
                                                                                  FlutterDesktopEngineRef engine);
// Ends the view and the engine.
FLUTTER_EXPORT void FlutterDesktopViewControllerDestroy(FlutterDesktopViewControllerRef controller);
FLUTTER_EXPORT FlutterDesktopEngineRef
FlutterDesktopViewControllerGetEngine(FlutterDesktopViewControllerRef controller);
FLUTTER_EXPORT FlutterDesktopViewRef FlutterDesktopViewControllerGetView(FlutterDesktopViewControllerRef controller);
FLUTTER_EXPORT void FlutterDesktopViewControllerForceRedraw(FlutterDesktopViewControllerRef controller);
// Offers a message of the top-level window to the engine and its plug-ins. True when one of them
// handled it; *result then holds the value the window procedure should return.
FLUTTER_EXPORT bool FlutterDesktopViewControllerHandleTopLevelWindowProc(FlutterDesktopViewControllerRef controller,
                                                                         HWND window, UINT message, WPARAM wparam,
                                                                         LPARAM lparam, LRESULT* result);

FLUTTER_EXPORT HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view);

// 96 is 100 %.
FLUTTER_EXPORT UINT FlutterDesktopGetDpiForMonitor(HMONITOR monitor);
// Makes the engine's output follow standard output and error after they were reopened.
FLUTTER_EXPORT void FlutterDesktopResyncOutputStreams(void);

// What plug-ins use.
typedef bool (*FlutterDesktopWindowProcDelegate)(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                                                 void* user_data, LRESULT* result);
FLUTTER_EXPORT void FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcDelegate delegate, void* user_data);
FLUTTER_EXPORT FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetView(FlutterDesktopPluginRegistrarRef registrar);
// A method call from the application to a plug-in's channel.
typedef void (*FlutterDesktopMethodHandler)(const char* method, void* user_data);
FLUTTER_EXPORT void FlutterDesktopPluginRegistrarSetMethodHandler(FlutterDesktopPluginRegistrarRef registrar,
                                                                  const char* channel,
                                                                  FlutterDesktopMethodHandler handler, void* user_data);

#ifdef __cplusplus
}
#endif
