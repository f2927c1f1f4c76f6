/*
 * Sends notices to a fake service on a private session bus and checks that SendNotification trims
 * subtitle and body, joins them with " - " when both have text, and passes the title through
 * untouched.
 */
#include "scheduler/notice.h"

#include <string>

#include <gtest/gtest.h>

#include "fakes/fake_notifications.h"

namespace orvi::scheduler {
namespace {

TEST(SendNotificationTest, TheTextJoinsTheTrimmedSubtitleAndBody) {
  testing::PrivateSessionBus bus;
  testing::FakeNotificationService service(bus.address());
  const struct {
    const char* subtitle;
    const char* body;
    const char* text;
  } cases[] = {
      {" 交周报 ", "\u3000周五前\u00a0", "交周报 - 周五前"},
      {"交周报", "  ", "交周报"},
      {"", "周五前", "周五前"},
      {" ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.subtitle) + "|" + c.body);
    // The service keeps the notices of earlier cases, so each case checks for growth by one.
    const std::size_t before = service.Notices().size();
    SendNotification("  Orvi 提醒 ", c.subtitle, c.body);
    ASSERT_EQ(service.Notices().size(), before + 1);
    EXPECT_EQ(service.Notices().back().summary, "  Orvi 提醒 ") << "the title goes as given";
    EXPECT_EQ(service.Notices().back().body, c.text);
  }
}

}  // namespace
}  // namespace orvi::scheduler
