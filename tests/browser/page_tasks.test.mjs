// The overview and the tasks page against a scripted service: the figures
// and panels of the overview, the five task views with their filters in the
// address, the task card and its drag rules, the task drawer and the
// create-task modal. The page clock stands at 2026-03-04 09:00 UTC.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { reply } from './support/server.mjs';
import { eventually, settle } from './support/wait.mjs';
import { bootstrap, message, project, stats, task, withWorkbench } from './support/workbench.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const TODAY = '2026-03-04';
const text = async (page, selector) => ((await page.locator(selector).first().textContent()) ?? '').trim();
const texts = (page, selector) => page.locator(selector).evaluateAll((els) => els.map((e) => e.textContent.trim()));
const here = (page) => page.evaluate(() => location.pathname + location.search);
const cardTitles = (page, scope) => texts(page, `${scope} .task-card .task-title`);
const toastIs = (wb, expected) => eventually(async () => assert.equal(await text(wb.page, '#toast'), expected));

// Stats as the service counts them, quadrants included.
function boardStats(tasks, extra = {}) {
  const s = stats(tasks);
  for (const t of tasks) if (t.status !== 'done') s.byQuad[t.quad] += 1;
  return { ...s, ...extra };
}

function board(tasks, overrides = {}) {
  return bootstrap({ tasks, stats: boardStats(tasks), ...overrides });
}

// A PATCH answer: the sent fields applied to the task as the page had it.
function patchAnswer(tasks) {
  return (r) => {
    const id = decodeURIComponent(r.path.split('/').pop());
    const before = tasks.find((t) => t.id === id);
    const changed = { ...before, ...r.json };
    if (r.json.addDoneItem) changed.doneItems = [...before.doneItems, r.json.addDoneItem];
    delete changed.addDoneItem;
    return { task: changed, stats: boardStats(tasks.map((t) => (t.id === id ? changed : t))), projects: [] };
  };
}

