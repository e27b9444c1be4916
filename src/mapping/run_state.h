// The run state of a mapping as text in the KeyedStore: the seven per-mapping key
// families (each followed by the mapping id), their status words, and the registry
// of node links. Written by the engine and the mapping list, read by every view.
// Constants and pure functions; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace portlyn::mapping {

inline constexpr std::string_view kNatStatus = "list_natstatus";
inline constexpr std::string_view kNatInfo = "list_natinfo";
inline constexpr std::string_view kNatToken = "list_nattoken";
inline constexpr std::string_view kNatId = "list_natid";
inline constexpr std::string_view kStartMode = "list_natstartmode";
inline constexpr std::string_view kRecon = "list_recon";
inline constexpr std::string_view kNatPack = "natpack";
inline constexpr std::array<std::string_view, 7> kRunStateFamilies = {
    kNatStatus, kNatInfo, kNatToken, kNatId, kStartMode, kRecon, kNatPack};

// "list_nnid" + node link connection id -> mapping id.
inline constexpr std::string_view kLinkRegistry = "list_nnid";

// Status words: data, stored and compared as they are.
inline constexpr std::string_view kIdle = "待启动";
inline constexpr std::string_view kStarted = "已启动";
inline constexpr std::string_view kStarting = "启动中";
inline constexpr std::string_view kFetching = "获取中";
inline constexpr std::string_view kReconnecting = "尝试重连中";
inline constexpr std::string_view kManual = "手动";
inline constexpr std::string_view kAutomatic = "自动";
// "list_recon" asking the ReconnectMonitor for a restart within two passes.
inline constexpr std::string_view kQuickRestart = "9";

inline std::string StateKey(std::string_view family, std::string_view nnid) {
  std::string key(family);
  key += nnid;
  return key;
}

}  // namespace portlyn::mapping
