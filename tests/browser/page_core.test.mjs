// The workbench core against a scripted service: start-up, language and
// theme, the sidebar and engine chip, client routes, the live event stream
// with its debounced refresh, the live progress row, layout and global keys.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { hold, reply } from './support/server.mjs';
import { eventually, settle } from './support/wait.mjs';
import {
  bootstrap,
  engine,
  mcpApp,
  memory,
  message,
  mount,
  project,
  task,
  withWorkbench,
} from './support/workbench.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const text = async (page, selector) => ((await page.locator(selector).textContent()) ?? '').trim();
const hasClass = (page, selector, name) =>
  page.locator(selector).evaluate((el, n) => el.classList.contains(n), name);

describe('start-up', () => {
  const cases = [
    {
      lang: 'zh-CN',
      theme: 'light',
      bot: 'Orvi',
      nav: { overview: '全局工作台', tasks: '待办事项', memory: '记忆与图谱', settings: '系统设置' },
      placeholder: '说一句或输入指令（⌘K，输入 @ 可精准引用应用/记忆/资料/待办）...',
      panePlaceholder: '直接和 Orvi 对话（Enter 发送，输入 @ 引用应用/记忆/资料/待办）...',
      pill: '中',
      bg: '#f6f7f9',
    },
    {
      lang: 'en-US',
      theme: 'dark',
      bot: 'Nova',
      nav: { overview: 'Overview', tasks: 'Tasks', memory: 'Memory & Graph', settings: 'Settings' },
      placeholder: 'Ask or command (⌘K, type @ to reference apps, memories, docs or tasks)...',
      panePlaceholder: 'Chat with Nova (Enter to send, type @ to attach context)...',
      pill: 'EN',
      bg: '#0b1120',
    },
  ];
  for (const c of cases) {
    test(`draws the shell in ${c.lang} with the ${c.theme} theme`, async () => {
      const boot = bootstrap({ settings: { ui_lang: c.lang, ui_theme: c.theme, bot_name: c.bot } });
      await withWorkbench(browser, { boot }, async ({ page, server, countFetches }) => {
        assert.equal(await page.evaluate(() => document.documentElement.lang), c.lang);
        assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), c.theme);
        assert.equal(await page.evaluate(() => localStorage.getItem('orvi_theme')), c.theme);
        const bg = await page.evaluate(() =>
          getComputedStyle(document.documentElement).getPropertyValue('--bg').trim().toLowerCase(),
        );
        assert.equal(bg, c.bg);
        for (const [id, label] of Object.entries(c.nav)) {
          assert.equal(await text(page, `.nav-item[data-page="${id}"] [data-i18n="nav.${id}"]`), label, id);
        }
        assert.equal(await page.getAttribute('#command-input', 'placeholder'), c.placeholder);
        assert.equal(await page.getAttribute('#pane-chat-input', 'placeholder'), c.panePlaceholder);
        assert.equal(await text(page, '#quick-lang-label'), c.pill);
        assert.equal(await page.title(), `全局工作台 | ${c.bot}`);
        assert.equal(await hasClass(page, '.nav-item[data-page="overview"]', 'active'), true);

        // One bootstrap read, the background reads, then the event stream.
        assert.equal(server.calls('GET', '/api/bootstrap').length, 1);
        await server.waitFor('GET', '/api/notes');
        await server.waitFor('GET', '/api/system/update');
        assert.equal(await countFetches('GET', '/api/bootstrap'), 1);
        const streams = await page.evaluate(() => window.__orviTest.eventSources.map((s) => s.url));
        assert.deepEqual(streams.map((u) => new URL(u).pathname), ['/api/events']);
      });
    });
  }

  test('a failed bootstrap shows the error and opens no event stream', async () => {
    const boot = hold();
    await withWorkbench(
      browser,
      { routes: { 'GET /api/bootstrap': boot.promise }, waitReady: false },
      async ({ page }) => {
        // The failure is answered once the clock stands, so that the toast
        // is still up when the test looks.
        await page.clock.pauseAt(new Date('2026-03-04T10:00:00Z'));
        boot.release(500, { error: '数据库不可用' });
        await eventually(async () => assert.equal(await text(page, '#toast'), '初始化失败：数据库不可用'));
        assert.equal(await hasClass(page, '#toast', 'show'), true);
        await settle(page);
        assert.equal(await page.evaluate(() => window.__orviTest.eventSources.length), 0);
      },
    );
  });
});

