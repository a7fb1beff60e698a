/*
 * Derives the three paths of an application from one folder and keeps them with the entrypoint
 * name and its arguments, ready for creating an engine. The paths are fixed at construction, while
 * the setters can replace the entrypoint and its arguments later.
 */
#pragma once

#include <string>
#include <vector>

namespace flutter {

// The Dart application the engine runs: a folder holding "flutter_assets", "icudtl.dat" and "app.so".
class DartProject {
 public:
  // Joins text without looking at the disk: "data" gives "data\flutter_assets", "data\icudtl.dat"
  // and "data\app.so".
  explicit DartProject(const std::wstring& path)
      : assets_path_(path + L"\\flutter_assets"),
        icu_data_path_(path + L"\\icudtl.dat"),
        aot_library_path_(path + L"\\app.so") {}

  const std::wstring& assets_path() const { return assets_path_; }
  const std::wstring& icu_data_path() const { return icu_data_path_; }
  const std::wstring& aot_library_path() const { return aot_library_path_; }

  // Empty: the application's default entrypoint.
  void set_dart_entrypoint(const std::string& entrypoint) { dart_entrypoint_ = entrypoint; }
  const std::string& dart_entrypoint() const { return dart_entrypoint_; }

  void set_dart_entrypoint_arguments(std::vector<std::string> arguments) {
    dart_entrypoint_arguments_ = std::move(arguments);
  }
  const std::vector<std::string>& dart_entrypoint_arguments() const { return dart_entrypoint_arguments_; }

 private:
  std::wstring assets_path_;
  std::wstring icu_data_path_;
  std::wstring aot_library_path_;
  std::string dart_entrypoint_;
  std::vector<std::string> dart_entrypoint_arguments_;
};

}  // namespace flutter
