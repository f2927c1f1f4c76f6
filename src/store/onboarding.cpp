/*
 * Puts starter content on the board, either by restoring the seed tasks or by carrying out the
 * owner's first choice of template. The texts sit in constant tables, where a task names its
 * sector by position; the position becomes a real name only after the sector list has been
 * settled. The reset keeps deletion and seeding in one transaction, whereas the template path
 * commits its deletion first and then creates rows one by one, each allowed to fail. The
 * onboarding flag is written last, so an exception on the way leaves it as it was.
 */
#include "store/onboarding.h"

#include <exception>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/text.h"
#include "store/memories.h"
#include "store/seed.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/tasks.h"

namespace orvi::store {
namespace {

struct TaskText {
  const char* quad;
  int sector;  // index into the chosen names: 0 first, 1 second, 2 third, 3 last
  const char* title;
  const char* due;
  const char* status;
  const char* note;
};

struct MemoryText {
  const char* category;
  const char* title;
  const char* content;
};

constexpr TaskText kWelcomeTask = {
    "q1",   0,      "试着在顶部输入框或右侧对话窗发一句指令，或用 @ 引用资料",
    "今日", "open", "随时可以勾选完成或删除此欢迎事项。"};

constexpr MemoryText kBlankMemory = {"preference", "我的个人沟通偏好",
                                     "结论先行，条理清晰；有待办或时间节点时主动提醒排期。"};

constexpr TaskText kDemoTasks[] = {
    {"q1", 0, "明确本周最重要的 3 项核心目标与交付标准", "本周", "in_progress",
     "保持 Q1 聚焦在 3-5 项以内。"},
    {"q1", 1, "梳理当前在研项目的里程碑与风险卡点", "本周", "open", ""},
    {"q2", 3, "沉淀本月关键决策与复盘文档到挂载目录", "本月", "open", ""},
    {"q3", 2, "同步团队周会纪要与各模块负责人排期", "本周五", "open", ""},
    {"q4", 3, "暂缓低优先级临时需求，避免分散核心精力", "待定", "frozen", ""},
};

constexpr MemoryText kDemoMemories[] = {
    {"rule", "每周聚焦红线",
     "每周 Q1 亲自推进事项控制在 5 项以内，高优先级事项先定截止日期再拆分行动项。"},
    {"preference", "助理回复风格偏好", "回答问题直接给结论和可执行下一步，避免冗长铺垫。"},
};

void createTask(Store& store, const TaskText& text, const std::string (&names)[4],
                const std::string& owner) {
  Task t;
  t.Quad = text.quad;
  t.Sector = names[text.sector];
  t.Title = text.title;
  t.Owner = owner;
  t.Due = text.due;
  t.Status = text.status;
  t.Note = text.note;
  try {
    (void)CreateTask(store, "seed", "", t);
  } catch (const std::exception&) {
    // Onboarding goes on without the task it could not make.
  }
}

void createMemory(Store& store, const MemoryText& text) {
  Memory m;
  m.Category = text.category;
  m.Title = text.title;
  m.Content = text.content;
  m.Pinned = true;
  m.Source = "onboarding";
  try {
    (void)CreateMemory(store, m);
  } catch (const std::exception&) {
    // A starter memory that cannot be stored is left out; the owner's data is whole.
  }
}

}  // namespace

std::vector<Task> ResetToSeed(Store& store) {
  {
    // Deletion and seeding are one transaction, so a failed seed leaves
    // the board as it was instead of empty.
    auto txn = store.Begin();
    try {
      txn.db().exec("DELETE FROM task_updates; DELETE FROM tasks;");
    } catch (const SQLite::Exception& e) {
      ThrowStoreError(e);
    }
    seedInitialTasks(store);
    txn.Commit();
  }
  // The transaction's scope has ended by now, so the list is read from the committed board.
  return ListTasks(store);
}

void InitializeWorkspace(Store& store, std::string_view template_name, const SectorList& sectors,
                         std::string_view owner_name) {
  if (!sectors.empty()) (void)UpdateSectors(store, sectors);

  // Read back after the update and not taken from `sectors`, so an empty argument falls back to
  // the stored list.
  const SectorList list = GetSectors(store);
  const std::string first = list.empty() ? std::string() : list.front();
  // All four slots are filled whatever the length, because a TaskText may use any index from 0 to
  // 3. Sectors A and B give A, B, A, B; an empty list gives four empty names.
  const std::string names[4] = {
      first,
      list.size() >= 2 ? list[1] : first,
      list.size() >= 3 ? list[2] : first,
      list.empty() ? first : list.back(),
  };
  std::string owner = base::TrimSpace(owner_name);
  if (owner.empty()) owner = "Me";
  const std::string choice = base::ToLower(base::TrimSpace(template_name));

  if (choice == "blank" || choice == "generic_demo") {
    // One transaction: a failure half way deletes nothing.
    auto txn = store.Begin();
    try {
      for (const char* sql :
           {"DELETE FROM task_updates", "DELETE FROM tasks", "DELETE FROM projects",
            "DELETE FROM memories", "DELETE FROM reminders"}) {
        txn.db().exec(sql);
      }
    } catch (const SQLite::Exception& e) {
      ThrowStoreError(e);
    }
    // Committed before anything is created: the create helpers swallow their failures, so a
    // starter row that fails is just absent and does not bring the old rows back.
    txn.Commit();

    if (choice == "blank") {
      createTask(store, kWelcomeTask, names, owner);
      createMemory(store, kBlankMemory);
    } else {
      for (const TaskText& t : kDemoTasks) createTask(store, t, names, owner);
      for (const MemoryText& m : kDemoMemories) createMemory(store, m);
    }
  }

  (void)UpdateSettings(store, {{"onboarding_completed", "true"}});
}

}  // namespace orvi::store
