// AddMappingParts and the gate through which the control channel reaches the
// mapping list and the engine.

#include "common/keyed_store.h"
#include "common/thread_annotations.h"
#include "engine/hop_targets.h"
#include "engine/lifecycle.h"
#include "mapping/card_board.h"
#include "mapping/run_state.h"

namespace portlyn::engine {
namespace {

// Added before the channel, so destroyed after it: the channel's last threads
// (a logout, the login watcher) may still call a hook while the client is torn
// down. Detach waits for calls in progress; later calls do nothing. Any thread.
class HookGate : public app::Component,
                 public control::MappingListHooks,
                 public control::EngineHooks {
 public:
  // Returns once no call through the gate is in progress (from another thread).
  void Attach(control::MappingListHooks* list, control::EngineHooks* engine) {
    // The targets change before the wait, so a call arriving meanwhile already takes the new ones.
    // After nulls are set, Through returns before it counts, so calls_ can only fall and the wait
    // ends. Waiting gives up mutex_, which a finishing call needs to lower the count.
    common::MutexLock lock(mutex_);
    list_ = list;
    engine_ = engine;
    while (calls_ != 0) idle_.Wait(mutex_);
  }
  // Not to be called from inside a hook that came through the gate: the wait would include the
  // caller's own call, which cannot end before Detach returns.
  void Detach() { Attach(nullptr, nullptr); }

  // This hook and those below take their target from the Pass, not from the fields, because Detach
  // may null the fields while a call is running. The null check is needed as well: Through turns a
  // call away only when both targets are null, so one alone may be missing. Arguments can be
  // captured by reference since Through runs the lambda before it returns.
  void ApplyMappingList(const std::string& list_text) override {
    Through([&](const Pass& p) {
      if (p.list) p.list->ApplyMappingList(list_text);
    });
  }
  void KeepProcessInfo(const std::string& process_info) override {
    Through([&](const Pass& p) {
      if (p.list) p.list->KeepProcessInfo(process_info);
    });
  }
  void AddMappingRow(const control::MappingRecord& record, bool start_now) override {
    Through([&](const Pass& p) {
      if (p.list) p.list->AddMappingRow(record, start_now);
    });
  }
  void AmendMappingRow(const control::MappingRecord& record, bool restart) override {
    Through([&](const Pass& p) {
      if (p.list) p.list->AmendMappingRow(record, restart);
    });
  }
  void RemoveMappingRow(const std::string& nnid) override {
    Through([&](const Pass& p) {
      if (p.list) p.list->RemoveMappingRow(nnid);
    });
  }
  void SubmitAnswered(bool add, const std::string& msg) override {
    Through([&](const Pass& p) {
      if (p.list) p.list->SubmitAnswered(add, msg);
    });
  }
  void NodeAddressReply(const std::string& cid, const std::string& msg, const std::string& ip,
                        const std::string& port) override {
    Through([&](const Pass& p) {
      if (p.list) p.list->NodeAddressReply(cid, msg, ip, port);
    });
  }
  void StartReportReply(const std::string& cid, const std::string& msg) override {
    Through([&](const Pass& p) {
      if (p.list) p.list->StartReportReply(cid, msg);
    });
  }
  void NodeCatalogue(const std::string& message_text) override {
    Through([&](const Pass& p) {
      if (p.list) p.list->NodeCatalogue(message_text);
    });
  }
  void Templates(const std::string& text) override {
    Through([&](const Pass& p) {
      if (p.list) p.list->Templates(text);
    });
  }
  void PortCheckAnswered(const std::string& msg) override {
    Through([&](const Pass& p) {
      if (p.list) p.list->PortCheckAnswered(msg);
    });
  }
  void ClearAll() override {
    Through([&](const Pass& p) {
      if (p.list) p.list->ClearAll();
    });
  }

  std::size_t NodeLinkCount() override {
    // Stays 0 when the gate is detached, because Through then returns without running the lambda.
    std::size_t n = 0;
    Through([&](const Pass& p) { n = p.engine ? p.engine->NodeLinkCount() : 0; });
    return n;
  }
  void PushLimitChange(const std::string& login_name) override {
    Through([&](const Pass& p) {
      if (p.engine) p.engine->PushLimitChange(login_name);
    });
  }
  void TeardownAll() override {
    Through([&](const Pass& p) {
      if (p.engine) p.engine->TeardownAll();
    });
  }
  void ControlClosed() override {
    Through([&](const Pass& p) {
      if (p.engine) p.engine->ControlClosed();
    });
  }

 private:
  struct Pass {
    control::MappingListHooks* list;
    control::EngineHooks* engine;
  };
  // Runs fn with the hooks attached now, counted as a call in progress; calls run
  // side by side.
  template <typename Fn>
  void Through(Fn&& fn) {
    // Filled under the lock and used after it, so the pointers that fn sees do not change during
    // the call.
    Pass pass{};
    {
      common::MutexLock lock(mutex_);
      // Reading the targets and raising calls_ happen under one lock. Were they apart, Detach
      // could see a count of 0 between them and return while this call still held the old
      // pointers.
      pass = Pass{list_, engine_};
      if (pass.list == nullptr && pass.engine == nullptr) return;
      ++calls_;
    }
    // Lowers the count when Through is left, also when fn throws; a count left too high would keep
    // Detach waiting forever. With two calls running, the first to leave takes calls_ from 2 to 1
    // and wakes nobody, the second takes it to 0 and wakes the waiter.
    struct Leave {
      HookGate* gate;
      ~Leave() {
        common::MutexLock lock(gate->mutex_);
        if (--gate->calls_ == 0) gate->idle_.NotifyAll();
      }
    } leave{this};
    // Runs without mutex_, so a slow hook does not hold up others and a hook may itself call back
    // through the gate.
    fn(pass);
  }

  common::Mutex mutex_;
  common::CondVar idle_;  // calls_ went to 0
  control::MappingListHooks* list_ GUARDED_BY(mutex_) = nullptr;
  control::EngineHooks* engine_ GUARDED_BY(mutex_) = nullptr;
  // Calls that have taken their targets and not yet left; calls turned away while detached are not
  // counted.
  int calls_ GUARDED_BY(mutex_) = 0;
};

// The console's list editors on the mappings' node links. Added after the engine,
// so destroyed before it; it unhooks itself from the list editors first.
class NodeLinkLists : public app::Component, public mapping::AccessListLink {
 public:
  NodeLinkLists(app::Client& client, mapping::MappingList& list, EngineLifecycle& engine)
      : client_(client), list_(list), engine_(engine) {
    // The list editors may use this object from here on, so it comes after the three references
    // are set.
    list_.access_lists().SetLink(this);
  }
  // Needs the list to be alive still, which holds because the list is added to the client earlier.
  ~NodeLinkLists() override { list_.access_lists().SetLink(nullptr); }

