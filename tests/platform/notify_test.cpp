/*
 * Sends notices with ShowNotice over a private session bus and checks what a fake notification
 * service received, or which error came back. The fixture starts a bus for each test, and the test
 * puts a service on it before showing a notice, or leaves it out to provoke a failure. failureOf
 * turns a NoticeError into text, so that failures compare as strings.
 */
#include "platform/notify.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_notifications.h"
#include "support/temp_home.h"

namespace orvi::platform {
namespace {

using orvi::testing::FakeNotificationService;
using orvi::testing::PrivateSessionBus;
using orvi::testing::ReceivedNotice;
using orvi::testing::ScopedEnv;
using ::testing::HasSubstr;

// Long enough that a slow machine does not fail tests that expect an answer. Tests of the limit
// itself pass a short one.
constexpr std::chrono::milliseconds kPatient = std::chrono::seconds(20);

// The message of the NoticeError that showing a notice throws, or "<shown>".
std::string failureOf(const std::string& title, const std::string& text,
                      std::chrono::milliseconds limit = kPatient) {
  try {
    // Exceptions of other types are not caught, so they fail the test instead of passing for a
    // notice failure.
    ShowNotice(title, text, limit);
  } catch (const NoticeError& e) {
    return e.what();
  }
  return "<shown>";
}

class NotifyTest : public ::testing::Test {
 protected:
  // Held by pointer so that a test can end the bus and start another halfway through.
  std::unique_ptr<PrivateSessionBus> bus_ = std::make_unique<PrivateSessionBus>();
};

TEST_F(NotifyTest, ShowsTheTitleAndTextAsOrvi) {
  FakeNotificationService service(bus_->address());

  ShowNotice("Orvi 提醒", "交周报 - 周五前发出", kPatient);

  const std::vector<ReceivedNotice> got = service.Notices();
  // An ASSERT, because the lines below read the first element.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app_name, "Orvi");
  EXPECT_EQ(got[0].summary, "Orvi 提醒");
  EXPECT_EQ(got[0].body, "交周报 - 周五前发出");
  EXPECT_EQ(got[0].icon, "dialog-information");
  // In milliseconds, so the notice asks to stay for four seconds.
  EXPECT_EQ(got[0].expire_timeout, 4000);
}

TEST_F(NotifyTest, TextShowsAsWrittenWhateverTheServiceReadsItAs) {
  const struct {
    const char* label;
    bool markup;
    std::string text;
    std::string want;
  } cases[] = {
      {"markup is escaped for a service that reads it", true, "a < b & <b>c</b>",
       "a &lt; b &amp; &lt;b&gt;c&lt;/b&gt;"},
      {"plain text stays for one that does not", false, "a < b & <b>c</b>", "a < b & <b>c</b>"},
      {"invalid UTF-8 is replaced, not sent", false, "bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case has its own service, gone at the end of the round. That keeps the list at one
    // notice and shows that the markup setting of an earlier service is not carried over.
    FakeNotificationService service(bus_->address(), {.body_markup = c.markup});
    ShowNotice("T", c.text, kPatient);
    ASSERT_EQ(service.Notices().size(), 1u);
    EXPECT_EQ(service.Notices()[0].body, c.want);
  }
}

TEST_F(NotifyTest, MissingServiceOrBusIsAFailureOfTheNoticeAlone) {
  // The bus is running here but nobody on it offers notifications, which has to read differently
  // from having no bus.
  EXPECT_EQ(failureOf("T", "x"), "no notification service on the session bus");

  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvi-test-bus");
  EXPECT_THAT(failureOf("T", "x"), HasSubstr("no session bus"));
}

TEST_F(NotifyTest, ARefusalIsReportedWithTheServicesWords) {
  FakeNotificationService service(bus_->address(), {.refuse = true});
  EXPECT_EQ(failureOf("T", "x"), "refused by the test");
}

TEST_F(NotifyTest, GivesUpAtItsLimitAndServesAgainAfterwards) {
  FakeNotificationService service(bus_->address(), {.hold = true});
  EXPECT_EQ(failureOf("first", "x", std::chrono::milliseconds(200)),
            "no answer from the notification service within 200ms");
  // Queued behind the hanging one and given up as well, so never shown.
  EXPECT_EQ(failureOf("second", "x", std::chrono::milliseconds(200)),
            "no answer from the notification service within 200ms");
  // The caller gave up on its own clock, so the arrival of the first notice is awaited separately.
  service.WaitForNotices(1);

  service.Release();
  ShowNotice("third", "x", kPatient);

  std::vector<std::string> summaries;
  for (const ReceivedNotice& n : service.Notices()) summaries.push_back(n.summary);
  // The first was delivered although its caller had stopped waiting; the second must be absent.
  EXPECT_EQ(summaries, (std::vector<std::string>{"first", "third"}));
}

TEST_F(NotifyTest, ANewSessionBusServesOnceTheOldOneHasGone) {
  {
    FakeNotificationService service(bus_->address());
    ShowNotice("on the first bus", "x", kPatient);
  }
  // Ended explicitly first: assigning alone would start the new bus while the old one was still
  // running.
  bus_.reset();
  bus_ = std::make_unique<PrivateSessionBus>();

  FakeNotificationService service(bus_->address());
  ShowNotice("on the second bus", "x", kPatient);
  ASSERT_EQ(service.Notices().size(), 1u);
  EXPECT_EQ(service.Notices()[0].summary, "on the second bus");
}

}  // namespace
}  // namespace orvi::platform
