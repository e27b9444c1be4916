/*
 * Builds the window's style sheet as text from one of two fixed palettes. AppStyleSheet picks the
 * palette, appends the rules block by block and takes the push button rules from ButtonStyle, so
 * both themes share their rules and differ in the palette colours. Selectors with an object name
 * or a property, such as #card or marked, work only while the widgets carry the same name or
 * property. Among rules of equal weight the later one wins, so the order of the blocks matters.
 */
#include "gui/theme.h"

namespace portlyn::gui {

// Both palettes are made on the first call and live until the program ends, so the returned
// reference can be kept. The values stand in the order of Palette's fields; a new field needs its
// value at the same place in both lists.
const Palette& ThemePalette(bool dark) {
  static const Palette light{"#F4F6FA", "#FFFFFF", "#DDE2EA", "#1F2733", "#6B7685", "#2F7BF5",
                             "#FFFFFF", "#1EA559", "#8A94A3", "#E6A23C", "#FF8080"};
  static const Palette night{"#1B1F27", "#252A34", "#363C48", "#E4E8EF", "#9AA3B2", "#4C8DF6",
                             "#FFFFFF", "#2BC16D", "#7D8696", "#F0B44C", "#FF8080"};
  return dark ? night : light;
}

// The hover colour drops the "#" of the accent and puts the alpha in front: "#2F7BF5" becomes
// "#CC2F7BF5", where CC is 204 of 255. All arguments are filled in by one arg call, so the text of
// one is not searched for the placeholders of another.
QString ButtonStyle(const Palette& p) {
  return QString(
             "QPushButton{background:%1;color:%2;border:none;border-radius:4px;padding:6px 16px;}"
             "QPushButton:hover{background:%3;}"
             "QPushButton:disabled{background:%4;color:%5;}"
             "QPushButton:focus{outline:none;border:1px solid %6;}")
      // Qt reads eight hex digits as #AARRGGBB: the hover is the accent at 80 %.
      .arg(p.accent, p.accent_text, "#CC" + p.accent.mid(1), p.border, p.muted, p.text);
}

QString AppStyleSheet(bool dark, int tip_font_size) {
  const Palette& p = ThemePalette(dark);
  QString s;
  s += QString("#frame{background:%1;border:1px solid %2;border-radius:6px;}")
           .arg(p.window, p.border);
  // The general text colour comes early so that later rules for single widget types, such as the
  // white of QToolTip, override it.
  s += QString("QWidget{color:%1;}").arg(p.text);
  s += QString("#titleBar,#sidebar,QFrame#card,#consoleHeader,#settingsBox{background:%1;}")
           .arg(p.surface);
  // Focus changes the border's colour but not its width, so the card's contents do not move.
  s += QString(
           "QFrame#card{border:1px solid %1;border-radius:6px;}"
           "QFrame#card:focus{border:1px solid %2;}")
           .arg(p.border, p.accent);
  // Property selectors are evaluated when a widget is polished; after changing the property at run
  // time the widget's style has to be applied again.
  s += QString("QLabel[muted=\"true\"]{color:%1;}").arg(p.muted);
  s +=
      QString(
          "QLineEdit,QPlainTextEdit,QTableView,QSpinBox{background:%1;color:%2;border:1px solid %3;"
          "border-radius:4px;padding:4px;selection-background-color:%4;}")
          .arg(p.surface, p.text, p.border, p.accent);
  s += QString(
           "QLineEdit[marked=\"true\"]{border:2px solid %1;}"
           "QLabel[marked=\"true\"]{border:2px solid %1;border-radius:3px;padding:0 4px;}")
           .arg(p.marked);
  // The drop-down list is a view of its own and takes its colours through QAbstractItemView. The
  // group title sits in the 10px top margin, which is kept free for it.
  s += QString(
           "QComboBox{background:%1;color:%2;border:1px solid %3;border-radius:4px;padding:3px;}"
           "QComboBox QAbstractItemView{background:%1;color:%2;selection-background-color:%4;}"
           "QGroupBox{border:1px solid %3;border-radius:4px;margin-top:10px;padding-top:6px;}"
           "QGroupBox::title{subcontrol-origin:margin;left:8px;color:%5;}"
           "QDialog#pickerDialog{background:%6;}")
           .arg(p.surface, p.text, p.border, p.accent, p.muted, p.window);
  s += QString("QHeaderView::section{background:%1;color:%2;border:none;padding:4px;}")
           .arg(p.window, p.muted);
  s += ButtonStyle(p);
  // A checked button takes accent and accent text together, so its caption stays readable on the
  // filled background.
  s += QString(
           "QToolButton{background:transparent;border:none;color:%1;padding:4px;}"
           "QToolButton:hover{background:%2;border-radius:4px;}"
           "QToolButton:checked{background:%3;color:%4;border-radius:4px;}"
           // Keyboard focus is visible on every control.
           "QToolButton:focus,QCheckBox:focus,QRadioButton:focus,QTabBar::tab:focus{"
           "outline:none;border:1px solid %3;border-radius:4px;}"
           "QLineEdit:focus,QPlainTextEdit:focus,QComboBox:focus,QTableView:focus{"
           "border:1px solid %3;}")
           .arg(p.text, p.border, p.accent, p.accent_text);
  s += QString(
           "QTabBar::tab{background:transparent;color:%1;padding:8px 18px;}"
           "QTabBar::tab:selected{color:%2;border-bottom:2px solid %2;}"
           "QTabWidget::pane{border:none;}")
           .arg(p.muted, p.accent);
  // The indicator rules that follow keep a radio button's outer size: 14 + 2 x 1 = 16 pixels
  // unticked, 8 + 2 x 4 = 16 ticked. Its radius of 8 is half of that, which makes it round;
  // changing one number means changing the others.
  s += QString("QCheckBox{color:%1;}").arg(p.text);
  // Ticked and unticked boxes (and radio buttons) differ plainly in both themes: an
  // outline on the surface, or the accent with a tick (a ring for a radio button).
  s += QString(
           "QCheckBox::indicator,QRadioButton::indicator{width:14px;height:14px;"
           "border:1px solid %1;background:%2;}"
           "QCheckBox::indicator{border-radius:3px;}"
           "QRadioButton::indicator{border-radius:8px;}"
           "QCheckBox::indicator:hover,QRadioButton::indicator:hover{border-color:%3;}"
           "QCheckBox::indicator:checked{background:%3;border-color:%3;"
           "image:url(:/portlyn/icons/check.svg);}"
           "QRadioButton::indicator:checked{width:8px;height:8px;border:4px solid %3;"
           "background:%4;}"
           "QCheckBox::indicator:disabled,QRadioButton::indicator:disabled{border-color:%5;"
           "background:%6;}"
           "QCheckBox::indicator:checked:disabled{background:%5;border-color:%5;}"
           "QRadioButton::indicator:checked:disabled{border-color:%5;}")
           .arg(p.muted, p.surface, p.accent, p.accent_text, p.border, p.window);
  // Scroll bars: a handle in the muted colour on a clear track, in both themes.
  s += QString(
           "QScrollBar:vertical{background:transparent;width:10px;margin:0;}"
           "QScrollBar:horizontal{background:transparent;height:10px;margin:0;}"
           "QScrollBar::handle{background:%1;border-radius:4px;margin:1px;}"
           "QScrollBar::handle:vertical{min-height:32px;}"
           "QScrollBar::handle:horizontal{min-width:32px;}"
           "QScrollBar::handle:hover{background:%2;}"
           "QScrollBar::add-line,QScrollBar::sub-line{width:0;height:0;border:none;}"
           "QScrollBar::add-page,QScrollBar::sub-page{background:transparent;}")
           .arg(p.muted, p.accent);
  s += QString(
           "QMenu{background:%1;color:%2;border:1px solid %3;}"
           "QMenu::item:selected{background:%4;color:%5;}")
           .arg(p.surface, p.text, p.border, p.accent, p.accent_text);
  // The scroll area's viewport would paint the toolkit's base colour under the cards.
  s += QString(
      "QScrollArea{background:transparent;border:none;}"
      "#cardsScroll > QWidget,#cardsInner{background:transparent;}");
  // The size is in points. The tooltip's colours are fixed, so it looks the same in both themes,
  // as does the copied note below.
  s += QString("QToolTip{font-size:%1pt;color:white;background:#333A45;border:none;}")
           .arg(tip_font_size);
  s += QString(
      "QLabel#copiedNote{color:white;background:#333A45;border-radius:6px;"
      "padding:6px 14px;}");
  return s;
}

}  // namespace portlyn::gui
