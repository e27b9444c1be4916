// Status: the result of an action that can be refused: ok, or a refusal with its
// reason (a code a front end may branch on) and the user's text (what a message box
// or an "error" answer shows; empty when the core has already told the user). A
// value; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace portlyn::app {

enum class Refusal {
  kNone,
  kNoSuchMapping,  // no mapping with that id
  kNotRunning,     // the mapping has no engine instance
  kNoSuchVisitor,
  kNotDone,   // asked and declined, or the engine could not do it
  kBadInput,  // a value the action does not take (the text says which)
};

class Status {
 public:
  static Status Ok() { return Status(Refusal::kNone, {}); }
  static Status Refused(Refusal why, std::string text = {}) { return Status(why, std::move(text)); }

  bool ok() const { return why_ == Refusal::kNone; }
  explicit operator bool() const { return ok(); }
  Refusal why() const { return why_; }
  // Empty when ok.
  const std::string& text() const { return text_; }

 private:
  Status(Refusal why, std::string text) : why_(why), text_(std::move(text)) {}
  Refusal why_;
  std::string text_;
};

}  // namespace portlyn::app
