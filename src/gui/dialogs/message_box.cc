#include "gui/dialogs/message_box.h"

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

void MessageBox::SetNextAnswers(const QList<bool>& answers) { Answers() = answers; }
void MessageBox::SetUnattended(bool unattended) { Unattended() = unattended; }
QStringList MessageBox::Shown() { return ShownTexts(); }
void MessageBox::ClearShown() { ShownTexts().clear(); }

QDialog* MessageBox::CreateStyled(QWidget* parent, const QString& text, Style style) {
  const Palette& p = ThemePalette(style.dark);
  auto* box = new QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint);
  box->setObjectName("styledMessageBox");
  box->setWindowTitle("软件提示");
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
  auto* cancel = new QPushButton("取消", box);
  cancel->setObjectName("messageCancel");
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  QObject::connect(ok, &QPushButton::clicked, box, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, box, &QDialog::reject);
  // More than two lines: 32 pixels a line for the text, the window 120 plus that.
  const int lines = static_cast<int>(text.count('\n')) + 1;
  if (lines > 2) {
    body->setFixedHeight(32 * lines);
    box->setFixedSize(550, 120 + 32 * lines);
  } else {
    box->setFixedSize(550, 220);
  }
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
    QDialog* box = CreateStyled(parent, text, style);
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

}  // namespace portlyn::gui
