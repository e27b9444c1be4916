// NoticesWindow: "公告与实名": the service's notices, the daily check-in with the
// activity texts, and identity verification (by phone, as a minor, or a face
// check whose QR picture is drawn here), its texts and its reward. Owned by the
// main window. UI thread only.
#pragma once

#include "gui/pages/panel_window.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace portlyn::gui {

class QrPicture;

class NoticesWindow : public PanelWindow {
  Q_OBJECT

 public:
  explicit NoticesWindow(app::UserActions& actions, QWidget* parent = nullptr);
  void Render() override;
  QrPicture* face_qr() const { return face_qr_; }

 protected:
  void Refresh() override;

 private:
  TextTable* notices_ = nullptr;
  QLabel* activity_ = nullptr;
  QPushButton* check_in_ = nullptr;
  QComboBox* auth_type_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLineEdit* idcard_ = nullptr;
  QLineEdit* phone_ = nullptr;
  QLabel* verify_state_ = nullptr;
  QLabel* face_text_ = nullptr;
  QrPicture* face_qr_ = nullptr;
  QPushButton* reward_ = nullptr;
  QLabel* auth_texts_ = nullptr;
  bool cleared_ = false;  // the fields emptied once verified
};

}  // namespace portlyn::gui
