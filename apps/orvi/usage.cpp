/*
 * Builds the command-line help as one string, walking a fixed table of command forms and setting
 * each explanation in a shared column. Padding is worked out from terminal columns rather than
 * bytes, since the forms mix ASCII with Chinese. The text is returned, not printed.
 */
#include "usage.h"

#include <cstddef>
#include <string_view>

#include "base/text.h"
#include "base/version.h"

namespace orvi::cli {
namespace {

struct Form {
  std::string_view command;
  std::string_view explanation;
};

// Printed in this order.
constexpr Form kForms[] = {
    {"orvi", "打开 Web 工作台（按需在后台启动）"},
    {"orvi web [--port 3789] [--no-browser]", "后台启动 Web 服务并打开浏览器"},
    {"orvi ls [--q1|--q2|--q3|--q4] [-s 板块] [--all] [--done]",
     "按象限列出事项（默认只看未完成）"},
    {"orvi add [-q q1] [-s 板块] [-o 负责人] [-d 截止日] \"事项标题\"", "新增一项事项"},
    {"orvi do [--yes] \"自然语言指令\"", "自然语言记事或更新进展（do 可省略）"},
    {"orvi brief", "生成今日简报"},
    {"orvi memory ls", "列出本地长期记忆"},
    {"orvi memory add [-c rule|people|preference|context|decision] [-t 标题] \"内容\"",
     "写入一条长期记忆（分类默认 context）"},
    {"orvi remind ls", "列出待触发或未处理的提醒"},
    {"orvi remind add [-at \"YYYY-MM-DD HH:MM\"] \"提醒内容\"", "设定提醒（默认一小时后）"},
    {"orvi remind check", "立即执行一次主动巡检"},
    {"orvi mount ls", "列出已挂载的本地资料目录"},
    {"orvi mount add [-d 描述] <别名> <路径>", "挂载本地资料目录"},
    {"orvi mount rm <别名>", "取消挂载（不改动本地原文件）"},
    {"orvi start [--port 3789]", "在后台启动 Web 服务"},
    {"orvi stop", "停止后台服务"},
    {"orvi restart", "重启后台服务"},
    {"orvi status [--port 3789]", "查看服务、数据库、AI 引擎与挂载状态"},
    {"orvi -v | --version", "显示版本"},
};

// Where explanations start. A longer form gets its explanation on the next
// line, so that the text stays within 80 columns.
constexpr std::size_t kExplanationColumn = 44;

// Terminal columns: CJK and full-width characters take two.
std::size_t displayWidth(std::string_view s) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    // The loop ends only because DecodeRune moves pos past the character it reads.
    char32_t c = base::DecodeRune(s, pos);
    // "<别名>" gives 1 + 2 + 2 + 1 = 6 columns, though it is 8 bytes in UTF-8.
    bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                (c >= 0xFFE0 && c <= 0xFFE6);
    width += wide ? 2 : 1;
  }
  return width;
}

}  // namespace

std::string UsageText() {
  std::string text = "Orvi (";
  text += kVersion;
  text += ") · 本地私密个人智能助理（四象限事项、记忆与提醒）\n\n";
  text += "用法：\n";
  for (const Form& form : kForms) {
    // The 2 is the indent appended just below; change both together.
    const std::size_t width = 2 + displayWidth(form.command);
    text += "  ";
    text += form.command;
    // Keeps at least two spaces before the explanation: "orvi web [--port 3789] [--no-browser]" is
    // 37 wide, so width is 39 and 5 spaces follow; a width of 43 would wrap.
    if (width + 2 <= kExplanationColumn) {
      text.append(kExplanationColumn - width, ' ');
    } else {
      text += '\n';
      text.append(kExplanationColumn, ' ');
    }
    text += form.explanation;
    text += '\n';
  }
  text += "\n";
  text += "数据主目录：~/.orvi/（可用环境变量 ORVI_HOME 覆盖）\n";
  // Spaced by hand: the labels above and here both fill 12 columns, matching the 12 spaces below.
  text += "数据库：    ~/.orvi/data/orvi.db\n";
  text += "            SQLite WAL 主库：事项、进展、记忆、提醒与挂载目录\n";
  return text;
}

}  // namespace orvi::cli
