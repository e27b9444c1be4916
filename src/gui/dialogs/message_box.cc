/*
 * Puts a text before the user and gets back a yes or no, either as the return value of a blocking
 * call or through a callback. Both ways record the text first, then use up a prepared answer, then
 * fall back to the unattended yes, and only after that build a dialog, styled or standard. The
 * answers, the record and the flag are process-wide statics, so what one caller leaves in them is
 * seen by the next.
 */
#include "gui/dialogs/message_box.h"

#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/theme.h"

namespace portlyn::gui {
namespace {

// Function-local statics are created on first use, and the reference returned lets the setters
// below assign straight through it.
QList<bool>& Answers() {
  static QList<bool> answers;
  return answers;
}
QStringList& ShownTexts() {
  static QStringList shown;
  return shown;
}

bool& Unattended() {
  static bool unattended = false;
  return unattended;
}

}  // namespace

// Replaces whatever answers were still waiting; it does not append to them.
void MessageBox::SetNextAnswers(const QList<bool>& answers) { Answers() = answers; }
void MessageBox::SetUnattended(bool unattended) { Unattended() = unattended; }
QStringList MessageBox::Shown() { return ShownTexts(); }
void MessageBox::ClearShown() { ShownTexts().clear(); }

// The caller decides the lifetime: Show deletes the box after its loop, Open lets it delete itself
// on close. With a null parent nothing else would free it.
QDialog* MessageBox::CreateStyled(QWidget* parent, const QString& text, Style style,
                                  bool question) {
  const Palette& p = ThemePalette(style.dark);
  auto* box = new QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint);
  box->setObjectName("styledMessageBox");
  box->setWindowTitle("软件提示");
  // The three-argument arg() fills the numbered places in one pass, and ButtonStyle is appended
  // afterwards, so its text is never searched for place markers.
  box->setStyleSheet(QString("QDialog#styledMessageBox{background:%1;border:1px solid %2;}"
                             "QLabel{color:%3;font-weight:bold;}"
                             "QPlainTextEdit{background:%1;color:%3;border:none;}")
                         .arg(p.window, p.border, p.text) +
                     ButtonStyle(p));
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(20, 14, 20, 14);
  auto* title = new QLabel("软件提示", box);
  title->setObjectName("messageTitle");
  layout->addWidget(title);
  auto* body = new QPlainTextEdit(box);
  body->setObjectName("messageText");
  body->setReadOnly(true);
  body->setPlainText(text);
  QFont font = body->font();
  font.setPointSize(9);
  body->setFont(font);
  layout->addWidget(body, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* ok = new QPushButton("确认", box);
  ok->setObjectName("messageOk");
  ok->setDefault(true);
  buttons->addWidget(ok);
  QObject::connect(ok, &QPushButton::clicked, box, &QDialog::accept);
  // A message that only informs has the one button.
  if (question) {
    auto* cancel = new QPushButton("取消", box);
    cancel->setObjectName("messageCancel");
    buttons->addWidget(cancel);
    QObject::connect(cancel, &QPushButton::clicked, box, &QDialog::reject);
  }
  layout->addLayout(buttons);
  // More than two lines: 32 pixels a line for the text, the window 120 plus that.
  const int lines = static_cast<int>(text.count('\n')) + 1;
  // Only newlines count as lines. Five lines give a body of 160 pixels and a box of 280; a long
  // line that wraps adds no height, and the body scrolls instead.
  if (lines > 2) {
    body->setFixedHeight(32 * lines);
    box->setFixedSize(550, 120 + 32 * lines);
  } else {
    box->setFixedSize(550, 220);
  }
  // move() takes the top-left corner, so half the box is subtracted from the centre: 275 and 110
  // for the 550x220 size. The fixed size has to be set before this, as width() and height() are
  // read here.
  if (parent != nullptr) {
    const QRect area = parent->window()->geometry();
    box->move(area.center() - QPoint(box->width() / 2, box->height() / 2));
  }
  return box;
}

bool MessageBox::Show(QWidget* parent, const QString& text, bool question, Style style) {
  ShownTexts().append(text);
  if (!Answers().isEmpty()) return Answers().takeFirst();
  if (Unattended()) return true;
  if (style.styled) {
    QDialog* box = CreateStyled(parent, text, style, question);
    // Closing the box by any way other than accept, Escape included, gives false.
    const bool ok = box->exec() == QDialog::Accepted;
    delete box;
    return ok;
  }
  if (question) {
    return QMessageBox::question(parent, "Portlyn 端口映射", text,
                                 QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
  }
  QMessageBox::information(parent, "Portlyn 端口映射", text);
  return true;
}

void MessageBox::Open(QWidget* parent, const QString& text, bool question, Style style,
                      std::function<void(bool)> done) {
  ShownTexts().append(text);
  if (!Answers().isEmpty() || Unattended()) {
    // A prepared answer goes before the unattended yes: with one false waiting and unattended on,
    // the first box gets false and the next gets true.
    const bool answer = Answers().isEmpty() ? true : Answers().takeFirst();
    // The answer comes as the box's would: later, and not once its owner is gone.
    QObject* context =
        parent != nullptr ? static_cast<QObject*>(parent) : QCoreApplication::instance();
    QMetaObject::invokeMethod(
        context, [done = std::move(done), answer] { done(answer); }, Qt::QueuedConnection);
    return;
  }
  QDialog* box = nullptr;
  if (style.styled) {
    box = CreateStyled(parent, text, style, question);
  } else {
    auto* standard = new QMessageBox(
        question ? QMessageBox::Question : QMessageBox::Information, "Portlyn 端口映射", text,
        question ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok, parent);
    box = standard;
  }
  // Open returns while the box is still up, so no caller is left to delete it.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(parent != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
  // A QMessageBox finishes with the value of its button, not with Accepted: OK is 1024 while
  // Accepted is 1. Comparing the result alone would turn every OK into a no, so the clicked button
  // is looked up for the standard box and the result code is used for the styled one.
  QObject::connect(box, &QDialog::finished, box, [done = std::move(done), box](int result) {
    auto* standard = qobject_cast<QMessageBox*>(box);
    const bool ok = standard != nullptr
                        ? standard->standardButton(standard->clickedButton()) == QMessageBox::Ok
                        : result == QDialog::Accepted;
    done(ok);
  });
  box->open();
}

}  // namespace portlyn::gui