  bool LinkConnected(std::string_view nnid) override {
    // The mapping's current link id is kept in the client's store as decimal text, the form
    // OnBackStartNat compares with. An id of 0 means no link, so the agent is not asked about it.
    const auto link = static_cast<net::ConnId>(
        common::TextToInt(client_.store().Get(mapping::StateKey(mapping::kNatId, nnid))));
    return link != 0 && engine_.node_links() != nullptr && engine_.node_links()->IsConnected(link);
  }
  bool SendGetList(std::string_view nnid, std::string_view mode) override {
    return engine_.RequestAccessList(nnid, mode);
  }
  bool SendSetList(std::string_view nnid, std::string_view mode, std::string_view text) override {
    return engine_.SaveAccessList(nnid, mode, text);
  }

 private:
  app::Client& client_;
  mapping::MappingList& list_;
  EngineLifecycle& engine_;
};

// The cards' view of the engine: null until the lifecycle has created it.
class EngineFigures : public app::Component, public mapping::RelayFigures {
 public:
  // Keeps the lifecycle rather than an Engine pointer: each method that needs the engine asks for
  // it anew, so the cards can be built before it exists. Without an engine the answers are false,
  // empty or default figures, and ForgetVisitor does nothing.
  explicit EngineFigures(EngineLifecycle& lifecycle) : lifecycle_(lifecycle) {}

  bool Running(std::string_view token) const override {
    const Engine* e = lifecycle_.engine();
    return e != nullptr && e->HasInstance(token);
  }
  bool Unlimited(std::string_view token) const override {
    Engine* e = lifecycle_.engine();
    // The flag is a number stored as text in the engine's own store, not the client's. For token
    // "abc" the key is "fm=abc"; a value of "1" gives true and "0" gives false.
    return e != nullptr && common::TextToInt(e->store().Get("fm=" + std::string(token))) != 0;
  }
  CardStats Stats(std::string_view token, SpeedSample* previous) override {
    Engine* e = lifecycle_.engine();
    // Without an engine, previous is left untouched.
    return e != nullptr ? e->Stats(token, previous) : CardStats{};
  }
  std::vector<VisitorRow> Visitors(std::string_view token) const override {
    const Engine* e = lifecycle_.engine();
    return e != nullptr ? e->Visitors(token) : std::vector<VisitorRow>{};
  }
  void ForgetVisitor(std::string_view token, std::uint64_t visitor_id) override {
    if (Engine* e = lifecycle_.engine()) e->ForgetVisitor(token, visitor_id);
  }
  bool DisconnectVisitor(std::string_view token, std::uint64_t visitor_id) override {
    Engine* e = lifecycle_.engine();
    return e != nullptr && e->DisconnectVisitor(token, visitor_id);
  }
  bool DisconnectAll(std::string_view token) override {
    Engine* e = lifecycle_.engine();
    return e != nullptr && e->DisconnectAll(token);
  }
  // Asked of the lifecycle, not of the engine, so no null check is needed here.
  std::size_t NodeLinkCount() override { return lifecycle_.NodeLinkCount(); }

