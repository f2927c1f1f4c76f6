/*
 * Pins down the JSON form of the store's records in both directions. The golden tests fill a
 * record, turn it into a tree with ToJson and compare the dumped text byte by byte, so member
 * names, their order and the choice between leaving out, null and an empty value are all part of
 * the contract. The decode tests feed hand-written JSON to Decode and check what is accepted,
 * defaulted or refused. The last two tests tie the paths together: WriteJson must give the same
 * text as the tree, and reading that text must give back an equal record.
 */
#include "store/records.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace orvi::store {
namespace {

std::string dump(const base::Json& j) {
  return base::Dump(j);
}

template <class T>
T decode(const std::string& text) {
  return Decode<T>(base::Parse(text));
}

// What WriteJson writes for a record.
template <class T>
std::string written(const T& record) {
  std::string text;
  // The writer fills `text` as it goes, so `text` has to be declared first and outlive it.
  base::JsonText out(text);
  WriteJson(out, record);
  return text;
}

// Writing a record and reading it back gives the same record, and the text
// written straight is the tree's text, so the three cannot drift apart.
template <class T>
void expectRoundTrip(const T& record) {
  // A member left out because it is empty must come back as its default, or the two records
  // differ.
  EXPECT_EQ(Decode<T>(base::Parse(base::Dump(ToJson(record)))), record);
  // Texts are compared, not trees, so WriteJson must also put the members in the same order as
  // ToJson.
  EXPECT_EQ(written(record), base::Dump(ToJson(record)));
}

// ---- Golden forms ----------------------------------------------------------

TEST(RecordJsonTest, TaskLeavesOutEmptyProjectFieldsAndWritesDoneItemsAsList) {
  Task t;
  t.ID = "t_1";
  t.Quad = "q1";
  t.Sector = "产品研发";
  t.Title = "写方案";
  t.Status = "open";
  // The three project members, the completion time and the updates vanish when empty, but owner,
  // due and note stay as "". A reader can count on those being present.
  EXPECT_EQ(dump(ToJson(t)),
            R"({"id":"t_1","quad":"q1","sector":"产品研发","title":"写方案","owner":"",)"
            R"("due":"","dueDate":"","status":"open","priority":0,"note":"","doneItems":[],)"
            R"("sourceLink":"","createdAt":"","updatedAt":"","updateCount":0})");
}

TEST(RecordJsonTest, TaskWithProjectAndLog) {
  TaskUpdate u;
  u.ID = 7;
  u.TaskID = "t_1";
  u.UpdateType = "progress";
  u.Content = "初稿完成";
  u.Source = "manual";
  u.CreatedAt = "2026-03-01T08:30:00Z";
  Task t;
  t.ID = "t_1";
  t.Quad = "q2";
  t.Sector = "S";
  t.ProjectID = "p_1";
  t.ProjectName = "Alpha";
  t.ProjectColor = "#ABCDEF";
  t.Title = "T";
  t.Status = "done";
  t.Priority = 3;
  t.DoneItems = {"a", "b"};
  t.CompletedAt = "2026-03-02T00:00:00Z";
  t.UpdateCount = 1;
  t.LatestUpdate = u;
  t.Updates = {u};
  // The same text is expected twice below, once as the latest update and once inside the list. Its
  // joined task fields are empty and therefore absent.
  const std::string update =
      R"({"id":7,"taskId":"t_1","updateType":"progress","content":"初稿完成","rawInput":"",)"
      R"("source":"manual","createdAt":"2026-03-01T08:30:00Z"})";
  // Neighbouring literals are joined before any + applies, so `update` lands exactly behind
  // "latestUpdate": and inside the brackets.
  EXPECT_EQ(dump(ToJson(t)),
            R"({"id":"t_1","quad":"q2","sector":"S","projectId":"p_1","projectName":"Alpha",)"
            R"("projectColor":"#ABCDEF","title":"T","owner":"","due":"","dueDate":"",)"
            R"("status":"done","priority":3,"note":"","doneItems":["a","b"],"sourceLink":"",)"
            R"("createdAt":"","updatedAt":"","completedAt":"2026-03-02T00:00:00Z",)"
            R"("updateCount":1,"latestUpdate":)" +
                update + R"(,"updates":[)" + update + "]}");
}

TEST(RecordJsonTest, TaskUpdateWritesJoinedTaskFieldsOnlyWhenFilled) {
  TaskUpdate u;
  u.ID = 1;
  u.TaskID = "t_1";
  u.TaskTitle = "T";
  u.TaskStatus = "open";
  // Each joined field is decided by itself: title and status appear although the other joined
  // fields are empty.
  EXPECT_EQ(dump(ToJson(u)),
            R"({"id":1,"taskId":"t_1","taskTitle":"T","taskStatus":"open","updateType":"",)"
            R"("content":"","rawInput":"","source":"","createdAt":""})");
}

// In a patch, null stands for a field that was not given and "" for one given as empty, so the two
// must not be merged. The two plain text members of TaskPatch cannot express absence and are
// written as "".
TEST(RecordJsonTest, PatchesWriteAbsentFieldsAsNull) {
  TaskPatch tp;
  tp.Title = "";
  EXPECT_EQ(dump(ToJson(tp)),
            R"({"quad":null,"sector":null,"projectId":null,"title":"","owner":null,"due":null,)"
            R"("dueDate":null,"status":null,"note":null,"sourceLink":null,"doneItems":null,)"
            R"("addDoneItem":"","progressNote":""})");
  // The flag, not the content of the list, decides between null and a list: with it set, an empty
  // DoneItems is written as [].
  tp.HasDoneItems = true;
  EXPECT_EQ(base::Dump(ToJson(tp)["doneItems"]), "[]");

  ProjectPatch pp;
  pp.Status = "paused";
  EXPECT_EQ(dump(ToJson(pp)),
            R"({"name":null,"slug":null,"sector":null,"status":"paused","color":null,)"
            R"("owner":null,"dueDate":null,"goal":null,"mountAlias":null,)"
            R"("externalSource":null,"externalId":null})");

  MemoryPatch mp;
  // False and "" are given values here and must not turn into null.
  mp.Pinned = false;
  mp.ExpiresAt = "";
  EXPECT_EQ(dump(ToJson(mp)),
            R"({"category":null,"title":null,"content":null,"pinned":false,"expiresAt":"",)"
            R"("scopeTag":null})");

  ProjectJobPatch jp;
  jp.Enabled = true;
  EXPECT_EQ(dump(ToJson(jp)),
            R"({"name":null,"scheduleKind":null,"scheduleExpr":null,"prompt":null,)"
            R"("notifyChannels":null,"enabled":true})");
}

// The three maps are written as {} when empty, so a reader can index them without testing for
// their presence.
TEST(RecordJsonTest, StatsAlwaysWritesItsMaps) {
  Stats s;
  EXPECT_EQ(dump(ToJson(s)),
            R"({"total":0,"open":0,"done":0,"blocked":0,"partialProgress":0,"mountsCount":0,)"
            R"("memoriesCount":0,"projectsCount":0,"activeProjectsCount":0,)"
            R"("activeAlertsCount":0,"byQuad":{},"bySector":{},"byProject":{}})");
  // Maps keyed by data come in byte order of their keys.
  s.ByQuad = {{"q2", 1}, {"q1", 2}};
  // The numbers are total, open and done. "A" comes before "销售" since its first byte, 0x41, is
  // lower than that of the Chinese key.
  s.BySector = {{"销售", {3, 2, 1}}, {"A", {1, 1, 0}}};
  const base::Json j = ToJson(s);
  EXPECT_EQ(dump(j["byQuad"]), R"({"q1":2,"q2":1})");
  EXPECT_EQ(dump(j["bySector"]),
            R"({"A":{"total":1,"open":1,"done":0},"销售":{"total":3,"open":2,"done":1}})");
}

// Nothing is left out here, unlike in a task: empty texts and zero counts are written too.
TEST(RecordJsonTest, ProjectWritesEveryMember) {
  Project p;
  p.ID = "p_1";
  p.Name = "Alpha";
  p.Status = "active";
  p.Color = "#22c55e";
  EXPECT_EQ(dump(ToJson(p)),
            R"({"id":"p_1","name":"Alpha","slug":"","sector":"","status":"active",)"
            R"("color":"#22c55e","owner":"","dueDate":"","goal":"","mountAlias":"",)"
            R"("externalSource":"","externalId":"","createdAt":"","updatedAt":"",)"
            R"("totalTasks":0,"openTasks":0,"doneTasks":0,"blockedTasks":0})");
}

// The two flags differ: a false pinned is written, a false expired is left out. When present,
// expiry, scope and expired stand before the times, not at the end.
TEST(RecordJsonTest, MemoryLeavesOutExpiryScopeAndExpiredWhenEmpty) {
  Memory m;
  m.ID = 3;
  m.Category = "rule";
  m.Title = "标题";
  m.Content = "内容";
  m.Source = "manual";
  EXPECT_EQ(dump(ToJson(m)),
            R"({"id":3,"category":"rule","title":"标题","content":"内容","pinned":false,)"
            R"("source":"manual","createdAt":"","updatedAt":""})");
  m.Pinned = true;
  m.ExpiresAt = "2026-12-31";
  m.ScopeTag = "q4";
  m.Expired = true;
  EXPECT_EQ(dump(ToJson(m)),
            R"({"id":3,"category":"rule","title":"标题","content":"内容","pinned":true,)"
            R"("source":"manual","expiresAt":"2026-12-31","scopeTag":"q4","expired":true,)"
            R"("createdAt":"","updatedAt":""})");
}

TEST(RecordJsonTest, MemorySuggestionWritesSavedOnlyWhenTrue) {
  // The last two values are pinned and saved; a false pinned is written all the same.
  MemorySuggestion s{"people", "张三", "负责销售", false, false};
  EXPECT_EQ(dump(ToJson(s)),
            R"({"category":"people","title":"张三","content":"负责销售","pinned":false})");
  s.Saved = true;
  EXPECT_EQ(dump(ToJson(s)),
            R"({"category":"people","title":"张三","content":"负责销售","pinned":false,)"
            R"("saved":true})");
}

TEST(RecordJsonTest, ReminderLeavesOutTaskAndFireTimeWhenEmpty) {
  Reminder r;
  r.ID = 9;
  r.Kind = "custom";
  r.Title = "开会";
  r.RemindAt = "2026-12-22 09:00";
  r.Status = "pending";
  r.CreatedAt = "2026-12-21T01:00:00Z";
  // The empty body and the false notified flag are written; just the task id and the fire time
  // depend on having a value.
  EXPECT_EQ(dump(ToJson(r)),
            R"({"id":9,"kind":"custom","title":"开会","body":"","remindAt":"2026-12-22 09:00",)"
            R"("status":"pending","notified":false,"createdAt":"2026-12-21T01:00:00Z"})");
  r.TaskID = "t_1";
  r.FiredAt = "2026-12-22T01:00:00Z";
  const base::Json j = ToJson(r);
  EXPECT_EQ(j["taskId"], "t_1");
  EXPECT_EQ(j["firedAt"], "2026-12-22T01:00:00Z");
}

// Type and summary are written even when empty, so an action can be recognised by them. The
// optional flags are left out when unset.
TEST(RecordJsonTest, ActionWritesOnlyTypeAndSummaryWhenOtherwiseEmpty) {
  Action a;
  a.Type = "create_task";
  EXPECT_EQ(dump(ToJson(a)), R"({"type":"create_task","summary":""})");
  // A given false flag is a value, not an empty one.
  a.Done = false;
  a.MemoryPinned = true;
  // DoneList appears in the JSON as doneItems, and the output follows the record's own member
  // order, not the order of these assignments.
  a.DoneList = {"x"};
  a.Channel = "all";
  EXPECT_EQ(dump(ToJson(a)), R"({"type":"create_task","summary":"","done":false,"doneItems":["x"],)"
                             R"("memoryPinned":true,"channel":"all"})");
}

// Actions are written as [] when there are none, whereas used tools and memory suggestions are
// left out until they hold something.
TEST(RecordJsonTest, AssistantMessageAlwaysWritesActions) {
  AssistantMessage m;
  m.ID = 1;
  m.Role = "user";
  m.InputMode = "text";
  m.Content = "你好";
  EXPECT_EQ(dump(ToJson(m)),
            R"({"id":1,"role":"user","inputMode":"text","content":"你好","actions":[],)"
            R"("applied":0,"canUndo":false,"engine":"","createdAt":""})");
  m.UsedTools = {"PMS · query"};
  // The suggestion's rule holds when nested as well: its saved flag is false and so does not show
  // up.
  m.MemorySuggestions = {{"rule", "t", "c", true, false}};
  const base::Json j = ToJson(m);
  EXPECT_EQ(dump(j["usedTools"]), R"(["PMS · query"])");
  EXPECT_EQ(dump(j["memorySuggestions"]),
            R"([{"category":"rule","title":"t","content":"c","pinned":true}])");
}

TEST(RecordJsonTest, ApplyResultWritesResultsAsListWithSortedMembers) {
  ApplyResult r;
  EXPECT_EQ(dump(ToJson(r)), R"({"appliedCount":0,"results":[]})");
  r.AppliedCount = 1;
  // Each result is a free map from names to JSON values, so text and flags may mix. Its members
  // come out sorted by name: type is given first here but written last, after taskId and title.
  r.Results = {{{"type", "create_task"}, {"taskId", "t_1"}, {"title", "T"}},
               {{"type", "update_task"}, {"skipped", true}, {"reason", "未找到对应事项"}}};
  EXPECT_EQ(dump(ToJson(r)),
            R"({"appliedCount":1,"results":[{"taskId":"t_1","title":"T","type":"create_task"},)"
            R"({"reason":"未找到对应事项","skipped":true,"type":"update_task"}]})");
}

// The members describing the last run are tested one by one, not as a group. With a time, a status
// and a message id set but no error, lastError must still be absent.
TEST(RecordJsonTest, ProjectJobLeavesOutTheLastRunUntilThereIsOne) {
  ProjectJob j;
  j.ID = "job_1";
  j.ProjectID = "p_1";
  j.Name = "日报";
  j.ScheduleKind = "daily";
  j.ScheduleExpr = "08:30";
  j.Prompt = "总结";
  j.NotifyChannels = "all";
  j.Enabled = true;
  EXPECT_EQ(dump(ToJson(j)),
            R"({"id":"job_1","projectId":"p_1","name":"日报","scheduleKind":"daily",)"
            R"("scheduleExpr":"08:30","prompt":"总结","notifyChannels":"all","enabled":true,)"
            R"("createdAt":"","updatedAt":""})");
  j.LastRunAt = "2026-03-01T00:30:00Z";
  j.LastStatus = "ok";
  j.LastMessageID = 12;
  const base::Json out = ToJson(j);
  EXPECT_EQ(out["lastMessageId"], 12);
  EXPECT_FALSE(out.contains("lastError"));
}

// A zero messageId is written here, although a job leaves out its lastMessageId when there is
// none. Job name, error and finish time are left out when empty, but an empty start time is not.
TEST(RecordJsonTest, ProjectJobRunAlwaysWritesUsedTools) {
  ProjectJobRun r;
  r.ID = 2;
  r.JobID = "job_1";
  r.ProjectID = "p_1";
  r.Trigger = "manual";
  r.Status = "ok";
  EXPECT_EQ(dump(ToJson(r)),
            R"({"id":2,"jobId":"job_1","projectId":"p_1","trigger":"manual","status":"ok",)"
            R"("summary":"","report":"","messageId":0,"actionsCount":0,"usedTools":[],)"
            R"("engine":"","startedAt":""})");
  r.JobName = "日报";
  r.Error = "超时";
  r.FinishedAt = "2026-03-01T00:31:00Z";
  const base::Json out = ToJson(r);
  EXPECT_EQ(out["jobName"], "日报");
  EXPECT_EQ(out["error"], "超时");
  EXPECT_EQ(out["finishedAt"], "2026-03-01T00:31:00Z");
}

// The metrics form an object of their own inside the review, with zeros written out.
TEST(RecordJsonTest, PeriodicReviewNestsItsMetrics) {
  PeriodicReview r;
  r.ID = 1;
  r.PeriodType = "weekly";
  r.PeriodKey = "2026-W09";
  r.Metrics.Q1Open = 2;
  EXPECT_EQ(dump(ToJson(r)),
            R"({"id":1,"periodType":"weekly","periodKey":"2026-W09","title":"","summary":"",)"
            R"("content":"","metrics":{"doneInPeriod":0,"updatesInPeriod":0,"openTotal":0,)"
            R"("blockedTotal":0,"q1Open":2,"activeProjects":0},"engine":"","createdAt":"",)"
            R"("updatedAt":""})");
}

TEST(RecordJsonTest, MaterialDigestWritesKeyPointsAndLeavesOutMessageZero) {
  MaterialDigest d;
  d.RelPath = "tormel/a.md";
  d.Source = "web";
  EXPECT_EQ(dump(ToJson(d)),
            R"({"relPath":"tormel/a.md","title":"","summary":"","details":"","keyPoints":[],)"
            R"("actionCount":0,"memoryCount":0,"source":"web","engine":"","createdAt":"",)"
            R"("updatedAt":""})");
  // Zero means that no message belongs to the digest and leaves the member out; any real id brings
  // it in.
  d.MessageID = 4;
  EXPECT_EQ(ToJson(d)["messageId"], 4);
}

TEST(RecordJsonTest, MountWritesEveryMember) {
  // The two flags are enabled and exists, in that order; the false one is written as well.
  Mount m{1, "tormel", "/data/x", "", true, false, "2026-03-01T00:00:00Z"};
  EXPECT_EQ(dump(ToJson(m)),
            R"({"id":1,"alias":"tormel","path":"/data/x","description":"","enabled":true,)"
            R"("exists":false,"createdAt":"2026-03-01T00:00:00Z"})");
}

// Empty key, headers, env and envKeys are left out, while args and tools become []. The apiKeySet
// flag is written either way, so a reader can tell whether a key exists without seeing it.
TEST(RecordJsonTest, McpAppWithoutSecretsWritesArgsAndToolsButNoHeadersOrEnv) {
  MCPApp a;
  a.ID = "pms";
  a.Name = "PMS";
  a.Transport = "http";
  a.URL = "https://pms.example/mcp";
  a.AuthType = "bearer";
  a.AuthHeader = "Authorization";
  a.Permission = "read_only";
  a.Enabled = true;
  a.LastStatus = "unknown";
  EXPECT_EQ(dump(ToJson(a)),
            R"({"id":"pms","name":"PMS","description":"","transport":"http",)"
            R"("url":"https://pms.example/mcp","authType":"bearer","authHeader":"Authorization",)"
            R"("apiKeySet":false,"command":"","args":[],"permission":"read_only",)"
            R"("enabled":true,"lastStatus":"unknown","lastError":"","serverInfo":"",)"
            R"("instructions":"","tools":[],"lastCheckedAt":"","createdAt":"","updatedAt":""})");
  // Once filled, the key and the header and env values are written as they are, so clearing them
  // is up to whoever passes the record on.
  a.APIKey = "k";
  a.APIKeySet = true;
  a.Headers = {{"X-B", "2"}, {"X-A", "1"}};
  a.Env = {{"TOKEN", "t"}};
  a.EnvKeys = {"TOKEN"};
  // Tools keep their given order, while headers are sorted by name. An empty tool description is
  // left out.
  a.Tools = {{"query", ""}, {"list", "列出"}};
  const base::Json j = ToJson(a);
  EXPECT_EQ(j["apiKey"], "k");
  EXPECT_EQ(dump(j["headers"]), R"({"X-A":"1","X-B":"2"})");
  EXPECT_EQ(dump(j["env"]), R"({"TOKEN":"t"})");
  EXPECT_EQ(dump(j["envKeys"]), R"(["TOKEN"])");
  EXPECT_EQ(dump(j["tools"]), R"([{"name":"query"},{"name":"list","description":"列出"}])");
}

// ---- Reading ---------------------------------------------------------------

TEST(RecordDecodeTest, TaskPatchTellsMissingNullAndPresentApart) {
  // Null is not treated alike for both members: a null title counts as missing, but a null
  // doneItems counts as given with an empty list. Only a body without the member leaves
  // HasDoneItems false.
  const struct {
    const char* body;
    bool has_done_items;
    std::vector<std::string> done_items;
    std::optional<std::string> title;
  } cases[] = {
      {R"({})", false, {}, std::nullopt},
      {R"({"title": "x"})", false, {}, "x"},
      {R"({"title": null})", false, {}, std::nullopt},
      {R"({"title": ""})", false, {}, ""},
      {R"({"doneItems": null})", true, {}, std::nullopt},
      {R"({"doneItems": []})", true, {}, std::nullopt},
      {R"({"DONEITEMS": ["a", "b"], "Title": "y"})", true, {"a", "b"}, "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TaskPatch p = decode<TaskPatch>(c.body);
    EXPECT_EQ(p.HasDoneItems, c.has_done_items);
    EXPECT_EQ(p.DoneItems, c.done_items);
    EXPECT_EQ(p.Title, c.title);
  }
}

// Nothing is converted silently: 1.5 is not cut to 1, and 9223372036854775808, one above the
// largest signed 64-bit number, does not wrap. For a nested record the message names the inner
// member, "type", not the list around it.
TEST(RecordDecodeTest, MemberOfTheWrongTypeIsRefusedByName) {
  const struct {
    const char* label;
    // Each row decodes into its own record type, so the call is wrapped in a function to fit one
    // table.
    std::function<void()> read;
    const char* member;
  } cases[] = {
      {"number for text", [] { decode<TaskPatch>(R"({"title": 5})"); }, "title"},
      {"text for a list", [] { decode<TaskPatch>(R"({"doneItems": "a"})"); }, "doneItems"},
      {"number inside a text list", [] { decode<TaskPatch>(R"({"doneItems": ["a", 1]})"); },
       "doneItems"},
      {"text for a flag", [] { decode<Action>(R"({"type": "x", "done": "yes"})"); }, "done"},
      {"fraction for an integer", [] { decode<Memory>(R"({"id": 1.5})"); }, "id"},
      {"integer beyond 64 bits", [] { decode<Memory>(R"({"id": 9223372036854775808})"); }, "id"},
      {"wrong type inside a nested record",
       [] { decode<AssistantMessage>(R"({"actions": [{"type": 1}]})"); }, "type"},
      {"list for a map", [] { decode<MCPApp>(R"({"headers": ["a"]})"); }, "headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      c.read();
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const base::JsonError& e) {
      // The quotes are part of the search; without them a short name like id could match inside
      // another word of the message.
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + c.member + "\""), std::string::npos)
          << e.what();
    }
  }
}