describe('sidebar and engine chip', () => {
  const badges = [
    {
      name: 'an empty board',
      boot: bootstrap(),
      notes: { notes: [], inbox: [] },
      update: { update: { updateAvailable: false } },
      want: {
        'badge-open-total': '0',
        'badge-projects-total': '0',
        'badge-updates-total': '0',
        'badge-memories-total': '0',
        'badge-notes-total': '0',
        'badge-mounts-total': '0',
        'badge-channels-state': '待连',
        'badge-apps-total': '0',
      },
      hidden: ['badge-alerts-total', 'badge-update-avail'],
    },
    {
      name: 'a filled board',
      boot: bootstrap({
        tasks: [task('t1', 'a'), task('t2', 'b'), task('t3', 'c', { status: 'blocked' }), task('t4', 'd', { status: 'done' })],
        projects: [project('p1', 'P1'), project('p2', 'P2'), project('p3', 'P3', { status: 'paused' })],
        memories: [memory(1, 'm1'), memory(2, 'm2')],
        recentUpdates: [1, 2, 3, 4].map((id) => ({ id, taskId: 't1', updateType: 'progress', content: 'x', rawInput: '', source: 'web', createdAt: '2026-03-04T08:00:00Z' })),
        mounts: [mount(1, 'docs')],
        reminders: ['fired', 'pending', 'done', 'dismissed'].map((status, i) => ({ id: i + 1, kind: 'custom', title: `r${i}`, body: '', remindAt: '2026-03-04T10:00:00Z', status, notified: false, createdAt: '2026-03-04T08:00:00Z' })),
        mcpApps: [mcpApp('gh', 'GitHub'), mcpApp('pms', 'PMS', { enabled: false })],
        bridge: { reachable: true, connectedCount: 2, channels: [] },
      }),
      notes: {
        notes: [{ name: 'a.md', title: 'a', updatedAt: '2026-03-01' }, { name: 'b.md', title: 'b', updatedAt: '2026-03-02' }],
        inbox: [{ relPath: '2026-03-01/x.pdf', name: 'x.pdf', url: '/inbox/2026-03-01/x.pdf' }],
      },
      update: { update: { updateAvailable: true, latestVersion: 'v1.2.0', currentVersion: 'v0.9.5' } },
      want: {
        'badge-open-total': '3',
        'badge-projects-total': '2',
        'badge-updates-total': '4',
        'badge-memories-total': '2',
        'badge-notes-total': '3',
        'badge-mounts-total': '1',
        'badge-channels-state': '2 在线',
        'badge-apps-total': '1',
        'badge-alerts-total': '2',
        'badge-update-avail': 'v1.2.0',
      },
      hidden: [],
    },
    {
      name: 'a reachable bridge without connections',
      boot: bootstrap({ bridge: { reachable: true, connectedCount: 0, channels: [] } }),
      notes: { notes: [], inbox: [] },
      update: { update: { updateAvailable: true } },
      want: { 'badge-channels-state': '就绪' },
      hidden: ['badge-update-avail'],
    },
  ];
  for (const c of badges) {
    test(`badges for ${c.name}`, async () => {
      const routes = { 'GET /api/notes': c.notes, 'GET /api/system/update': c.update };
      await withWorkbench(browser, { boot: c.boot, routes }, async ({ page, server }) => {
        await server.waitFor('GET', '/api/notes');
        await server.waitFor('GET', '/api/system/update');
        await eventually(async () => {
          for (const [id, want] of Object.entries(c.want)) assert.equal(await text(page, `#${id}`), want, id);
        });
        for (const id of Object.keys(c.want)) assert.equal(await page.isVisible(`#${id}`), true, id);
        for (const id of c.hidden) assert.equal(await page.isVisible(`#${id}`), false, id);
      });
    });
  }

  const chips = [
    { name: 'a ready agy', eng: engine(), label: 'agy CLI 1.4.2', dot: 'ok' },
    {
      name: 'an agy without version',
      eng: engine({ agy: { ok: true, version: '' }, clis: { agy: { ok: true, version: '' } } }),
      label: 'agy CLI 就绪',
      dot: 'ok',
    },
    {
      name: 'a missing local tool',
      eng: engine({ activeProvider: 'codex', clis: { codex: { ok: false, version: '' } } }),
      label: 'Codex CLI 未就绪',
      dot: 'warn',
    },
    {
      name: 'a configured API',
      eng: engine({ activeProvider: 'openai_compat', apiConfigured: true, apiModel: 'qwen-max' }),
      label: 'API · qwen-max',
      dot: 'ok',
    },
    {
      name: 'an API without key',
      eng: engine({ activeProvider: 'openai_compat', apiConfigured: false }),
      label: 'API 待配 Key',
      dot: 'warn',
    },
  ];
  for (const c of chips) {
    test(`engine chip for ${c.name}`, async () => {
      await withWorkbench(browser, { boot: bootstrap({ engine: c.eng }) }, async ({ page }) => {
        assert.equal(await text(page, '#engine-label'), c.label);
        assert.equal(await hasClass(page, '#engine-dot', c.dot), true, `dot ${c.dot}`);
        assert.equal(await hasClass(page, '#engine-dot', c.dot === 'ok' ? 'warn' : 'ok'), false);
      });
    });
  }
});

