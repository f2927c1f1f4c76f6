#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/records.h"

namespace orvi::server {

// The texts of a project job's run: its prompt, the summary line of its
// report and its notices. Pure functions.

// The first line of a report that still has more than 7 characters once its
// leading heading, bullet, quote and number marks and every "**" are gone,
// cut to 90 characters and "…"; the whole trimmed report, cut the same way,
// when no line has that many.
std::string summarizeReportLine(std::string_view report);

// The lines of the project's open tasks for the prompt, in the given order,
// at most 12: "- [Q1] title（状态:open / 截止:2026-03-06）".
std::vector<std::string> openTaskLines(const std::vector<store::Task>& tasks,
                                       std::string_view project_id);

// What the prompt of a run says about its project.
struct JobPromptContext {
  std::string ProjectName;  // the project's name, else its id
  std::string Goal;         // trimmed; "" leaves its line out
  std::string MountAlias;   // trimmed; "" leaves its line out
  std::vector<std::string> TaskLines;
};

// The inspection prompt around the job's own prompt.
std::string projectJobPrompt(const store::ProjectJob& job, const JobPromptContext& context);

// The notice of a finished run: its title, and its body (the summary, and a
// sentence naming the proposals waiting when there are any).
std::string jobNoticeTitle(std::string_view bot_name, std::string_view project_name,
                           std::string_view job_name);
std::string jobNoticeBody(std::string_view summary, std::size_t actions);

// How a run's notice reaches the chat channels.
struct JobPush {
  enum class Road {
    AllChannels,  // the bridge's push to the configured target
    OneChannel,   // a local channel request POST /channels/send with `request`
  };
  Road road = Road::AllChannels;
  std::string title;
  std::string body;
  base::Json request;  // OneChannel: {"channel", "text", "user_id"}
};

// The push for the job's notify channels ("all" or one channel); none for
// "none".
std::optional<JobPush> jobPushFor(std::string_view notify_channels, const std::string& title,
                                  const std::string& body);

}  // namespace orvi::server
