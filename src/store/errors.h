#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvi::store {

// A project reference that names no project. Raised as "项目不存在", or with
// the reference as "项目不存在: <ref>" by the operations that look one up;
// callers catch it by type wherever it was raised (the service answers 404).
class ProjectNotFound : public orvi::Error {
 public:
  ProjectNotFound();
  explicit ProjectNotFound(std::string_view ref);
};

// A review id that names no review ("复盘记录不存在").
class ReviewNotFound : public orvi::Error {
 public:
  ReviewNotFound();
};

}  // namespace orvi::store