describe('client routes', () => {
  const boot = bootstrap({ projects: [project('p_live', 'Live')] });
  const cases = [
    { from: '/', to: '/overview', title: '全局工作台', nav: 'overview' },
    { from: '/foo', to: '/overview', title: '全局工作台', nav: 'overview' },
    { from: '/#channels', to: '/channels', title: '通道桥接', nav: 'channels' },
    { from: '/tasks/matrix?status=bogus&sort=due', to: '/tasks/matrix', title: '待办 · 四象限', nav: 'tasks' },
    { from: '/tasks/priority?sort=due', to: '/tasks/priority?sort=due', title: '待办 · 优先级列表', nav: 'tasks' },
    { from: '/tasks/matrix?project=p_gone', to: '/tasks/matrix', title: '待办 · 四象限', nav: 'tasks' },
    { from: '/tasks/matrix?project=p_live', to: '/tasks/matrix?project=p_live', title: '待办 · 四象限', nav: 'tasks' },
    { from: '/TASKS/Timeboard', to: '/tasks/timeboard', title: '待办 · 时间看板', nav: 'tasks' },
    { from: '/tasks/bogus', to: '/tasks/matrix', title: '待办 · 四象限', nav: 'tasks' },
    { from: '/review/feed', to: '/review/timeline', title: '进展复盘', nav: 'review' },
    { from: '/memory/people', to: '/memory/people', title: '个人记忆 · 人物与角色', nav: 'memory' },
    { from: '/graph', to: '/memory/graph', title: '全局知识图谱', nav: 'memory' },
    { from: '/inbox', to: '/notes', title: '资料收纳', nav: 'notes' },
    { from: '/settings/bogus', to: '/settings', title: '系统设置', nav: 'settings' },
  ];
  for (const c of cases) {
    test(`${c.from} reads as ${c.to}`, async () => {
      await withWorkbench(browser, { boot, path: c.from }, async ({ page }) => {
        await eventually(async () => {
          const here = await page.evaluate(() => location.pathname + location.search + location.hash);
          assert.equal(here, c.to);
        });
        // The correction replaces the entry the browser opened.
        assert.equal(await page.evaluate(() => history.length - window.__orviTest.historyAtStart), 0);
        assert.equal(await page.title(), `${c.title} | Orvi`);
        assert.equal(await hasClass(page, `.nav-item[data-page="${c.nav}"]`, 'active'), true);
      });
    });
  }

  test('switching pages pushes one entry and back returns', async () => {
    await withWorkbench(browser, { boot }, async ({ page }) => {
      await page.click('.nav-item[data-page="tasks"]');
      await eventually(async () => assert.equal(await page.evaluate(() => location.pathname), '/tasks/matrix'));
      assert.equal(await page.evaluate(() => history.length - window.__orviTest.historyAtStart), 1);
      assert.equal(await page.title(), '待办 · 四象限 | Orvi');
      await page.goBack();
      await eventually(async () => assert.equal(await page.title(), '全局工作台 | Orvi'));
      assert.equal(await page.evaluate(() => location.pathname), '/overview');
      assert.equal(await hasClass(page, '.nav-item[data-page="overview"]', 'active'), true);
    });
  });
});

