/*
 * Builds the wording of scans, fired reminders and the weekly review from settings and counts,
 * without reading the store or the clock. The scan's path is the longest: counts above zero become
 * parts, the parts become the summary, and the titles are set beside it in the same language.
 */
#include "scheduler/scan_texts.h"

#include <vector>

#include "base/text.h"

namespace orvi::scheduler {
namespace {

std::string n(std::int64_t value) {
  return std::to_string(value);
}

std::string joinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += " · ";
    out += part;
  }
  return out;
}

}  // namespace

std::string botName(const store::Settings& settings) {
  std::string bot = store::TrimmedSetting(settings, "bot_name");
  return bot.empty() ? "Orvi" : bot;
}

std::string reminderDefaultBody(const std::string& bot) {
  return "已到达设定提醒时间，点击打开 " + bot + " 查看处理。";
}

std::string weeklyReviewBody(std::int64_t open, std::int64_t open_q1, std::int64_t done) {
  return "本周复盘时间到：当前进行中 " + n(open) + " 项（Q1 " + n(open_q1) + " 项）、已完成 " +
         n(done) + " 项，点击进入「进展复盘」一键导出周会纪要。";
}

ScanTexts scanTexts(const store::Settings& settings, const ScanCounts& counts,
                    const std::string& month_day_minute) {
  // Other English tags, such as "en-GB", get the Chinese texts too.
  const bool english = base::EqualFoldAscii(store::TrimmedSetting(settings, "ui_lang"), "en-US");
  const std::string bot = botName(settings);
  std::vector<std::string> parts;
  ScanTexts texts;
  if (english) {
    // The scan counts each condition by itself, so one task can appear in several parts and the
    // numbers need not add up to a number of tasks.
    if (counts.overdue > 0) parts.push_back(n(counts.overdue) + " overdue");
    if (counts.today > 0) parts.push_back(n(counts.today) + " due today");
    if (counts.blocked > 0) parts.push_back(n(counts.blocked) + " blocked");
    if (counts.stale > 0) {
      parts.push_back(n(counts.stale) + " stale Q1 (>" + n(counts.stale_days) + "d)");
    }
    // With 2 overdue and 1 blocked this reads "Proactive scan: 2 overdue · 1 blocked."
    texts.summary = parts.empty()
                        ? "All active items look steady with no overdue or blocked alerts."
                        : "Proactive scan: " + joinParts(parts) + ".";
    // The time belongs in the title, not the summary: the scan looks for a recent alert by its
    // summary, and a text that changed with the minute would hide a repeat.
    texts.alert_title = bot + " Proactive Scan (" + month_day_minute + ")";
    texts.notice_title = bot + " · Proactive Scan";
    texts.notice_subtitle = "Daily Check";
    texts.push_title = bot + " · Daily Proactive Scan";
  } else {
    if (counts.overdue > 0) parts.push_back("已过期 " + n(counts.overdue) + " 项");
    if (counts.today > 0) parts.push_back("今日到期 " + n(counts.today) + " 项");
    if (counts.blocked > 0) parts.push_back("阻塞卡点 " + n(counts.blocked) + " 项");
    if (counts.stale > 0) {
      // The days come before the count here, the reverse of the English part.
      parts.push_back("Q1 滞留超过 " + n(counts.stale_days) + " 天未更新 " + n(counts.stale) +
                      " 项");
    }
    texts.summary = parts.empty() ? "全部活跃事项状态平稳，暂无过期或阻塞急件。"
                                  : "巡检发现：" + joinParts(parts) + "。";
    texts.alert_title = bot + " 主动巡检（" + month_day_minute + "）";
    texts.notice_title = bot + " · 主动巡检";
    texts.notice_subtitle = "每日主动巡检";
    texts.push_title = bot + " · 每日主动巡检";
  }
  texts.has_parts = !parts.empty();
  return texts;
}

}  // namespace orvi::scheduler
