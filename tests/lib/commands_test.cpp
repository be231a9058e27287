/*
 * Runs the page's commands (stock requests, CSV exports, assistant questions and the dispatcher
 * that picks among them) against a shop opened in a temporary folder, and compares the exact
 * answers and French sentences they give. The fixture owns the App, a manual clock for session age
 * and a separate wall time for export names. Its helpers open sessions through the router, keep
 * the resulting key in key_, and then call the commands with it. The assistant tests talk to a
 * small HTTP server in the same process, whose callback acts on the shop while the command waits.
 * Most checks go through rejection() or answer(), which turn an unexpected outcome into a readable
 * failure.
 */
#include "lib/commands.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "client/build_config.hpp"
#include "stock/router.hpp"
#include "support/shop_fixture.hpp"
#include "support/snapshot_reference.hpp"
#include "unified/service.hpp"
#include "unified/sync_db.hpp"

namespace kuv::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::kTestOwnerName;
using testing::kTestOwnerPassword;

// These sentences are compared whole with what the commands return, so a change of wording there
// must be repeated here.
const char* const kUseAccountLogin = "Utilisez la connexion KUV POS.";
const char* const kDamaged = "Base endommagée. Utilisez une sauvegarde.";
const char* const kReconnect = "Reconnectez-vous.";
const char* const kOwnerRequired = "Accès propriétaire requis.";
const char* const kModelUnavailable = "Service IA indisponible";
const char* const kBadArguments = "Requête invalide.";
const char* const kCashierPassword = "caisse-secret-1";

// Being locked is a successful answer, not a rejection, so tests read it with answer() and not
// with rejection().
const json kLocked = {{"locked", true}};
const json kPlan = {{"period", "today"}, {"tip", "none"}, {"topics", {"sales"}}};

// 14 November 2023, 22:13:20.123 UTC.
const std::chrono::system_clock::time_point kExportTime{milliseconds(1'700'000'000'123)};

// Binary mode keeps "\r\n" and the byte order mark as they are on disk. A file that cannot be
// opened reads as an empty string.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts direct entries without descending, subfolders included. A missing folder counts as 0,
// because directory_iterator would throw on it.
std::size_t files_in(const fs::path& folder) {
  if (!fs::exists(folder)) return 0;
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The base URL is the one open_shop gives to the service, so the linked account and the service
// agree on the server.
unified::AccountRowValues linked_row() {
  return unified::AccountRowValues{.base_url = std::string(cloud::kBuiltinCloudBaseUrl),
                                   .shop_id = "shop-1",
                                   .phone = "770000000",
                                   .shop_name = "Boutique Awa",
                                   .role = "owner",
                                   .login = "owner",
                                   .user_name = kTestOwnerName,
                                   .owner_name = kTestOwnerName,
                                   .device_id = "dev-1",
                                   .device_token = "tok-1"};
}

// A chat-completions model on 127.0.0.1 that answers a fixed plan, and runs the test's code
// while the command waits for it.
class ModelServer {
 public:
  // The callback runs on one of the server's threads before the reply is sent, so the command
  // under test is still waiting at that moment.
  explicit ModelServer(std::function<void()> during_call = [] {})
      : during_call_(std::move(during_call)) {
    server_.Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the callback and whatever the status, so a request answered with an error
      // still shows in calls().
      ++calls_;
      during_call_();
      // The plan travels as JSON text inside a string, the chat-completions shape:
      // {"choices":[{"message":{"content":"{...}"}}]}. Hence the two dumps, one for the plan and
      // one for the reply around it.
      json content = {{"topics", {"sales"}}, {"period", "today"}, {"tip", "none"}};
      json reply = {{"choices", {{{"message", {{"content", content.dump()}}}}}}};
      // The body stays a valid plan even under status 500, so in the failure test the status alone
      // makes the answer unusable.
      res.status = status_;
      res.set_content(reply.dump(), "application/json");
    });
    server_.set_tcp_nodelay(true);
    // Listening from here on: a request made before the thread starts waits in the backlog.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Thrown before the thread is started, so no joinable std::thread is left to be destroyed,
    // which would terminate the process.
    if (port_ <= 0) throw std::runtime_error("model server: no free port on 127.0.0.1");
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      // Also reached when the loop ends at once with an error; without it the destructor would
      // spin forever on is_running().
      finished_ = true;
    });
  }
  ~ModelServer() {
    // stop() does nothing until the loop runs, so wait for it to have started (or ended).
    while (!server_.is_running() && !finished_) std::this_thread::yield();
    // Makes listen_after_bind() return, which lets the join below finish. The join must come
    // before the members go, since the thread uses them through this.
    server_.stop();
    thread_.join();
  }

  // Scheme, host and port without a path: the failure test shows that the same address followed by
  // "/v1" is refused.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int calls() const { return calls_; }
  void answer_status(int status) { status_ = status; }

 private:
  std::function<void()> during_call_;
  httplib::Server server_;
  // Atomic because the server's threads and the test's thread both touch the counter, the status
  // and the finished flag.
  std::atomic<int> calls_{0};
  std::atomic<int> status_{200};
  int port_ = 0;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// Gives each test its own folder, clocks and open shop. The shop starts unlinked and without an
