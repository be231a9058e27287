#pragma once
// The commands the page calls through the shell's script bridge, with their gates, and the
// dispatcher that picks one by name.
//
// Every command answers a CommandResult: the resolved JSON value, or the one French sentence the
// page shows. Nothing here throws; a failure anywhere below becomes the rejection's text.
//
// Threads: stock_request and export_csv run on the event-loop thread and hold the Local mutex
// for their whole work. assistant_request blocks on the network: the dispatcher runs it on the
// blocking pool, and it holds Local only for its two gate checks.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "lib/app.hpp"
#include "lib/invoke.hpp"

namespace kuv::app {

// The local shop operations of the page. Refuses the ops "login" and "setup" (sessions are
// opened by the account operations) before anything is locked; answers the open error of
// Local; on a device whose account link is not active, ends the session and answers
// {"locked": true} for every op but "start"; otherwise the router's answer (run_stock_op).
// `unified_svc` is the account service shared with the sync thread.
CommandResult stock_request(unified::UnifiedService& unified_svc, SharedLocal& state,
                            const nlohmann::json& payload);

// Writes the CSV text of an owner session to a new file "KUV-POS-Journal-<ms>.csv" (history)
// or "KUV-POS-Stock-<ms>.csv" in the Downloads folder, <ms> being the Unix time in milliseconds
// (0 before 1970), and answers the file's full path. A file of that name is never overwritten:
// the export then fails. "Reconnectez-vous." without a live owner session with this key; the
// session's last use is not refreshed.
CommandResult export_csv(App& app, const std::string& key, bool history, const std::string& text);

// The online model's plan for an owner session's question, the model asked without holding
// Local. Blocks for the whole exchange.
CommandResult assistant_request(App& app, const std::string& key, const nlohmann::json& payload);

// The page's command `command` with its named arguments: runs it and answers through `reply`,
// on this thread or, for the commands that block, from a worker of the pool. Answers false for
// a name that is no command, without calling `reply`.
bool invoke_handler(App& app, const std::string& command, const nlohmann::json& args, Reply reply);

}  // namespace kuv::app
