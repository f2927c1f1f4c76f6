/*
 * Builds the not-found exceptions from fixed messages; a project reference, when given, is
 * appended after a colon and a space.
 */
#include "store/errors.h"

namespace orvi::store {
namespace {

constexpr char kProjectNotFound[] = "项目不存在";
constexpr char kReviewNotFound[] = "复盘记录不存在";

}  // namespace

ProjectNotFound::ProjectNotFound() : orvi::Error(kProjectNotFound) {}

ProjectNotFound::ProjectNotFound(std::string_view ref)
    : orvi::Error(std::string(kProjectNotFound) + ": " + std::string(ref)) {}

ReviewNotFound::ReviewNotFound() : orvi::Error(kReviewNotFound) {}

}  // namespace orvi::store
