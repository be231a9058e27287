/*
 * Runs the cloud service on a loopback port in a thread of the test process and lets simulated
 * devices talk to it. A /sync exchange reaches the server over TLS, then the recording store,
 * which notes it, parks it if the test asked for that, and afterwards hands it to the SQLite
 * store. The server's threads and the test thread share that store's flags and list under one
 * mutex. A device's requests go through the unified handler, while its stock ops run on the local
 * shop and are then queued for the worker. A LiveCloud must exist before a Device that should link
 * to it, because the device reads the built-in base URL in its constructor.
 */
#include "unified/live_cloud.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "client/http_client.hpp"
#include "client/test_overrides.hpp"
#include "service/server.hpp"
#include "service/store.hpp"
#include "stock/router.hpp"
#include "unified/outbox.hpp"
#include "unified/profiles.hpp"
#include "unified/requests.hpp"
#include "unified/sync_db.hpp"
#include "unified/sync_worker.hpp"
#include "unified/test_authority.hpp"

namespace kuv::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The service's own store, with every /sync exchange recorded on its way in and, while the test
// asks for it, held there before anything is written.
class RecordingStore : public cloud::CloudStore {
 public:
  explicit RecordingStore(std::unique_ptr<cloud::CloudStore> inner) : inner_(std::move(inner)) {}

  // Returns a copy made under the lock, so a test can go through it while the server's threads
  // append further records.
  std::vector<PushRecord> pushes() const {
    std::lock_guard lock(mutex_);
    return pushes_;
  }
  // Clears held_ as well, so that the next wait_for_held() answers for an exchange that arrives
  // after this call and not for one parked by an earlier hold.
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
    held_ = false;
  }
  // The predicate is tested before the first wait, so an exchange that is already parked answers
  // at once. At the time limit the result is the predicate's last value, false if nothing came.
  bool wait_for_held(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_; });
  }
  // Wakes all waiters, since several exchanges may be parked at once, each in a thread of its own.
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }

  // The record is made before the hold, so pushes() already shows an exchange that is still parked
  // and has written nothing.
  cloud::SyncRead sync(const cloud::Caller& caller, const cloud::SyncWrite& write) override {
    {
      std::unique_lock lock(mutex_);
      PushRecord record{caller.device.role, caller.device.login, write.after, {}, {}};
      for (const cloud::PushedEvent& event : write.events)
        record.event_ids.push_back(event.event_id);
      for (const cloud::StaffChange& change : write.staff) {
        record.staff_logins.push_back(change.login);
      }
      pushes_.push_back(std::move(record));
      if (holding_) {
        held_ = true;
        changed_.notify_all();
        // The wait gives up the mutex while it sleeps; without that, pushes() and release() would
        // block for as long as the exchange is held.
        changed_.wait(lock, [&] { return !holding_; });
      }
    }
    // Called after the lock's block has ended, so a slow write in the inner store blocks neither
    // other exchanges nor the test's calls.
    return inner_->sync(caller, write);
  }

  // From here on each override passes its arguments to the inner store as they are, neither
  // recorded nor held. A hold therefore stops syncs but not logins, joins or approvals.
  cloud::VolumeSpace volume_space() override { return inner_->volume_space(); }
  bool create_shop(const cloud::ShopRecord& shop, const cloud::DeviceRecord& device,
                   const std::string& token_hash) override {
    return inner_->create_shop(shop, device, token_hash);
  }
  std::optional<cloud::ShopRecord> shop_by_phone(std::string_view phone_key) override {
    return inner_->shop_by_phone(phone_key);
  }
  std::optional<cloud::ShopRecord> shop_by_id(std::string_view shop_id) override {
    return inner_->shop_by_id(shop_id);
  }
  std::optional<cloud::CashierRecord> find_cashier(std::string_view shop_id,
                                                   std::string_view login) override {
    return inner_->find_cashier(shop_id, login);
  }
  void link_device(cloud::DeviceRecord& device, const std::string& token_hash,
                   const std::optional<std::string>& replaces_hash) override {
    inner_->link_device(device, token_hash, replaces_hash);
  }
  bool recover_owner(const std::string& shop_id, const std::string& expected_recovery_hash,
                     const std::string& owner_hash, const std::string& recovery_hash,
                     cloud::DeviceRecord& device, const std::string& token_hash,
                     const std::optional<std::string>& replaces_hash) override {
    return inner_->recover_owner(shop_id, expected_recovery_hash, owner_hash, recovery_hash, device,
                                 token_hash, replaces_hash);
  }
  cloud::AttemptDecision begin_attempt(const cloud::AttemptKey& key, std::int64_t now,
                                       std::int64_t window, std::int64_t per_source) override {
    return inner_->begin_attempt(key, now, window, per_source);
  }
  void forget_attempt(std::int64_t id) override { inner_->forget_attempt(id); }
  std::optional<cloud::DeviceRecord> device_by_token(std::string_view token_hash) override {
    return inner_->device_by_token(token_hash);
  }
  void touch(const cloud::Caller& caller) override { inner_->touch(caller); }
  void revoke_self(const cloud::Caller& caller) override { inner_->revoke_self(caller); }
  cloud::DeviceList list_devices(const cloud::Caller& caller) override {
    return inner_->list_devices(caller);
  }
  std::optional<int> revoke_device(const cloud::Caller& caller,
                                   std::string_view device_id) override {
    return inner_->revoke_device(caller, device_id);
  }
  int revoke_other_devices(const cloud::Caller& caller) override {
    return inner_->revoke_other_devices(caller);
  }
  void replace_recovery(const cloud::Caller& caller, const std::string& recovery_hash) override {
    inner_->replace_recovery(caller, recovery_hash);
  }
  bool create_invitation(const cloud::Caller& caller, std::string_view login,
                         const std::string& code_hash, std::int64_t expires) override {
    return inner_->create_invitation(caller, login, code_hash, expires);
  }
  std::optional<cloud::InvitationRecord> find_invitation(std::string_view code_hash) override {
    return inner_->find_invitation(code_hash);
  }
  cloud::JoinOutcome join(std::string_view code_hash, std::int64_t now,
                          const std::string& password_hash, cloud::DeviceRecord& device,
                          const std::string& token_hash,
                          const std::optional<std::string>& replaces_hash) override {
    return inner_->join(code_hash, now, password_hash, device, token_hash, replaces_hash);
  }
  std::int64_t pending_approval_count(std::string_view shop_id, std::int64_t now,
                                      std::string_view source) override {
    return inner_->pending_approval_count(shop_id, now, source);
  }
  bool create_approval(const cloud::ApprovalRecord& approval, std::int64_t now,
                       std::int64_t max_pending) override {
    return inner_->create_approval(approval, now, max_pending);
  }
  bool decide_approval(const cloud::Caller& caller, std::string_view approval_id,
                       bool approve) override {
    return inner_->decide_approval(caller, approval_id, approve);
  }
  cloud::ClaimResult claim_approval(std::string_view approval_id, std::string_view candidate_hash,
                                    std::int64_t now, const std::string& device_id) override {
    return inner_->claim_approval(approval_id, candidate_hash, now, device_id);
  }

 private:
  std::unique_ptr<cloud::CloudStore> inner_;
  // Mutable because pushes() is const and still has to lock.
  mutable std::mutex mutex_;
  // Serves both directions: the test waits on it for held_ and a parked exchange waits on it for
  // holding_ to fall. Each side tests its own predicate, so a wake-up meant for the other does no
  // harm.
  std::condition_variable changed_;
  std::vector<PushRecord> pushes_;
  bool holding_ = false;
  bool held_ = false;
};

