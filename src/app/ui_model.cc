#include "app/ui_model.h"

namespace portlyn::app {

void UiModel::Update(ViewId what, const std::function<void(Views&)>& edit) {
  {
    std::lock_guard lock(mutex_);
    edit(views_);
  }
  front_end_.Changed(what);
}

}  // namespace portlyn::app
