#pragma once
// The set-up step of start-up: the data root, the single-instance lock, the active profile's
// shop store and the shared state every command uses.

#include <expected>
#include <filesystem>
#include <string>

#include "lib/app.hpp"

namespace kuv::app {

inline constexpr const char* kAlreadyOpen = "KUV POS est déjà ouvert. Fermez l’autre fenêtre.";

// `boutique-saas` in `KUVPosSaaS` in the user's local application-data folder.
std::filesystem::path data_root();

// Runs on the event-loop thread once the window exists and before the loop starts. Takes the
// exclusive lock of `kuv-profiles.lock` in the data root (kAlreadyOpen when another process
// holds it), opens the active profile's shop store and fills app.state. A shop store that does
// not open does not fail the set-up: Local keeps the text, which every stock_request answers.
// On failure the text is for the user and app.state stays empty.
std::expected<void, std::string> setup_app(App& app);

}  // namespace kuv::app
