// CardBoard: the mapping cards and the console as the user sees them. It draws the
// live part of every card (badges, visitors, traffic, speed, running time) and the
// counts on the CardRefreshLoop's period while the main window is shown, keeps the
// console of one running mapping with its visitor table (refreshed every second
// while the console is open), and runs the console's commands: the address toggle,
// the copy button, disconnecting one or all visitors, opening today's log file.
// The model is only told of a change when a shown text changed. A component of the
// shell, added after the engine lifecycle (see AddMappingParts); it reads the relays
// through RelayFigures. Console commands: the front end's UI thread, which they
// check (they ask and inform through the FrontEnd); the rest any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/client.h"
#include "common/thread_annotations.h"
#include "control/control_channel.h"
#include "control/task_threads.h"
#include "mapping/mapping_list.h"
#include "mapping/relay_figures.h"

namespace portlyn::mapping {

// The host of a visitor's connect address: "1.2.3.4:5678" -> "1.2.3.4",
// "[::1]:80" -> "::1"; an address without a port stays as it is.
std::string VisitorHost(std::string_view address);

// Texts of the console and of the visitor commands.
inline constexpr std::string_view kAddressNotYet = "映射地址还没获取到，请耐心等待一下";
inline constexpr std::string_view kSelectVisitor = "请选择连接信息";
inline constexpr std::string_view kConfirmKickAll = "是否确定要断开所有连接？";
inline constexpr std::string_view kKickAllDone = "发送断开所有连接指令成功！";
inline constexpr std::string_view kBlockV4Only = "黑名单只支持 IPv4 地址，无法加入该连接的地址";
inline constexpr std::string_view kKickAllFailed = "发送断开所有连接指令失败，句柄发生了错误！";
inline constexpr std::string_view kLogDisabled = "保存连接日志功能未启用，当前没有日志文件";

struct CardBoardOptions {
  // The visitor table's period; the cards follow "映射卡片刷新速度".
  std::chrono::milliseconds visitor_tick{1000};
};

class CardBoard : public app::Component {
 public:
  CardBoard(app::Client& client, control::ControlChannel& channel, MappingList& list,
            RelayFigures& figures, CardBoardOptions options = {});
  ~CardBoard() override;  // joins both loops
  CardBoard(const CardBoard&) = delete;
  CardBoard& operator=(const CardBoard&) = delete;

  void Start() override;  // the CardRefreshLoop and the visitor table's loop
  void Quit() override;

  // One drawing of every card (and of the console's copies); any thread.
  void DrawCards();
  // Wakes the card loop at once (the period or the window changed).
  void Wake();

  // Menu code 6: the console on a row; false when the row does not exist.
  bool OpenConsole(int row);
  // The user left the console.
  void CloseConsole();
  // The button beside the connect address.
  void ToggleAddress();
  // The copy button: the shown address to the clipboard.
  void CopyConsoleAddress();
  // Disconnects one visitor of the console's mapping after asking (0: none
  // selected); true when it was disconnected.
  bool KickVisitor(std::uint64_t visitor_id);
  // Disconnects every visitor of the console's mapping after asking.
  bool KickAll();
  // "加入黑名单": the visitor's address (without its port) joins the black list of
  // the console's mapping, which is saved at once; asks first. 0: none selected.
  bool BlockVisitor(std::uint64_t visitor_id);
  // The same for any running mapping, by its token (the CLI's commands).
  bool KickVisitor(const std::string& token, std::uint64_t visitor_id);
  bool KickAll(const std::string& token);
  // Today's log file of the console's mapping, with the desktop's program.
  void OpenLogFile();

  // One refresh of the console's visitor table; any thread.
  void RefreshVisitors();

 private:
  void CardLoop();
  void VisitorLoop();
  // Waits the amount or until woken or stopping; false once stopping. wake_flag is
  // wake_cards_ or wake_visitors_, read and cleared under mutex_.
  bool Sleep(std::chrono::milliseconds amount, bool CardBoard::*wake_flag) EXCLUDES(mutex_);
  app::CardNumbers NumbersOf(const app::CardRow& row, const std::string& token, SpeedSample* sample,
                             CardStats* stats);
  std::string TokenOf(std::string_view nnid) const;
  // The console's connect address as the toggle shows it.
  void Show(const std::string& nnid, const std::string& address, bool numeric);

  app::Client& client_;
  control::ControlChannel& channel_;
  MappingList& list_;
  RelayFigures& figures_;
  const CardBoardOptions options_;
  common::ThreadChecker ui_thread_;  // the console commands

  common::Mutex draw_mutex_;  // one drawing at a time
  // The previous drawing's figures of each mapping, by id: a card that moves into
  // another's place after a delete keeps its own speed.
  std::map<std::string, SpeedSample> samples_ GUARDED_BY(draw_mutex_);

  common::Mutex mutex_;
  common::CondVar cv_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool wake_cards_ GUARDED_BY(mutex_) = false;
  bool wake_visitors_ GUARDED_BY(mutex_) = false;
  std::thread card_thread_;
  std::thread visitor_thread_;
  // Look-ups of the address toggle; joined first by the destructor.
  control::TaskThreads tasks_;
};

}  // namespace portlyn::mapping
