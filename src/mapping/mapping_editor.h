// MappingEditor: the state of the page on which the user creates or changes a
// mapping, without its drawing: the fields, the option toggles, the change
// fingerprints taken at opening, the random remote port from the node catalogue
// and SubmitMapping with its checks. Owned by the MappingList; any thread (one
// lock keeps every call whole).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mapping/mapping_table.h"
#include "mapping/option_text.h"

namespace portlyn::mapping {

inline constexpr std::string_view kTitleAdd = "添加映射";
inline constexpr std::string_view kTitleAmend = "修改映射";
inline constexpr std::string_view kNoLine = "请先选择一条映射线路";
inline constexpr std::string_view kLineMissingForRandom =
    "映射线路不存在，无法进行随机，你可以尝试刷新一下节点数据";
inline constexpr std::string_view kBadPortRange = "节点端口范围信息错误";

struct EditorFields {
  std::string name;
  std::string protocol = "TCP";  // "TCP", "UDP" or "HTTP"
  std::string local_ip;
  std::string local_port;
  std::string remote_port;  // TCP and UDP
  std::string domain;       // HTTP
  std::string line;
  MappingOptions options;
};

// The fields SubmitMapping requires, in the order it checks them.
enum class EditorField { kLine, kRemotePort, kDomain, kName, kLocalIp, kLocalPort };
std::string_view FieldName(EditorField field);

struct SubmitOutcome {
  enum class Kind {
    kSent,           // "add_nat" or "amend_nat" went out
    kNotSent,        // the channel refused it (its notice says why)
    kMissingFields,  // empty fields were marked; nothing sent
    kUnchanged,      // an edit that changes nothing: the editor closed
    kNotOpen,
  };
  Kind kind = Kind::kNotOpen;
  std::vector<EditorField> missing;
  std::string request;  // the request text, when one was built
};

class MappingEditor {
 public:
  // The add button: a fresh mapping with a random name on 127.0.0.1.
  void OpenNew();
  // "编辑映射" on a row: its fields and option toggles; the fingerprints.
  void OpenRow(const MappingRecord& row);
  void Close();

  bool open() const;
  std::string title() const;
  std::string edited_nnid() const;
  EditorFields fields() const;
  void SetFields(const EditorFields& fields);
  // Fields marked empty by the last submit.
  std::vector<EditorField> marked() const;
  // Whether a submitted request still waits for its reply.
  bool awaiting_reply() const;
  // The reply to the add or amend came (whatever its outcome).
  void Answered();

  // Rate-limited (false) or unlimited (true): edits the advanced parameters.
  void SetBandwidthMode(bool unlimited);
  // A random remote port from the range of the chosen line in the catalogue (the
  // whole "back get_server_info" text, UTF-8 JSON). On failure the message box
  // text is returned in message.
  bool RandomRemotePort(std::string_view catalogue, std::string* message);

  // SubmitMapping: the checks, the option text, the fingerprints and the request,
  // handed to send (true when sent).
  SubmitOutcome Submit(const std::function<bool(const std::string& request)>& send);

 private:
  mutable std::mutex mutex_;
  bool open_ = false;
  bool add_ = true;
  bool awaiting_ = false;
  std::string nnid_;
  std::string name_at_open_;
  EditorFields fields_;
  ChangeFingerprints opened_;
  std::vector<EditorField> marked_;
};

// The record a set of editor fields stands for (mapping id left empty), with the
// remote port or the domain emptied as the protocol asks.
MappingRecord RecordOf(const EditorFields& fields);

}  // namespace portlyn::mapping