// A null in place of a record is accepted and yields the defaults, while a list or a text is an
// error.
TEST(RecordDecodeTest, AValueThatIsNotAnObjectIsRefusedAndNullGivesDefaults) {
  EXPECT_THROW(decode<Reminder>("[]"), base::JsonError);
  EXPECT_THROW(decode<Reminder>(R"("text")"), base::JsonError);
  EXPECT_EQ(decode<Reminder>("null"), Reminder{});
}

TEST(RecordDecodeTest, NamesMatchWithoutRegardToCaseAndTheLastOneCounts) {
  // Summary and summary count as the same member, so the later "b" replaces "a". The unknown
  // member is skipped without an error.
  Action a = decode<Action>(R"({"TYPE": "save_memory", "Summary": "a", "summary": "b",)"
                            R"( "memoryPinned": false, "unknown": 1})");
  EXPECT_EQ(a.Type, "save_memory");
  EXPECT_EQ(a.Summary, "b");
  // An unset optional does not equal false, so this also proves that the false was stored as a
  // given value.
  EXPECT_EQ(a.MemoryPinned, false);
  EXPECT_EQ(a.Done, std::nullopt);
}

// For these optional fields null reads the same as leaving the member out, but "" is kept as a
// given empty text. Losing that difference would make an emptied expiry look untouched.
TEST(RecordDecodeTest, MemoryPatchKeepsNullAsNotGiven) {
  MemoryPatch p = decode<MemoryPatch>(R"({"pinned": null, "expiresAt": "", "scopeTag": null})");
  EXPECT_EQ(p.Pinned, std::nullopt);
  EXPECT_EQ(p.ExpiresAt, "");
  EXPECT_EQ(p.ScopeTag, std::nullopt);
}

