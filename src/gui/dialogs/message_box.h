// MessageBox: the one way the desktop client shows a message or asks OK/Cancel.
// With "美化提示框" on it is the styled 550x220 box titled "软件提示" in the current
// theme, growing with the number of lines, with "确认" (and "取消" for a question);
// off, the toolkit's standard box. Show runs the box's own loop (a click's answer);
// Open shows it window-modal without a nested loop and answers later (notices that
// arrive by themselves). Tests hand the answers in advance (SetNextAnswers) and read
// what was shown. UI thread only.
#pragma once

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

namespace portlyn::gui {

class MessageBox {
 public:
  struct Style {
    bool styled = true;
    bool dark = false;
  };
  // Shows the text modally; true for "确认"/OK. A question offers Cancel too.
  static bool Show(QWidget* parent, const QString& text, bool question, Style style);
  // Shows the text and returns at once; done(answer) runs when it closes.
  static void Open(QWidget* parent, const QString& text, bool question, Style style,
                   std::function<void(bool)> done);

  // Tests: the next boxes are answered with these, in order, without being shown.
  static void SetNextAnswers(const QList<bool>& answers);
  // Tests: a box with no answer handed in advance is answered "确认" without being
  // shown (a notice the test does not wait for must not stop the event loop).
  static void SetUnattended(bool unattended);
  // Tests: the texts of every box shown (or answered in advance) so far.
  static QStringList Shown();
  static void ClearShown();

  // The styled box itself (for the screenshots); not yet shown.
  static QDialog* CreateStyled(QWidget* parent, const QString& text, Style style,
                               bool question = true);
};

}  // namespace portlyn::gui
