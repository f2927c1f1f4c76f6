/*
 * Turns bare context references, a kind and an id with perhaps a label and a snippet, into ones
 * that carry readable text, and checks the result kind by kind. The fixture fills one record list
 * for each of tasks, mounts, memories and apps, and puts a project into a real store. Enrich hands
 * all of it to enrichContextRefs, so a test states only the references and what should come back.
 * Nothing in the lists changes after SetUp, so the expected texts can be read off the records
 * there.
 */
#include "server/context_refs.h"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "store/projects.h"
#include "store/store.h"
#include "store/tasks.h"
#include "support/temp_home.h"

namespace orvi::server {
namespace {

using ai::ContextRef;

class ContextRefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = store::Store::Open(home_.home() + "/data/orvi.db", home_.home() + "/mounts", "");
    // Projects that a newly opened store already holds are removed, leaving p_launch as the only
    // one a lookup can find.
    for (const store::Project& p : store::ListProjects(*store_, "all")) {
      store::DeleteProject(*store_, p.ID);
    }
    store::Project p;
    p.ID = "p_launch";
    p.Name = "新品发布";
    p.Slug = "launch";
    p.Status = "active";
    p.Goal = "三月上市";
    project_ = store::CreateProject(*store_, p);

    store::Task t;
    t.ID = "t1";
    t.Quad = "q1";
    t.Title = "写周报";
    t.Sector = "经营管理";
    t.Status = "open";
    t.Owner = "Ilvo";
    t.Due = "周五";
    t.Note = "附上数据";
    // The optional has to be given a value before its Content can be written through it.
    t.LatestUpdate = store::TaskUpdate{};
    t.LatestUpdate->Content = "已写一半";
    tasks_.push_back(t);
    // pt0 is done and pt1 to pt6 are open: six open tasks, one more than a project's snippet
    // shows, so both the status filter and the limit of five are exercised.
    for (int i = 0; i < 7; ++i) {
      store::Task pt;
      pt.ID = "pt" + std::to_string(i);
      pt.ProjectID = "p_launch";
      pt.Quad = "q2";
      pt.Title = "准备" + std::to_string(i);
      pt.Status = i == 0 ? "done" : "open";
      tasks_.push_back(pt);
    }

    std::ofstream(dir_.Sub("plan.md")) << "# 计划\n第一步";
    store::Mount mount;
    mount.Alias = "Docs";
    mount.Path = dir_.path();
    mount.Description = "文档";
    mounts_.push_back(mount);
    store::Memory memory;
    memory.ID = 42;
    memory.Category = "rule";
    memory.Title = "周报";
    memory.Content = "周五前交";
    memories_.push_back(memory);
    store::MCPApp app;
    app.ID = "cal";
    app.Name = "日历";
    app.Description = "日程";
    app.Tools.resize(2);
    app.Tools[0].Name = "list_events";
    app.Tools[1].Name = "add_event";
    apps_.push_back(app);
  }

  // Projects are not among the lists: they are looked up through the store, while their tasks come
  // from tasks_.
  std::vector<ContextRef> Enrich(const std::vector<ContextRef>& refs) {
    return enrichContextRefs(*store_, refs, {tasks_, mounts_, memories_, apps_});
  }

  testing::TestHome home_;
  testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  store::Project project_;
  std::vector<store::Task> tasks_;
  std::vector<store::Mount> mounts_;
  std::vector<store::Memory> memories_;
  std::vector<store::MCPApp> apps_;
};

TEST_F(ContextRefsTest, EachKindTakesItsLabelAndSnippetFromItsRecord) {
  struct Case {
    ContextRef given;
    std::string label;
    std::string snippet;
  };
  const std::string folder = "@Docs (" + dir_.path() + ")";
  // Kinds, ids and aliases match regardless of case and outer blanks, but labels show the record's
  // own spelling, so "docs:plan.md" becomes "@Docs/plan.md". A mount id without a path means the
  // folder itself. An id that starts with the colon has no alias and matches nothing. Where no
  // record or file is found, the given label or snippet is kept, trimmed.
  const std::vector<Case> cases = {
      {{" Task ", " t1 ", "", ""},
       "[Q1] 写周报 (经营管理 / open / Ilvo)",
       "截止:周五 | 备注:附上数据 | 最新进展:已写一半"},
      {{"mount", "docs:plan.md", "", ""}, "@Docs/plan.md", "# 计划\n第一步"},
      {{"mount", "docs:missing.md", "", " 给定 "}, "@Docs/missing.md", "给定"},
      {{"mount", "DOCS:", "", ""}, folder, "文档"},
      {{"mount", "docs", "", ""}, folder, "文档"},
      {{"mount", ":docs", "原样", ""}, "原样", ""},
      {{"memory", "42", "", ""}, "[rule] 周报", "周五前交"},
      {{"mcp", "CAL", "", ""}, "日历 (cal)", "日程 | 可用工具：list_events, add_event"},
      {{"note", "x", " 一段话 ", " 内容 "}, "一段话", "内容"},
      {{"task", "t_missing", "旧标签", "旧内容"}, "旧标签", "旧内容"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.Kind + "/" + c.given.ID);
    const std::vector<ContextRef> out = Enrich({c.given});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Label, c.label);
    EXPECT_EQ(out[0].Snippet, c.snippet);
    // The kind comes back trimmed and in lower case, but the id is only trimmed: "DOCS:" stays as
    // it was given.
    EXPECT_EQ(out[0].Kind, base::ToLower(base::TrimSpace(c.given.Kind)));
    EXPECT_EQ(out[0].ID, base::TrimSpace(c.given.ID));
  }
}

TEST_F(ContextRefsTest, AProjectIsFoundBySlugInAnyCaseWithAtMostFiveOpenTasks) {
  for (const char* id : {"p_launch", "LAUNCH", "Launch"}) {
    SCOPED_TRACE(id);
    const std::vector<ContextRef> out = Enrich({{"project", id, "", ""}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Label, "新品发布");
    // The task count between the checked start and end is left open. In the end part pt0 is
    // missing because it is done and pt6 because it is the sixth open task.
    EXPECT_THAT(out[0].Snippet, ::testing::StartsWith("状态:active | 待办:"));
    EXPECT_THAT(out[0].Snippet,
                ::testing::EndsWith(" | 目标:三月上市 | 活跃事项:[Q2]准备1；[Q2]准备2；[Q2]准备3；"
                                    "[Q2]准备4；[Q2]准备5"));
  }
}

TEST_F(ContextRefsTest, OnlySixReferencesWithALabelAreKept) {
  // Eight references go in. The unknown task has no label to fall back on and takes no place, so
  // 第0 to 第5 fill the six and 第6 is cut off.
  std::vector<ContextRef> refs;
  refs.push_back({"task", "nothing", "", "no label"});  // dropped, not counted
  for (int i = 0; i < 7; ++i) refs.push_back({"note", "", "第" + std::to_string(i), ""});
  const std::vector<ContextRef> out = Enrich(refs);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out.front().Label, "第0");
  EXPECT_EQ(out.back().Label, "第5");
  EXPECT_TRUE(Enrich({}).empty());
}

}  // namespace
}  // namespace orvi::server
