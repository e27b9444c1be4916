/*
 * Serves the decrypted JSON messages of a client's node link and takes its mapping down again.
 * HandleLinkMessage reads the type and passes the text on to start a mapping, report its plan,
 * read or store an access list, or close a visitor the client refused; replies leave through
 * SendOnLink. The link's instance and provisional fields belong to the job thread, so handlers
 * that read them must run there, and a closed link posts its cleanup as a job. Teardown
 * unregisters a mapping, stops its sockets, closes its visitors and then stores its figures.
 */
#include "common/text_codec.h"
#include "server/access_list.h"
#include "server/panel_store.h"
#include "server/relay_node_impl.h"
#include "server/text_util.h"

namespace portlyn::server {

using common::JsonDoc;

namespace {

// An empty result means the mode is neither list; HandleList refuses the request on it, so past
// that check the mode is "black" or "white".
std::string ListMode(std::string_view wire_mode) {
  if (wire_mode == "黑名单") return "black";
  if (wire_mode == "白名单") return "white";
  return "";
}

}  // namespace

// The cast is not checked at run time: the link passed in must have been created as a Link.
RelayNode::Impl::LinkPtr RelayNode::Impl::AsLink(const SealedLinkPtr& link) {
  return std::static_pointer_cast<Link>(link);
}

void RelayNode::Impl::DropLink(const LinkPtr& link, std::string_view why) {
  links_->Drop(link, why);
}

void RelayNode::Impl::SendOnLink(const LinkPtr& link, const std::string& utf8_json) {
  // Replies are built in UTF-8 here, but the client reads GBK, so the text is converted before it
  // is sealed.
  links_->SendSealed(*link, common::Utf8ToGbk(utf8_json));
}

void RelayNode::Impl::OnLinkClose(const LinkPtr& link) {
  // The job holds its own reference to the link, which keeps it alive until the job has run.
  jobs_.Post([this, link] {
    if (link->provisional) TakeProvisional(link->provisional->token);
    if (link->instance) Teardown(link->instance, "its node link closed");
    // Teardown receives link->instance by reference, so the pointer may be cleared only after it
    // has returned.
    link->instance.reset();
  });
}

void RelayNode::Impl::HandleLinkMessage(const LinkPtr& link, const std::string& text) {
  JsonDoc doc;
  if (!doc.ParseWire(text)) {
    DropLink(link, "a decrypted message that is not JSON");
    return;
  }
  const std::string type = doc.GetText("type");
  if (type == "start_nat") {
    StartInstance(link, text);
  } else if (type == "change_nat_info") {
    HandleChangeInfo(link, text);
  } else if (type == "getlist" || type == "setlist") {
    HandleList(link, text, type == "setlist");
  } else if (type.starts_with("back WSjoin_")) {
    // The client cannot take the visitor: close it at once.
    VisitorPtr visitor;
    {
      // The lock covers just the lookup and the removal; the visitor is closed after it is
      // released. A wid that is no longer pending is ignored.
      common::MutexLock lock(pending_mutex_);
      auto it = pending_.find(doc.GetText("wid"));
      if (it != pending_.end()) {
        visitor = it->second;
        pending_.erase(it);
      }
    }
    // "heart" passes the test after this one and needs no answer; a type not known here drops the
    // link, with at most 40 bytes of it quoted in the reason.
    if (visitor) CloseVisitor(visitor, "the client refused it");
  } else if (type != "heart") {
    DropLink(link, "unknown message type \"" + type.substr(0, 40) + "\"");
  }
}

void RelayNode::Impl::HandleChangeInfo(const LinkPtr& link, const std::string& text) {
  JsonDoc doc;
  // HandleLinkMessage has already parsed this same text with success, so the result is not checked
  // again.
  doc.ParseWire(text);
  InstancePtr instance = link->instance;
  if (!instance || doc.GetText("nat_token") != instance->token) return;
  auto account = storage_.AccountById(instance->mapping.account_id);
  if (!account) return;
  // The plan is read afresh from storage, so a change made since the mapping started takes effect
  // here. An account whose plan no longer exists gets the defaults of Plan{}.
  Plan plan = storage_.PlanById(account->plan_id).value_or(Plan{});
  {
    // Only the assignment needs the lock; the reply below is built from the local copy.
    common::MutexLock lock(instance->mutex);
    instance->plan = plan;
  }
  JsonDoc r;
  r.SetText("type", "back change_nat_info");
  r.SetText("nat_token", instance->token);
  r.SetText("speed", std::to_string(plan.speed));
  r.SetText("maxcon", std::to_string(plan.maxcon));
  r.SetText("buffer", std::to_string(plan.buffer));
  r.SetText("buffer_num", std::to_string(plan.buffer_num));
  r.SetText("jd_buffer", std::to_string(plan.jd_buffer));
  SendOnLink(link, r.Serialise());
}

void RelayNode::Impl::HandleList(const LinkPtr& link, const std::string& text, bool set) {
  JsonDoc doc;
  doc.ParseWire(text);
  InstancePtr own = link->instance;
  const std::string wire_mode = doc.GetText("mode");
  const std::string mode = ListMode(wire_mode);
  const std::string reply_type = set ? "back setlist" : "back getlist";
  // Every request is answered: one the node does not do says why in "msg", with the
  // counts of the list still in effect.
  const auto refuse = [&](std::string_view why, std::string_view msg, const AccessList& kept) {
    log_.Write(kNodeArea, "node link " + std::to_string(link->id) + ": list request for mapping " +
                              doc.GetText("nnid").substr(0, 20) + " refused (" + std::string(why) +
                              ")");
    JsonDoc r;
    r.SetText("type", reply_type);
    if (!set) r.SetText("text", "");
    // The mode is echoed from the request, so its length is bounded; a valid one takes 9 bytes in
    // UTF-8 and is not cut.
    r.SetText("mode", wire_mode.substr(0, 16));
    r.SetText("num1", std::to_string(kept.address_count()));
    r.SetText("num2", std::to_string(kept.keyword_count()));
    r.SetText("msg", msg);
    SendOnLink(link, r.Serialise());
  };
  auto mapping_id = ParseStrictInt(doc.GetText("nnid"), 1, INT64_MAX / 2);
  auto mapping = mapping_id ? storage_.FindMapping(*mapping_id) : std::nullopt;
  // The mapping need not be the one this link runs: it is enough that both belong to the same
  // account. A refusal here passes an empty list, so the reply carries no counts of another
  // account's list.
  if (!own || mode.empty() || !mapping || mapping->account_id != own->mapping.account_id) {
    refuse("not this account's", "名单请求无效：映射不属于这条连接", AccessList{});
    return;
  }
  std::string list_text;
  if (set) {
    list_text = doc.GetText("text");
    // A list of exactly kMaxAccessListBytes is still accepted.
    if (list_text.size() > kMaxAccessListBytes) {
      refuse("list too large",
             "名单有 " + std::to_string(list_text.size()) + " 字节，节点最多保存 " +
                 std::to_string(kMaxAccessListBytes) + " 字节，未保存",
             AccessList::Parse(storage_.GetAccessList(mapping->id, mode)));
      return;
    }
    // Storing comes before the running rules are replaced, so a failed write leaves the list in
    // effect unchanged.
    if (!storage_.SetAccessList(mapping->id, mode, list_text)) {
      refuse("not stored", "节点保存名单失败，请稍后再试",
             AccessList::Parse(storage_.GetAccessList(mapping->id, mode)));
      return;
    }
  } else {
    list_text = storage_.GetAccessList(mapping->id, mode);
  }
  AccessList list = AccessList::Parse(list_text);
  if (set) {
    InstancePtr running;
    {
      // The instance is looked up by mapping id because it may belong to another link of the
      // account. instances_mutex_ is released before the instance's own mutex is taken, so the two
      // are not held together.
      common::MutexLock lock(instances_mutex_);
      if (auto it = by_mapping_.find(mapping->id); it != by_mapping_.end()) running = it->second;
    }
    if (running) {
      common::MutexLock lock(running->mutex);
      (mode == "black" ? running->rules.black : running->rules.white) = list;
    }
  }
  JsonDoc r;
  r.SetText("type", reply_type);
  if (!set) r.SetText("text", list_text);
  r.SetText("mode", wire_mode);
  r.SetText("num1", std::to_string(list.address_count()));
  r.SetText("num2", std::to_string(list.keyword_count()));
  SendOnLink(link, r.Serialise());
}

void RelayNode::Impl::Teardown(const InstancePtr& instance, std::string_view why) {
  // The exchange lets one caller through; a later call, such as the one from OnLinkClose after the
  // link is dropped below, returns at once.
  if (instance->closed.exchange(true)) return;
  {
    common::MutexLock lock(instances_mutex_);
    // An entry is erased only while it still points to this instance, so a newer start of the same
    // mapping keeps its place.
    if (auto it = instances_.find(instance->token);
        it != instances_.end() && it->second == instance) {
      instances_.erase(it);
    }
    if (auto it = by_mapping_.find(instance->mapping.id);
        it != by_mapping_.end() && it->second == instance) {
      by_mapping_.erase(it);
    }
    if (auto it = routes_.find(instance->mapping.domain); it != routes_.end()) {
      // A route holds a weak reference: one whose instance is gone is cleared as well.
      auto other = it->second.lock();
      if (!other || other == instance) routes_.erase(it);
    }
  }
  // Stopping the listener raises the close of every TCP visitor.
  if (instance->front) instance->front->Stop();
  if (instance->udp) instance->udp->Close();
  std::vector<VisitorPtr> rest;
  {
    // The visitors are copied out under the lock so that CloseVisitor runs without it. The early
    // ones, held back until the start reply went out, are included.
    common::MutexLock lock(instance->mutex);
    for (auto& [id, v] : instance->front_visitors) rest.push_back(v);
    for (auto& [key, v] : instance->udp_visitors) rest.push_back(v);
    for (auto& [v, status] : instance->early) rest.push_back(v);
    instance->early.clear();
  }
  for (auto& v : rest) CloseVisitor(v, "the mapping stopped");
  storage_.RemoveInstance(instance->token);
  StoreFinal(instance);
  // A start time of 0 means none was recorded, so there is no run to bring up to date.
  if (instance->started != 0) {
    storage_.panels().UpdateRun(instance->token, NowEpochSeconds() - instance->started,
                                instance->RelayedBytes());
  }
  if (auto link = instance->link.lock()) {
    if (!link->closed) DropLink(link, "its mapping was closed");
  }
  log_.Write(kNodeArea,
             "mapping " + std::to_string(instance->mapping.id) + " stopped: " + std::string(why));
}

}  // namespace portlyn::server
