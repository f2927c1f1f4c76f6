/*
 * Looks up the default source link of a sector in a fixed table.
 */
#include "store/source_links.h"

namespace orvi::store {

std::string DefaultSourceLink(std::string_view sector) {
  static constexpr struct {
    std::string_view sector;
    std::string_view link;
  } kLinks[] = {
      {"经营管理", "/mounts/tormel/management/index.html"},
      {"产品研发", "/mounts/tormel/product/index.html"},
      {"市场销售", "/mounts/tormel/sales/index.html"},
      {"客户成功", "/mounts/tormel/customer-success/index.html"},
      {"团队建设", "/mounts/tormel/team/index.html"},
      {"财务法务", "/mounts/tormel/finance-legal/index.html"},
      {"学习成长", "/mounts/tormel/learning/index.html"},
      {"个人事务", ""},
  };
  // The match is on exact bytes, without trimming. "个人事务" is listed with an empty link, so it
  // gives the same result as a name that is not found; a renamed sector loses its link.
  for (const auto& entry : kLinks) {
    if (entry.sector == sector) return std::string(entry.link);
  }
  return {};
}

}  // namespace orvi::store