describe('live event stream', () => {
  test('three sync events 100 ms apart cost one bootstrap read, 220 ms after the third', async () => {
    await withWorkbench(browser, {}, async ({ page, server, emit, countFetches }) => {
      await server.waitFor('GET', '/api/system/update');
      await page.clock.pauseAt(new Date('2026-03-04T10:00:00Z'));
      server.route('GET /api/bootstrap', bootstrap({ tasks: [task('t1', '新同步的事项')] }));
      assert.equal(await countFetches('GET', '/api/bootstrap'), 1);

      await emit('sync', { reason: 'task_updated', channel: 'web' });
      await page.clock.runFor(100);
      await emit('sync', { reason: 'channel_inbound', channel: 'wechat' });
      await page.clock.runFor(100);
      await emit('sync', { reason: 'reminder_fired', channel: 'scheduler' });
      await page.clock.runFor(219);
      assert.equal(await countFetches('GET', '/api/bootstrap'), 1, 'no read before 220 ms');
      await page.clock.runFor(1);
      assert.equal(await countFetches('GET', '/api/bootstrap'), 2);
      await page.clock.runFor(2000);
      assert.equal(await countFetches('GET', '/api/bootstrap'), 2, 'one read for the burst');

      await server.waitFor('GET', '/api/bootstrap', 2);
      await eventually(async () => assert.equal(await text(page, '#badge-open-total'), '1'));
      await eventually(async () => assert.equal(await text(page, '#toast'), '主动巡检与提醒已更新'));
    });
  });

  test('the refresh toast names the channel of new messages', async () => {
    const cases = [
      { payload: { reason: 'channel_inbound', channel: 'wechat' }, fresh: true, toast: '已实时同步来自微信的新消息与处理结果' },
      { payload: { reason: 'channel_inbound', channel: 'feishu' }, fresh: true, toast: '已实时同步来自飞书的新消息与处理结果' },
      { payload: { reason: 'channel_inbound', channel: 'telegram' }, fresh: true, toast: '已实时同步来自外部通道的新消息与处理结果' },
      { payload: { reason: 'proactive_scan', channel: 'scheduler' }, fresh: false, toast: '主动巡检与提醒已更新' },
    ];
    await withWorkbench(browser, {}, async ({ page, server, emit }) => {
      await server.waitFor('GET', '/api/system/update');
      await page.clock.pauseAt(new Date('2026-03-04T10:00:00Z'));
      const messages = [];
      let reads = 1;
      for (const c of cases) {
        if (c.fresh) messages.push(message(messages.length + 1, 'assistant', `第 ${messages.length + 1} 条`));
        server.route('GET /api/bootstrap', bootstrap({ messages: [...messages] }));
        await emit('sync', c.payload);
        await page.clock.runFor(220);
        reads += 1;
        await server.waitFor('GET', '/api/bootstrap', reads);
        await eventually(async () => assert.equal(await text(page, '#toast'), c.toast), { timeout: 3000 });
        await page.clock.runFor(5000);
      }
      assert.equal(await page.locator('#chat-feed .chat-msg.assistant').count(), 3);
    });
  });

  test('a sync event with reason update_available reads only the update status', async () => {
    await withWorkbench(browser, {}, async ({ page, server, emit, countFetches }) => {
      await server.waitFor('GET', '/api/system/update');
      await page.clock.pauseAt(new Date('2026-03-04T10:00:00Z'));
      server.route('GET /api/system/update', { update: { updateAvailable: true, latestVersion: 'v2.0.0' } });
      await emit('sync', { reason: 'update_available', channel: 'updater' });
      await page.clock.runFor(1000);
      assert.equal(await countFetches('GET', '/api/system/update'), 2);
      assert.equal(await countFetches('GET', '/api/bootstrap'), 1);
      await eventually(async () => assert.equal(await text(page, '#badge-update-avail'), 'v2.0.0'));
    });
  });

  test('unparsable event data counts as an empty payload', async () => {
    await withWorkbench(browser, {}, async ({ page, server, emit, countFetches }) => {
      await server.waitFor('GET', '/api/system/update');
      await page.clock.pauseAt(new Date('2026-03-04T10:00:00Z'));
      await emit('sync', 'not json {');
      await page.clock.runFor(220);
      assert.equal(await countFetches('GET', '/api/bootstrap'), 2);
    });
  });

  test('progress from a chat channel opens the pane; "done" removes the row', async () => {
    await withWorkbench(browser, {}, async ({ page, emit }) => {
      await page.clock.pauseAt(new Date('2026-03-04T10:00:00Z'));
      assert.equal(await hasClass(page, '#app-shell', 'assistant-collapsed'), true);

      // Progress of a web command is drawn but opens nothing.
      await emit('assistant_progress', { phase: 'thinking', channel: 'text', text: '正在启动推理引擎…' });
      await eventually(async () => assert.equal(await text(page, '#live-progress-text'), '正在启动推理引擎…'));
      assert.equal(await hasClass(page, '#app-shell', 'assistant-collapsed'), true);
      assert.equal(await text(page, '.chat-msg.live-progress .live-channel'), '网页对话');

      await emit('assistant_progress', { phase: 'tool', channel: 'telegram', text: '正在调用工具' });
      await eventually(async () => assert.equal(await hasClass(page, '#app-shell', 'assistant-collapsed'), false));
      assert.equal(await hasClass(page, '#toggle-assistant-btn', 'active'), true);
      assert.equal(await page.locator('#chat-feed .chat-msg.live-progress').count(), 1);
      assert.equal(await text(page, '#live-progress-text'), '正在调用工具');
      assert.equal(await text(page, '.chat-msg.live-progress .live-channel'), '实时处理中');

      await emit('assistant_progress', { phase: 'delta', channel: 'telegram', text: '先说**结论**' });
      await eventually(async () => assert.equal(await text(page, '#live-progress-preview strong'), '结论'));
      assert.equal(await text(page, '#live-progress-text'), '正在输出回复…');
      await page.clock.runFor(3000);
      await eventually(async () => assert.equal(await text(page, '#live-progress-elapsed'), '3s'));

      await emit('assistant_progress', { phase: 'done', channel: 'telegram', text: '' });
      await eventually(async () => assert.equal(await page.locator('#chat-feed .chat-msg.live-progress').count(), 0));
      assert.equal(await page.locator('#live-progress-text').count(), 0);
    });
  });
});

