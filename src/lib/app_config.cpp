#include "lib/app_config.hpp"

namespace kuv::app {

namespace {

// The page loads only its own files and runs no inline script or style. Its commands travel
// through the shell's script message handler, which no source list governs, so the only
// connection source is the ipc: scheme, which reaches no host.
const char* const kContentSecurityPolicy =
    "default-src 'self'; connect-src ipc:; img-src 'self' data:; style-src 'self'; "
    "script-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";

}  // namespace

AppConfig build_app_config() {
  return AppConfig{
      .product_name = "KUV POS",
      .version = "1.0.5",
      .package_name = "kuv-pos",
      .identifier = "com.kuvfactory.pos",
      .window =
          WindowConfig{
              .label = "main",
              .page = "index.html",
              .title = "KUV POS · Cockpit Commerce · KUV Factory",
              .width = 1200,
              .height = 800,
              .min_width = 380,
              .min_height = 510,
              .centered = true,
              .resizable = true,
              .decorated = true,
              .visible = true,
              .focused = true,
          },
      .content_security_policy = kContentSecurityPolicy,
  };
}

}  // namespace kuv::app