// The ops after which the command hands nothing to the outbox.
bool changes_nothing(const std::string& op) {
  // An op missing from this list counts as a change and is passed to the outbox, so a new op that
  // only reads has to be added here.
  for (std::string_view quiet :
       {"lock", "start", "login", "state", "report", "accounts", "assistant"}) {
    if (op == quiet) return true;
  }
  return false;
}

}  // namespace

// The members are built in the order of their declaration and destroyed in reverse: the database
// path needs the folder, and the server needs the store and the clock, to which its context
// refers.
struct LiveCloud::Impl {
  Impl()
      : store(std::make_unique<RecordingStore>(cloud::open_sqlite_store(database))),
        server(cloud::ApiContext{*store, clock}, options()) {
    // A proxy of the environment would take the loopback requests elsewhere.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    // The options ask for port 0, so the real port is known only from the server once it has been
    // built.
    base_url = "https://127.0.0.1:" + std::to_string(server.port());
    thread = std::thread([this] { server.run(); });
    cloud::detail::set_test_overrides(cloud::detail::TestOverrides{
        .base_url = base_url, .root_certificates = test_authority().ca_pem});
  }

  ~Impl() {
    // The order matters. The client forgets this address first; then a parked exchange is let go,
    // because its thread would otherwise wait forever; then run() is told to end, and the thread
    // is joined before the members it uses are destroyed.
    cloud::detail::set_test_overrides(std::nullopt);
    store->release();
    server.stop();
    thread.join();
  }