describe('layout', () => {
  const width = (page, selector) => page.locator(selector).evaluate((el) => Math.round(el.getBoundingClientRect().width));
  const cases = [
    { name: 'defaults', viewport: 1440, storage: {}, sidebar: 216, assistant: 0 },
    { name: 'a stored sidebar of 500 at 1440', viewport: 1440, storage: { orvi_sidebar_width: '500' }, sidebar: 360, assistant: 0 },
    {
      name: 'a stored sidebar of 500 at 1000 beside an open pane',
      viewport: 1000,
      storage: { orvi_sidebar_width: '500', orvi_assistant_collapsed: '0', orvi_assistant_width: '380' },
      sidebar: 200,
      assistant: 380,
    },
    { name: 'a stored sidebar of 100', viewport: 1440, storage: { orvi_sidebar_width: '100' }, sidebar: 168, assistant: 0 },
    { name: 'a collapsed sidebar', viewport: 1440, storage: { orvi_sidebar_collapsed: '1' }, sidebar: 58, assistant: 0 },
    {
      name: 'a stored pane of 900',
      viewport: 1440,
      storage: { orvi_assistant_collapsed: '0', orvi_assistant_width: '900' },
      sidebar: 216,
      assistant: 760,
    },
  ];
  for (const c of cases) {
    test(`restores ${c.name}`, async () => {
      const viewport = { width: c.viewport, height: 900 };
      await withWorkbench(browser, { storage: c.storage, viewport }, async ({ page }) => {
        await eventually(async () => {
          assert.equal(await width(page, '#sidebar'), c.sidebar);
          assert.equal(await width(page, '#assistant-pane'), c.assistant);
        });
        assert.equal(await hasClass(page, '#app-shell', 'sidebar-collapsed'), c.sidebar === 58);
        assert.equal(await hasClass(page, '#app-shell', 'assistant-collapsed'), c.assistant === 0);
        assert.equal(await hasClass(page, '#toggle-assistant-btn', 'active'), c.assistant > 0);
      });
    });
  }

  test('dragging the pane handle near the right edge collapses it; reopening restores the stored width', async () => {
    const storage = { orvi_assistant_collapsed: '0', orvi_assistant_width: '450' };
    await withWorkbench(browser, { storage }, async ({ page }) => {
      await eventually(async () => assert.equal(await width(page, '#assistant-pane'), 450));
      const drag = async (toX) => {
        const box = await page.locator('#resizer-right').boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.down();
        await page.mouse.move((box.x + toX) / 2, box.y + box.height / 2, { steps: 4 });
        await page.mouse.move(toX, box.y + box.height / 2, { steps: 4 });
        await page.mouse.up();
      };
      const stored = (key) => page.evaluate((k) => localStorage.getItem(k), key);

      await drag(1440 - 500);
      await eventually(async () => assert.equal(await width(page, '#assistant-pane'), 500));
      assert.equal(await stored('orvi_assistant_width'), '500');
      assert.equal(await hasClass(page, '#app-shell', 'is-resizing'), false);

      await drag(1440 - 150);
      await eventually(async () => assert.equal(await hasClass(page, '#app-shell', 'assistant-collapsed'), true));
      assert.equal(await stored('orvi_assistant_collapsed'), '1');
      assert.equal(await stored('orvi_assistant_width'), '500');
      assert.equal(await hasClass(page, '#toggle-assistant-btn', 'active'), false);

      await page.click('#toggle-assistant-btn');
      await eventually(async () => assert.equal(await width(page, '#assistant-pane'), 500));
      assert.equal(await stored('orvi_assistant_collapsed'), '0');
    });
  });

  // The window narrows beside an open pane of 380, then grows back: only a
  // stored width is clamped, so the default comes back unharmed.
  const resizes = [
    { name: 'the default sidebar', storage: {}, narrow: 216, wide: 216 },
    { name: 'a stored sidebar of 300', storage: { orvi_sidebar_width: '300' }, narrow: 200, wide: 300 },
  ];
  for (const c of resizes) {
    test(`a narrow moment leaves ${c.name} as it was stored`, async () => {
      const storage = { orvi_assistant_collapsed: '0', orvi_assistant_width: '380', ...c.storage };
      await withWorkbench(browser, { storage }, async ({ page }) => {
        await page.setViewportSize({ width: 1000, height: 900 });
        await eventually(async () => assert.equal(await width(page, '#sidebar'), c.narrow));
        await page.setViewportSize({ width: 1440, height: 900 });
        await eventually(async () => {
          assert.equal(await width(page, '#sidebar'), c.wide);
          assert.equal(await width(page, '#assistant-pane'), 380);
        });
      });
    });
  }

  test('a double click on the sidebar handle restores its default width', async () => {
    await withWorkbench(browser, { storage: { orvi_sidebar_width: '300' } }, async ({ page }) => {
      await eventually(async () => assert.equal(await width(page, '#sidebar'), 300));
      await page.dblclick('#resizer-left');
      await eventually(async () => assert.equal(await width(page, '#sidebar'), 216));
      assert.equal(await text(page, '#toast'), '已恢复左侧导航栏默认宽度');
      assert.equal(await page.evaluate(() => localStorage.getItem('orvi_sidebar_width')), '216');
      assert.equal(await page.evaluate(() => localStorage.getItem('orvi_sidebar_collapsed')), '0');
    });
  });
});

