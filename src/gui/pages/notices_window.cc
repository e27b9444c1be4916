/*
 * Lays out the notices and check-in on the left and the identity form with its face check on the
 * right, then redraws both sides from one PanelsView. PanelWindow::Open drives it: Refresh sends
 * the requests, and Render draws whatever the view holds at that moment. Buttons hand their input
 * to UserActions, and results show up through a later Render. The cleared_ flag links the submit
 * button to Render, so that the typed personal details are emptied once after verification.
 */
#include "gui/pages/notices_window.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "gui/dialogs/message_box.h"
#include "gui/text.h"
#include "gui/widgets/qr_picture.h"

namespace portlyn::gui {

NoticesWindow::NoticesWindow(app::UserActions& actions, QWidget* parent)
    : PanelWindow(actions, "公告与实名", parent) {
  setObjectName("noticesWindow");
  auto* layout = new QHBoxLayout(this);
  auto* left = new QVBoxLayout;
  left->addWidget(new QLabel("公告", this));
  auto* table = new QTableView(this);
  table->setObjectName("noticeTable");
  // AddTable is the base class's helper; the three headers match the three cells Render puts in a
  // row.
  notices_ = AddTable(table, {"时间", "标题", "内容"});
  left->addWidget(table, 1);
  activity_ = new QLabel(this);
  activity_->setObjectName("activityTexts");
  activity_->setWordWrap(true);
  left->addWidget(activity_);
  check_in_ = new QPushButton("每日签到", this);
  check_in_->setObjectName("checkInButton");
  connect(check_in_, &QPushButton::clicked, this, [this] { actions_.CheckIn(); });
  left->addWidget(check_in_);
  layout->addLayout(left, 3);

  auto* box = new QGroupBox("实名认证", this);
  auto* right = new QVBoxLayout(box);
  auto* form = new QFormLayout;
  auth_type_ = new QComboBox(box);
  auth_type_->setObjectName("authType");
  // The selected caption itself is passed to VerifyIdentity, so rewording an entry changes the
  // value the core receives, not just the label.
  auth_type_->addItems({"手机号", "支付宝", "未成年"});
  name_ = new QLineEdit(box);
  name_->setObjectName("verifyName");
  idcard_ = new QLineEdit(box);
  idcard_->setObjectName("verifyIdCard");
  phone_ = new QLineEdit(box);
  phone_->setObjectName("verifyPhone");
  form->addRow("认证方式", auth_type_);
  form->addRow("真实姓名", name_);
  form->addRow("身份证号", idcard_);
  form->addRow("手机号码", phone_);
  right->addLayout(form);
  auto* submit = new QPushButton("提交认证", box);
  submit->setObjectName("verifyButton");
  // Resetting cleared_ before the request lets the next Render that finds the user verified empty
  // the fields again, even if they had been emptied earlier.
  connect(submit, &QPushButton::clicked, this, [this] {
    cleared_ = false;
    actions_.VerifyIdentity(U(auth_type_->currentText()), U(phone_->text()), U(name_->text()),
                            U(idcard_->text()));
  });
  right->addWidget(submit);
  verify_state_ = new QLabel(box);
  verify_state_->setObjectName("verifyState");
  verify_state_->setWordWrap(true);
  right->addWidget(verify_state_);
  face_text_ = new QLabel(box);
  face_text_->setObjectName("faceText");
  face_text_->setWordWrap(true);
  right->addWidget(face_text_);
  face_qr_ = new QrPicture(box);
  face_qr_->setObjectName("faceQr");
  right->addWidget(face_qr_, 0, Qt::AlignHCenter);
  auto* face_row = new QHBoxLayout;
  auto* done = new QPushButton("已完成人脸验证", box);
  done->setObjectName("faceDoneButton");
  auto* cancel = new QPushButton("取消验证", box);
  cancel->setObjectName("faceCancelButton");
  auto* refresh = new QPushButton("刷新二维码", box);
  refresh->setObjectName("faceRefreshButton");
  // Shared by the done and cancel buttons: finished picks the question and is then passed on as
  // the answer. Nothing is sent unless the message box returns true. dark() is read at the click,
  // so the box follows the theme in force then.
  auto answer = [this](bool finished) {
    const QString question = Q(finished ? app::kAskFaceDone : app::kAskFaceCancel);
    if (MessageBox::Show(this, question, true, {true, dark()}))
      actions_.AnswerFaceCheck(finished, false);
  };
  // The lambda is captured by copy because the local variable is gone once the constructor
  // returns, while the buttons live on.
  connect(done, &QPushButton::clicked, this, [answer] { answer(true); });
  connect(cancel, &QPushButton::clicked, this, [answer] { answer(false); });
  connect(refresh, &QPushButton::clicked, this, [this] { actions_.RefreshFaceQr(); });
  face_row->addWidget(done);
  face_row->addWidget(cancel);
  face_row->addWidget(refresh);
  right->addLayout(face_row);
  reward_ = new QPushButton("立即领取", box);
  reward_->setObjectName("rewardButton");
  connect(reward_, &QPushButton::clicked, this, [this] { actions_.ClaimReward(); });
  right->addWidget(reward_);
  auth_texts_ = new QLabel(box);
  auth_texts_->setObjectName("authTexts");
  auth_texts_->setWordWrap(true);
  // Fixed to rich text because Render builds HTML for this label; plain text put into it must be
  // escaped first.
  auth_texts_->setTextFormat(Qt::RichText);
  right->addWidget(auth_texts_, 1);
  layout->addWidget(box, 2);
}

// Called by Open just before Render, so the first drawing may still show the previous figures.
void NoticesWindow::Refresh() {
  actions_.FetchPanelNotices();
  actions_.FetchAuthTexts();
}

void NoticesWindow::Render() {
  const app::PanelsView v = actions_.Panels();
  std::vector<TextRow> rows;
  for (const auto& n : v.notices)
    rows.push_back({{Q(n.time), {}}, {Q(n.title), {}}, {Q(n.text), {}}});
  notices_->SetRows(rows);
  QStringList activity;
  for (const auto& t : v.activity_texts) activity << Q(t);
  activity_->setText(activity.join("\n"));
  check_in_->setEnabled(v.check_in_enabled);
  if (v.verified) {
    verify_state_->setText(Q(v.verify_name_line + "\n" + v.verify_id_line));
    // Emptied once and not at every Render; otherwise text typed later by a verified user would
    // vanish at the next redraw.
    if (!cleared_) {
      name_->clear();
      idcard_->clear();
      phone_->clear();
      cleared_ = true;
    }
  } else {
    // Without verification, only the result "wait" shows the service's message; other results,
    // including an empty one, show the fixed caption.
    verify_state_->setText(v.verify_result == "wait" ? Q(v.member_msg) : QString("未实名认证"));
  }
  face_text_->setText(Q(v.face_text));
  face_qr_->SetText(v.face_qrcode);
  // An empty code hides the picture.
  face_qr_->setVisible(!v.face_qrcode.empty());
  reward_->setText(Q(v.reward_caption));
  QString texts;
  for (const auto& t : v.auth_texts) {
    // Escaping comes before the line breaks are replaced, or the inserted tags would be escaped as
    // well. "a<b\r\nc" becomes "a&lt;b<br>c".
    texts += "<p><b>" + Q(t.title).toHtmlEscaped() + "</b><br>" +
             Q(t.text).toHtmlEscaped().replace("\r\n", "<br>") + "</p>";
  }
  auth_texts_->setText(texts);
}

}  // namespace portlyn::gui
