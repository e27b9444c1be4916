// The dispatcher of the control channel: one reply at a time on the DispatchWorker,
// found by its exact "type"; the system messages and the mapping replies.
#include "common/crypto.h"
#include "common/json_doc.h"
#include "common/text_codec.h"
#include "control/control_channel.h"

namespace portlyn::control {
namespace {

constexpr std::string_view kAmendSucceeded = "修改映射成功";
constexpr std::string_view kRemoveSucceeded = "删除映射成功";

}  // namespace

// Types of the service panels are handled by their own parts when those exist; until
// then they are ignored like any unknown type. Other parts add theirs with
// AddReplyHandler (the version check).
const ControlChannel::Route ControlChannel::kRoutes[] = {
    {"back auth", &ControlChannel::OnBackAuth},
    {"back client_info", &ControlChannel::OnBackClientInfo},
    {"old_version", &ControlChannel::OnOldVersion},
    {"offline", &ControlChannel::OnOffline},
    {"kill_client", &ControlChannel::OnKillClient},
    {"back postcode", &ControlChannel::OnBackPostcode},
    {"back register", &ControlChannel::OnBackRegister},
    {"back changepassword", &ControlChannel::OnBackChangePassword},
    {"back login", &ControlChannel::OnBackLogin},
    {"back logout", &ControlChannel::OnBackLogout},
    {"back relogin", &ControlChannel::OnBackRelogin},
    {"back get_user_info", &ControlChannel::OnBackGetUserInfo},
    {"back get_nat_info", &ControlChannel::OnBackGetNatInfo},
    {"back add_nat", &ControlChannel::OnBackAddNat},
    {"back amend_nat", &ControlChannel::OnBackAmendNat},
    {"back remove_nat", &ControlChannel::OnBackRemoveNat},
    {"back get_server_ip", &ControlChannel::OnBackGetServerIp},
    {"back start_nat", &ControlChannel::OnBackStartNat},
    {"back check_port", &ControlChannel::OnBackCheckPort},
    {"back get_server_info", &ControlChannel::OnBackGetServerInfo},
    {"back get_template_info", &ControlChannel::OnBackGetTemplateInfo},
    {"back get_constant_info", &ControlChannel::OnBackGetConstantInfo},
    {"back get_activity_info", &ControlChannel::OnBackGetActivityInfo},
    {"back get_shop_info", &ControlChannel::OnBackGetShopInfo},
};

void ControlChannel::Dispatch(const std::string& wire_text) {
  common::JsonDoc doc;
  if (!doc.ParseWire(wire_text)) return;
  const std::string type = doc.GetText("type");
  for (const Route& route : kRoutes) {
    if (route.type == type) {
      (this->*route.handler)(Message{doc, wire_text});
      return;
    }
  }
  if (auto it = reply_handlers_.find(type); it != reply_handlers_.end()) it->second(doc, wire_text);
}

void ControlChannel::OnBackAuth(const Message&) {
  common::JsonDoc info;
  info.SetText("type", "client_info");
  info.SetText("version", client_.app_version());
  info.SetText("os", client_.os_name());
  info.SetText("pid", client_.process_id_text());
  SendRequest(info.Serialise(), true);
}

void ControlChannel::OnBackClientInfo(const Message&) {
  // The restore is pending before user requests become possible, so they meet the
  // recovery notice rather than a missing login.
  if (!login().token.empty()) {
    relogin_state_ = 1;
    StartLoginWatcher();
  }
  ready_ = true;
}

void ControlChannel::OnOldVersion(const Message& m) {
  if (client_.shutdown_flag()) return;
  tasks_.Spawn([this] { LocalLogout(true); });
  client_.PostNotice(m.doc.GetText("msg"), app::kNoticeQuitAfter | app::kNoticeOfferUpdate,
                     common::GbkToUtf8(m.wire_text));
}

void ControlChannel::OnOffline(const Message& m) {
  tasks_.Spawn([this] { LocalLogout(false); });
  client_.PostNotice(m.doc.GetText("msg"));
}

void ControlChannel::OnKillClient(const Message&) { client_.StartQuit(); }

void ControlChannel::OnBackGetNatInfo(const Message& m) {
  SetDigest(&SectionDigests::nat_md5, m.wire_text);
  const std::string list = m.doc.GetText("result");
  const bool login_page_up =
      client_.model().Read([](const app::Views& v) { return v.main.page == app::Page::kLogin; });
  if (list.empty()) {
    if (login_page_up && LoggedIn()) client_.ShowMainPage();
  } else if (mapping_ != nullptr) {
    mapping_->ApplyMappingList(list);  // it also leaves the login page
  } else if (login_page_up && LoggedIn()) {
    client_.ShowMainPage();  // no mapping list yet: the page still changes
  }
  // Kept with every list, an empty one included: an account without mappings
  // still needs the table for the port picker of its first mapping.
  const std::string process_info = m.doc.GetText("process_info");
  if (mapping_ != nullptr) mapping_->KeepProcessInfo(process_info);
  common::MutexLock lock(mutex_);
  service_texts_.process_info = process_info;
}

void ControlChannel::OnBackAddNat(const Message& m) {
  const std::string msg = m.doc.GetText("msg");
  if (msg == kAddSucceeded && mapping_ != nullptr) {
    MappingRecord record;
    const app::Status read = ReadMappingRecord(m.doc, &record);
    if (read) {
      mapping_->AddMappingRow(record, true);
    } else {
      client_.log().WriteLogLine("SYSTEM", app::kClientLogSource, read.text());
    }
  }
  client_.PostNotice(msg);
  if (mapping_ != nullptr) mapping_->SubmitAnswered(true, msg);
}

void ControlChannel::OnBackAmendNat(const Message& m) {
  const std::string msg = m.doc.GetText("msg");
  if (msg == kAmendSucceeded && mapping_ != nullptr) {
    MappingRecord record;
    const app::Status read = ReadMappingRecord(m.doc, &record);
    if (read) {
      mapping_->AmendMappingRow(record, m.doc.GetText("restart") == "1");
    } else {
      client_.log().WriteLogLine("SYSTEM", app::kClientLogSource, read.text());
    }
  }
  client_.PostNotice(msg);
  if (mapping_ != nullptr) mapping_->SubmitAnswered(false, msg);
}

void ControlChannel::OnBackRemoveNat(const Message& m) {
  // A refused removal is silent and leaves the row.
  if (m.doc.GetText("msg") == kRemoveSucceeded && mapping_ != nullptr) {
    mapping_->RemoveMappingRow(m.doc.GetText("nnid"));
  }
}

void ControlChannel::OnBackGetServerIp(const Message& m) {
  if (mapping_ == nullptr) return;
  mapping_->NodeAddressReply(m.doc.GetText("cid"), m.doc.GetText("msg"), m.doc.GetText("ip"),
                             m.doc.GetText("port"));
}

void ControlChannel::OnBackStartNat(const Message& m) {
  if (mapping_ == nullptr) return;
  mapping_->StartReportReply(m.doc.GetText("cid"), m.doc.GetText("msg"));
}

void ControlChannel::OnBackCheckPort(const Message& m) {
  const std::string msg = m.doc.GetText("msg");
  if (mapping_ != nullptr) mapping_->PortCheckAnswered(msg);
  client_.PostNotice(msg);
  client_.model().Update(app::ViewId::kMainWindow, [](app::Views& v) {
    v.pending.port_check_caption = app::PendingControlsView{}.port_check_caption;
  });
}

void ControlChannel::OnBackGetServerInfo(const Message& m) {
  if (mapping_ != nullptr) mapping_->NodeCatalogue(common::GbkToUtf8(m.wire_text));
}

void ControlChannel::OnBackGetTemplateInfo(const Message& m) {
  if (mapping_ != nullptr) mapping_->Templates(m.doc.GetText("text"));
}

void ControlChannel::OnBackGetConstantInfo(const Message& m) {
  SetDigest(&SectionDigests::con_md5, m.wire_text);
  common::MutexLock lock(mutex_);
  service_texts_.bwlist = m.doc.GetText("bwlist");
  service_texts_.apt = m.doc.GetText("apt");
  service_texts_.free_card_info = m.doc.GetText("free_card_info");
}

// The service panels show these sections (their handler, when added); the
// digests belong to the sync.
void ControlChannel::OnBackGetActivityInfo(const Message& m) {
  SetDigest(&SectionDigests::ac_md5, m.wire_text);
  if (auto it = reply_handlers_.find("back get_activity_info"); it != reply_handlers_.end())
    it->second(m.doc, m.wire_text);
}

void ControlChannel::OnBackGetShopInfo(const Message& m) {
  SetDigest(&SectionDigests::shop_md5, m.wire_text);
  if (auto it = reply_handlers_.find("back get_shop_info"); it != reply_handlers_.end())
    it->second(m.doc, m.wire_text);
}

void ControlChannel::SetDigest(std::string SectionDigests::*member, const std::string& wire_text) {
  std::string digest = common::Md5Hex(wire_text);
  common::MutexLock lock(mutex_);
  digests_.*member = std::move(digest);
}

}  // namespace portlyn::control