  static cloud::ServerOptions options() {
    cloud::ServerOptions made;
    made.host = "127.0.0.1";
    // Port 0 lets the system choose a free port, so test programs that run side by side do not
    // collide.
    made.port = 0;
    made.cert = test_authority().server_pem;
    made.key = test_authority().server_key;
    // A held exchange keeps its serving thread occupied, so other requests need further threads to
    // be answered meanwhile.
    made.threads = 8;
    return made;
  }

  TempFolder folder;
  fs::path database = folder.path() / "cloud.sqlite3";
  cloud::ManualUnixClock clock;
  std::unique_ptr<RecordingStore> store;
  cloud::CloudServer server;
  std::string base_url;
  std::thread thread;
};

LiveCloud::LiveCloud() : impl_(std::make_unique<Impl>()) {}
// Defined here and not in the header because unique_ptr needs the complete Impl to delete it.
LiveCloud::~LiveCloud() = default;

const std::string& LiveCloud::base_url() const {
  return impl_->base_url;
}

cloud::ManualUnixClock& LiveCloud::clock() {
  return impl_->clock;
}

std::vector<PushRecord> LiveCloud::pushes() const {
  return impl_->store->pushes();
}

void LiveCloud::hold_sync() {
  impl_->store->hold();
}

bool LiveCloud::wait_for_held_sync(std::chrono::seconds limit) {
  return impl_->store->wait_for_held(limit);
}

void LiveCloud::release_sync() {
  impl_->store->release();
}

// Opens a read-only connection of its own for each call, so it sees what the service has
// committed; an exchange that is still held is not in the count. A query without any row ends in
// fail_no_row().
std::int64_t LiveCloud::count(const std::string& sql) const {
  db::Connection conn(impl_->database, db::OpenOptions{.read_only = true});
  db::Statement st = conn.prepare(sql);
  if (!st.step()) db::fail_no_row();
  return st.int64(0);
}

ScopedDataHome::ScopedDataHome(const fs::path& folder) {
  // The value is copied before setenv, which may invalidate the pointer that getenv returned. When
  // the variable was not set, old_ stays empty and the destructor removes the variable again.
  if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
  setenv("XDG_DATA_HOME", folder.c_str(), 1);
}

ScopedDataHome::~ScopedDataHome() {
  if (old_) {
    setenv("XDG_DATA_HOME", old_->c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

Device::Device(std::string label)
    : root_(temp_.path() / "KUVPosSaaS" / "boutique-saas"),
      label_(std::move(label)),
      service_(unified::UnifiedService::create(root_, cloud::builtin_base_url())) {
  shared_.local = Local::open(unified::open_active_profile(root_));
  // ADD_FAILURE marks the test as failed and goes on; a fatal assertion of gtest cannot be used in
  // a constructor.
  if (!shared_.local.store) ADD_FAILURE() << "open failed: " << shared_.local.open_error;
}

// The payload is taken by value, so the label goes into a copy. The session key is read at each
// call, so a request after a login carries the new key.
json Device::request(json payload) {
  payload["deviceLabel"] = label_;
  try {
    return unified::handle_unified_request(*service_, shared_, session_key(), payload);
  } catch (const std::exception& e) {
    ADD_FAILURE() << label_ << " refused: " << e.what() << " for " << payload.dump();
    return json();
  }
}

// The prefix keeps an unexpected success apart from every refusal and puts the whole answer into
// the test's failure message.
std::string Device::refusal(json payload) {
  payload["deviceLabel"] = label_;
  try {
    return "accepted: " +
           unified::handle_unified_request(*service_, shared_, session_key(), payload).dump();
  } catch (const std::exception& e) {
    return e.what();
  }
}

json Device::stock(json payload) {
  payload["key"] = session_key();
  json answer;
  try {
    // One lock covers the op and its queueing, so nobody else who takes the mutex can see the shop
    // changed with the outbox still lacking the event. It is released before the worker is woken.
    std::lock_guard hold(shared_.mutex);
    answer = run_stock_op(shared_.local, payload);
    const std::string op = payload.value("op", "");
    if (!changes_nothing(op)) {
      unified::queue_linked_local_op(shared_.local.store->folder, *shared_.local.store, payload,
                                     answer);
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << label_ << " refused: " << e.what() << " for " << payload.dump();
    return json();
  }
  unified::wake_sync_worker(*service_);
  return answer;
}

json Device::sync_now() {
  return request({{"op", "syncNow"}});
}

// Looked up anew at each call, because a login can make another profile the active one.
fs::path Device::folder() const {
  return unified::open_active_profile(root_);
}

db::Connection Device::sync_db() const {
  return unified::open_sync_db(folder());
}

// Belongs to the store that is open now, so the reference must not be kept beyond a request that
// opens another profile.
db::Connection& Device::shop_db() {
  return shared_.local.store->db;
}

}  // namespace kuv::testing
