// The projects page against a scripted service: the rail and its filters,
// the five tabs of a project, the project modal, the report, the project
// jobs with their runs and proposals, and the sector operations.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { hold, reply } from './support/server.mjs';
import { eventually, settle } from './support/wait.mjs';
import { bootstrap, memory, message, project, stats, task, withWorkbench } from './support/workbench.mjs';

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
const toastIs = (wb, expected) => eventually(async () => assert.equal(await text(wb.page, '#toast'), expected));

const PROJECTS = [
  project('p_web', '官网改版', { slug: 'web', sector: '产品研发', openTasks: 2, totalTasks: 3, doneTasks: 1, goal: '**三月**上线' }),
  project('p_ops', '运营增长', { status: 'paused', owner: '小林' }),
  project('p_old', '旧系统', { status: 'archived' }),
];
const TASKS = [
  task('w1', '首页设计', { projectId: 'p_web', quad: 'q1', status: 'blocked', dueDate: '2026-03-10' }),
  task('w2', '接口联调', { projectId: 'p_web', quad: 'q2' }),
  task('w3', '需求评审', { projectId: 'p_web', status: 'done' }),
  task('l1', '买咖啡豆'),
];

function projectBoot(overrides = {}) {
  return bootstrap({ projects: PROJECTS, tasks: TASKS, stats: stats(TASKS), ...overrides });
}

function job(id, name, overrides = {}) {
  return {
    id,
    projectId: 'p_web',
    name,
    scheduleKind: 'daily',
    scheduleExpr: '08:30',
    prompt: `${name} 的指令`,
    notifyChannels: 'all',
    enabled: true,
    createdAt: '2026-03-01T08:00:00Z',
    updatedAt: '2026-03-01T08:00:00Z',
    ...overrides,
  };
}

function jobsAnswer({ jobs = [], runs = [], pendingMessages = [], runningJobIds = [] } = {}) {
  return { jobs, runs, pendingMessages, runningJobIds };
}

