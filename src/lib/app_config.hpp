#pragma once
// The application configuration, fixed when the program is built: the product's names, the one
// window and the content-security policy the page runs under.

#include <string>

namespace kuv::app {

struct WindowConfig {
  std::string label;
  std::string page;  // relative to the embedded pages
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool centered = false;
  bool resizable = false;
  bool decorated = false;
  bool visible = false;
  bool focused = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string package_name;
  // Also names the web view's data folder, where the page's local storage lives.
  std::string identifier;
  WindowConfig window;
  // Sent as the Content-Security-Policy header of every page file.
  std::string content_security_policy;
};

AppConfig build_app_config();

}  // namespace kuv::app
