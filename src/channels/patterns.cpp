#include "channels/patterns.h"

#include <re2/re2.h>

namespace orvi::channels {

// Function-local statics: compiled once, on first use, by whichever thread
// gets there first.

const re2::RE2& FeishuMentionPattern() {
  static const re2::RE2 kPattern(R"(@_user_\d+)");
  return kPattern;
}

const re2::RE2& BulletPattern() {
  static const re2::RE2 kPattern(R"((?m)^[ \t]*[•●▪]\s+)");
  return kPattern;
}

const re2::RE2& BlankLinesPattern() {
  static const re2::RE2 kPattern(R"(\n{3,})");
  return kPattern;
}

const re2::RE2& SlackMentionPattern() {
  static const re2::RE2 kPattern(R"(<@[A-Z0-9]+>)");
  return kPattern;
}

const re2::RE2& WeChatUserIDPattern() {
  static const re2::RE2 kPattern(R"(^[a-zA-Z0-9_-]{1,64}$)");
  return kPattern;
}

}  // namespace orvi::channels