// Metrics are read leniently, unlike the other records tested here: the text "3", the fraction
// 1.5, the null and the two missing members each become 0, and just openTotal keeps its 4. Even a
// list in place of the object gives zeros instead of an error.
TEST(RecordDecodeTest, ReviewMetricsReadWrongOrMissingMembersAsZero) {
  ReviewMetrics m = decode<ReviewMetrics>(
      R"({"doneInPeriod": "3", "openTotal": 4, "q1Open": 1.5, "activeProjects": null})");
  EXPECT_EQ(m, (ReviewMetrics{0, 0, 4, 0, 0, 0}));
  EXPECT_EQ(decode<ReviewMetrics>("[1, 2]"), ReviewMetrics{});
}

TEST(RecordJsonTest, TextWrittenStraightIsTheTreesTextForEmptyRecordsAndAwkwardText) {
  // Empty records leave out, write as null or as [] what each one does.
  EXPECT_EQ(written(Task{}), dump(ToJson(Task{})));
  // Compared as text, because an empty TaskPatch would not survive a round trip: its doneItems is
  // written as null, and null reads back as given.
  EXPECT_EQ(written(TaskPatch{}), dump(ToJson(TaskPatch{})));
  EXPECT_EQ(written(Stats{}), dump(ToJson(Stats{})));
  EXPECT_EQ(written(Action{}), dump(ToJson(Action{})));
  EXPECT_EQ(written(AssistantMessage{}), dump(ToJson(AssistantMessage{})));
  EXPECT_EQ(written(ApplyResult{}), dump(ToJson(ApplyResult{})));
  EXPECT_EQ(written(MCPApp{}), dump(ToJson(MCPApp{})));
  EXPECT_EQ(written(PeriodicReview{}), dump(ToJson(PeriodicReview{})));
  // Quotes, controls, markup, broken UTF-8 in values and in map keys.
  const std::string awkward = "a\"b\\c\n\t\x01 <b>&amp; 中\xE4\xB8 \xFF";
  // The text ends in two bytes of an unfinished three-byte character and a byte that UTF-8 does
  // not allow. Both writers must treat them alike; nothing is read back here.
  Task t;
  t.Title = awkward;
  t.DoneItems = {awkward, ""};
  Stats s;
  // The same text as a map key, which has to be escaped just as a value is.
  s.BySector = {{awkward, {1, 1, 0}}};
  // A result value may itself be a list mixing numbers and text, so the direct writer must handle
  // nested JSON too.
  ApplyResult ar{2, {{{"note", awkward}, {"list", base::Json::array({1, awkward})}}}};
  EXPECT_EQ(written(t), dump(ToJson(t)));
  EXPECT_EQ(written(s), dump(ToJson(s)));
  EXPECT_EQ(written(ar), dump(ToJson(ar)));
}