describe('overview', () => {
  test('an empty board shows every figure as 0 and every panel\'s empty text', async () => {
    const boot = board([], { settings: { morning_remind_time: '07:45' } });
    await withWorkbench(browser, { boot }, async ({ page }) => {
      assert.equal(await text(page, '.page-title'), '上午好，Ilvo · 今日驾驶舱');
      assert.equal(
        await text(page, '.page-sub'),
        `${TODAY} · Orvi 本地私密助理（长期记忆 0 条 · 在途项目 0 个 · 挂载目录 0 个）`,
      );
      assert.deepEqual(await texts(page, '.figure-value'), ['0', '0', '0 / 0', '0%']);
      assert.deepEqual(await texts(page, '.figure-sub'), [
        '未来 3 天另有 0 项排期',
        'Q2 排期 0 · Q3 授权 0',
        '含 0 项已有阶段落地进展',
        '已完成 0 / 共 0 项',
      ]);
      assert.equal(await text(page, '.overview-focus .panel-title'), '今日必盯焦点（Top 0）');
      assert.equal(await text(page, '.overview-focus .empty-state'), '目前没有紧急待办，去看看 Q2 重点排期吧');
      assert.equal(
        await text(page, '.overview-reminders .muted-note'),
        '当前无未处理提醒。每日 07:45 自动巡检，也可点击右上角「定个提醒」。',
      );
      assert.deepEqual(await texts(page, '.insight-card .insight-title'), ['当前推进节奏健康']);
      assert.equal(await text(page, '.overview-projects .muted-note'), '暂无在途项目，可前往「项目管理」新建并关联待办。');
      assert.match(await text(page, '.overview-brief .empty-state'), /^尚未生成今日 AI 简报。.*Orvi 将基于最新事项/);
    });
  });

  test('figures, the focus list and the two insights of a busy board', async () => {
    const q1s = [1, 2, 3, 4, 5, 6].map((n) => task(`q1-${n}`, `Q1 事项 ${n}`, { quad: 'q1' }));
    const tasks = [
      ...q1s.slice(0, 3),
      task('blocked', '阻塞的 Q1', { quad: 'q1', status: 'blocked' }),
      task('late', '过期的 Q4', { quad: 'q4', dueDate: '2026-03-03' }),
      ...q1s.slice(3),
      task('today', '今天交付', { quad: 'q2', dueDate: TODAY }),
      task('soon', '后天评审', { quad: 'q3', dueDate: '2026-03-06' }),
      task('done', '已经做完', { status: 'done', dueDate: '2026-03-01' }),
    ];
    const boot = board(tasks);
    boot.stats.partialProgress = 2;
    await withWorkbench(browser, { boot }, async ({ page }) => {
      assert.deepEqual(await texts(page, '.figure-value'), ['2', '7', '1 / 10', '9%']);
      assert.equal(await page.locator('.figure-value').first().getAttribute('class'), 'figure-value red');
      assert.deepEqual((await texts(page, '.figure-sub')).slice(0, 3), [
        '未来 3 天另有 1 项排期',
        'Q2 排期 1 · Q3 授权 1',
        '含 2 项已有阶段落地进展',
      ]);
      // Overdue before blocked before due today before the rest of Q1, the
      // board's order within a rank, eight at most.
      assert.equal(await text(page, '.overview-focus .panel-title'), '今日必盯焦点（Top 8）');
      assert.deepEqual(await cardTitles(page, '.overview-focus'), [
        '过期的 Q4',
        '阻塞的 Q1',
        '今天交付',
        'Q1 事项 1',
        'Q1 事项 2',
        'Q1 事项 3',
        'Q1 事项 4',
        'Q1 事项 5',
      ]);
      // Six Q1 tasks would add a third card; the overview shows two.
      assert.deepEqual(await texts(page, '.insight-card .insight-title'), ['存在 1 项已过期未完成事项', '1 项处于阻塞卡点']);
      assert.equal(await text(page, '.insight-card.danger .insight-body'), '建议优先处理或拖入「今日 / 未来 3 天」重新排期：过期的 Q4');

      await page.locator('.figure-card').first().click();
      await eventually(async () => assert.equal(await here(page), '/tasks/timeboard?status=active'));
      await page.goBack();
      await page.locator('.figure-card').nth(2).click();
      await eventually(async () => assert.equal(await here(page), '/tasks/priority?status=blocked'));
    });
  });

  test('the brief folds, reminders are marked and projects open their page', async () => {
    const brief = message(7, 'assistant', '## 今日重点\n- **先**推进报价', { inputMode: 'brief', engine: 'agy' });
    const projects = [
      project('p_small', '小项目', { openTasks: 1, totalTasks: 1 }),
      project('p_big', '大项目', { openTasks: 5, totalTasks: 10, doneTasks: 5, sector: '产品研发', owner: '小林' }),
      project('p_new', '新项目'),
      project('p_old', '旧项目', { status: 'archived', openTasks: 9, totalTasks: 9 }),
      project('p_fin', '已完成', { status: 'completed' }),
    ];
    const reminders = [
      { id: 3, kind: 'custom', title: '给客户回电', body: '确认报价', remindAt: '2026-03-04 08:30', status: 'fired', notified: true, createdAt: '2026-03-03T10:00:00Z' },
      { id: 4, kind: 'custom', title: '周会', body: '', remindAt: '2026-03-04 15:00', status: 'pending', notified: false, createdAt: '2026-03-03T10:00:00Z' },
      { id: 5, kind: 'custom', title: '已处理', body: '', remindAt: '2026-03-01 15:00', status: 'done', notified: true, createdAt: '2026-03-01T10:00:00Z' },
    ];
    const boot = board([], { messages: [brief], projects, reminders });
    const routes = {
      'PATCH /api/reminders/*': (r) => ({ ok: true, reminders: reminders.filter((x) => String(x.id) !== r.path.split('/').pop()), stats: boot.stats }),
    };
    await withWorkbench(browser, { boot, routes }, async ({ page, server }) => {
      assert.equal(await text(page, '.overview-brief .brief-box h2'), '今日重点');
      assert.equal(await text(page, '.overview-brief .brief-box strong'), '先');
      await page.click('.overview-brief .link-btn:text("收起简报")');
      assert.match(await text(page, '.overview-brief .muted-note'), /^已收起今日简报（生成于 03-04 09:00），点击右上角「展开全文」查看。$/);
      await page.click('.overview-brief .link-btn:text("展开全文")');
      assert.equal(await page.locator('.overview-brief .brief-box').count(), 1);

      assert.equal(await text(page, '.overview-reminders .panel-title'), '待处理提醒与风险预警（2）');
      assert.deepEqual(await texts(page, '.reminder-when'), ['已触发提醒 · 03-04 08:30', '定时待触发 · 03-04 15:00']);
      assert.equal(await page.locator('.reminder-row.fired').count(), 1);
      await page.locator('.reminder-row').nth(1).locator('button[title="忽略"]').click();
      assert.deepEqual((await server.waitFor('PATCH', '/api/reminders/4')).map((r) => r.json), [{ status: 'dismissed' }]);
      await eventually(async () => assert.equal(await text(page, '.overview-reminders .panel-title'), '待处理提醒与风险预警（1）'));
      await page.locator('.reminder-row').first().locator('button', { hasText: '完成' }).click();
      assert.deepEqual((await server.waitFor('PATCH', '/api/reminders/3')).map((r) => r.json), [{ status: 'done' }]);

      assert.equal(await text(page, '.overview-projects .panel-title'), '在途项目进度（3）');
      assert.deepEqual(await texts(page, '.project-progress-name'), ['大项目', '小项目', '新项目']);
      assert.deepEqual(await texts(page, '.project-progress-row:first-child .project-progress-foot span'), ['产品研发 · 小林', '完成 50%']);
      const widths = await page.locator('.project-progress-row .progress-bar > span').evaluateAll((els) => els.map((e) => e.style.width));
      assert.deepEqual(widths, ['50%', '8%', '0%'], 'a project with tasks shows at least 8 %');
      await page.locator('.project-progress-row').first().click();
      await eventually(async () => assert.equal(await here(page), '/projects/p_big'));
      assert.equal(await text(page, '.project-name'), '大项目');
    });
  });
});

