#include "updater/update_window.h"

#include <QApplication>
#include <QLabel>
#include <QMetaObject>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>
#include <atomic>
#include <thread>

#include "updater/terminal_view.h"

namespace portlyn::updater {
namespace {

QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Forwards the job's reports to the widgets on the UI thread (and to the log).
class WindowView : public UpdateView {
 public:
  WindowView(QWidget* window, QLabel* label, QProgressBar* bar, QPushButton* close,
             const std::filesystem::path& log_file)
      : window_(window), label_(label), bar_(bar), close_(close), log_(stderr, log_file) {}
  void Status(std::string_view text) override {
    log_.Status(text);
    const QString shown = Q(text);
    QMetaObject::invokeMethod(
        window_, [this, shown] { label_->setText(shown); }, Qt::QueuedConnection);
  }
  void Progress(std::uint64_t done, std::uint64_t total) override {
    if (total == 0) return;
    const int percent = static_cast<int>(done * 100 / total);
    QMetaObject::invokeMethod(
        window_, [this, percent] { bar_->setValue(percent); }, Qt::QueuedConnection);
  }
  void Finished(bool ok, std::string_view) override {
    ok_ = ok;
    QMetaObject::invokeMethod(
        window_, [this] { close_->setEnabled(true); }, Qt::QueuedConnection);
  }
  bool ok() const { return ok_; }

 private:
  QWidget* window_;
  QLabel* label_;
  QProgressBar* bar_;
  QPushButton* close_;
  TerminalView log_;
  std::atomic<bool> ok_{false};
};

}  // namespace

int RunUpdateWindow(int argc, char** argv, const UpdateJobOptions& options, bool dark,
                    const std::filesystem::path& log_file) {
  QApplication app(argc, argv);
  if (dark) {
    QPalette p;
    p.setColor(QPalette::Window, QColor("#1F2023"));
    p.setColor(QPalette::WindowText, QColor("#E6E6E6"));
    p.setColor(QPalette::Base, QColor("#2A2B2F"));
    p.setColor(QPalette::Text, QColor("#E6E6E6"));
    p.setColor(QPalette::Button, QColor("#2F3035"));
    p.setColor(QPalette::ButtonText, QColor("#E6E6E6"));
    p.setColor(QPalette::Highlight, QColor("#1E88E5"));
    app.setPalette(p);
  }
  QWidget window;
  window.setObjectName("updateWindow");
  window.setWindowTitle(Q(kTitle));
  window.setMinimumWidth(420);
  auto* layout = new QVBoxLayout(&window);
  auto* label = new QLabel(Q(kDownloading), &window);
  label->setObjectName("updateStatus");
  label->setWordWrap(true);
  auto* bar = new QProgressBar(&window);
  bar->setObjectName("updateProgress");
  bar->setRange(0, 100);
  auto* close = new QPushButton(QStringLiteral("关闭"), &window);
  close->setEnabled(false);
  layout->addWidget(label);
  layout->addWidget(bar);
  layout->addWidget(close, 0, Qt::AlignRight);
  QObject::connect(close, &QPushButton::clicked, &window, &QWidget::close);
  WindowView view(&window, label, bar, close, log_file);
  window.show();
  std::thread job([&] { UpdateJob(options, view).Run(); });
  const int rc = app.exec();
  job.join();  // a job still running goes on until it is done, the window closed
  return rc == 0 && view.ok() ? 0 : 1;
}

}  // namespace portlyn::updater
