#pragma once

namespace re2 {
class RE2;
}

namespace orvi::channels {

// The text patterns the channels share, each compiled once on first use and
// then shared by every thread (RE2 is safe for concurrent matching).

// "@_user_1" and the like: Feishu/Lark's mention placeholders in message text.
const re2::RE2& FeishuMentionPattern();
// A round or square bullet mark ("•", "●", "▪") and the white space after it
// at the start of a line.
const re2::RE2& BulletPattern();
// Three or more line feeds in a row.
const re2::RE2& BlankLinesPattern();
// "<@U123ABC>": a Slack user mention.
const re2::RE2& SlackMentionPattern();
// A WeChat local user id: 1 to 64 letters, digits, "_" or "-".
const re2::RE2& WeChatUserIDPattern();

}  // namespace orvi::channels
