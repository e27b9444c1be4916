// The preset templates the service offers ("back get_template_info"): their text
// read into rows, listed TCP first, then UDP, then HTTP, with the summary line of
// the template page. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/page_views.h"

namespace portlyn::mapping {

inline constexpr std::string_view kTemplatesLoading = "获取中";
inline constexpr std::string_view kTemplateRefreshIdle = "重新获取预设模板";
inline constexpr std::string_view kTemplateRefreshBusy = "获取预设模板中";
inline constexpr std::string_view kChooseTemplate = "请选择一个预设模板";

using app::TemplateRow;

struct TemplateList {
  std::vector<TemplateRow> rows;  // sorted by protocol: TCP, UDP, HTTP
  // "模板数量：" + lines of the text + " 个，TCP：" + n + " 个，UDP：" + n + " 个，HTTP：" + n + "
  // 个"
  std::string summary;
};

// Lines separated by CR LF; a line of exactly five fields separated by "|" whose
// second is "TCP", "UDP" or "HTTP" is a template, any other line is skipped (but
// counted in the summary).
TemplateList ParseTemplates(std::string_view text);

}  // namespace portlyn::mapping
