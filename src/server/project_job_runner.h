#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "store/records.h"

namespace orvi::server {

struct Services;

// One run of a project job: the inspection prompt around the job's project,
// one engine run without conversation, the answer stored as a message whose
// actions wait for the owner, the run recorded, the notices, and the sync
// event.

// What a run left behind.
struct ProjectJobOutcome {
  store::ProjectJobRun Run;                        // as recorded
  std::optional<store::AssistantMessage> Message;  // none when it could not be stored
};

// The texts a run is refused with.
inline constexpr char kProjectJobMissing[] = "定时任务不存在";
inline constexpr char kProjectJobBusy[] = "该定时任务正在执行中，请稍候";

// Runs the job with that id now, started by `trigger` ("manual" or
// "schedule"), and returns when its desktop notice has been shown. Throws
// orvi::Error kProjectJobMissing, kProjectJobBusy while another run of the
// job is under way in this process, or a store error when the job cannot be
// read or the run cannot be recorded (nothing is announced then). `s` must
// outlive the run.
ProjectJobOutcome executeProjectJob(Services& s, const std::string& job_id,
                                    const std::string& trigger);

// For a service with a scheduler: marks the runs a service that ended
// mid-run left unfinished, then gives the scheduler its job runner, which
// runs executeProjectJob and drops its outcome. The scheduler must be stopped
// before `s` goes.
void installProjectJobRunner(Services& s);

}  // namespace orvi::server