describe('projects page', () => {
  test('an address naming a gone project shows the first project of the rail and stays without it', async () => {
    await withWorkbench(browser, { boot: projectBoot(), path: '/projects/p_gone' }, async ({ page }) => {
      assert.equal(await text(page, '.project-name'), '官网改版');
      assert.equal(await here(page), '/projects');
      assert.equal(await page.title(), '项目管理 | Orvi');
      assert.equal(
        await text(page, '.page-sub'),
        '共 3 个项目（1 个进行中）· 独立事项 1 条未完成',
      );
    });
    await withWorkbench(browser, { boot: bootstrap({ tasks: TASKS, stats: stats(TASKS) }), path: '/projects' }, async ({ page }) => {
      assert.equal(await text(page, '.project-name'), '独立事项（未关联项目）');
      assert.equal(await text(page, '.project-head-sub'), '1 待办 / 共 1 项');
    });
  });

  test('the rail filters by status into the address and searches without it', async () => {
    await withWorkbench(browser, { boot: projectBoot(), path: '/projects/p_web' }, async ({ page }) => {
      assert.deepEqual(await texts(page, '.project-rail .chip-btn'), ['全部 3', '进行中 1', '暂停 1', '完成 0', '归档 1']);
      assert.deepEqual(await texts(page, '.rail-item .rail-item-name'), ['官网改版', '运营增长', '旧系统', '独立事项']);
      assert.deepEqual(await texts(page, '.rail-item.active .rail-item-sub span'), ['@web', '33%']);
      assert.equal(await page.locator('.rail-item.archived').count(), 1);

      await page.click('.project-rail .chip-btn:text("暂停")');
      await eventually(async () => assert.equal(await here(page), '/projects/p_web?status=paused'));
      assert.deepEqual(await texts(page, '.rail-item .rail-item-name'), ['运营增长', '独立事项']);

      await page.click('.project-rail .chip-btn:text("全部")');
      await page.fill('#project-search-input', '小林');
      await eventually(async () => assert.deepEqual(await texts(page, '.rail-item .rail-item-name'), ['运营增长', '独立事项']));
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'project-search-input');
      await page.fill('#project-search-input', '没有这个');
      await eventually(async () => assert.equal(await text(page, '#project-rail-list .muted-note'), '当前筛选下暂无项目'));
      assert.equal(await here(page), '/projects/p_web');

      await page.click('.rail-item:has-text("独立事项")');
      await eventually(async () => assert.equal(await here(page), '/projects/none'));
      assert.deepEqual(await texts(page, '.project-detail .chip-btn'), ['全部 (1)', '未完成 (1)', '阻塞', '已完成']);
      await page.click('.project-detail .chip-btn:text("已完成")');
      assert.equal(await text(page, '.project-detail .empty-state'), '当前筛选下暂无独立事项');
    });
  });

  test('a project\'s head, its overview and tasks tabs count from the board', async () => {
    await withWorkbench(browser, { boot: projectBoot(), path: '/projects/p_web' }, async ({ page }) => {
      assert.equal(await text(page, '.project-progress-line'), '待办 2 未完 / 3 总计完成率 33%');
      assert.equal(await text(page, '.project-head-card .state-tag.blocked'), '阻塞 1');
      assert.deepEqual(await texts(page, '.tab-btn'), ['基础信息', '待办事项3', '进展复盘0', '记忆与资料0', '自动运转']);
      assert.equal(await text(page, '.tab-panel .md strong'), '三月');
      assert.deepEqual(await texts(page, '.quad-figure-value'), ['1', '1', '0', '0']);
      assert.deepEqual(await texts(page, '.info-value'), ['产品研发', 'Ilvo', '未设定', '未绑定目录', '未关联外部系统', '创建 03-04 09:00 · 更新 03-04 09:00']);

      await page.click('.tab-btn:text("待办事项")');
      await eventually(async () => assert.equal(await here(page), '/projects/p_web?tab=tasks'));
      assert.deepEqual(await texts(page, '.tab-panel .chip-btn'), ['全部 (3)', '未完成 (2)', '阻塞 (1)', '已完成 (1)']);
      await page.click('.tab-panel .chip-btn:text("阻塞")');
      assert.deepEqual(await texts(page, '.tab-panel .task-title'), ['首页设计']);
      assert.equal(await here(page), '/projects/p_web?tab=tasks', 'the task filter stays out of the address');
      await page.click('.tab-panel button:text("四象限视图")');
      await eventually(async () => assert.equal(await here(page), '/tasks/matrix?project=p_web'));
    });
  });

  test('timeline, memories and document hits, with a late answer for another project dropped', async () => {
    const updates = [
      { id: 1, taskId: 'w1', taskTitle: '首页设计', taskQuad: 'q1', content: '出了两版稿', source: 'ai_voice', createdAt: '2026-03-03T08:00:00Z' },
      { id: 2, taskId: 'l1', taskTitle: '买咖啡豆', taskQuad: 'q2', content: '不属于项目', source: 'manual', createdAt: '2026-03-03T09:00:00Z' },
    ];
    const memories = [
      memory(1, '官网改版的设计原则', { pinned: true }),
      memory(2, '客户背景', { content: '对 WEB 端很看重' }),
      memory(3, '无关的记忆'),
    ];
    const projects = [...PROJECTS, project('p_a', 'A', { slug: '' })];
    const slow = hold();
    const routes = {
      'GET /api/mounts/search': (r) => {
        if (r.query.q === 'web') return slow.promise;
        return { hits: [{ alias: 'docs', relPath: 'a/A.md', name: 'A.md', snippet: 'A 项目' }] };
      },
      'GET /api/tasks/w1': { task: TASKS[0] },
    };
    await withWorkbench(browser, { boot: projectBoot({ recentUpdates: updates, memories, projects }), path: '/projects/p_web?tab=updates', routes }, async ({ page, server }) => {
      assert.equal(await text(page, '.tab-panel .panel-title'), '项目进展时间线（1 条）');
      assert.deepEqual(await texts(page, '.timeline-row .tag'), ['语音指令']);
      await page.click('.timeline-row');
      await eventually(async () => assert.equal(await page.inputValue('#d-title'), '首页设计'));
      await page.keyboard.press('Escape');

      // Matched by name or by short name, in any letter case.
      await page.click('.tab-btn:text("记忆与资料")');
      assert.deepEqual(await texts(page, '.memory-tile-title'), ['官网改版的设计原则', '客户背景']);
      assert.equal(await page.locator('.memory-tile.pinned').count(), 1);
      const [search] = await server.waitFor('GET', '/api/mounts/search');
      assert.equal(search.query.q, 'web', 'the short name is the query when it has two characters');

      // A one-letter name matches no memory; its hits arrive while the first
      // project's search is still out.
      await page.click('.rail-item:has-text("A")');
      await eventually(async () => assert.equal(await text(page, '.project-name'), 'A'));
      assert.equal(await text(page, '.tab-panel .panel-title'), '关联长期记忆（0）');
      await eventually(async () => assert.equal(await text(page, '#project-docs-box .doc-hit-name'), 'A.md'));
      slow.release({ hits: [{ alias: 'docs', relPath: 'web.md', name: 'web.md', snippet: '' }] });
      await settle(page);
      assert.deepEqual(await texts(page, '#project-docs-box .doc-hit-name'), ['A.md']);

      await page.click('#project-docs-box .doc-hit');
      await eventually(async () => assert.equal(await here(page), '/docs/docs?path=a'));
    });
  });

  test('the report copied for a project without goal and without done tasks', async () => {
    const projects = [project('p_x', '新客户接入', { sector: '市场销售' })];
    const tasks = [task('x1', '签约', { projectId: 'p_x', quad: 'q1', owner: '小林', dueDate: '2026-03-09', status: 'in_progress' })];
    await withWorkbench(browser, { boot: bootstrap({ projects, tasks, stats: stats(tasks) }), path: '/projects/p_x?tab=updates' }, async (wb) => {
      const { page } = wb;
      await page.evaluate(() => {
        window.__copied = [];
        Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t) => window.__copied.push(t) } });
      });
      await page.click('.tab-panel button:text("复制项目复盘 MD")');
      await toastIs(wb, '已复制「新客户接入」Markdown 复盘');
      assert.equal(
        (await page.evaluate(() => window.__copied))[0],
        [
          '# 项目复盘：新客户接入',
          '',
          '- 状态：进行中 · 板块：市场销售 · 负责人：Ilvo',
          '- 待办进度：已完成 0 / 共 1 项（未完成 1 项）',
          '',
          '## 未完成待办',
          '- [Q1] 签约（推进中 · 小林 · 截止 2026-03-09）',
          '',
          '## 已完成事项',
          '- （无）',
        ].join('\n'),
      );
    });
  });

  test('asking the assistant attaches the project once and sends the question from the pane', async () => {
    const routes = {
      'POST /api/assistant/command': (r) => ({
        userMessage: message(1, 'user', r.json.message),
        assistantMessage: message(2, 'assistant', '好的'),
      }),
    };
    await withWorkbench(browser, { boot: projectBoot(), path: '/projects/p_web', routes }, async ({ page, server }) => {
      await page.click('.project-actions button:text("AI 分析")');
      const [sent] = await server.waitFor('POST', '/api/assistant/command');
      assert.deepEqual(sent.json, {
        message: '请基于项目「官网改版」的当前待办、最近进展和关联记忆，帮我梳理当前真实状态、核心卡点和下一步最高杠杆动作。',
        inputMode: 'text',
        contextRefs: [{ kind: 'project', id: 'p_web', label: '官网改版' }],
      });
      assert.equal(await page.evaluate(() => document.getElementById('app-shell').classList.contains('assistant-collapsed')), false);
    });
  });
});