 private:
  EngineLifecycle& lifecycle_;
};

// Hands the component to the client, which owns it from then on. The raw pointer is taken before
// the move, since the unique_ptr is null afterwards; it is valid only as long as the client keeps
// the component.
template <typename T>
T* Add(app::Client& client, std::unique_ptr<T> component) {
  T* raw = component.get();
  client.AddComponent(std::move(component));
  return raw;
}

}  // namespace

// Builds the parts in dependency order, then ties the links that point backwards. The order of the
// Add calls is also the reverse order of destruction, so moving one changes which parts may still
// be used during teardown. The returned pointers do not own anything.
MappingParts AddMappingParts(app::Client& client, control::ControlOptions control_options,
                             mapping::MappingListOptions list_options,
                             LifecycleOptions lifecycle_options,
                             SelfCheckOptions self_check_options) {
  HookGate* gate = Add(client, std::make_unique<HookGate>());
  MappingParts parts;
  parts.channel =
      Add(client, std::make_unique<control::ControlChannel>(client, std::move(control_options)));
  parts.list =
      Add(client, std::make_unique<mapping::MappingList>(client, *parts.channel, list_options));
  parts.engine = Add(client, std::make_unique<EngineLifecycle>(client, *parts.channel, *parts.list,
                                                               lifecycle_options));
  // The lifecycle takes the list in its constructor, so the list can only learn of its runner
  // afterwards.
  parts.list->SetRunner(parts.engine);
  Add(client, std::make_unique<NodeLinkLists>(client, *parts.list, *parts.engine));
  // Added before the cards, so destroyed after them.
  EngineFigures* figures = Add(client, std::make_unique<EngineFigures>(*parts.engine));
  parts.cards = Add(
      client, std::make_unique<mapping::CardBoard>(client, *parts.channel, *parts.list, *figures));
  // A copy of the pointer for the lambda: parts is a local that is gone once this function
  // returns, while the opener stays with the list.
  mapping::CardBoard* cards = parts.cards;
  parts.list->SetConsoleOpener([cards](int row) { cards->OpenConsole(row); });
  control::NetworkCheckOptions network = std::move(self_check_options.network);
  // A hop source given by the caller is kept; only an empty one is replaced by the hops of the
  // started mappings.
  if (!network.hops) {
    EngineLifecycle* engine = parts.engine;
    mapping::MappingList* rows = parts.list;
    // The client is captured by reference and must outlive the check; the other two are pointers
    // copied by value, as the locals end here.
    network.hops = [&client, rows, engine] { return StartedMappingHops(client, *rows, *engine); };
  }
  parts.network_check =
      Add(client, std::make_unique<control::NetworkCheck>(client, std::move(network)));
  parts.version_check = Add(client, std::make_unique<control::VersionCheck>(
                                        client, *parts.channel, self_check_options.version));
  parts.panels = Add(client, std::make_unique<control::ServicePanels>(client, *parts.channel));
  // Done once the list and engine exist, and before the channel is given the gate, so the first
  // call from the channel already finds both targets. The channel knows only the gate, never the
  // two targets behind it.
  gate->Attach(parts.list, parts.engine);
  parts.channel->SetMappingList(gate);
  parts.channel->SetEngine(gate);
  mapping::MappingList* list = parts.list;
  // The engine goes first of the three: nothing may reach it, or start threads
  // that would, once it is on its way.
  parts.engine->SetBeforeStop([gate, list] {
    // Comes first: after it no channel call is inside the list or the engine, and no new one can
    // get in. Gate and list were both added before the engine, so the captured pointers are still
    // good when the engine stops.
    gate->Detach();
    // The console's editors reach the engine through NodeLinkLists and not through the gate, so
    // they need cutting off separately.
    list->access_lists().SetLink(nullptr);
    list->StopThreads();
  });
  return parts;
}

}  // namespace portlyn::engine