describe('task views', () => {
  const tasks = [
    task('a', '整理合同', { quad: 'q1', sector: '经营管理', doneItems: ['签好合同'] }),
    task('b', '联系法务', { quad: 'q2', sector: '产品研发', latestUpdate: { content: '已约好周五见面', createdAt: '2026-03-03T08:00:00Z' } }),
    task('c', '季度复盘', { quad: 'q2', status: 'done', sector: '产品研发' }),
    task('d', '游离的事', { quad: 'q3', sector: '已删除的板块' }),
  ];

  test('views, sector, status and sort are written into the address and back returns', async () => {
    await withWorkbench(browser, { boot: board(tasks), path: '/tasks/matrix' }, async ({ page }) => {
      await page.click('.seg-btn:text("时间看板")');
      await eventually(async () => assert.equal(await here(page), '/tasks/timeboard'));
      assert.equal(await page.title(), '待办 · 时间看板 | Orvi');
      await page.selectOption('select[aria-label="按状态筛选"]', 'active');
      await eventually(async () => assert.equal(await here(page), '/tasks/timeboard?status=active'));
      await page.selectOption('select[aria-label="按板块筛选"]', '产品研发');
      await eventually(async () => assert.equal(await here(page), '/tasks/timeboard?sector=%E4%BA%A7%E5%93%81%E7%A0%94%E5%8F%91&status=active'));
      assert.deepEqual(await cardTitles(page, '#tasks-content-body'), ['联系法务']);

      await page.click('.seg-btn:text("列表")');
      await page.selectOption('select[aria-label="排序方式"]', 'due');
      await eventually(async () => assert.match(await here(page), /^\/tasks\/priority\?.*sort=due/));
      await page.goBack();
      await eventually(async () => assert.equal(await page.inputValue('select[aria-label="排序方式"]'), 'priority'));
      await page.goBack();
      await eventually(async () => assert.equal(await page.title(), '待办 · 时间看板 | Orvi'));
      assert.equal(await page.inputValue('select[aria-label="按板块筛选"]'), '产品研发');
    });
  });

  test('the search reads done items and the latest update, and leaves the address alone', async () => {
    await withWorkbench(browser, { boot: board(tasks), path: '/tasks/matrix' }, async ({ page }) => {
      await page.fill('#tasks-search-input', '签好');
      await eventually(async () => assert.deepEqual(await cardTitles(page, '#tasks-content-body'), ['整理合同']));
      await page.fill('#tasks-search-input', '周五见面');
      await eventually(async () => assert.deepEqual(await cardTitles(page, '#tasks-content-body'), ['联系法务']));
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'tasks-search-input');
      assert.equal(await here(page), '/tasks/matrix');
    });
  });

  test('each view groups, orders and counts the filtered tasks', async () => {
    const boot = board(tasks, { projects: [project('p1', '官网改版', { openTasks: 1, totalTasks: 1 })] });
    boot.tasks[0] = { ...boot.tasks[0], projectId: 'p1', projectName: '官网改版' };
    await withWorkbench(browser, { boot, path: '/tasks/matrix' }, async ({ page }) => {
      assert.deepEqual(await texts(page, '.quad-column .column-count'), ['1', '1 待 · 1 完', '1', '0']);
      assert.equal(await text(page, '.quad-column.q4 .column-empty'), '暂无事项（可拖拽至此）');
      assert.equal(await page.locator('.quad-column .quad-tag').count(), 0, 'the matrix needs no quadrant tag');

      // A task whose sector left the list is in no sector group.
      await page.click('.seg-btn:text("按板块")');
      assert.deepEqual(await texts(page, '.task-group .group-name'), ['经营管理', '产品研发']);
      assert.deepEqual(await texts(page, '.task-group .group-count'), ['1 待办 / 共 1 项', '1 待办 / 共 2 项']);
      assert.equal(await page.locator('.task-card:has-text("游离的事")').count(), 0);

      await page.click('.seg-btn:text("按项目")');
      assert.deepEqual(await texts(page, '.task-group .group-name'), ['官网改版', '独立事项（未关联项目）']);
      await page.selectOption('select[aria-label="按项目筛选"]', 'none');
      await page.selectOption('select[aria-label="按状态筛选"]', 'blocked');
      assert.deepEqual(await texts(page, '.task-group .group-name'), ['独立事项（未关联项目）']);
      assert.equal(await text(page, '.task-group .column-empty'), '暂无独立事项');

      // Done last; blocked, then quadrant, status and time.
      await page.selectOption('select[aria-label="按项目筛选"]', 'all');
      await page.selectOption('select[aria-label="按状态筛选"]', 'all');
      await page.click('.seg-btn:text("列表")');
      assert.deepEqual(await texts(page, '.priority-row .task-title'), ['整理合同', '联系法务', '游离的事', '季度复盘']);
      assert.equal(await text(page, '.list-bar span'), '共 4 条 · 点击行打开详情');
      assert.equal(await text(page, '.priority-row:nth-child(2) .row-sub'), '已落地 0 项 · 最新：已约好周五见面');
      assert.equal(await page.locator('.tasks-toolbar button:text("展开细节")').count(), 0, 'the list has no density switch');
    });
  });

  test('the priority list changes one field from its selects and opens a row', async () => {
    await withWorkbench(
      browser,
      {
        boot: board(tasks),
        path: '/tasks/priority',
        routes: { 'PATCH /api/tasks/*': patchAnswer(tasks), 'GET /api/updates': { updates: [] }, 'GET /api/tasks/b': { task: tasks[1] } },
      },
      async (wb) => {
        const { page, server } = wb;
        await page.selectOption('.priority-row[data-task-id="b"] .quad-select', 'q1');
        await toastIs(wb, '已更新');
        assert.deepEqual((await server.waitFor('PATCH', '/api/tasks/b')).map((r) => r.json), [{ quad: 'q1' }]);
        assert.equal(await page.inputValue('.priority-row[data-task-id="b"] .quad-select'), 'q1');

        await page.click('.priority-row[data-task-id="b"] .status-select');
        await settle(page);
        assert.equal(server.calls('GET', '/api/tasks/b').length, 0, 'a click on a control does not open the task');
        await page.click('.priority-row[data-task-id="b"] .row-sub');
        await server.waitFor('GET', '/api/tasks/b');
        await eventually(async () => assert.equal(await page.inputValue('#d-title'), '联系法务'));
      },
    );
  });
});