// Many records are filled by position, in the order their members are declared. Adding or moving a
// member in a record means updating its line here, or the values land in the wrong members.
TEST(RecordDecodeTest, EveryRecordReadsBackWhatItWrote) {
  TaskUpdate u{
      5, "t_1", "T", "q1", "S", "open", "progress", "c", "raw", "ai", "2026-01-01T00:00:00Z"};
  // Neighbouring members hold different values, so a swapped pair would show. The priority is
  // negative to prove that the sign survives.
  Task t{"t_1", "q1", "S",   "p_1", "P", "#000000", "T", "o", "d", "2026-01-02", "blocked",
         -4,    "n",  {"a"}, "l",   "c", "u",       "x", 2,   u,   {u, u}};
  expectRoundTrip(u);
  expectRoundTrip(t);
  TaskPatch tp;
  tp.Quad = "q3";
  tp.DoneItems = {"z"};
  // Without the flag, doneItems would be written as null: the "z" would be lost, and the flag
  // would come back as true.
  tp.HasDoneItems = true;
  tp.ProgressNote = "p";
  expectRoundTrip(tp);
  Stats s;
  s.Total = 3;
  s.ByQuad = {{"q1", 1}};
  s.BySector = {{"S", {1, 1, 0}}};
  s.ByProject = {{"p_1", {2, 1, 1}}};
  expectRoundTrip(s);
  expectRoundTrip(Project{"p_1", "N", "n", "S", "paused", "#fff000", "o", "2026-01-01", "g",
                          "tormel", "pms", "42", "c", "u", 3, 2, 1, 1});
  ProjectPatch pp;
  // The given empty text must come back as given, and the fields written as null must come back as
  // absent.
  pp.ExternalID = "";
  expectRoundTrip(pp);
  expectRoundTrip(Memory{1, "rule", "t", "c", true, "cli", "2026-01-01", "tag", true, "c", "u"});
  MemoryPatch mp;
  mp.Category = "people";
  mp.Pinned = true;
  expectRoundTrip(mp);
  expectRoundTrip(
      Reminder{1, "t_1", "alert", "t", "b", "2026-01-01 09:00", "fired", true, "c", "f"});
  Action a;
  a.Type = "toggle_done";
  a.Summary = "s";
  a.TaskID = "t_1";
  // Has to return as a given false, not as unset. The same action is used again inside the message
  // below.
  a.Done = false;
  a.DoneList = {"q"};
  a.Message = "m";
  expectRoundTrip(a);
  // The blanks around the content must survive, since reading does not trim.
  AssistantMessage m{
      3, "assistant", "voice", " raw ", {a}, {"tool"}, {{"rule", "t", "c", true, true}},
      2, false,       "agy",   "c"};
  expectRoundTrip(m);
  // A number next to a text checks that values in a result keep their JSON type.
  ApplyResult ar{1, {{{"memoryId", 4}, {"type", "save_memory"}}}};
  expectRoundTrip(ar);
  expectRoundTrip(ProjectJob{"job_1", "p_1", "n", "weekly", "mon:09:00", "p", "slack", true, "r",
                             "ok", "s", "e", 9, "c", "u"});
  ProjectJobPatch jp;
  jp.Enabled = false;
  jp.ScheduleExpr = "2";
  expectRoundTrip(jp);
  expectRoundTrip(ProjectJobRun{
      1, "job_1", "n", "p_1", "schedule", "error", "s", "r", 5, 2, {"t"}, "agy", "e", "a", "b"});
  // Six different metrics, so that one read into the wrong member is noticed.
  expectRoundTrip(PeriodicReview{
      1, "monthly", "2026-02", "t", "s", "c", {1, 2, 3, 4, 5, 6}, "manual", "c", "u"});
  // The message id is 3 because a zero would be left out and go untested.
  expectRoundTrip(MaterialDigest{"a/b.md", "t", "s", "d", {"k"}, 1, 2, "web", "agy", 3, "c", "u"});
  expectRoundTrip(Mount{1, "a", "/x", "d", true, true, "c"});
  MCPApp app;
  app.ID = "x";
  app.APIKey = "k";
  // The flag and the key are separate members, as are EnvKeys and Env. Neither is worked out from
  // the other on reading, so the test sets both.
  app.APIKeySet = true;
  app.Headers = {{"H", "v"}};
  app.Args = {"-s", "secret"};
  app.Env = {{"E", "1"}};
  app.EnvKeys = {"E"};
  app.Tools = {{"t", "d"}};
  expectRoundTrip(app);
}

}  // namespace
}  // namespace orvi::store
