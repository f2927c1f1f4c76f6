// The overview, the tasks page and the projects page on the real
// `orvi serve` (fake agent tools on the search path), each group on a fresh
// home of its own: what the pages show of the stored board, and what their
// controls store.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { call, createTask, dateIn, emptyBoard, ready, storedTask, withPage as withServicePage } from './support/board.mjs';
import { launchBrowser } from './support/browser.mjs';
import { eventually } from './support/wait.mjs';

const MARKUP_TITLE = '<img src=x onerror="window.__pwned=1">标记测试';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const text = async (page, selector) => ((await page.locator(selector).first().textContent()) ?? '').trim();
const texts = (page, selector) => page.locator(selector).evaluateAll((els) => els.map((e) => e.textContent.trim()));
const here = (page) => page.evaluate(() => location.pathname + location.search);
const withPage = (service, options, body) => withServicePage(browser, service, options, body);
const toastIs = (page, expected) => eventually(async () => assert.equal(await text(page, '#toast'), expected), { timeout: 15000 });

describe('overview and tasks on the real service', () => {
  let service;
  let ids;
  before(async () => {
    service = await emptyBoard();
  });
  after(async () => {
    await service?.stop();
  });

  test('an empty board shows 0 in every figure', async () => {
    await withPage(service, { path: '/overview' }, async (page) => {
      assert.deepEqual(await texts(page, '.figure-value'), ['0', '0', '0 / 0', '0%']);
      assert.equal(await text(page, '#badge-open-total'), '0');
    });
  });

  test('the figures, the five views with their filters in the address, drag and markup in titles', async () => {
    ids = {
      late: (await createTask(service, { title: MARKUP_TITLE, quad: 'q1', dueDate: dateIn(-1) })).id,
      today: (await createTask(service, { title: '今日急件', quad: 'q2', dueDate: dateIn(0) })).id,
      soon: (await createTask(service, { title: '后天评审', quad: 'q3', dueDate: dateIn(2) })).id,
      stuck: (await createTask(service, { title: '被卡住的事', quad: 'q1', status: 'blocked' })).id,
      done: (await createTask(service, { title: '已完成的事', quad: 'q4', status: 'done' })).id,
    };
    await withPage(service, { path: '/overview' }, async (page) => {
      assert.deepEqual(await texts(page, '.figure-value'), ['2', '2', '1 / 4', '20%']);
      assert.equal(await text(page, '.figure-card .figure-sub'), '未来 3 天另有 1 项排期');
      assert.deepEqual((await texts(page, '.overview-focus .task-title')).slice(0, 3), [MARKUP_TITLE, '被卡住的事', '今日急件']);
      assert.equal(await page.locator('#view-stage img').count(), 0);

      await page.click('.nav-item[data-page="tasks"]');
      await eventually(async () => assert.equal(await here(page), '/tasks/matrix'));
      assert.equal(await text(page, `.quad-column.q1 .task-card[data-task-id="${ids.late}"] .task-title`), MARKUP_TITLE);
      assert.equal(await page.locator('#view-stage img').count(), 0);

      await page.click('.seg-btn:text("时间看板")');
      await page.selectOption('select[aria-label="按状态筛选"]', 'blocked');
      await eventually(async () => assert.equal(await here(page), '/tasks/timeboard?status=blocked'));
      assert.deepEqual(await texts(page, '#tasks-content-body .task-title'), ['被卡住的事']);
      await page.reload();
      await ready(page);
      assert.equal(await page.inputValue('select[aria-label="按状态筛选"]'), 'blocked');
      assert.deepEqual(await texts(page, '#tasks-content-body .task-title'), ['被卡住的事']);

      await page.selectOption('select[aria-label="按状态筛选"]', 'all');
      assert.deepEqual(await texts(page, '.time-column[aria-label="已过期"] .task-title'), [MARKUP_TITLE]);
      assert.deepEqual(await texts(page, '.time-column[aria-label="今日到期"] .task-title'), ['今日急件']);
      assert.deepEqual(await texts(page, '.time-column[aria-label="未来 3 天"] .task-title'), ['后天评审']);
      await page.click('.seg-btn:text("列表")');
      await page.selectOption('select[aria-label="排序方式"]', 'due');
      await eventually(async () => assert.equal(await here(page), '/tasks/priority?sort=due'));
      assert.deepEqual(await texts(page, '.priority-row .task-title'), [MARKUP_TITLE, '今日急件', '后天评审', '被卡住的事', '已完成的事']);
      await page.click('.seg-btn:text("按板块")');
      assert.deepEqual(await texts(page, '.task-group .group-name'), ['个人事务']);
      await page.click('.seg-btn:text("按项目")');
      assert.deepEqual(await texts(page, '.task-group .group-name'), ['独立事项（未关联项目）']);
      assert.equal(await text(page, '.notice-title'), '还没有建立项目');

      // Drag from Q3 to Q2, stored at once.
      await page.click('.seg-btn:text("四象限")');
      await page.dragAndDrop(`.task-card[data-task-id="${ids.soon}"]`, '.quad-column.q2');
      await toastIs(page, '已移动至 Q2');
      assert.equal((await storedTask(service, ids.soon)).quad, 'q2');
      await eventually(async () => assert.equal(await page.locator(`.quad-column.q2 .task-card[data-task-id="${ids.soon}"]`).count(), 1));
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    });
  });

  test('the drawer stores progress, done items, the quadrant and the status; the create form stores a task', async () => {
    await withPage(service, { path: '/tasks/matrix' }, async (page) => {
      await page.click(`.task-card[data-task-id="${ids.today}"]`);
      await eventually(async () => assert.equal(await page.isVisible('#task-drawer'), true));
      assert.equal(await page.inputValue('#d-title'), '今日急件');

      await page.fill('#d-progress-input', '已和客户确认');
      await page.check('#d-as-milestone');
      await page.click('#task-drawer button:text("写入进展")');
      await toastIs(page, '进展已记录');
      await page.fill('#d-new-done-item', '样稿');
      await page.click('#task-drawer button:text("添加")');
      await toastIs(page, '已添加里程碑');
      await page.selectOption('#d-quad', 'q1');
      await toastIs(page, '已自动保存');
      await page.selectOption('#d-status', 'in_progress');
      await eventually(async () => assert.equal((await storedTask(service, ids.today)).status, 'in_progress'));

      const stored = await storedTask(service, ids.today);
      assert.equal(stored.quad, 'q1');
      assert.deepEqual(stored.doneItems, ['已和客户确认', '样稿']);
      const logged = stored.updates.find((u) => u.content.includes('已和客户确认'));
      assert.ok(logged, 'the progress is in the task\'s log');
      assert.ok((await texts(page, '#d-updates-list .update-content')).includes(logged.content));
      assert.equal(await text(page, '#d-quad-badge'), 'Q1');
      await page.click('#task-drawer button[title="关闭"]');
      await eventually(async () => assert.equal(await page.locator(`.quad-column.q1 .task-card[data-task-id="${ids.today}"]`).count(), 1));

      await page.click('.new-task-btn');
      await page.fill('#c-title', '从表单新建');
      await page.selectOption('#c-quad', 'q3');
      await page.click('#create-modal button:text("明天")');
      await page.click('#c-submit');
      await toastIs(page, '新事项已保存');
      const { tasks } = await call(service, 'GET', '/api/bootstrap');
      const created = tasks.find((t) => t.title === '从表单新建');
      assert.ok(created, 'the task is stored');
      assert.deepEqual([created.quad, created.due, created.dueDate], ['q3', '明天', dateIn(1)]);
      await eventually(async () => assert.equal(await text(page, '.quad-column.q3 .task-title'), '从表单新建'));
    });
  });
});

