// kuv-ops FOLDER: the core made scriptable from the shell. Opens the shop store of FOLDER, then
// reads one JSON object per line, {"payload": {...}}, runs the payload through the same router
// the page's stock_request reaches, and writes one line per request, flushed at once:
// {"ok": <answer>} or {"err": "<sentence>"}.

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "stock/router.hpp"
#include "stock/store.hpp"

namespace {

using nlohmann::json;

void answer(const json& line) {
  std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kuv-ops FOLDER\n";
    return 2;
  }
  kuv::Local local = kuv::Local::open(argv[1]);

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.empty()) continue;
    json request = json::parse(text, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      answer({{"err", "Requête illisible : un objet JSON par ligne est attendu."}});
      continue;
    }
    auto payload = request.find("payload");
    if (payload == request.end()) {
      answer({{"err", "Requête sans payload."}});
      continue;
    }
    try {
      // The answer's text as the router wrote it, as the page's bridge hands it on; made before
      // anything is printed, since a refusal prints a line of its own.
      const std::string answer_text = kuv::run_stock_op_text(local, *payload).text();
      std::cout << "{\"ok\":" << answer_text << '}' << std::endl;
    } catch (const std::exception& e) {
      answer({{"err", e.what()}});
    }
  }
  return 0;
}
