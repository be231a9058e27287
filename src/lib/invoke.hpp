#pragma once
// What a command of the page answers, and how the answer travels back to it.

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kuv::app {

// A command either resolves with one JSON value or rejects with one French sentence, which the
// page shows as it is.
using CommandResult = std::expected<nlohmann::json, std::string>;

// Hands a command's answer back to the page. Called exactly once, from any thread: the shell
// takes the answer over to its event-loop thread itself.
using Reply = std::function<void(CommandResult)>;

}  // namespace kuv::app
