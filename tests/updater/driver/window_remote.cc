// Linked into a build of the desktop program for the update tests: once the
// application object exists, standard input takes one command a line and standard
// output answers each with "ok ..." or "error ...", so a test drives the real window
// in a process of its own the way a user would:
//   click NAME    clicks the enabled button with that object name
//   text NAME     the text of the label, line edit, text box or button of that name
//   answer 1|0    the next question box is answered OK (1) or Cancel (0)
//   shown         the last message box text shown
// Boxes without an answer handed in advance are answered OK without being shown.
// UI thread only (the notifier's slot).
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QWidget>
#include <cstdio>
#include <string>

#include "gui/dialogs/message_box.h"

namespace {

using portlyn::gui::MessageBox;

QWidget* Named(const QString& name) {
  for (QWidget* w : QApplication::allWidgets()) {
    if (w->objectName() == name) return w;
  }
  return nullptr;
}

std::string Flat(QString text) { return text.replace('\n', ' ').toStdString(); }

std::string Answer(const std::string& line) {
  const std::size_t space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const QString arg =
      space == std::string::npos ? QString() : QString::fromStdString(line.substr(space + 1));
  if (verb == "answer") {
    MessageBox::SetNextAnswers({arg == "1"});
    return "ok";
  }
  if (verb == "shown") {
    const QStringList shown = MessageBox::Shown();
    return shown.isEmpty() ? "ok" : "ok " + Flat(shown.back());
  }
  QWidget* w = Named(arg);
  if (w == nullptr) return "error no " + arg.toStdString();
  if (verb == "click") {
    auto* button = qobject_cast<QAbstractButton*>(w);
    if (button == nullptr || !button->isEnabled()) return "error not clickable";
    button->click();
    return "ok";
  }
  if (verb == "text") {
    if (auto* l = qobject_cast<QLabel*>(w)) return "ok " + Flat(l->text());
    if (auto* e = qobject_cast<QLineEdit*>(w)) return "ok " + Flat(e->text());
    if (auto* p = qobject_cast<QPlainTextEdit*>(w)) return "ok " + Flat(p->toPlainText());
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return "ok " + Flat(b->text());
    return "error no text";
  }
  return "error unknown command";
}

void StartRemote() {
  MessageBox::SetUnattended(true);
  auto* notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, qApp);
  auto* pending = new std::string;
  QObject::connect(notifier, &QSocketNotifier::activated, qApp, [notifier, pending] {
    char buf[1024];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      notifier->setEnabled(false);
      return;
    }
    pending->append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending->find('\n')) != std::string::npos;) {
      const std::string line = pending->substr(0, nl);
      pending->erase(0, nl + 1);
      std::printf("%s\n", Answer(line).c_str());
      std::fflush(stdout);
    }
  });
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(StartRemote)