// owner, so a test calls link_device() and set_up_owner() as it needs them.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest()
      : app_(DesktopEnv{
            .downloads_folder =
                [this] {
                  // Both lambdas read the fixture's members when called, not when built, so a test
                  // can change the folder, the failure or the time between two commands.
                  if (downloads_failure_) throw std::runtime_error(*downloads_failure_);
                  return downloads_;
                },
            .wall_now = [this] { return wall_now_; },
        }) {
    // Installed before the shop is opened, so whatever reads the clock from then on reads the
    // manual one.
    install_clock(&clock_);
    // Far enough from the clock's zero that a session can have been used 900 s before now.
    clock_.advance(seconds(10'000));
    fs::create_directories(downloads_);
    open_shop(shop_folder());
  }
  // The destructor's body runs before the members are destroyed, so the clock is withdrawn while
  // clock_ still exists.
  ~CommandsTest() override { install_clock(nullptr); }

  fs::path shop_folder() const { return root_.path() / "boutique"; }

  // Replaces both the service and the shared Local, so a session opened earlier is gone
  // afterwards. A damaged database does not throw here: it ends up in local().open_error.
  void open_shop(const fs::path& folder) {
    app_.state.service =
        unified::UnifiedService::create(root_.path(), std::string(cloud::kBuiltinCloudBaseUrl));
    app_.state.local = std::make_shared<SharedLocal>();
    app_.state.local->local = Local::open(folder);
  }

  // Lets go of the open shop first, then overwrites its database with 4096 bytes that lack the
  // SQLite header, and opens it again. Between the reset and open_shop, local() must not be
  // called.
  void corrupt_shop() {
    app_.state.local.reset();
    fs::create_directories(shop_folder());
    std::ofstream(shop_folder() / "stock.sqlite3", std::ios::binary) << std::string(4096, 'x');
    open_shop(shop_folder());
  }

  // Takes no lock. That suits the test's own thread between commands; the model callback that
  // replaces the shop locks the mutex first.
  Local& local() { return app_.state.local->local; }

  // Writes the account row straight into the shop's folder. The shop need not be opened again:
  // tests link after the constructor has opened it, and the next command sees the link.
  void link_device(const fs::path& folder) {
    unified::store_account_row(folder, linked_row(), false);
  }
  void link_device() { link_device(shop_folder()); }

  // Straight to the router: sessions are opened there by the account operations, never
  // through stock_request.
  json router(json payload) { return run_stock_op(local(), payload); }

  // Works on an unlinked device too, since the router is called without stock_request's link
  // check. The ASSERT leaves this helper and not the calling test.
  void set_up_owner() {
    key_ = router({{"op", "setup"}, {"name", kTestOwnerName}, {"password", kTestOwnerPassword}})
               .value("key", "");
    ASSERT_FALSE(key_.empty());
  }

  // An answer without a key leaves key_ empty. There is no check here, so the caller makes sure
  // that a session is open.
  void log_in_owner() {
    key_ = router({{"op", "login"}, {"password", kTestOwnerPassword}}).value("key", "");
  }

  // Needs the owner's key in key_ to create the cashier, then replaces it with the cashier's own
  // key. The owner's key is lost unless the caller has kept a copy.
  void log_in_cashier() {
    router({{"op", "createCashier"},
            {"key", key_},
            {"login", "caisse1"},
            {"name", "Caisse 1"},
            {"password", kCashierPassword}});
    key_ = router({{"op", "login"},
                   {"role", "cashier"},
                   {"login", "caisse1"},
                   {"password", kCashierPassword}})
               .value("key", "");
    ASSERT_FALSE(key_.empty());
  }

  CommandResult stock(json payload) {
    return stock_request(*app_.state.service, *app_.state.local, payload);
  }
  // Overwrites any "key" in the payload; a test that wants an older key calls stock() and passes
  // it itself.
  CommandResult stock_with_key(json payload) {
    payload["key"] = key_;
    return stock(std::move(payload));
  }

  CommandResult export_now(bool history, const std::string& text) {
    return export_csv(app_, key_, history, text);
  }

  // A request with every member in order. The failure test spoils one thing at a time, so each
  // refusal has a single cause.
  json assistant_payload(const std::string& url) {
    return {{"url", url},
            {"question", "Qui a le plus vendu aujourd’hui ?"},
            {"model", "modele-local"},
            {"secret", ""},
            {"consent", true}};
  }

  // Members are built in this order and destroyed in reverse: downloads_ is computed from root_,
  // and app_ goes before the folder, clock and times its lambdas reach.
  testing::TempFolder root_;
  ManualClock clock_;
  fs::path downloads_ = root_.path() / "Téléchargements";
  std::optional<std::string> downloads_failure_;
  std::chrono::system_clock::time_point wall_now_ = kExportTime;
  App app_;
  std::string key_;
};

// A success becomes "resolved with ...", so comparing with an expected sentence fails with the
// unexpected answer in the message.
std::string rejection(const CommandResult& result) {
  return result ? "resolved with " + result->text : result.error();
}

// Reports a rejection without stopping the test and returns a null document, so the caller's
// comparison fails too instead of reading a missing value. Parsing makes the comparison blind to
// member order and spacing; text_of() is for checks that count bytes.
json answer(const CommandResult& result) {
  if (!result) ADD_FAILURE() << "rejected with " << result.error();
  return result ? json::parse(result->text) : json();
}

std::string text_of(const CommandResult& result) {
  return result ? result->text : "rejected with " + result.error();
}

// stock_request

TEST_F(CommandsTest, LocalLoginsAreRefusedWhateverTheirBlanks) {
  // Linked on purpose: an unlinked device answers other ops with the locked document, so here the
  // refusal comes from the op's name.
  link_device();
  struct Case {
    const char* name;
    json payload;
  };
  const Case cases[] = {
      {"login with blanks", {{"op", " login "}, {"password", kTestOwnerPassword}}},
      {"setup", {{"op", "setup"}, {"name", kTestOwnerName}, {"password", kTestOwnerPassword}}},
      {"setup with a tab and a new line",
       {{"op", "\tsetup\n"}, {"name", kTestOwnerName}, {"password", kTestOwnerPassword}}},
      {"cashier login",
       {{"op", "login"}, {"role", "cashier"}, {"login", "caisse1"}, {"password", "x"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejection(stock(c.payload)), kUseAccountLogin) << c.name;
  }
  // The setups reached nothing: the shop still has no owner.
  EXPECT_EQ(answer(stock({{"op", "start"}})), json({{"mobile", false}, {"setup", true}}));
}

TEST_F(CommandsTest, UnlinkedDeviceAnswersStartAndEndsTheSessionOnAnyOtherOp) {
  set_up_owner();
  EXPECT_EQ(answer(stock({{"op", "start"}})), json({{"mobile", false}, {"setup", false}}));

  struct Case {
    const char* name;
    bool cashier;
    json payload;
  };
  const Case cases[] = {
      {"state", false, {{"op", "state"}}},
      {"lock", false, {{"op", "lock"}}},
      {"a product creation",
       false,
       {{"op", "Création"},
        {"request", "req-1"},
        {"sku", "SAV-1"},
        {"name", "Savon"},
        {"unit", "pièce"},
        {"cost", 300},
        {"price", 500},
        {"threshold", 2},
        {"qty", 5}}},
      {"an unknown op", false, {{"op", "inconnue"}}},
      {"no op at all", false, json::object()},
      {"state in a cashier session", true, {{"op", "state"}}},
  };
  for (const auto& c : cases) {
    // A fresh login for every case, since the previous one ended the session. A cashier case needs
    // the owner's login first, because creating the cashier takes the owner's key.
    log_in_owner();
    if (c.cashier) log_in_cashier();
    // Without a live session beforehand, the empty key checked below would prove nothing.
    ASSERT_FALSE(local().session.key.empty()) << c.name;

    EXPECT_EQ(answer(stock_with_key(c.payload)), kLocked) << c.name;
    EXPECT_TRUE(local().session.key.empty()) << c.name;
    EXPECT_FALSE(local().session.cashier.has_value()) << c.name;
  }
  // Asks the database itself: step() returns false when there is no row, so the product was not
  // written even though the answer was only "locked".
  EXPECT_FALSE(local().store->db.prepare("SELECT 1 FROM products").step())
      << "the creation ran on an unlinked device";

  // The session is gone, not merely refused: linking the device does not bring it back.
  log_in_owner();
  // The key belongs to a session that was ended while the device was unlinked. Once linked, the
  // device no longer explains the locked answer; the dead session does.
  std::string old_key = key_;
  EXPECT_EQ(answer(stock_with_key({{"op", "state"}})), kLocked);
  link_device();
  EXPECT_EQ(answer(stock({{"op", "state"}, {"key", old_key}})), kLocked);
}

TEST_F(CommandsTest, LinkedDeviceGetsTheRoutersAnswersAndRefusals) {
  link_device();
  set_up_owner();

  json state = answer(stock_with_key({{"op", "state"}}));
  EXPECT_TRUE(state.contains("products")) << state.dump();
  EXPECT_TRUE(state.contains("backup")) << state.dump();

  // The payload has its request id but no other field, and the sentence names the missing sku.
  EXPECT_EQ(rejection(stock_with_key({{"op", "Création"}, {"request", "req-1"}})),
            "Champ obligatoire manquant (sku).");
  // The same key is used before and after the lock, so the locked state that follows comes from
  // the ended session.
  EXPECT_EQ(answer(stock_with_key({{"op", "lock"}})), kLocked);
  EXPECT_EQ(answer(stock_with_key({{"op", "state"}})), kLocked);
}

// The answers that carry the snapshot reach the page as the text that the whole document, dumped,
// was: the same bytes, the extra members among the lists in key order.
TEST_F(CommandsTest, SnapshotAnswersAreTheTextTheDumpedDocumentWas) {
  link_device();
  set_up_owner();
  db::Connection& conn = local().store->db;
  const char* const insert =
      "INSERT INTO products(sku,name,category,unit,cost,price,threshold,qty)"
      " VALUES(?,?,'Divers','pièce',50,100,1,5)";
  // Quotes and a backslash make the escaping matter. The rows go in by plain SQL, so the texts
  // reach the database exactly as written here.
  conn.execute(insert, "SAV", "Savon \"doux\" \\ de Marseille");
  // Read before the next insert, which would replace the connection's last row id with that of the
  // second product.
  const std::int64_t product = conn.last_insert_rowid();
  // 0xC3 announces a two-byte UTF-8 character whose second byte never comes, so the snapshot has
  // to handle an invalid name exactly as the reference does.
  conn.execute(insert, "CAF", "caf\xc3");

  CommandResult state = stock_with_key({{"op", "state"}});
  json expected = testing::snapshot_document(conn);
  expected["backup"] = true;
  EXPECT_EQ(text_of(state), testing::page_text(expected));

  // One unit at 100 without discount, paid with 100 in cash: the amounts match exactly.
  CommandResult sale =
      stock_with_key({{"op", "checkout"},
                      {"request", "vente-1"},
                      {"lines", json::array({{{"id", product}, {"qty", 1}, {"price", 100}}})},
                      {"discount", 0},
                      {"cash", 100}});
  // The reference is taken again because the sale has changed the shop; the earlier document would
  // no longer match.
  expected = testing::snapshot_document(conn);
  expected["backup"] = true;
  db::Statement ticket = conn.prepare("SELECT max(id) FROM tickets");
  ASSERT_TRUE(ticket.step());
  // The sale's answer also carries its ticket number, expected to be the highest id in the table.
  expected["number"] = ticket.int64(0);
  EXPECT_EQ(text_of(sale), testing::page_text(expected));
}

// Both bridges write this envelope into the page's reply: the answer spliced in as it is, a
// sentence escaped, and what is not UTF-8 replaced, as the dumped envelope always had it.
TEST(ReplyEnvelopeTest, IsTheDumpedEnvelope) {
  struct Case {
    const char* name;
    json envelope;
    CommandResult result;
  };
  const json snapshot = {{"products", json::array({{{"name", "Pain \"maison\""}}})},
                         {"backup", true}};
  // 0xE9 before a full stop and 0xFF are both invalid in UTF-8. In these literals a hex escape
  // runs on through any hex digit that follows, so the next character must not be one.
  const Case cases[] = {
      {"an object", {{"ok", snapshot}}, answer_text(snapshot)},
      {"a path that is not UTF-8",
       {{"ok", "/home/awa/caf\xe9.csv"}},
       answer_text(json("/home/awa/caf\xe9.csv"))},
      {"a sentence",
       {{"err", "Mot de passe \"incorrect\"."}},
       std::unexpected(std::string("Mot de passe \"incorrect\"."))},
      {"a sentence that is not UTF-8",
       {{"err", "Disque\xff\n plein"}},
       std::unexpected(std::string("Disque\xff\n plein"))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply_envelope(c.result), testing::page_text(c.envelope)) << c.name;
  }
}

// An answer longer than the page's engine can hold as one string never reaches it: the page
// would only learn that its request failed. The owner reads what is wrong instead, whatever
// the size.
TEST(ReplyEnvelopeTest, AnAnswerPastWhatThePageCanReadIsASentence) {
  const std::string answer = "\"" + std::string(2'499'998, 'x') + "\"";  // 2 500 000 bytes
  // The limit is inclusive: 2 500 000 bytes pass under a limit of 2 500 000, and the envelope's
  // own characters are not counted against it.
  EXPECT_EQ(reply_envelope(AnswerText{answer}, answer.size()), "{\"ok\":" + answer + "}");
  // One byte less and the same answer is refused. The sentence shows 2 500 000 bytes as 3 Mo and
  // the limit of 2 499 999 as 2 Mo, so the two figures differ although they lie one byte apart.
  EXPECT_EQ(
      reply_envelope(AnswerText{answer}, answer.size() - 1),
      testing::page_text({{"err",
                           "Boutique trop volumineuse pour être affichée : ses données font 3 Mo, "
                           "l’écran de KUV POS en lit au plus 2 Mo. Contactez KUV Factory."}}));
  // Chromium holds a string of at most 2^29 - 24 UTF-16 units, and a UTF-8 byte is never fewer.
  EXPECT_LE(kMaxAnswerBytes + std::string("{\"ok\":}").size(), (std::size_t{1} << 29) - 24);
}

// A changing op that succeeds hands its events to the sync database and wakes the sync thread;
// a read or a refused op does neither.
TEST_F(CommandsTest, SuccessfulChangesAreQueuedForTheOtherDevicesAndWakeTheSyncThread) {
  // The environment belongs to the whole process, so the variable set next is removed on the
  // test's last line, before this folder object is destroyed.
  testing::TempFolder data_home;
  ::setenv("XDG_DATA_HOME", data_home.path().c_str(), 1);
  link_device();
  set_up_owner();
  // Opens its own connection for each count, so it reads what the command left in the database and
  // not the state of an object in memory.
  auto outbox = [this] {
    db::Connection sync = unified::open_sync_db(shop_folder());
    db::Statement st = sync.prepare("SELECT count(*) FROM outbox");
    st.step();
    return st.int64(0);
  };
  // Clears the flag after reading it, so each check speaks of the ops since the previous one.
  auto woken = [this] {
    const bool flag = app_.state.service->wake.load();
    app_.state.service->wake.store(false);
    return flag;
  };

  // The returned documents are dropped, but answer() still fails the test if either read is
  // rejected.
  answer(stock_with_key({{"op", "state"}}));
  answer(stock_with_key({{"op", "report"}, {"from", 0}, {"to", 1}}));
  // The owner's setup is covered as well: it went straight to the router and left nothing in the
  // outbox.
  EXPECT_EQ(outbox(), 0);
  EXPECT_FALSE(woken());

  EXPECT_FALSE(rejection(stock_with_key({{"op", "Création"}, {"request", "r-0"}})).empty());
  EXPECT_EQ(outbox(), 0);
  EXPECT_FALSE(woken());

  answer(stock_with_key({{"op", "Création"},
                         {"request", "r-1"},
                         {"sku", "SAV"},
                         {"name", "Savon"},
                         {"category", ""},
                         {"unit", "pièce"},
                         {"codes", json::array()},
                         {"cost", 100},
                         {"price", 150},
                         {"threshold", 2},
                         {"qty", 5}}));
  EXPECT_EQ(outbox(), 1);
  EXPECT_TRUE(woken());
  // Queueing the event must not have left an error on the service either.
  EXPECT_EQ(app_.state.service->last_error.load(), std::nullopt);
  ::unsetenv("XDG_DATA_HOME");
}

TEST_F(CommandsTest, CorruptShopDatabaseIsTheAnswerOfEveryOp) {
  corrupt_shop();
  // Makes sure the damage was noticed on opening, so the cases below test how the commands report
  // it.
  ASSERT_EQ(local().open_error, kDamaged);
  struct Case {
    const char* name;
    json payload;
    const char* sentence;
  };
  // The device is unlinked here, where "state" and "lock" would otherwise get the locked document:
  // the damage is reported ahead of the missing link.
  const Case cases[] = {
      {"start", {{"op", "start"}}, kDamaged},
      {"state on the unlinked device", {{"op", "state"}, {"key", "k"}}, kDamaged},
      {"lock", {{"op", "lock"}}, kDamaged},
      {"checkout", {{"op", "checkout"}, {"request", "r"}}, kDamaged},
      {"no op", json::object(), kDamaged},
      // Refused before Local is even looked at.
      {"login", {{"op", " login "}}, kUseAccountLogin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejection(stock(c.payload)), c.sentence) << c.name;
  }
}

// export_csv

TEST_F(CommandsTest, ExportWritesTheTextToANewFileNamedAfterTheMillisecond) {
  set_up_owner();
  // Byte order mark, semicolons, doubled quotes and "\r\n" must reach the file unchanged: the
  // command writes the text it is given and formats nothing.
  const std::string text =
      "\xEF\xBB\xBF\"Référence\";\"Article\"\r\n\"SAV-1\";\"'=Savon \"\"doux\"\"\"\r\n";
  struct Case {
    const char* name;
    bool history;
    std::chrono::system_clock::time_point now;
    const char* file;
  };
  // The number is the wall time in milliseconds since 1970, so 1 700 000 000.123 s gives
  // 1700000000123. Five seconds before 1970 would be -5000 and is written as 0. The first two
  // cases share a millisecond but differ by Stock and Journal, so they do not collide.
  const Case cases[] = {
      {"stock", false, kExportTime, "KUV-POS-Stock-1700000000123.csv"},
      {"journal", true, kExportTime, "KUV-POS-Journal-1700000000123.csv"},
      {"a clock before 1970", false, std::chrono::system_clock::time_point{} - seconds(5),
       "KUV-POS-Stock-0.csv"},
  };
  for (const auto& c : cases) {
    wall_now_ = c.now;
    CommandResult path = export_now(c.history, text);
    EXPECT_EQ(answer(path), (downloads_ / c.file).string()) << c.name;
    EXPECT_EQ(file_bytes(downloads_ / c.file), text) << c.name;
  }
}

TEST_F(CommandsTest, SecondExportInTheSameMillisecondFailsAndLeavesTheFirstIntact) {
  set_up_owner();
  ASSERT_TRUE(export_now(false, "premier\r\n").has_value());

  EXPECT_EQ(rejection(export_now(false, "second\r\n")),
            "Le fichier « " + (downloads_ / "KUV-POS-Stock-1700000000123.csv").string() +
                " » existe déjà. Réessayez dans un instant.");
  EXPECT_EQ(file_bytes(downloads_ / "KUV-POS-Stock-1700000000123.csv"), "premier\r\n");
  // A count of one shows that the refused export left no second or partial file behind.
  EXPECT_EQ(files_in(downloads_), 1u);

  // One millisecond later the name ends in 124, which is free, so the same text is accepted.
  wall_now_ += milliseconds(1);
  EXPECT_TRUE(export_now(false, "second\r\n").has_value());
}

TEST_F(CommandsTest, ExportNeedsALiveOwnerSessionWithItsKey) {
  set_up_owner();
  const std::string owner_key = key_;
  struct Case {
    const char* name;
    Session session;
    std::string key;
    bool accepted;
  };
  const Clock::Instant now = clock_.now();
  // Sessions are placed by hand to reach the exact limit: 899 s of idleness is accepted and 900 s
  // is not. Two empty keys are equal, yet they must not pass for a session.
  const Case cases[] = {
      {"owner, used 899 s ago", Session{owner_key, std::nullopt, now - seconds(899)}, owner_key,
       true},
      {"owner, used 900 s ago", Session{owner_key, std::nullopt, now - seconds(900)}, owner_key,
       false},
      {"another key", Session{owner_key, std::nullopt, now}, owner_key + "0", false},
      {"no session and an empty key", Session{"", std::nullopt, now}, "", false},
      {"cashier", Session{owner_key, CashierIdentity{"caisse1", "Caisse 1 (@caisse1)", 1}, now},
       owner_key, false},
  };
  for (const auto& c : cases) {
    local().session = c.session;
    key_ = c.key;
    // Counted anew for each case, because an accepted export leaves its file in the folder.
    const std::size_t before = files_in(downloads_);
    CommandResult result = export_now(false, "texte");
    if (c.accepted) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << rejection(result);
      // Moves the export's name on, so a later success could not fail on an existing file. The
      // session clock stays put, which keeps the ages computed from now exact.
      wall_now_ += milliseconds(1);
    } else {
      EXPECT_EQ(rejection(result), kReconnect) << c.name;
      EXPECT_EQ(files_in(downloads_), before) << c.name;
    }
  }
}

// Complements the handmade cashier session above with one opened by a real login, whose key is
// valid but whose role is not enough.
TEST_F(CommandsTest, RealCashierSessionCannotExport) {
  set_up_owner();
  log_in_cashier();
  EXPECT_EQ(rejection(export_now(true, "texte")), kReconnect);
  EXPECT_EQ(files_in(downloads_), 0u);
}

TEST_F(CommandsTest, ExportDoesNotKeepTheSessionAlive) {
  // Needed for the last check to mean anything: an unlinked device would answer locked whatever
  // the session's age.
  link_device();
  set_up_owner();
  clock_.advance(seconds(600));
  ASSERT_TRUE(export_now(false, "texte").has_value());
  // 600 + 301 = 901 s since the last real use, past the 900 s limit. Had the export counted as a
  // use, the session would be 301 s old and still open.
  clock_.advance(seconds(301));
  EXPECT_EQ(answer(stock_with_key({{"op", "state"}})), kLocked);
}

TEST_F(CommandsTest, ExportAnswersTheFailuresOfWhatItNeeds) {
  set_up_owner();
  downloads_failure_ = "Dossier Téléchargements introuvable.";
  EXPECT_EQ(rejection(export_now(false, "texte")), "Dossier Téléchargements introuvable.");

  downloads_failure_.reset();
  // A plain file stands where a parent folder is needed, so the downloads folder below it cannot
  // be created.
  std::ofstream(root_.path() / "fichier") << "x";
  downloads_ = root_.path() / "fichier" / "Téléchargements";
  EXPECT_EQ(rejection(export_now(false, "texte")),
            "Le dossier « " + downloads_.string() +
                " » ne peut pas être créé : un fichier porte le nom d’un de ses dossiers. "
                "Renommez ou déplacez ce fichier, puis réessayez.");

  // Comes last because it replaces the shop and its session. The downloads folder is still
  // impossible and key_ no longer matches, yet the damage is what gets reported.
  corrupt_shop();
  EXPECT_EQ(rejection(export_now(false, "texte")), kDamaged);
}

TEST_F(CommandsTest, ExportCreatesAMissingDownloadsFolder) {
  set_up_owner();
  // Two levels are missing, "nouveau" and the folder inside it, and both have to be created.
  downloads_ = root_.path() / "nouveau" / "Téléchargements";
  ASSERT_TRUE(export_now(false, "texte").has_value());
  EXPECT_EQ(files_in(downloads_), 1u);
}

// assistant_request

TEST_F(CommandsTest, AssistantAsksTheModelOnlyForAnOwnerOfALinkedDevice) {
  ModelServer model;
  set_up_owner();
  const std::string owner_key = key_;
  const Clock::Instant now = clock_.now();
  struct Case {
    const char* name;
    bool linked;
    Session session;
    std::string key;
    bool accepted;
  };
  // The unlinked case must stay first: the loop links the device at the first case that asks for
  // it and does not undo it.
  const Case cases[] = {
      {"unlinked device", false, Session{owner_key, std::nullopt, now}, owner_key, false},
      {"owner", true, Session{owner_key, std::nullopt, now}, owner_key, true},
      {"owner, used 900 s ago", true, Session{owner_key, std::nullopt, now - seconds(900)},
       owner_key, false},
      {"another key", true, Session{owner_key, std::nullopt, now}, "", false},
      {"cashier", true,
       Session{owner_key, CashierIdentity{"caisse1", "Caisse 1 (@caisse1)", 1}, now}, owner_key,
       false},
  };
  for (const auto& c : cases) {
    if (c.linked && !unified::is_linked_online(shop_folder())) link_device();
    local().session = c.session;
    const int calls_before = model.calls();
    CommandResult result = assistant_request(app_, c.key, assistant_payload(model.url()));
    if (c.accepted) {
      EXPECT_EQ(answer(result), kPlan) << c.name;
    } else {
      EXPECT_EQ(rejection(result), kOwnerRequired) << c.name;
      // The refusal must come before any request, so that the shop's question does not leave for
      // the model.
      EXPECT_EQ(model.calls(), calls_before) << c.name << ": the model was asked";
    }
  }
}

TEST_F(CommandsTest, EveryModelFailureReachesThePageAsOneSentence) {
  ModelServer model;
  link_device();
  set_up_owner();
  struct Case {
    const char* name;
    int status;
    json change;
  };
  // Each case spoils one thing: the server's status, the consent, the form of the address or the
  // listener. All of them give the same sentence.
  const Case cases[] = {
      {"server error", 500, json::object()},
      {"no consent", 200, {{"consent", false}}},
      {"an address with a path", 200, {{"url", model.url() + "/v1"}}},
      {"nobody listening", 200, {{"url", "http://127.0.0.1:1"}}},
  };
  for (const auto& c : cases) {
    model.answer_status(c.status);
    json payload = assistant_payload(model.url());
    // Replaces the members named by the case and keeps the rest; an empty change leaves the
    // payload valid.
    payload.update(c.change);
    EXPECT_EQ(rejection(assistant_request(app_, key_, payload)), kModelUnavailable) << c.name;
  }
}

TEST_F(CommandsTest, AssistantLeavesLocalFreeDuringTheModelCall) {
  // Stays empty if the model is never called, so the final comparison with true also proves that
  // the callback ran.
  std::optional<bool> local_was_free;
  ModelServer model([&] {
    // Tried from the server's thread while the command waits on another. try_to_lock returns at
    // once, so a held mutex shows as false instead of blocking both sides.
    std::unique_lock<std::mutex> attempt(app_.state.local->mutex, std::try_to_lock);
    local_was_free = attempt.owns_lock();
  });
  link_device();
  set_up_owner();
  EXPECT_EQ(answer(assistant_request(app_, key_, assistant_payload(model.url()))), kPlan);
  EXPECT_EQ(local_was_free, true);
}

TEST_F(CommandsTest, AssistantRefusesAnAnswerWhenTheShopChangedDuringTheCall) {
  const fs::path other = root_.path() / "autre";
  // Another profile, opened under the same owner session while the model thinks.
  ModelServer model([&] {
    // If the command kept this mutex during the call, the callback would wait for the command and
    // the command for the reply.
    std::lock_guard<std::mutex> hold(app_.state.local->mutex);
    // Carried over to the new shop, so the refusal cannot come from a lost session. The other
    // folder is linked below for the same reason.
    Session session = local().session;
    local() = Local::open(other);
    local().session = session;
  });
  link_device();
  link_device(other);
  set_up_owner();
  EXPECT_EQ(rejection(assistant_request(app_, key_, assistant_payload(model.url()))),
            "Boutique modifiée");
}

TEST_F(CommandsTest, AssistantAnswersTheOpenError) {
  corrupt_shop();
  // The key matches no session and nothing is expected to listen at the address, yet the open
  // error is what the page gets.
  EXPECT_EQ(rejection(assistant_request(app_, "k", assistant_payload("http://127.0.0.1:1"))),
            kDamaged);
}

// invoke_handler

struct Answered {
  std::promise<CommandResult> promise;
  std::atomic<int> calls{0};
  Reply reply() {
    return [this](CommandResult result) {
      // A second set_value would throw, so later replies are only counted, and the test then fails
      // on the count. The lambda holds this, so the object must outlive the reply.
      if (++calls == 1) promise.set_value(std::move(result));
    };
  }
};

TEST_F(CommandsTest, DispatcherPicksTheCommandByNameAndChecksItsArguments) {
  set_up_owner();
  struct Case {
    const char* name;
    const char* command;
    json args;
    CommandResult expected;
  };
  // A known name with bad arguments is still handled and gets a sentence; the string "true" is not
  // taken for a flag. The device is unlinked, so the assistant is refused before its empty payload
  // matters.
  const Case cases[] = {
      {"stock_request",
       "stock_request",
       {{"payload", {{"op", "start"}}}},
       answer_text({{"mobile", false}, {"setup", false}})},
      {"stock_request without its payload", "stock_request", json::object(),
       std::unexpected(std::string(kBadArguments))},
      {"export_csv",
       "export_csv",
       {{"key", key_}, {"history", false}, {"text", "a;b\r\n"}},
       answer_text((downloads_ / "KUV-POS-Stock-1700000000123.csv").string())},
      {"export_csv with a text flag",
       "export_csv",
       {{"key", key_}, {"history", "true"}, {"text", "a;b\r\n"}},
       std::unexpected(std::string(kBadArguments))},
      {"export_csv without its text",
       "export_csv",
       {{"key", key_}, {"history", true}},
       std::unexpected(std::string(kBadArguments))},
      {"assistant_request on the pool",
       "assistant_request",
       {{"key", key_}, {"payload", json::object()}},
       std::unexpected(std::string(kOwnerRequired))},
      {"unified_request on the pool",
       "unified_request",
       {{"key", ""}, {"payload", {{"op", "Status"}}}},
       std::unexpected(std::string("Action inconnue."))},
      {"unified_request without its payload",
       "unified_request",
       {{"key", ""}},
       std::unexpected(std::string(kBadArguments))},
      {"assistant_request with a numeric key",
       "assistant_request",
       {{"key", 1}, {"payload", json::object()}},
       std::unexpected(std::string(kBadArguments))},
  };
  for (const auto& c : cases) {
    Answered answered;
    // Must stop the test on failure: without a reply to come, the wait on the future below would
    // never end.
    ASSERT_TRUE(invoke_handler(app_, c.command, c.args, answered.reply())) << c.name;
    // Blocks until the reply arrives, so commands that answer at once and those that answer from
    // the pool are checked alike.
    CommandResult result = answered.promise.get_future().get();
    EXPECT_EQ(result, c.expected) << c.name << ": " << rejection(result);
    EXPECT_EQ(answered.calls.load(), 1) << c.name;
  }
}

// Command names match exactly, unlike ops, whose surrounding blanks are ignored. For an unknown
// name the dispatcher returns false and leaves the reply uncalled, so the caller can still answer.
TEST_F(CommandsTest, DispatcherLeavesUnknownNamesToTheShell) {
  for (const char* name : {"", "Stock_request", "stock_request ", "supprimer"}) {
    Answered answered;
    EXPECT_FALSE(invoke_handler(app_, name, json::object(), answered.reply())) << name;
    EXPECT_EQ(answered.calls.load(), 0) << name;
  }
}

}  // namespace
}  // namespace kuv::app