describe('project modal', () => {
  test('editing keeps a removed sector, binding and source as extra options and saves them unchanged', async () => {
    const projects = [
      project('p_keep', '旧板块项目', { sector: '已删除板块', mountAlias: 'gone', externalSource: 'zentao', externalId: 'Z-1', color: '#ec4899' }),
    ];
    const routes = {
      'PATCH /api/projects/p_keep': (r) => ({ project: { ...projects[0], ...r.json }, projects: [{ ...projects[0], ...r.json }], tasks: [], stats: stats([]) }),
    };
    await withWorkbench(browser, { boot: bootstrap({ projects }), path: '/projects/p_keep', routes }, async (wb) => {
      const { page, server } = wb;
      await page.click('.project-actions button:text("编辑")');
      await eventually(async () => assert.equal(await page.isVisible('#project-modal'), true));
      assert.equal(await text(page, '#project-modal-title'), '编辑项目');
      assert.equal(await text(page, '#proj-sector option:checked'), '已删除板块（已保留原值）');
      assert.equal(await text(page, '#proj-mount option:checked'), '@gone（已保留原绑定）');
      assert.equal(await text(page, '#proj-ext-source option:checked'), 'zentao（已保留原值）');
      assert.equal(await page.getAttribute('.swatch.active', 'aria-label'), '玫红');

      await page.fill('#proj-goal', '  说明  ');
      await page.click('.swatch[aria-label="蓝色"]');
      await page.click('#proj-submit');
      await toastIs(wb, '项目已更新');
      assert.deepEqual((await server.waitFor('PATCH', '/api/projects/p_keep'))[0].json, {
        name: '旧板块项目',
        slug: '',
        sector: '已删除板块',
        status: 'active',
        color: '#3b82f6',
        owner: 'Ilvo',
        dueDate: '',
        mountAlias: 'gone',
        externalSource: 'zentao',
        externalId: 'Z-1',
        goal: '说明',
      });
      assert.equal(await page.isVisible('#project-modal'), false);

      // A new project starts from the defaults, without the extra options.
      await page.click('.page-actions button:text("新建项目")');
      assert.equal(await text(page, '#project-modal-title'), '新建项目');
      assert.equal(await page.inputValue('#proj-ext-source'), '');
      assert.equal(await page.locator('#proj-ext-source option').count(), 5);
      assert.equal(await page.inputValue('#proj-status'), 'active');
      assert.equal(await page.getAttribute('.swatch.active', 'aria-label'), '绿色');
    });
  });

  test('a refused save keeps the modal open; creating selects the new project', async () => {
    let refuse = true;
    const created = project('p_new', '新项目');
    const routes = {
      'POST /api/projects': () => (refuse ? reply(400, { error: '项目名称不能为空' }) : reply(201, { project: created, projects: [...PROJECTS, created] })),
    };
    await withWorkbench(browser, { boot: projectBoot(), path: '/projects/p_web', routes }, async (wb) => {
      const { page } = wb;
      await page.click('.page-actions button:text("新建项目")');
      await page.fill('#proj-name', '新项目');
      await page.click('#proj-submit');
      await toastIs(wb, '项目名称不能为空');
      assert.equal(await page.isVisible('#project-modal'), true);
      assert.equal(await page.inputValue('#proj-name'), '新项目');

      refuse = false;
      await page.click('#proj-submit');
      await toastIs(wb, '新项目已创建');
      assert.equal(await text(page, '.project-name'), '新项目');
      assert.equal(await here(page), '/projects/p_web', 'the address is not rewritten');
    });
  });

  test('archiving, restoring and deleting', async () => {
    const current = PROJECTS.map((p) => ({ ...p }));
    const routes = {
      'PATCH /api/projects/p_web': (r) => {
        current[0] = { ...current[0], ...r.json };
        return { project: current[0], projects: current };
      },
      'DELETE /api/projects/p_web': { deleted: true, projects: current.slice(1), tasks: TASKS.map((t) => ({ ...t, projectId: undefined })), stats: stats(TASKS) },
    };
    await withWorkbench(browser, { boot: projectBoot(), path: '/projects/p_web', routes }, async (wb) => {
      const { page, server } = wb;
      await page.click('.project-actions button:text("归档")');
      await toastIs(wb, '项目已归档');
      assert.equal(await page.locator('.project-actions button:text("新建待办")').count(), 0, 'an archived project takes no new tasks');
      await page.click('.project-actions button:text("恢复")');
      await toastIs(wb, '项目已恢复为进行中');
      assert.deepEqual((await server.waitFor('PATCH', '/api/projects/p_web', 2)).map((r) => r.json), [{ status: 'archived' }, { status: 'active' }]);

      const questions = [];
      page.on('dialog', (d) => {
        questions.push(d.message());
        d.accept();
      });
      await page.evaluate(() => {
        state.selectedProject = 'p_web';
      });
      await page.click('.project-actions button[title^="删除项目"]');
      await toastIs(wb, '项目已删除（相关待办已转为独立事项）');
      assert.deepEqual(questions, ['确定删除项目「官网改版」吗？项目下的待办会保留为独立事项，不会被删除。']);
      assert.equal(await page.evaluate(() => state.selectedProject), 'all');
      assert.equal(await text(page, '.project-name'), '运营增长');
    });
  });

  test('a background refresh asked for before an answer does not put the older board back', async () => {
    const archived = PROJECTS.map((p) => (p.id === 'p_web' ? { ...p, status: 'archived' } : p));
    const restored = PROJECTS.map((p) => ({ ...p }));
    const routes = {
      'PATCH /api/projects/p_web': (r) => ({ project: { ...restored[0], ...r.json }, projects: restored }),
    };
    await withWorkbench(browser, { boot: projectBoot({ projects: archived }), path: '/projects/p_web', routes }, async (wb) => {
      const { page, server, emit } = wb;
      const late = hold();
      server.route('GET /api/bootstrap', () => late.promise);
      const before = server.calls('GET', '/api/bootstrap').length;
      await emit('sync', { reason: 'project_updated', channel: 'web' });
      await server.waitFor('GET', '/api/bootstrap', before + 1);

      await page.click('.project-actions button:text("恢复")');
      await toastIs(wb, '项目已恢复为进行中');
      server.route('GET /api/bootstrap', projectBoot({ projects: restored }));
      late.release(200, projectBoot({ projects: archived }));

      // The late board is dropped and the board asked for again.
      await server.waitFor('GET', '/api/bootstrap', before + 2);
      await settle(page);
      assert.equal(await page.evaluate(() => state.projects.find((p) => p.id === 'p_web').status), 'active');
      assert.equal(await page.locator('.project-actions button:text("归档")').count(), 1);
    });
  });
});