describe('header toggles and keys', () => {
  test('theme and language switch locally even when the service refuses to store them', async () => {
    const routes = { 'PATCH /api/settings': reply(500, { error: '写入失败' }) };
    await withWorkbench(browser, { routes }, async ({ page, server }) => {
      await page.click('#quick-theme-btn');
      await eventually(async () => assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark'));
      assert.equal(await page.evaluate(() => localStorage.getItem('orvi_theme')), 'dark');
      assert.equal(await text(page, '#toast'), '主题已切换');

      await page.click('#quick-lang-btn');
      await eventually(async () => assert.equal(await text(page, '[data-i18n="nav.overview"]'), 'Overview'));
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en-US');
      assert.equal(await text(page, '#quick-lang-label'), 'EN');
      assert.equal(await text(page, '#toast'), 'Language switched to English');

      await page.click('#quick-lang-btn');
      await eventually(async () => assert.equal(await text(page, '[data-i18n="nav.overview"]'), '全局工作台'));
      assert.equal(await text(page, '#toast'), '界面语言已切换为简体中文');

      const patches = (await server.waitFor('PATCH', '/api/settings', 3)).map((r) => r.json);
      assert.deepEqual(patches, [{ ui_theme: 'dark' }, { ui_lang: 'en-US' }, { ui_lang: 'zh-CN' }]);
    });
  });

  test('the "system" theme follows the colour scheme until the header button fixes it', async () => {
    const boot = bootstrap({ settings: { ui_theme: 'system' } });
    await withWorkbench(browser, { boot }, async ({ page, server }) => {
      const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
      const icon = () => page.getAttribute('#quick-theme-ico use', 'href');
      const stored = () => page.evaluate(() => localStorage.getItem('orvi_theme'));
      await page.emulateMedia({ colorScheme: 'light' });
      await eventually(async () => assert.equal(await theme(), 'light'));
      assert.equal(await stored(), 'system');

      await page.emulateMedia({ colorScheme: 'dark' });
      await eventually(async () => assert.equal(await theme(), 'dark'));
      assert.equal(await icon(), '#ico-sun');
      assert.equal(await stored(), 'system');

      // The opposite of the theme in effect, stored as an explicit mode.
      await page.click('#quick-theme-btn');
      await eventually(async () => assert.equal(await theme(), 'light'));
      assert.equal(await icon(), '#ico-moon');
      assert.equal(await stored(), 'light');
      assert.deepEqual((await server.waitFor('PATCH', '/api/settings')).map((r) => r.json), [{ ui_theme: 'light' }]);

      await page.emulateMedia({ colorScheme: 'light' });
      await page.emulateMedia({ colorScheme: 'dark' });
      await settle(page);
      assert.equal(await theme(), 'light');
    });
  });

  test('Ctrl+K focuses the command box; N opens the create modal outside inputs; Escape closes it', async () => {
    await withWorkbench(browser, {}, async ({ page }) => {
      const modalOpen = () => page.locator('#create-modal').evaluate((el) => !el.classList.contains('hidden'));
      await page.click('#view-stage', { position: { x: 5, y: 5 } });
      await page.keyboard.press('Control+k');
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'command-input');

      await page.keyboard.press('n');
      assert.equal(await modalOpen(), false, 'N typed into an input');
      assert.equal(await page.inputValue('#command-input'), 'n');

      await page.evaluate(() => document.activeElement.blur());
      // A key of an input-method composition is no shortcut.
      await page.evaluate(() =>
        document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'n', bubbles: true, isComposing: true })),
      );
      assert.equal(await modalOpen(), false, 'N during a composition');

      await page.keyboard.press('n');
      await eventually(async () => assert.equal(await modalOpen(), true));
      await page.keyboard.press('Escape');
      await eventually(async () => assert.equal(await modalOpen(), false));
    });
  });
});
