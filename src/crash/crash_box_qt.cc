/*
 * Shows the crash text in a modal dialog, or renders that dialog to a picture and closes it. The
 * event loop runs inside ShowCrashBox, which returns once the dialog is closed. DisplayAvailable
 * is meant to be asked first, since Qt ends the process when it can start no platform.
 */
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdlib>

#include "crash/crash_box.h"

namespace portlyn::crash {

// Looks only at the environment and connects to nothing. A variable set to an empty value counts
// as unset.
bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

bool ShowCrashBox(int argc, char** argv, const std::string& text, const std::string& snapshot) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("portlyn-crash");
  QFont font = QApplication::font();
  font.setFamilies({"Noto Sans CJK SC", "WenQuanYi Micro Hei", font.family()});
  QApplication::setFont(font);

  // Declared after app so that it is destroyed first: widgets must not outlive the application
  // object. The layouts hand the widgets below to the box, which deletes them.
  QDialog box;
  box.setObjectName("crash_box");
  box.setWindowTitle("程序异常：");
  auto* layout = new QVBoxLayout(&box);
  auto* head = new QHBoxLayout;
  auto* icon = new QLabel;
  icon->setPixmap(box.style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(40, 40));
  auto* caption = new QLabel("程序异常：");
  QFont bold = caption->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  caption->setFont(bold);
  head->addWidget(icon);
  head->addWidget(caption, 1);
  layout->addLayout(head);
  auto* body = new QPlainTextEdit(QString::fromStdString(text));
  body->setObjectName("crash_text");
  body->setReadOnly(true);
  body->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  layout->addWidget(body, 1);
  auto* buttons = new QDialogButtonBox;
  QPushButton* ok = buttons->addButton("确定", QDialogButtonBox::AcceptRole);
  QObject::connect(ok, &QPushButton::clicked, &box, &QDialog::accept);
  layout->addWidget(buttons);
  box.resize(620, 320);

  if (!snapshot.empty()) {
    box.show();
    // Runs once exec has started its loop. Accepting earlier would not end the later exec, and the
    // box would stay open.
    QTimer::singleShot(0, &box, [&box, &snapshot] {
      // Whole or not at all: whoever waits for the file sees a finished picture.
      const QString path = QString::fromStdString(snapshot);
      // The format is named because the ".part" ending does not reveal it.
      if (box.grab().save(path + ".part", "PNG")) {
        // QFile::rename does not overwrite, so an older picture has to go first.
        QFile::remove(path);
        QFile::rename(path + ".part", path);
      }
      box.accept();
    });
  }
  box.exec();
  return true;
}

}  // namespace portlyn::crash