describe('task card and drag rules', () => {
  test('an overdue task shows its date and days in red, and done it moves to "later" with a plain date', async () => {
    const tasks = [task('late', '昨天该交', { dueDate: '2026-03-03' }), task('stuck', '卡住了', { status: 'blocked' })];
    await withWorkbench(
      browser,
      { boot: board(tasks), path: '/tasks/timeboard', routes: { 'PATCH /api/tasks/*': patchAnswer(tasks), 'GET /api/updates': { updates: [] } } },
      async (wb) => {
        const { page, server } = wb;
        const card = page.locator('.task-card[data-task-id="late"]');
        assert.equal(await text(page, '.time-column[aria-label="已过期"] .task-title'), '昨天该交');
        assert.equal(await card.locator('.due-badge').textContent(), '2026-03-03 · 已过期 1 天');
        assert.equal(await card.locator('.due-badge').getAttribute('class'), 'due-badge tag-overdue');

        await card.locator('.task-check').check();
        await toastIs(wb, '已标记完成');
        assert.deepEqual((await server.waitFor('PATCH', '/api/tasks/late')).map((r) => r.json), [{ status: 'done' }]);
        const moved = page.locator('.time-column[aria-label="更远 / 待排期"] .task-card[data-task-id="late"]');
        await eventually(async () => assert.equal(await moved.count(), 1));
        assert.equal(await moved.locator('.due-badge').textContent(), '2026-03-03');
        assert.equal(await moved.locator('.due-badge').getAttribute('class'), 'due-badge plain');
        assert.equal(server.calls('GET', '/api/tasks/late').length, 0, 'the check box does not open the drawer');

        // Ticked and unticked, a blocked task opens again as "open".
        const stuck = page.locator('.task-card[data-task-id="stuck"] .task-check');
        await stuck.check();
        await eventually(async () => assert.equal(server.calls('PATCH', '/api/tasks/stuck').length, 1));
        await page.locator('.task-card[data-task-id="stuck"] .task-check').uncheck();
        const sent = await server.waitFor('PATCH', '/api/tasks/stuck', 2);
        assert.deepEqual(sent.map((r) => r.json), [{ status: 'done' }, { status: 'open' }]);
      },
    );
  });

  test('day counts run from local midnight to local midnight, across a clock change too', async () => {
    // Europe/Berlin moves to summer time on 2026-03-29: three calendar days
    // around it are 71 hours.
    const tasks = [task('dst', '换季之后', { dueDate: '2026-03-31' })];
    const options = { boot: board(tasks), path: '/tasks/timeboard', timezoneId: 'Europe/Berlin', clockTime: new Date('2026-03-28T08:00:00Z') };
    await withWorkbench(browser, options, async ({ page }) => {
      assert.equal(await text(page, '.time-column[aria-label="未来 3 天"] .task-title'), '换季之后');
      assert.deepEqual(
        await page.evaluate(() => {
          const s = resolveTaskSchedule({ status: 'open', dueDate: '2026-03-31' });
          return [s.diffDays, s.label];
        }),
        [3, '3 天后'],
      );
      await page.clock.setSystemTime(new Date('2026-03-30T07:00:00Z'));
      assert.deepEqual(
        await page.evaluate(() => {
          const s = resolveTaskSchedule({ status: 'open', dueDate: '2026-03-27' });
          return [s.diffDays, s.label];
        }),
        [-3, '已过期 3 天'],
      );
    });
  });

  test('dragging moves a card between quadrants and time columns', async () => {
    const tasks = [task('t2', '排期中', { quad: 'q2' })];
    await withWorkbench(
      browser,
      { boot: board(tasks), path: '/tasks/matrix', routes: { 'PATCH /api/tasks/*': patchAnswer(tasks), 'GET /api/updates': { updates: [] } } },
      async (wb) => {
        const { page, server } = wb;
        await page.dragAndDrop('.task-card[data-task-id="t2"]', '.quad-column.q2');
        await settle(page);
        assert.equal(server.calls('PATCH', '/api/tasks/t2').length, 0, 'its own quadrant changes nothing');

        await page.dragAndDrop('.task-card[data-task-id="t2"]', '.quad-column.q1');
        await toastIs(wb, '已移动至 Q1');
        assert.deepEqual((await server.waitFor('PATCH', '/api/tasks/t2')).map((r) => r.json), [{ quad: 'q1' }]);
        await eventually(async () => assert.equal(await page.locator('.quad-column.q1 .task-card').count(), 1));
        assert.equal(await page.locator('.drop-target.drag-over').count(), 0);

        await page.click('.seg-btn:text("时间看板")');
        await page.dragAndDrop('.task-card[data-task-id="t2"]', '.time-column[aria-label="未来 3 天"]');
        await toastIs(wb, '已排期至「3 天内」');
        const sent = await server.waitFor('PATCH', '/api/tasks/t2', 2);
        assert.deepEqual(sent[1].json, { dueDate: '2026-03-06', due: '3 天内' });
      },
    );
  });

  test('a title holding markup is shown as text on every page that draws it', async () => {
    const title = '<img src=x onerror="window.__pwned=1"><b>粗</b>';
    const tasks = [task('evil', title, { quad: 'q1', note: '<script>window.__pwned=2</script>' })];
    const detail = { ...tasks[0], updates: [{ id: 1, taskId: 'evil', content: '<i>斜</i>', source: '<u>x</u>', createdAt: '2026-03-03T08:00:00Z' }] };
    await withWorkbench(browser, { boot: board(tasks), routes: { 'GET /api/tasks/evil': { task: detail } } }, async ({ page }) => {
      for (const path of ['/overview', '/tasks/matrix', '/tasks/priority', '/tasks/projects']) {
        await page.evaluate((p) => history.pushState(null, '', p), path);
        await page.evaluate(() => window.dispatchEvent(new PopStateEvent('popstate')));
        await eventually(async () => assert.equal(await text(page, '#view-stage .task-title'), title, path));
        assert.equal(await page.locator('#view-stage img, #view-stage b').count(), 0, path);
      }
      await page.locator('#view-stage .task-title').first().click();
      await eventually(async () => assert.equal(await page.inputValue('#d-title'), title));
      assert.equal(await page.inputValue('#d-note'), tasks[0].note);
      assert.equal(await text(page, '#d-updates-list .update-content'), '<i>斜</i>');
      assert.equal(await page.locator('#task-drawer i, #task-drawer u, #task-drawer img').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    });
  });
});

describe('task drawer', () => {
  const base = task('t1', '写季度报告', {
    quad: 'q2',
    sector: '经营管理',
    owner: '小林',
    due: '本周',
    note: '等数据',
    doneItems: ['初稿', '配图'],
    sourceLink: 'https://example.com/doc',
  });
  const detail = {
    ...base,
    updates: [{ id: 9, taskId: 't1', content: '完成初稿', source: 'voice', createdAt: '2026-03-03T08:00:00Z' }],
  };

  function drawerRoutes() {
    const tasks = [base];
    return {
      'GET /api/tasks/t1': { task: detail },
      'PATCH /api/tasks/t1': patchAnswer(tasks),
      'POST /api/tasks/t1/updates': (r) => ({
        task: { ...detail, updates: [{ id: 10, taskId: 't1', content: r.json.content, source: 'manual', createdAt: '2026-03-04T09:00:00Z' }, ...detail.updates] },
        stats: boardStats(tasks),
        recentUpdates: [{ id: 10, taskId: 't1', content: r.json.content }],
      }),
      'DELETE /api/tasks/t1': { deleted: true, stats: boardStats([]), projects: [] },
      'GET /api/updates': { updates: [] },
    };
  }

  test('opening fills every field; a change saves all nine; quick dates count from today', async () => {
    await withWorkbench(browser, { boot: board([base]), path: '/tasks/matrix', routes: drawerRoutes() }, async (wb) => {
      const { page, server } = wb;
      await page.click('.task-card[data-task-id="t1"]');
      await eventually(async () => assert.equal(await page.isVisible('#task-drawer'), true));
      assert.equal(await text(page, '#d-quad-badge'), 'Q2');
      assert.equal(await text(page, '#d-sector-badge'), '经营管理');
      assert.equal(await page.getAttribute('#d-source-link', 'href'), 'https://example.com/doc');
      assert.equal(await page.isVisible('#d-project-badge'), false);
      assert.deepEqual(
        await Promise.all(['#d-title', '#d-quad', '#d-sector', '#d-status', '#d-owner', '#d-due', '#d-note'].map((s) => page.inputValue(s))),
        ['写季度报告', 'q2', '经营管理', 'open', '小林', '本周', '等数据'],
      );
      assert.deepEqual(await texts(page, '#d-done-list .done-text'), ['初稿', '配图']);
      assert.equal(await text(page, '#d-updates-list .update-meta'), '03-03 08:00 · 语音');

      await page.selectOption('#d-status', 'blocked');
      await toastIs(wb, '已自动保存');
      const [saved] = await server.waitFor('PATCH', '/api/tasks/t1');
      assert.deepEqual(saved.json, {
        title: '写季度报告',
        quad: 'q2',
        sector: '经营管理',
        projectId: '',
        status: 'blocked',
        owner: '小林',
        due: '本周',
        dueDate: '',
        note: '等数据',
      });
      // The answer's task carries no log; the drawer keeps the one it had.
      assert.equal(await text(page, '#d-updates-list .update-content'), '完成初稿');

      await page.click('#task-drawer button:text("3 天内")');
      const again = await server.waitFor('PATCH', '/api/tasks/t1', 2);
      assert.equal(again[1].json.dueDate, '2026-03-07', 'the drawer\'s "3 天内" is today + 3');
      assert.equal(again[1].json.due, '3 天内');
      await page.click('#task-drawer button:text("清除日期")');
      const third = await server.waitFor('PATCH', '/api/tasks/t1', 3);
      assert.deepEqual([third[2].json.dueDate, third[2].json.due], ['', '待排期']);

      await page.keyboard.press('Escape');
      await eventually(async () => assert.equal(await page.isVisible('#task-drawer'), false));
      assert.equal(await page.evaluate(() => state.activeTaskId), null);
    });
  });

  test('done items, progress and deletion', async () => {
    await withWorkbench(browser, { boot: board([base]), path: '/tasks/matrix', routes: drawerRoutes() }, async (wb) => {
      const { page, server } = wb;
      await page.click('.task-card[data-task-id="t1"]');
      await eventually(async () => assert.equal(await page.isVisible('#task-drawer'), true));

      await page.click('#task-drawer button:text("添加")');
      await settle(page);
      assert.equal(server.calls('PATCH', '/api/tasks/t1').length, 0, 'an empty item sends nothing');
      await page.fill('#d-new-done-item', '  交给老板  ');
      await page.click('#task-drawer button:text("添加")');
      await toastIs(wb, '已添加里程碑');
      assert.deepEqual((await server.waitFor('PATCH', '/api/tasks/t1'))[0].json, { addDoneItem: '交给老板' });
      assert.equal(await page.inputValue('#d-new-done-item'), '');
      assert.deepEqual(await texts(page, '#d-done-list .done-text'), ['初稿', '配图', '交给老板']);

      await page.click('#d-done-list button[aria-label="移除：配图"]');
      const removed = await server.waitFor('PATCH', '/api/tasks/t1', 2);
      assert.deepEqual(removed[1].json, { doneItems: ['初稿', '交给老板'] });

      await page.fill('#d-progress-input', '数据已到位');
      await page.check('#d-as-milestone');
      await page.click('#task-drawer button:text("写入进展")');
      await toastIs(wb, '进展已记录');
      assert.deepEqual((await server.waitFor('POST', '/api/tasks/t1/updates'))[0].json, {
        content: '数据已到位',
        markAsDoneItem: true,
        source: 'manual',
      });
      assert.equal(await page.inputValue('#d-progress-input'), '');
      assert.equal(await page.isChecked('#d-as-milestone'), false);
      assert.equal(await text(page, '#d-updates-list .update-content'), '数据已到位');
      assert.equal(await text(page, '#badge-updates-total'), '1');

      const questions = [];
      page.on('dialog', (d) => {
        questions.push(d.message());
        d.accept();
      });
      await page.click('#task-drawer button[title="删除此事项"]');
      await toastIs(wb, '事项已删除');
      assert.deepEqual(questions, ['确定删除这条事项及其历史进展记录吗？']);
      assert.equal(await page.isVisible('#task-drawer'), false);
      assert.equal(await page.locator('.task-card').count(), 0);
      assert.equal(await text(page, '#badge-open-total'), '0');
    });
  });

  test('a task that cannot be read leaves the drawer closed and says why', async () => {
    const tasks = [task('gone', '已被删除')];
    const routes = { 'GET /api/tasks/gone': reply(404, { error: '事项不存在' }) };
    await withWorkbench(browser, { boot: board(tasks), path: '/tasks/matrix', routes }, async (wb) => {
      await wb.page.click('.task-card[data-task-id="gone"]');
      await toastIs(wb, '事项不存在');
      assert.equal(await wb.page.isVisible('#task-drawer'), false);
    });
  });

  test('a sector the list no longer holds is kept when another field is saved', async () => {
    const tasks = [task('old', '老板块的事', { sector: '已撤销的板块' })];
    const routes = { 'GET /api/tasks/old': { task: tasks[0] }, 'PATCH /api/tasks/old': patchAnswer(tasks), 'GET /api/updates': { updates: [] } };
    await withWorkbench(browser, { boot: board(tasks), path: '/tasks/matrix', routes }, async ({ page, server }) => {
      await page.click('.task-card[data-task-id="old"]');
      await eventually(async () => assert.equal(await page.inputValue('#d-sector'), '已撤销的板块'));
      await page.fill('#d-owner', '小林');
      await page.press('#d-owner', 'Tab');
      const [saved] = await server.waitFor('PATCH', '/api/tasks/old');
      assert.deepEqual([saved.json.sector, saved.json.owner], ['已撤销的板块', '小林']);
    });
  });

  test('a link other than the web\'s or the service\'s own is not offered', async () => {
    const tasks = [task('js', '坏链接', { sourceLink: 'javascript:alert(1)' })];
    await withWorkbench(browser, { boot: board(tasks), path: '/tasks/matrix', routes: { 'GET /api/tasks/js': { task: tasks[0] } } }, async ({ page }) => {
      await page.click('.task-card[data-task-id="js"]');
      await eventually(async () => assert.equal(await page.isVisible('#task-drawer'), true));
      assert.equal(await page.isVisible('#d-source-link'), false);
      assert.equal(await page.getAttribute('#d-source-link', 'href'), null);
    });
  });
});

describe('create-task modal', () => {
  test('opened from a project page it takes the project and its sector and saves eight fields', async () => {
    const projects = [project('p1', '官网改版', { sector: '产品研发' })];
    let answerStats;
    const routes = {
      'POST /api/tasks': (r) => {
        const created = task('new1', r.json.title, { ...r.json });
        answerStats = boardStats([created]);
        return reply(201, { task: created, stats: answerStats, projects });
      },
      'GET /api/updates': { updates: [] },
    };
    await withWorkbench(browser, { boot: board([], { projects }), path: '/projects/p1', routes }, async (wb) => {
      const { page, server } = wb;
      await page.click('.project-actions button:text("新建待办")');
      await eventually(async () => assert.equal(await page.isVisible('#create-modal'), true));
      assert.equal(await page.inputValue('#c-project'), 'p1');
      assert.equal(await page.inputValue('#c-sector'), '产品研发');
      assert.equal(await page.inputValue('#c-quad'), 'q2');
      assert.equal(await page.inputValue('#c-owner'), 'Ilvo');
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'c-title');

      await page.fill('#c-title', '上线检查');
      await page.selectOption('#c-quad', 'q1');
      await page.click('#create-modal button:text("7 天内")');
      assert.equal(await page.inputValue('#c-due-date'), '2026-03-11');
      await page.fill('#c-note', '找测试');
      await page.click('#c-submit');
      await toastIs(wb, '新事项已保存');
      assert.deepEqual((await server.waitFor('POST', '/api/tasks'))[0].json, {
        title: '上线检查',
        quad: 'q1',
        sector: '产品研发',
        projectId: 'p1',
        owner: 'Ilvo',
        due: '7 天内',
        dueDate: '2026-03-11',
        note: '找测试',
      });
      assert.equal(await page.isVisible('#create-modal'), false);
      assert.equal(await text(page, '#badge-open-total'), '1');

      // The next task starts from the quadrant, sector and owner of the last
      // one; the project is chosen again on opening.
      await page.keyboard.press('n');
      await eventually(async () => assert.equal(await page.isVisible('#create-modal'), true));
      assert.deepEqual(
        await Promise.all(['#c-title', '#c-due', '#c-due-date', '#c-note', '#c-quad', '#c-sector', '#c-owner', '#c-project'].map((s) => page.inputValue(s))),
        ['', '', '', '', 'q1', '产品研发', 'Ilvo', ''],
      );
    });
  });

  test('an empty title sends nothing, and a refused save keeps what was typed', async () => {
    const routes = { 'POST /api/tasks': reply(400, { error: '标题不能为空' }) };
    await withWorkbench(browser, { boot: board([]), routes }, async (wb) => {
      const { page, server } = wb;
      await page.click('.new-task-btn');
      await page.click('#c-submit');
      await settle(page);
      assert.equal(server.calls('POST', '/api/tasks').length, 0);

      await page.fill('#c-title', '会被拒');
      await page.click('#c-submit');
      await toastIs(wb, '标题不能为空');
      assert.equal(await page.isVisible('#create-modal'), true);
      assert.equal(await page.inputValue('#c-title'), '会被拒');
      assert.equal(await page.isDisabled('#c-submit'), false);
    });
  });
});

describe('live refresh', () => {
  test('a sync event redraws the board without taking the search field\'s focus', async () => {
    const tasks = [task('x', '第一条')];
    const boot = board(tasks);
    await withWorkbench(browser, { boot, path: '/tasks/matrix' }, async (wb) => {
      const { page, server } = wb;
      await page.fill('#tasks-search-input', '条');
      server.route('GET /api/bootstrap', board([...tasks, task('y', '第二条')]));
      await wb.emit('sync', { reason: 'task_updated' });
      await eventually(async () => assert.deepEqual(await cardTitles(page, '#tasks-content-body'), ['第一条', '第二条']));
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'tasks-search-input');
      assert.equal(await page.inputValue('#tasks-search-input'), '条');
    });
  });
});