describe('project jobs', () => {
  test('schedule texts', async () => {
    await withWorkbench(browser, { boot: projectBoot() }, async ({ page }) => {
      const cases = [
        [{ scheduleKind: 'manual', scheduleExpr: '08:30' }, '仅手动触发'],
        [{ scheduleKind: 'daily', scheduleExpr: '' }, '每日 08:30'],
        [{ scheduleKind: 'daily', scheduleExpr: '21:05' }, '每日 21:05'],
        [{ scheduleKind: 'interval_hours', scheduleExpr: '' }, '每 6 小时'],
        [{ scheduleKind: 'interval_hours', scheduleExpr: '12' }, '每 12 小时'],
        [{ scheduleKind: 'weekly', scheduleExpr: 'fri:16:30' }, '每周五 16:30'],
        [{ scheduleKind: 'weekly', scheduleExpr: '' }, '每周一 09:00'],
        [{ scheduleKind: 'weekly', scheduleExpr: 'xyz:07:00' }, '每xyz 07:00'],
        [{ scheduleKind: 'cron', scheduleExpr: '* * *' }, '* * *'],
      ];
      for (const [j, expected] of cases) {
        assert.equal(await page.evaluate((x) => formatProjectJobSchedule(x), j), expected, JSON.stringify(j));
      }
    });
  });

  test('the autopilot tab lists jobs, proposals and runs, and the tab counts pending ones', async () => {
    const pending = message(31, 'assistant', '**[官网改版 · 每日巡检]**\n\n流量下降', {
      inputMode: 'job',
      applied: 0,
      usedTools: ['umami.stats'],
      actions: [
        { type: 'create_task', summary: '新建 排查流量', quad: 'q1', sector: '产品研发', dueDate: '2026-03-05' },
        { type: 'send_channel_message', summary: '通知团队', channel: 'feishu', message: '今天 5 点复盘' },
      ],
    });
    const answer = jobsAnswer({
      jobs: [
        job('j1', '每日巡检', { lastStatus: 'ok', lastRunAt: '2026-03-04T08:30:00Z', lastSummary: '流量下降 12%' }),
        job('j2', '周报', { scheduleKind: 'weekly', scheduleExpr: 'fri:16:30', enabled: false, notifyChannels: 'none', lastStatus: 'error', lastError: '模型超时' }),
      ],
      runs: [
        { id: 5, jobId: 'j1', jobName: '每日巡检', projectId: 'p_web', trigger: 'schedule', status: 'ok', summary: '流量下降', report: '## 关键发现\n流量下降', actionsCount: 2, usedTools: ['umami.stats'], startedAt: '2026-03-04T08:29:00Z', finishedAt: '2026-03-04T08:30:00Z' },
        { id: 4, jobId: 'j2', jobName: '', projectId: 'p_web', trigger: 'manual', status: 'error', summary: '已完成巡检', report: '', actionsCount: 0, usedTools: [], error: '模型超时', startedAt: '2026-03-03T08:29:00Z' },
      ],
      pendingMessages: [pending],
    });
    const routes = {
      'GET /api/projects/p_web/jobs': answer,
      'POST /api/assistant/messages/31/apply': { appliedCount: 1, results: [{ type: 'create_task' }], tasks: TASKS, stats: stats(TASKS) },
    };
    await withWorkbench(browser, { boot: projectBoot({ messages: [pending] }), path: '/projects/p_web?tab=autopilot', routes }, async (wb) => {
      const { page, server } = wb;
      await eventually(async () => assert.equal(await page.locator('.job-card').count(), 2));
      assert.equal(server.calls('GET', '/api/projects/p_web/jobs').length, 1);
      assert.equal(await text(page, '.tab-btn:has-text("自动运转") .tab-count'), '1 待批');
      assert.deepEqual(await texts(page, '.job-card .job-name'), ['每日巡检', '周报']);
      assert.deepEqual(await texts(page, '.job-card .job-schedule'), ['每日 08:30', '每周五 16:30']);
      assert.deepEqual(await texts(page, '.job-card .job-notify'), ['全部已连通道', '仅看板留存']);
      assert.deepEqual(await texts(page, '.job-card .job-status'), ['上次成功', '上次异常']);
      assert.equal(await text(page, '.job-card .job-last'), '最近产出（03-04 08:30）：流量下降 12%');
      assert.equal(await text(page, '.job-card.paused .job-error'), '错误：模型超时');
      assert.equal(await page.isChecked('.job-card.paused .job-enabled'), false);

      assert.equal(await text(page, '.proposal-title'), '待你审批 · 共 2 项建议动作');
      assert.deepEqual(await texts(page, '.proposal-action .action-detail'), ['Q1 · 产品研发 · 2026-03-05']);
      assert.equal(await text(page, '.proposal-action .action-extra'), '外发预览：今天 5 点复盘');
      assert.deepEqual(await texts(page, '.run-card .run-job'), ['每日巡检 · 定时触发 · 2 项提案', '定时任务 · 手动试跑']);
      assert.deepEqual(await texts(page, '.run-card .run-status'), ['完成', '异常']);
      await page.click('.run-card:nth-child(2) summary');
      assert.equal(await text(page, '.run-card:nth-child(2) .job-error'), '错误信息：模型超时');

      // The proposal's boxes and the chat's are one choice.
      await page.locator('.proposal-action .action-check').nth(1).uncheck();
      assert.equal(await page.isChecked('#chat-feed .action-check[data-index="1"]'), false);
      await page.click('.proposal-foot button:text("一键确认执行")');
      const [applied] = await server.waitFor('POST', '/api/assistant/messages/31/apply');
      assert.deepEqual(applied.json, { selectedIndices: [0] });
      await server.waitFor('GET', '/api/projects/p_web/jobs', 2);
    });
  });

  test('a job is created from a template, edited, paused and deleted; the list is read again each time', async () => {
    let jobs = [job('j1', '每日巡检', { enabled: false })];
    const routes = {
      'GET /api/projects/p_web/jobs': () => jobsAnswer({ jobs }),
      'POST /api/projects/p_web/jobs': (r) => {
        jobs = [...jobs, job('j2', r.json.name, r.json)];
        return reply(201, { job: jobs[1] });
      },
      'PATCH /api/project-jobs/*': (r) => {
        const id = r.path.split('/').pop();
        jobs = jobs.map((j) => (j.id === id ? { ...j, ...r.json } : j));
        return { job: jobs.find((j) => j.id === id) };
      },
      'DELETE /api/project-jobs/j2': () => {
        jobs = jobs.filter((j) => j.id !== 'j2');
        return { ok: true };
      },
    };
    await withWorkbench(browser, { boot: projectBoot(), path: '/projects/p_web?tab=autopilot', routes }, async (wb) => {
      const { page, server } = wb;
      await eventually(async () => assert.equal(await page.locator('.job-card').count(), 1));

      await page.click('.templates .chip-btn:text("每周进展与阻塞复盘")');
      assert.equal(await text(page, '.job-form .panel-title'), '新建项目定时任务');
      assert.equal(await page.inputValue('#pj-name'), '每周研发进展与排期复盘');
      assert.equal(await page.inputValue('#pj-kind'), 'weekly');
      assert.equal(await page.inputValue('#pj-expr'), 'fri:16:30');
      // Switching to manual empties and disables the expression.
      await page.selectOption('#pj-kind', 'manual');
      assert.equal(await page.inputValue('#pj-expr'), '');
      assert.equal(await page.isDisabled('#pj-expr'), true);
      await page.fill('#pj-prompt', '   ');
      await page.click('#pj-submit');
      await toastIs(wb, '请填写任务名称和 AI 执行指令');
      assert.equal(server.calls('POST', '/api/projects/p_web/jobs').length, 0);

      await page.fill('#pj-prompt', '看看本周卡点');
      await page.click('#pj-submit');
      await toastIs(wb, '项目定时任务已创建并加入后台调度');
      assert.deepEqual((await server.waitFor('POST', '/api/projects/p_web/jobs'))[0].json, {
        name: '每周研发进展与排期复盘',
        scheduleKind: 'manual',
        scheduleExpr: '',
        notifyChannels: 'all',
        prompt: '看看本周卡点',
        enabled: true,
      });
      await eventually(async () => assert.equal(await page.locator('.job-card').count(), 2));
      assert.equal(await page.locator('.job-form').count(), 0);

      // Saving an edit of a paused job enables it again.
      await page.click('.job-card[data-job-id="j1"] .job-edit');
      assert.equal(await text(page, '.job-form .panel-title'), '编辑项目定时任务');
      assert.equal(await text(page, '#pj-submit'), '保存修改');
      await page.fill('#pj-name', '每日巡检 v2');
      await page.click('#pj-submit');
      await toastIs(wb, '项目定时任务已更新');
      assert.deepEqual((await server.waitFor('PATCH', '/api/project-jobs/j1'))[0].json, {
        name: '每日巡检 v2',
        scheduleKind: 'daily',
        scheduleExpr: '08:30',
        notifyChannels: 'all',
        prompt: '每日巡检 的指令',
        enabled: true,
      });

      await eventually(async () => assert.equal(await page.isChecked('.job-card[data-job-id="j1"] .job-enabled'), true));
      await page.uncheck('.job-card[data-job-id="j1"] .job-enabled');
      await toastIs(wb, '已暂停定时任务');
      assert.deepEqual((await server.waitFor('PATCH', '/api/project-jobs/j1', 2))[1].json, { enabled: false });
      await eventually(async () => assert.equal(await page.locator('.job-card.paused').count(), 1));

      page.on('dialog', (d) => d.accept());
      await page.click('.job-card[data-job-id="j2"] .job-delete');
      await toastIs(wb, '已删除定时任务');
      await eventually(async () => assert.equal(await page.locator('.job-card').count(), 1));
    });
  });

  test('a form being typed survives a reload of the jobs from the event stream', async () => {
    const routes = { 'GET /api/projects/p_web/jobs': jobsAnswer({ jobs: [job('j1', '每日巡检')] }) };
    await withWorkbench(browser, { boot: projectBoot(), path: '/projects/p_web?tab=autopilot', routes }, async (wb) => {
      const { page, server } = wb;
      await eventually(async () => assert.equal(await page.locator('.job-card').count(), 1));
      await page.click('.panel-links button:text("自定义任务")');
      await page.fill('#pj-name', '半截的名字');
      await page.fill('#pj-prompt', '写到一半');
      await wb.emit('sync', { reason: 'project_job_updated', channel: 'web' });
      await server.waitFor('GET', '/api/projects/p_web/jobs', 2);
      await settle(page);
      assert.equal(await page.inputValue('#pj-name'), '半截的名字');
      assert.equal(await page.inputValue('#pj-prompt'), '写到一半');
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'pj-prompt');
    });
  });

  test('running by hand: one request at a time, and the mark follows the service afterwards', async () => {
    const run = hold();
    let running = [];
    const routes = {
      'GET /api/projects/p_web/jobs': () => jobsAnswer({ jobs: [job('j1', '每日巡检'), job('j2', '周报')], runningJobIds: running }),
      'POST /api/project-jobs/j1/run': () => run.promise,
      'POST /api/project-jobs/j2/run': reply(400, { error: '该定时任务正在执行中，请稍候' }),
    };
    await withWorkbench(browser, { boot: projectBoot(), path: '/projects/p_web?tab=autopilot', routes }, async (wb) => {
      const { page, server } = wb;
      const runButton = (id) => page.locator(`.job-card[data-job-id="${id}"] .job-run`);
      await eventually(async () => assert.equal(await runButton('j1').count(), 1));

      await runButton('j1').click();
      await eventually(async () => assert.equal(await runButton('j1').textContent(), '执行中…'));
      assert.equal(await runButton('j1').isDisabled(), true);
      assert.equal(await text(page, '.job-card[data-job-id="j1"] .job-status'), '运行中…');
      assert.equal(await text(page, '#toast'), '正在运行项目巡检任务并读取关联数据，请稍候...');
      await page.evaluate(() => runProjectJobNow('p_web', 'j1'));
      await server.waitFor('POST', '/api/project-jobs/j1/run');
      await settle(page);
      assert.equal(server.calls('POST', '/api/project-jobs/j1/run').length, 1, 'a running job is not started twice');

      // A reload that does not list the job keeps this page's own mark.
      await wb.emit('sync', { reason: 'project_job_updated' });
      await server.waitFor('GET', '/api/projects/p_web/jobs', 2);
      await settle(page);
      assert.equal(await runButton('j1').textContent(), '执行中…');

      run.release({ run: { actionsCount: 3 }, job: null, message: null, pendingMessages: [] });
      await toastIs(wb, '巡检完成，生成 3 项待审批行动提案');
      await eventually(async () => assert.equal(await runButton('j1').textContent(), '立即运行'));

      // A run the scheduler started shows while listed, and clears once it is not.
      running = ['j2'];
      await wb.emit('sync', { reason: 'project_job_run' });
      await eventually(async () => assert.equal(await runButton('j2').textContent(), '执行中…'));
      running = [];
      await wb.emit('sync', { reason: 'project_job_run' });
      await eventually(async () => assert.equal(await runButton('j2').textContent(), '立即运行'));

      await runButton('j2').click();
      await toastIs(wb, '执行失败：该定时任务正在执行中，请稍候');
      assert.equal(await runButton('j2').textContent(), '立即运行');
    });
  });

  test('a failed load says so unless it was silent', async () => {
    const routes = { 'GET /api/projects/p_web/jobs': reply(500, { error: '读取失败' }) };
    await withWorkbench(browser, { boot: projectBoot(), path: '/projects/p_web?tab=autopilot', routes }, async (wb) => {
      await toastIs(wb, '加载项目定时任务失败：读取失败');
      assert.equal(await text(wb.page, '.tab-panel .muted-note'), '正在加载「官网改版」的定时任务与待审批提案…');
    });
  });
});