describe('projects on the real service', () => {
  let service;
  before(async () => {
    service = await emptyBoard();
  });
  after(async () => {
    await service?.stop();
  });

  test('a project made in the modal, its five tabs, archive, edit, a question to the assistant and deletion', async () => {
    await withPage(service, { path: '/projects' }, async (page) => {
      await page.click('.page-actions button:text("新建项目")');
      await page.fill('#proj-name', '官网改版');
      await page.fill('#proj-slug', 'web');
      await page.selectOption('#proj-sector', '产品研发');
      await page.fill('#proj-goal', '**三月**上线新版官网');
      await page.click('.swatch[aria-label="蓝色"]');
      await page.click('#proj-submit');
      await toastIs(page, '新项目已创建');
      const [made] = (await call(service, 'GET', '/api/bootstrap')).projects;
      assert.deepEqual([made.name, made.slug, made.sector, made.color, made.goal], ['官网改版', 'web', '产品研发', '#3b82f6', '**三月**上线新版官网']);
      assert.equal(await text(page, '.project-name'), '官网改版');
      assert.equal(await text(page, '.tab-panel .md strong'), '三月');

      await page.click('.project-actions button:text("新建待办")');
      assert.equal(await page.inputValue('#c-project'), made.id);
      assert.equal(await page.inputValue('#c-sector'), '产品研发');
      await page.fill('#c-title', '首页设计');
      await page.click('#c-submit');
      await toastIs(page, '新事项已保存');
      await page.click('.tab-btn:text("待办事项")');
      await eventually(async () => assert.equal(await here(page), `/projects/${made.id}?tab=tasks`));
      assert.deepEqual(await texts(page, '.tab-panel .task-title'), ['首页设计']);
    });

    const [made] = (await call(service, 'GET', '/api/bootstrap')).projects;
    await call(service, 'POST', '/api/memories', { category: 'decision', title: '官网改版只做中文版', content: '英文版放到下季度', pinned: true });
    await withPage(service, { path: `/projects/${made.id}?tab=updates` }, async (page) => {
      assert.equal(await text(page, '.timeline-row .timeline-task'), '首页设计');
      await page.click('.tab-btn:text("记忆与资料")');
      assert.deepEqual(await texts(page, '.memory-tile-title'), ['官网改版只做中文版']);
      await eventually(async () => assert.match(await text(page, '#project-docs-box'), /^暂未在挂载目录中匹配到同名文档/));
      await page.click('.tab-btn:text("自动运转")');
      await eventually(async () => assert.equal(await page.locator('.tab-panel .panel').count(), 3));

      await page.click('.project-actions button:text("归档")');
      await toastIs(page, '项目已归档');
      assert.equal((await call(service, 'GET', '/api/bootstrap')).projects[0].status, 'archived');
      await page.click('.project-actions button:text("恢复")');
      await toastIs(page, '项目已恢复为进行中');

      await page.click('.project-actions button:text("编辑")');
      assert.equal(await page.inputValue('#proj-name'), '官网改版');
      await page.fill('#proj-owner', '小林');
      await page.click('#proj-submit');
      await toastIs(page, '项目已更新');
      const edited = (await call(service, 'GET', '/api/bootstrap')).projects[0];
      assert.deepEqual([edited.owner, edited.status, edited.sector], ['小林', 'active', '产品研发']);

      await page.click('.project-actions button:text("AI 分析")');
      await eventually(
        async () => assert.match(await text(page, '#chat-feed .chat-msg.assistant:last-child .chat-body'), /关键卡点在首页设计/),
        { timeout: 30000 },
      );
      assert.match(await text(page, '#chat-feed .chat-msg.user .chat-body'), /^请基于项目「官网改版」的当前待办/);

      page.on('dialog', (d) => d.accept());
      await page.click('.project-actions button[title^="删除项目"]');
      await toastIs(page, '项目已删除（相关待办已转为独立事项）');
      const after = await call(service, 'GET', '/api/bootstrap');
      assert.deepEqual(after.projects, []);
      assert.equal(after.tasks.find((t) => t.title === '首页设计').projectId, undefined);
      assert.equal(await text(page, '.project-name'), '独立事项（未关联项目）');
    });
  });
});
