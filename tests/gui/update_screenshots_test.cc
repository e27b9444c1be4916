// The network check's report (with a running mapping's hop line) and the settings
// page's "软件更新" group filled by the service, each in the light and the dark
// look, drawn offscreen into PNG files: into $PORTLYN_SCREENSHOT_DIR when set
// (scripts/screenshots.sh), else into a temporary folder.
#include <QDialog>
#include <QPixmap>

#include "common/crypto.h"
#include "gui_world.h"
#include "relay_e2e/relay_world.h"

namespace portlyn::gui::testing {
namespace {

using relay_e2e::LocalTcpService;

class UpdateScreenshots : public GuiWorld {
 protected:
  void Save(QWidget* widget, const std::string& name) {
    const char* env = std::getenv("PORTLYN_SCREENSHOT_DIR");
    const std::filesystem::path dir = env != nullptr ? std::filesystem::path(env) : dir_.path();
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / (name + ".png");
    QTest::qWait(50);
    ASSERT_TRUE(widget->grab().save(QString::fromStdString(file.string())));
    EXPECT_GT(std::filesystem::file_size(file), 1000u) << file;
  }
  // The open box whose text holds part.
  QDialog* OpenBox(const QString& part) {
    for (QDialog* d : window_->findChildren<QDialog*>()) {
      if (!d->isVisible()) continue;
      const auto* text = d->findChild<QPlainTextEdit*>("messageText");
      if (text != nullptr && text->toPlainText().contains(part)) return d;
    }
    return nullptr;
  }
};

TEST_F(UpdateScreenshots, ReportAndUpdatePage) {
  LocalTcpService local;
  const std::string web = AddServerMapping("我的网站", "TCP", "compress_", local.port());
  AddServerMapping("游戏服务器", "UDP", "black_autoStart_", 9);
  // The check's public site is this machine's service; its look-ups stay local.
  const std::filesystem::path run = dir_.path() / "gui-client";
  std::filesystem::create_directories(run);
  app::testing::WriteFile(run / "portlyn.ini", "[服务设置]\n网络诊断地址=127.0.0.1:" +
                                                   std::to_string(ports_.control) + "\n");
  ASSERT_TRUE(service_->storage()->SetVersionInfo({"1.2.4", "http://127.0.0.1:8080/portlyn-1.2.4",
                                                   common::Md5Hex("portlyn 1.2.4"),
                                                   "修复映射卡片的流量显示\n更新文件带发布签名"}));
  mapping::MappingListOptions options;
  options.nodes.stage_pause = std::chrono::milliseconds(0);
  options.nodes.probe = [](const std::string&, std::uint16_t port) {
    return std::to_string(8 + port % 40);
  };
  StartGui(std::move(options));
  LoginGui();
  ASSERT_TRUE(Eventually([&] { return GuiInfo(web).find(':') != std::string::npos; }));

  for (const bool dark : {false, true}) {
    const std::string look = dark ? "-dark" : "-light";
    gui_client_->SetSwitch(app::SettingSwitch::kDarkMode, dark);
    QTest::mouseClick(Find<QPushButton>("networkCheckButton"), Qt::LeftButton);
    QDialog* box = nullptr;
    ASSERT_TRUE(Eventually([&] { return (box = OpenBox("环境诊断结果如下")) != nullptr; }));
    Save(box, "diagnose" + look);
    box->accept();
    ASSERT_TRUE(Eventually([&] { return OpenBox("环境诊断结果如下") == nullptr; }));

    window_->ShowContent(MainWindow::Content::kSettings);
    QTest::mouseClick(Find<QPushButton>("updateFetch"), Qt::LeftButton);
    ASSERT_TRUE(
        Eventually([&] { return Find<QLabel>("updateLatest")->text() == "最新版本 1.2.4"; }));
    Save(window_.get(), "update-page" + look);
  }
  gui_client_->SetSwitch(app::SettingSwitch::kDarkMode, false);
}

}  // namespace
}  // namespace portlyn::gui::testing
