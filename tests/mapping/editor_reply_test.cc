// The editor against a scripted service that answers an add or an amend late: the
// reply closes the editor only while it still shows the opening the request was
// submitted from; one the user has opened again since keeps what was typed.
#include <gtest/gtest.h>

#include "control/peer.h"
#include "mapping/mapping_list.h"

namespace portlyn::mapping {
namespace {

using control::testing::Harness;
using control::testing::MappingRecordText;
using control::testing::Session;
using control::testing::WaitFor;

std::string Reply(std::string_view type, std::string_view msg, const std::string& record) {
  common::JsonDoc d;
  d.Parse(record);
  d.SetText("type", type);
  d.SetText("msg", msg);
  return d.Serialise();
}

struct Case {
  bool add;
  bool reopen;  // the user goes back and opens the editor again before the reply
};

class EditorReplyTest : public ::testing::TestWithParam<Case> {};

TEST_P(EditorReplyTest, ALateReplyClosesOnlyTheOpeningItAnswers) {
  const Case c = GetParam();
  Harness h({.mapping_parts = MappingListOptions{}});
  h.client().SetSwitch(app::SettingSwitch::kAutoMapAfterLogin, false);
  Session s = h.Connect();
  h.LogIn(s);
  MappingList& list = *h.parts().list;
  MappingEditor& editor = list.editor();
  if (!c.add) {
    common::JsonDoc rows;
    rows.SetText("type", "back get_nat_info");
    rows.SetText("result", MappingRecordText("40", "stored"));
    s.Reply(rows.Serialise());
    ASSERT_TRUE(WaitFor([&] { return list.table().Size() == 1; }));
  }
  const int row = c.add ? -1 : 0;

  ASSERT_TRUE(list.OpenEditor(row));
  editor.SetText(app::EditorText::kName, "submitted");
  editor.SetText(app::EditorText::kLine, "本地线路");
  editor.SetText(app::EditorText::kRemotePort, "30000");
  editor.SetText(app::EditorText::kLocalPort, "80");
  ASSERT_EQ(list.SubmitMapping().kind, SubmitOutcome::Kind::kSent);
  ASSERT_FALSE(s.NextOfType(c.add ? "add_nat" : "amend_nat").empty());
  EXPECT_TRUE(editor.awaiting_reply());
  if (c.reopen) {
    list.editor_page().Back();
    ASSERT_FALSE(editor.open());
    ASSERT_TRUE(list.OpenEditor(row));
    editor.SetText(app::EditorText::kName, "typed_after");
    editor.SetText(app::EditorText::kLocalPort, "8080");
  }

  // The reply to the first submit, late.
  s.Reply(c.add ? Reply("back add_nat", "添加映射成功", MappingRecordText("41", "submitted"))
                : Reply("back amend_nat", "修改映射成功", MappingRecordText("40", "submitted")));
  ASSERT_TRUE(WaitFor([&] { return !list.editor_page().edits().Peek(c.add).has_value(); }));
  ASSERT_TRUE(WaitFor([&] { return list.table().FirstRowNamed("submitted") >= 0; }));
  if (c.reopen) {
    const EditorView v = editor.View();
    EXPECT_TRUE(v.open);
    EXPECT_EQ(v.fields.name, "typed_after");
    EXPECT_EQ(v.fields.local_port, "8080");
    EXPECT_FALSE(v.awaiting_reply);
  } else {
    EXPECT_FALSE(editor.open());
    EXPECT_FALSE(editor.awaiting_reply());
    EXPECT_EQ(editor.View().exit,
              c.add ? app::EditorExit::kCardsFirstPage : app::EditorExit::kPrevious);
  }
}

INSTANTIATE_TEST_SUITE_P(AddAndAmend, EditorReplyTest,
                         ::testing::Values(Case{true, false}, Case{true, true}, Case{false, false},
                                           Case{false, true}),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.add ? "Add" : "Amend") +
                                  (param.param.reopen ? "Reopened" : "StillOpen");
                         });

}  // namespace
}  // namespace portlyn::mapping
