/*
 * Holds the content of a new board: 25 example tasks and four memories, built once on first use
 * and handed out by const reference. Two small builders turn positional texts into Task and Memory
 * values, so that the tables below them read like rows. The seeding code walks both lists in order
 * and adds what is not given here, such as timestamps, priorities and log entries.
 */
#include "store/starter_data.h"

#include <string>
#include <utility>

namespace orvi::store {
namespace {

// Nine of the ten parameters are plain strings, so two swapped arguments still compile and simply
// land in the wrong fields. Check a new row against this order: id, quadrant, sector, title,
// owner, due, status, note, finished items, link.
Task row(std::string id, std::string quad, std::string sector, std::string title, std::string owner,
         std::string due, std::string status, std::string note, std::vector<std::string> done_items,
         std::string source_link) {
  // Fields without a parameter keep the defaults of Task. The seeding sets the times and the
  // priority itself, so they need no value here.
  Task t;
  t.ID = std::move(id);
  t.Quad = std::move(quad);
  t.Sector = std::move(sector);
  t.Title = std::move(title);
  t.Owner = std::move(owner);
  t.Due = std::move(due);
  t.Status = std::move(status);
  t.Note = std::move(note);
  // May be empty. For a task that is not done, this list decides whether the seeding writes a log
  // entry, and its size is the number shown in that entry.
  t.DoneItems = std::move(done_items);
  t.SourceLink = std::move(source_link);
  return t;
}

// Takes what differs between the starter memories; the pinned flag and the source are the same for
// all of them and are set here.
Memory memory(std::string category, std::string title, std::string content) {
  Memory m;
  m.Category = std::move(category);
  m.Title = std::move(title);
  m.Content = std::move(content);
  m.Pinned = true;
  // The same text that the seeding puts in the source column of its task log entries.
  m.Source = "seed";
  return m;
}

}  // namespace

// The order matters, because the seeding stores each position as the priority: t_seed_01 gets 0
// and t_seed_25 gets 24. Ids must stay distinct. Sector names must match the starter sectors
// character for character, or a task would carry a sector that is not in the list. The due field
// is free text such as "本周五" or "待定", not a date that can be computed with.
const std::vector<Task>& StarterTasks() {
  // Status drives the log: the four "done" rows get a completion time and a completion entry,
  // while "open" and "frozen" rows get an import entry if they have finished items. That makes 24
  // entries for 25 tasks. Many rows repeat the text of the `owner_name` default as their owner; it
  // is a separate literal, so changing that setting leaves them as they are.
  static const std::vector<Task> kTasks = {
      // q1: important and urgent.
      row("t_seed_01", "q1", "经营管理", "敲定下季度经营目标与关键结果", "Ilvo", "本周五", "open",
          "先对齐收入与利润两条主线，再拆到各板块负责人。",
          {"完成上季度经营数据复盘", "收集各板块目标草案"}, "/mounts/tormel/management/okr.html"),
      row("t_seed_02", "q1", "产品研发", "推进 2.0 版本核心功能按期提测", "周宁", "下周三", "open",
          "提测前必须完成回归清单与性能基线。", {"需求评审通过", "接口设计定稿"},
          "/mounts/tormel/product/release-2.0.html"),
      row("t_seed_03", "q1", "市场销售", "跟进重点客户年度框架合同签署", "Ilvo", "月底前", "open",
          "法务意见已返回，等待客户盖章。", {"报价方案获客户认可", "合同条款完成两轮修订"},
          "/mounts/tormel/sales/key-accounts.html"),
      row("t_seed_04", "q1", "客户成功", "处理重点客户数据同步故障投诉", "王可", "今日", "open",
          "先给出临时方案，48 小时内提交根因报告。", {"确认故障影响范围"},
          "/mounts/tormel/customer-success/incidents.html"),
      row("t_seed_05", "q1", "财务法务", "完成本月现金流预测与付款排期", "Ilvo", "本周四", "open",
          "大额付款需提前与出纳确认账户余额。", {"汇总应收应付明细"},
          "/mounts/tormel/finance-legal/cashflow.html"),
      row("t_seed_06", "q1", "团队建设", "确定产品经理岗位候选人终面安排", "李然", "本周", "open",
          "终面由我和研发负责人共同参加。", {"完成简历筛选", "两位候选人通过复试"},
          "/mounts/tormel/team/hiring.html"),
      row("t_seed_07", "q1", "经营管理", "提交董事会季度汇报材料", "Ilvo", "已完成", "done",
          "汇报已结束，会议纪要已归档到经营管理目录。",
          {"完成经营数据页", "完成风险与对策页", "董事会汇报完成"},
          "/mounts/tormel/management/board-report.html"),
      row("t_seed_08", "q1", "产品研发", "修复支付回调偶发超时问题", "周宁", "已完成", "done",
          "修复上线后观察一周，未再复现。", {"定位到连接池配置问题", "修复并上线"},
          "/mounts/tormel/product/incidents.html"),

      // q2: important, not urgent.
      row("t_seed_09", "q2", "产品研发", "规划下半年产品路线图", "Ilvo", "本月", "open",
          "结合客户反馈与竞品动态，主线控制在三条以内。", {"整理客户需求池"},
          "/mounts/tormel/product/roadmap.html"),
      row("t_seed_10", "q2", "市场销售", "搭建渠道合作伙伴分级体系", "Ilvo", "下月中", "open",
          "先在两家核心渠道试点，再逐步推广。", {"梳理现有渠道名单"},
          "/mounts/tormel/sales/channels.html"),
      row("t_seed_11", "q2", "客户成功", "建立客户健康度评分模型", "王可", "本季度", "open",
          "指标先覆盖活跃度、工单量和续约意向。", {"确定评分维度"},
          "/mounts/tormel/customer-success/health-score.html"),
      row("t_seed_12", "q2", "团队建设", "制定季度团队培训计划", "李然", "本月底", "open",
          "每月至少安排一次内部分享。", {"收集团队培训需求"}, "/mounts/tormel/team/training.html"),
      row("t_seed_13", "q2", "财务法务", "梳理合同模板并统一审批流程", "Ilvo", "下月", "open",
          "与法务顾问确认标准条款后再发布。", {"收集现行合同模板"},
          "/mounts/tormel/finance-legal/contracts.html"),
      row("t_seed_14", "q2", "学习成长", "读完一本管理类书籍并整理笔记", "Ilvo", "本月", "open",
          "每周至少读两章，笔记放到学习成长目录。", {"读完前四章"},
          "/mounts/tormel/learning/reading.html"),
      row("t_seed_15", "q2", "学习成长", "系统学习数据分析方法", "Ilvo", "本季度", "open",
          "以本公司经营数据作为练习素材。", {}, "/mounts/tormel/learning/data-analysis.html"),
      row("t_seed_16", "q2", "经营管理", "完成年度预算中期调整", "Ilvo", "已完成", "done",
          "调整方案已获批准并下发各部门。", {"回顾各部门预算执行", "调整方案获批"},
          "/mounts/tormel/management/budget.html"),
      row("t_seed_17", "q2", "客户成功", "上线客户满意度季度回访机制", "王可", "已完成", "done",
          "首轮回访覆盖 30 家客户。", {"设计回访问卷", "完成首轮回访"},
          "/mounts/tormel/customer-success/survey.html"),

      // q3: urgent, not important: delegate.
      row("t_seed_18", "q3", "市场销售", "准备行业展会宣传物料", "陈曦", "下周一", "open",
          "交由市场团队执行，我只确认主视觉。", {"确定参展方案"}, "/mounts/tormel/sales/expo.html"),
      row("t_seed_19", "q3", "客户成功", "回复客户关于发票开具的询问", "王可", "今日", "open",
          "已转财务同事处理，跟进结果即可。", {"问题已转交财务"},
          "/mounts/tormel/customer-success/tickets.html"),
      row("t_seed_20", "q3", "团队建设", "安排部门团建活动", "李然", "本月", "open",
          "预算控制在人均 300 元以内。", {"征集活动方案"}, "/mounts/tormel/team/events.html"),
      row("t_seed_21", "q3", "财务法务", "提交本月差旅报销单据", "Ilvo", "本周五", "open",
          "发票已扫描，待录入报销系统。", {"整理并扫描发票"},
          "/mounts/tormel/finance-legal/expenses.html"),
      row("t_seed_22", "q3", "产品研发", "协调测试环境服务器扩容", "周宁", "本周", "open",
          "由运维同事执行，我只确认费用。", {"提交扩容申请"},
          "/mounts/tormel/product/infrastructure.html"),

      // q4: neither: parked.
      row("t_seed_23", "q4", "学习成长", "研究笔记软件迁移方案", "Ilvo", "待定", "frozen",
          "当前工具够用，暂缓。", {"对比三款候选工具"}, "/mounts/tormel/learning/tools.html"),
      row("t_seed_24", "q4", "市场销售", "评估海外市场推广可行性", "Ilvo", "明年", "frozen",
          "等国内渠道体系稳定后再议。", {"收集海外市场公开资料"},
          "/mounts/tormel/sales/overseas.html"),
      row("t_seed_25", "q4", "经营管理", "整理历史会议录音归档", "Ilvo", "待定", "frozen",
          "价值不高，有空再做。", {"确定归档目录结构"}, "/mounts/tormel/management/archive.html"),
  };
  return kTasks;
}

// The memories are created one by one in this order. The one about the team names people who also
// appear as task owners above, so a changed owner has to be changed in both places.
const std::vector<Memory>& StarterMemories() {
  // Built on the first call and then kept for the life of the program, so the returned reference
  // stays valid; C++ makes this first construction happen once even when threads call together.
  static const std::vector<Memory> kMemories = {
      memory("rule", "Q1 聚焦原则",
             "第一象限同时推进的事项不超过 8 项；新增紧急事项先评估能否替换现有事项。"),
      memory("rule", "重要事项先定截止日期",
             "进入 Q1、Q2 的事项先确定负责人和截止日期，再拆分下一步行动。"),
      memory("people", "核心团队分工",
             "周宁负责产品研发，王可负责客户成功，李然负责团队建设与招聘，陈曦负责市场活动执行。"),
      memory("preference", "汇报偏好",
             "汇报先给结论和风险，再给数据和细节；能用表格说明的不用长段文字。"),
  };
  return kMemories;
}

}  // namespace orvi::store
