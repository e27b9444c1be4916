/*
 * Runs an update job under a small Qt window. The job works on its own std::thread and reports to
 * View, which logs the text there and posts the widget changes to the window's event loop, so the
 * job does not touch a widget itself. What the two threads share directly is the atomic result
 * flag. RunUpdateWindow keeps the order: application, window, job thread, event loop, join, and
 * only then the result.
 */
#include "updater/update_window.h"

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QMetaObject>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>
#include <thread>

#include "updater/terminal_view.h"

namespace portlyn::updater {
namespace {

// Passes the length along because a string_view need not end in a zero byte; fromUtf8 makes a
// copy, so the result does not depend on the view's storage.
QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The client's dark look: its window, text and accent colours.
QPalette DarkPalette() {
  QPalette p;
  p.setColor(QPalette::Window, QColor("#1F2023"));
  p.setColor(QPalette::WindowText, QColor("#E6E6E6"));
  p.setColor(QPalette::Base, QColor("#2A2B2F"));
  p.setColor(QPalette::Text, QColor("#E6E6E6"));
  p.setColor(QPalette::Button, QColor("#2F3035"));
  p.setColor(QPalette::ButtonText, QColor("#E6E6E6"));
  p.setColor(QPalette::Highlight, QColor("#1E88E5"));
  p.setColor(QPalette::HighlightedText, QColor("#FFFFFF"));
  // setColor without a group fills the active, inactive and disabled groups alike, so these
  // disabled shades must come after the general ones or they would be overwritten.
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor("#7A7B80"));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor("#7A7B80"));
  return p;
}

}  // namespace

// Forwards the job's reports to the widgets on the UI thread (and to the log).
class UpdateWindow::View : public UpdateView {
 public:
  View(UpdateWindow* window, const std::filesystem::path& log_file)
      : window_(window), log_(stderr, log_file) {}
  void Status(std::string_view text) override {
    log_.Status(text);
    // Converted before queueing: the lambda runs later, when the storage behind text may be gone.
    const QString shown = Q(text);
    QMetaObject::invokeMethod(
        window_, [w = window_, shown] { w->label_->setText(shown); }, Qt::QueuedConnection);
  }
  // A total of 0 means the size is unknown, so the bar stays where it is and the division is
  // avoided. Otherwise 50 of 200 bytes gives 50 * 100 / 200 = 25.
  void Progress(std::uint64_t done, std::uint64_t total) override {
    if (total == 0) return;
    const int percent = static_cast<int>(done * 100 / total);
    QMetaObject::invokeMethod(
        window_, [w = window_, percent] { w->bar_->setValue(percent); }, Qt::QueuedConnection);
  }
  void Finished(bool ok, std::string_view) override {
    // Stored before the button is enabled, so a user who can press it finds the result already
    // set.
    ok_ = ok;
    QMetaObject::invokeMethod(
        window_, [w = window_] { w->close_->setEnabled(true); }, Qt::QueuedConnection);
  }
  bool ok() const { return ok_; }

 private:
  UpdateWindow* window_;
  TerminalView log_;
  // Written on the job's thread and read through ok() from another, hence atomic; false until the
  // job reports success.
  std::atomic<bool> ok_{false};
};

UpdateWindow::UpdateWindow(bool dark, const std::filesystem::path& log_file) {
  setObjectName("updateWindow");
  setWindowTitle(Q(kTitle));
  setMinimumWidth(420);
  if (dark) {
    setPalette(DarkPalette());
    setAutoFillBackground(true);
  }
  auto* layout = new QVBoxLayout(this);
  label_ = new QLabel(Q(kDownloading), this);
  label_->setObjectName("updateStatus");
  label_->setWordWrap(true);
  bar_ = new QProgressBar(this);
  bar_->setObjectName("updateProgress");
  bar_->setRange(0, 100);
  close_ = new QPushButton(QStringLiteral("关闭"), this);
  close_->setObjectName("updateClose");
  // Holds back only the button. The window can still be closed by its frame during a job, which
  // the join in RunUpdateWindow allows for.
  close_->setEnabled(false);
  layout->addWidget(label_);
  layout->addWidget(bar_);
  layout->addWidget(close_, 0, Qt::AlignRight);
  connect(close_, &QPushButton::clicked, this, &QWidget::close);
  // Made last, since View's queued calls use label_, bar_ and close_.
  view_ = std::make_unique<View>(this, log_file);
}

// Defined here because unique_ptr needs the complete View to delete it, and the header only
// declares that class.
UpdateWindow::~UpdateWindow() = default;

UpdateView& UpdateWindow::view() { return *view_; }

bool UpdateWindow::ok() const { return view_->ok(); }

int RunUpdateWindow(int argc, char** argv, const UpdateJobOptions& options, bool dark,
                    const std::filesystem::path& log_file) {
  QApplication app(argc, argv);
  QFont font = QApplication::font();
  // The previous default family stays last in the list, as the fallback when neither CJK font is
  // installed.
  font.setFamilies({"Noto Sans CJK SC", "WenQuanYi Micro Hei", font.family()});
  QApplication::setFont(font);
  UpdateWindow window(dark, log_file);
  window.show();
  // Reports that arrive before exec() wait in the event queue. The thread borrows options and
  // window by reference, so it must be joined before either goes away.
  std::thread job([&] { UpdateJob(options, window.view()).Run(); });
  const int rc = app.exec();
  job.join();  // a job still running goes on until it is done, the window closed
  // Read after the join, so the result is final even when the window was closed early. A clean
  // event loop with a failed job still gives 1.
  return rc == 0 && window.ok() ? 0 : 1;
}

}  // namespace portlyn::updater
