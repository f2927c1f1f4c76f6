/*
 * Derives a card spec from bare text. Line ends are normalised first, then a short opening
 * paragraph may be split off as the title, and only then do the words of title and body choose the
 * template and tag.
 */
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/time.h"
#include "channels/feishu_card.h"

namespace orvi::channels {
namespace {

// A first paragraph that ends within this many bytes may be the title.
constexpr std::size_t kMaxTitleEnd = 80;
// How much of the body the look is chosen from.
constexpr std::size_t kLookRunes = 60;

bool containsAny(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string replaceCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a CR only in front of an LF, so "a\r\n\r\nb" becomes "a\n\nb" and its blank line can
    // be found later; a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string localClock() {
  const base::CivilTime now = base::CurrentZone().ToCivil(base::Now());
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", now.hour, now.minute);
  return buf;
}

}  // namespace

FeishuCardSpec BuildCardFromPlainText(std::string_view text, std::string_view tag) {
  const std::string t = base::TrimSpace(replaceCRLF(text));
  FeishuCardSpec desc;
  desc.Title = "Orvi";
  desc.Body = t;
  const std::size_t gap = t.find("\n\n");
  // `gap` is a byte offset: a title of Chinese characters, at 3 bytes each in UTF-8, passes up to
  // 26 of them.
  if (gap != std::string::npos && gap >= 1 && gap <= kMaxTitleEnd) {
    std::string before = base::TrimSpace(std::string_view(t).substr(0, gap));
    std::string after = base::TrimSpace(std::string_view(t).substr(gap + 2));
    // If either half is empty or the first has several lines, the whole text stays the body under
    // the default title.
    if (!before.empty() && before.find('\n') == std::string::npos && !after.empty()) {
      desc.Title = std::move(before);
      desc.Body = std::move(after);
    }
  }

  const std::string given = base::TrimSpace(tag);
  const std::string probe = desc.Title + " " + base::TruncateRunes(desc.Body, kLookRunes);
  // The order decides when both groups occur: a text with "提醒" and "简报" turns orange. A given tag
  // replaces the default tag but has no say in the template.
  if (containsAny(probe, {"提醒", "巡检", "卡点", "过期"})) {
    desc.Template = "orange";
    desc.Tag = given.empty() ? "主动提醒" : given;
  } else if (containsAny(probe, {"简报", "复盘"})) {
    desc.Template = "indigo";
    desc.Tag = given.empty() ? "简报" : given;
  } else {
    desc.Template = "turquoise";
    desc.Tag = given;
  }
  desc.Footer = "Orvi 本地私密助理 · " + localClock();
  return desc;
}

}  // namespace orvi::channels