describe('sector operations', () => {
  test('add, rename, remove and preset', async () => {
    const routes = {
      'PUT /api/sectors': (r) => ({ sectors: r.json.sectors, stats: stats([]) }),
      'POST /api/sectors/rename': (r) => ({ sectors: ['经营管理', r.json.newName, '个人事务'], tasks: [], projects: [], stats: stats([]) }),
    };
    const boot = bootstrap();
    await withWorkbench(browser, { boot, routes, path: '/tasks/matrix?sector=%E4%BA%A7%E5%93%81%E7%A0%94%E5%8F%91' }, async (wb) => {
      const { page, server } = wb;
      const answers = [];
      page.on('dialog', (d) => {
        answers.push([d.type(), d.message()]);
        if (d.type() === 'prompt') d.accept('研发中心');
        else d.accept();
      });
      await page.evaluate(() => {
        const input = document.createElement('input');
        input.id = 'settings-new-sector-input';
        document.body.appendChild(input);
      });

      await page.fill('#settings-new-sector-input', '经营管理');
      await page.evaluate(() => quickAddSector());
      await toastIs(wb, '该板块已存在');
      await page.fill('#settings-new-sector-input', '  市场拓展 ');
      await page.evaluate(() => quickAddSector());
      await toastIs(wb, '已新增板块「市场拓展」');
      assert.deepEqual((await server.waitFor('PUT', '/api/sectors'))[0].json, { sectors: ['经营管理', '产品研发', '个人事务', '市场拓展'] });
      assert.equal(await page.inputValue('#settings-new-sector-input'), '');
      assert.deepEqual(await page.locator('#c-sector option').evaluateAll((els) => els.map((e) => e.value)), ['经营管理', '产品研发', '个人事务', '市场拓展']);

      await page.evaluate(() => quickRenameSector('产品研发'));
      await toastIs(wb, '板块已重命名为「研发中心」');
      assert.deepEqual((await server.waitFor('POST', '/api/sectors/rename'))[0].json, { oldName: '产品研发', newName: '研发中心' });
      assert.equal(await page.evaluate(() => state.selectedSector), '研发中心');
      assert.equal(await here(page), '/tasks/matrix?sector=%E7%A0%94%E5%8F%91%E4%B8%AD%E5%BF%83');

      await page.evaluate(() => quickDeleteSector('研发中心'));
      await toastIs(wb, '已移除板块「研发中心」');
      assert.deepEqual((await server.waitFor('PUT', '/api/sectors', 2))[1].json, { sectors: ['经营管理', '个人事务'] });
      assert.equal(await page.evaluate(() => state.selectedSector), 'all');

      await page.evaluate(() => quickApplySectorPreset('nope'));
      await page.evaluate(() => quickApplySectorPreset('eng'));
      await toastIs(wb, '已应用板块模板');
      assert.deepEqual((await server.waitFor('PUT', '/api/sectors', 3))[2].json.sectors, ['核心架构', '功能研发', '线上缺陷', '发布运维', '技术沉淀', '个人事务']);
      assert.deepEqual(answers.map((a) => a[0]), ['prompt', 'confirm', 'confirm']);
    });
  });

  test('the last sector stays and nothing is sent', async () => {
    await withWorkbench(browser, { boot: bootstrap({ sectors: ['个人事务'] }) }, async (wb) => {
      await wb.page.evaluate(() => quickDeleteSector('个人事务'));
      await toastIs(wb, '至少保留一个板块');
      assert.equal(wb.server.calls('PUT', '/api/sectors').length, 0);
    });
  });
});
