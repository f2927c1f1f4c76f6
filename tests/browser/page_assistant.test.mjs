// The assistant pane against a scripted service: sending commands from both
// boxes, the reply's action card with apply and undo, failures, the
// input-method guard, a new topic, and the at-sign mention picker with its
// reference pills.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { hold, reply } from './support/server.mjs';
import { eventually, settle } from './support/wait.mjs';
import {
  bootstrap,
  createTaskAction,
  engine,
  mcpApp,
  memory,
  message,
  mount,
  project,
  stats,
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

const text = async (page, selector) => ((await page.locator(selector).first().textContent()) ?? '').trim();
const hasClass = (page, selector, name) => page.locator(selector).evaluate((el, n) => el.classList.contains(n), name);
const texts = (page, selector) => page.locator(selector).evaluateAll((els) => els.map((e) => e.textContent.trim()));
const paneOpen = { orvi_assistant_collapsed: '0' };

// A board with one candidate of every kind, plus ones the picker must skip.
const extraTasks = ['Alpha', 'Beta', 'Gamma', 'Delta', 'Epsilon', 'Zeta'].map((t, i) =>
  task(`t_${t.toLowerCase()}`, `${t} task`, { quad: 'q4', dueDate: `2026-03-1${i}` }),
);
const boardTasks = [
  task('t_budget', 'Budget review', { quad: 'q1', sector: '经营管理', owner: '王可', dueDate: '2026-03-06' }),
  task('t_done', 'Done thing', { status: 'done' }),
  task('t_improve', 'Improve onboarding', { quad: 'q3', owner: '' }),
  ...extraTasks,
];
const board = () =>
  bootstrap({
    projects: [
      project('p_apollo', 'Apollo', { slug: 'apollo', sector: '产品研发', openTasks: 2, totalTasks: 3 }),
      project('p_prosper', 'Prosper'),
      project('p_old', 'Archived one', { status: 'archived' }),
    ],
    mcpApps: [mcpApp('github', 'GitHub', { tools: [{ name: 'a' }, { name: 'b' }] }), mcpApp('off', 'Disabled app', { enabled: false })],
    mounts: [mount(1, 'handbook', { description: '产品规格' }), mount(2, 'gone', { exists: false })],
    memories: [memory(7, '汇报偏好', { category: 'preference', content: '先给结论再给数据' })],
    tasks: boardTasks,
  });

function commandAnswer({ user = '整理本周进展', actions = [createTaskAction('写周报')], ...rest } = {}) {
  const tasks = [task('t_x', '写周报')];
  return {
    userMessage: message(101, 'user', user, { applied: 1 }),
    assistantMessage: message(102, 'assistant', '好的，**已拟好**', { applied: actions.length ? 0 : 1, actions }),
    applyResult: null,
    fallback: false,
    sectors: ['经营管理', '产品研发', '个人事务'],
    projects: [],
    tasks,
    stats: stats(tasks),
    recentUpdates: [],
    memories: [],
    reminders: [],
    ...rest,
  };
}

// Types a mention query into a box and picks the active candidate.
async function mention(page, box, query) {
  await page.locator(box).pressSequentially(`@${query}`);
  await eventually(async () => assert.equal(await page.isVisible('#mention-popover'), true));
  await page.keyboard.press('Enter');
  await eventually(async () => assert.equal(await page.isVisible('#mention-popover'), false));
}

describe('sending commands', () => {
  test('two references: optimistic bubble, only the text sent, pills dropped, then the reply', async () => {
    const answer = hold();
    const routes = { 'POST /api/assistant/command': answer.promise };
    await withWorkbench(browser, { boot: board(), routes }, async ({ page, server }) => {
      await page.click('#command-input');
      await mention(page, '#command-input', 'apo');
      await mention(page, '#command-input', 'budget');
      assert.deepEqual(await texts(page, '#top-context-refs .ctx-pill-label'), ['Apollo', 'Budget review']);
      assert.deepEqual(await texts(page, '#top-context-refs .ctx-pill-kind'), ['@项目', '@Q1']);
      assert.equal(await page.inputValue('#command-input'), '');

      await page.locator('#command-input').pressSequentially('整理本周进展');
      await page.keyboard.press('Enter');
      await eventually(async () =>
        assert.equal(await text(page, '#chat-feed .chat-msg.user .chat-body'), '[已引用: @Apollo, @Budget review] 整理本周进展'),
      );
      assert.equal(await page.inputValue('#command-input'), '');
      assert.equal(await page.locator('#top-context-refs .ctx-pill').count(), 0);
      assert.equal(await page.isVisible('#top-context-refs'), false);
      assert.equal(await page.locator('#app-shell').evaluate((el) => el.classList.contains('assistant-collapsed')), false);
      assert.equal(await text(page, '#cmd-send-btn'), '思考中...');
      assert.equal(await page.isDisabled('#cmd-send-btn'), true);
      assert.equal(await page.isDisabled('#pane-send-btn'), true);
      assert.equal(await text(page, '#live-progress-text'), '正在发送指令至本地引擎…');

      // A second Enter while the command runs sends nothing.
      await page.locator('#command-input').pressSequentially('再来一条');
      await page.keyboard.press('Enter');
      const [sent] = await server.waitFor('POST', '/api/assistant/command');
      assert.deepEqual(sent.json, {
        message: '整理本周进展',
        inputMode: 'text',
        contextRefs: [
          { kind: 'project', id: 'p_apollo', label: 'Apollo' },
          { kind: 'task', id: 't_budget', label: 'Budget review' },
        ],
      });

      answer.release(
        commandAnswer({
          actions: [createTaskAction('写周报'), createTaskAction('订机票', { quad: 'q1', owner: '王可', dueDate: '2026-03-06' })],
        }),
      );
      await eventually(async () => assert.equal(await page.locator('#chat-feed .action-card').count(), 1));
      assert.deepEqual(await texts(page, '#chat-feed .chat-msg.user .chat-body'), ['整理本周进展']);
      assert.equal(await text(page, '#chat-feed .chat-msg.assistant .md strong'), '已拟好');
      assert.equal(await text(page, '.action-card-head'), '建议帮你执行 2 项操作');
      assert.deepEqual(await texts(page, '.action-row .action-type'), ['新增事项', '新增事项']);
      assert.deepEqual(await texts(page, '.action-row .action-title'), ['新建 写周报', '新建 订机票']);
      assert.deepEqual(await texts(page, '.action-row .action-detail'), ['Q2 · 个人事务', 'Q1 · 个人事务 · 王可 · 2026-03-06']);
      assert.equal(await text(page, '.action-foot .btn-apply'), '确认执行');
      assert.equal(await page.locator('#chat-feed .chat-msg.live-progress').count(), 0);
      assert.equal(await text(page, '#cmd-send-btn'), '发送');
      assert.equal(await page.isDisabled('#cmd-send-btn'), false);
      assert.equal(await text(page, '#badge-open-total'), '1');
      assert.equal(server.calls('POST', '/api/assistant/command').length, 1);
    });
  });

  const toasts = [
    { name: 'the service applied the actions', extra: { applyResult: { appliedCount: 2, results: [] } }, toast: 'Orvi 已帮你执行 2 项操作' },
    { name: 'the local rules answered', extra: { fallback: true }, toast: 'AI 引擎暂不可用，已切换本地规则兜底' },
  ];
  for (const c of toasts) {
    test(`a reply where ${c.name} says so`, async () => {
      const routes = { 'POST /api/assistant/command': commandAnswer(c.extra) };
      await withWorkbench(browser, { routes, storage: paneOpen }, async ({ page, server }) => {
        await page.fill('#pane-chat-input', '整理本周进展');
        await page.click('#pane-send-btn');
        await server.waitFor('POST', '/api/assistant/command');
        await eventually(async () => assert.equal(await text(page, '#toast'), c.toast));
      });
    });
  }

  test('a failed command removes the optimistic bubble and shows the error', async () => {
    const routes = { 'POST /api/assistant/command': reply(500, { error: '引擎崩溃' }) };
    const boot = bootstrap({ messages: [message(1, 'assistant', '早上好')] });
    await withWorkbench(browser, { boot, routes }, async ({ page, server }) => {
      await page.fill('#command-input', '安排明天的会');
      await page.keyboard.press('Enter');
      await server.waitFor('POST', '/api/assistant/command');
      await eventually(async () => assert.equal(await text(page, '#toast'), '指令处理失败：引擎崩溃'));
      assert.equal(await page.locator('#chat-feed .chat-msg.user').count(), 0);
      assert.deepEqual(await texts(page, '#chat-feed .chat-msg.assistant .chat-body'), ['早上好']);
      assert.equal(await page.locator('#chat-feed .chat-msg.live-progress').count(), 0);
      assert.equal(await page.inputValue('#command-input'), '');
      assert.equal(await text(page, '#cmd-send-btn'), '发送');
      assert.equal(await page.isDisabled('#cmd-send-btn'), false);
    });
  });

  test('a silent refresh during a running command keeps the messages and updates the rest', async () => {
    const answer = hold();
    const routes = { 'POST /api/assistant/command': answer.promise };
    await withWorkbench(browser, { routes }, async ({ page, server, emit }) => {
      await server.waitFor('GET', '/api/system/update');
      await page.fill('#command-input', '帮我看看今天');
      await page.keyboard.press('Enter');
      await server.waitFor('POST', '/api/assistant/command');
      await page.clock.pauseAt(new Date('2026-03-04T10:00:00Z'));

      const fresh = [task('t_1', '从微信来的事项')];
      server.route(
        'GET /api/bootstrap',
        bootstrap({ tasks: fresh, messages: [message(9, 'assistant', '来自微信的消息', { inputMode: 'wechat' })] }),
      );
      await emit('sync', { reason: 'channel_inbound', channel: 'wechat' });
      await page.clock.runFor(220);
      await server.waitFor('GET', '/api/bootstrap', 2);
      await eventually(async () => assert.equal(await text(page, '#badge-open-total'), '1'));
      await settle(page);
      assert.deepEqual(await texts(page, '#chat-feed .chat-msg.user .chat-body'), ['帮我看看今天']);
      assert.equal(await page.locator('#chat-feed .chat-msg.assistant:not(.live-progress)').count(), 0);

      answer.release(commandAnswer({ user: '帮我看看今天', actions: [] }));
      await eventually(async () => assert.equal(await page.locator('#chat-feed .chat-msg.assistant:not(.live-progress)').count(), 1));
      assert.deepEqual(await texts(page, '#chat-feed .chat-msg.user .chat-body'), ['帮我看看今天']);
    });
  });

  test('Shift+Enter and an Enter that ends an input-method composition do not send', async () => {
    const routes = { 'POST /api/assistant/command': commandAnswer({ actions: [] }) };
    await withWorkbench(browser, { routes }, async ({ page, server, countFetches }) => {
      const sends = () => countFetches('POST', '/api/assistant/command');
      await page.fill('#command-input', '第一条');
      await page.keyboard.press('Enter');
      await server.waitFor('POST', '/api/assistant/command');
      await eventually(async () => assert.equal(await text(page, '#cmd-send-btn'), '发送'));
      await page.clock.pauseAt(new Date('2026-03-04T10:00:00Z'));

      await page.fill('#command-input', '第二条');
      await page.keyboard.press('Shift+Enter');
      assert.equal(await sends(), 1, 'Shift+Enter');

      const cases = [
        { name: 'composing', init: { isComposing: true } },
        { name: 'key code 229', init: { keyCode: 229 } },
      ];
      for (const c of cases) {
        await page.locator('#command-input').evaluate((el, init) => {
          el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', bubbles: true, cancelable: true, ...init }));
        }, c.init);
        assert.equal(await sends(), 1, c.name);
      }
      // The Enter that commits a composition arrives right after its end.
      await page.locator('#command-input').evaluate((el) => {
        el.dispatchEvent(new CompositionEvent('compositionstart', { bubbles: true, data: '' }));
        el.dispatchEvent(new CompositionEvent('compositionend', { bubbles: true, data: '条' }));
      });
      await page.keyboard.press('Enter');
      assert.equal(await sends(), 1, 'Enter right after a composition ended');
      assert.equal(await page.inputValue('#command-input'), '第二条');

      await page.clock.runFor(500);
      await page.keyboard.press('Enter');
      assert.equal(await sends(), 2, 'a plain Enter later sends');
    });
  });

  test('the quick chip sends its question from the pane', async () => {
    const routes = { 'POST /api/assistant/command': commandAnswer({ actions: [] }) };
    await withWorkbench(browser, { routes, storage: paneOpen }, async ({ page, server }) => {
      await page.locator('.quick-chip', { hasText: '今日重点' }).click();
      const [sent] = await server.waitFor('POST', '/api/assistant/command');
      assert.equal(sent.json.message, '今天最重点的 3 件事是什么？');
      assert.equal(sent.json.inputMode, 'text');
      assert.deepEqual(sent.json.contextRefs ?? [], []);
    });
  });
});

describe('reply buttons', () => {
  const pending = (id, actions) => message(id, 'assistant', '建议如下', { applied: 0, actions });

  test('footers follow the applied state', async () => {
    const a = [createTaskAction('一'), createTaskAction('二')];
    const boot = bootstrap({
      messages: [
        pending(31, a),
        message(32, 'assistant', '已做', { applied: 1, canUndo: true, actions: a }),
        message(33, 'assistant', '已做', { applied: 1, canUndo: false, actions: a }),
        message(34, 'assistant', '已撤', { applied: 2, canUndo: false, actions: a }),
      ],
    });
    const cases = [
      { id: 31, apply: 1, applied: 0, undo: 0, undone: 0, enabled: true },
      { id: 32, apply: 0, applied: 1, undo: 1, undone: 0, enabled: false },
      { id: 33, apply: 0, applied: 1, undo: 0, undone: 0, enabled: false },
      { id: 34, apply: 0, applied: 0, undo: 0, undone: 1, enabled: false },
    ];
    await withWorkbench(browser, { boot, storage: paneOpen }, async ({ page }) => {
      const cards = page.locator('#chat-feed .action-card');
      assert.equal(await cards.count(), 4);
      for (const [i, c] of cases.entries()) {
        const card = cards.nth(i);
        const count = (sel) => card.locator(sel).count();
        assert.equal(await count('.btn-apply'), c.apply, `${c.id} apply`);
        assert.equal(await count('.action-state.applied'), c.applied, `${c.id} applied`);
        assert.equal(await count('.btn-undo'), c.undo, `${c.id} undo`);
        assert.equal(await count('.action-state.undone'), c.undone, `${c.id} undone`);
        const boxes = card.locator(`input.action-check[data-msg-id="${c.id}"]`);
        assert.equal(await boxes.count(), 2);
        assert.deepEqual(await boxes.evaluateAll((els) => els.map((e) => [e.checked, e.disabled])), [
          [true, !c.enabled],
          [true, !c.enabled],
        ]);
      }
      assert.equal(await text(page, '.action-state.applied'), '已执行');
      assert.equal(await text(page, '.btn-undo'), '撤销');
      assert.equal(await text(page, '.action-state.undone'), '已撤销');
    });
  });

  test('apply needs a ticked box; apply and undo show in the feed', async () => {
    const actions = [createTaskAction('写周报'), createTaskAction('订机票', { quad: 'q1' })];
    const boot = bootstrap({ messages: [pending(41, actions)] });
    const afterApply = [task('t_2', '订机票', { quad: 'q1' })];
    const routes = {
      'POST /api/assistant/messages/41/apply': {
        appliedCount: 1,
        results: [{ index: 1, type: 'create_task', ok: true }],
        tasks: afterApply,
        stats: stats(afterApply),
        recentUpdates: [],
        messages: [message(41, 'assistant', '建议如下', { applied: 1, canUndo: true, actions })],
        sectors: boot.sectors,
        projects: [],
        memories: [],
        reviews: [],
        reminders: [],
      },
      'POST /api/assistant/messages/41/undo': {
        undone: true,
        tasks: [],
        stats: stats([]),
        recentUpdates: [],
        messages: [message(41, 'assistant', '建议如下', { applied: 2, canUndo: false, actions })],
        projects: [],
        memories: [],
        reviews: [],
        reminders: [],
      },
    };
    await withWorkbench(browser, { boot, routes, storage: paneOpen }, async ({ page, server }) => {
      const boxes = page.locator('input.action-check[data-msg-id="41"]');
      await boxes.nth(0).uncheck();
      await boxes.nth(1).uncheck();
      await page.click('.btn-apply');
      await eventually(async () => assert.equal(await text(page, '#toast'), '请至少勾选一条变更'));
      await settle(page);
      assert.equal(server.calls('POST', '/api/assistant/messages/41/apply').length, 0);

      await boxes.nth(1).check();
      await page.click('.btn-apply');
      const [applied] = await server.waitFor('POST', '/api/assistant/messages/41/apply');
      assert.deepEqual(applied.json, { selectedIndices: [1] });
      await eventually(async () => assert.equal(await text(page, '.action-state.applied'), '已执行'));
      assert.equal(await text(page, '.btn-undo'), '撤销');
      assert.equal(await page.locator('.btn-apply').count(), 0);
      assert.equal(await text(page, '#toast'), '已写入 1 项变更');
      assert.equal(await text(page, '#badge-open-total'), '1');

      await page.click('.btn-undo');
      await server.waitFor('POST', '/api/assistant/messages/41/undo');
      await eventually(async () => assert.equal(await text(page, '.action-state.undone'), '已撤销'));
      assert.equal(await page.locator('.btn-undo').count(), 0);
      assert.deepEqual(await boxes.evaluateAll((els) => els.map((e) => e.disabled)), [true, true]);
      assert.equal(await text(page, '#toast'), '已撤销回滚该次变更');
      assert.equal(await text(page, '#badge-open-total'), '0');
    });
  });

  test('applying a channel message reports the push', async () => {
    const send = { type: 'send_channel_message', summary: '发给团队', channel: 'wechat', message: '今晚七点开会' };
    const cases = [
      { id: 51, result: { type: 'send_channel_message', sent: false, error: '微信未连接' }, toast: '通道推送失败：微信未连接' },
      { id: 52, result: { type: 'send_channel_message', sent: false }, toast: '通道推送失败：未知错误' },
      { id: 53, result: { type: 'send_channel_message', sent: true }, toast: '已执行 1 项操作，通道消息已发出' },
      { id: 54, result: { type: 'send_channel_message', channel: 'wechat' }, toast: '通道推送失败：未知错误' },
    ];
    const boot = bootstrap({ messages: cases.map((c) => pending(c.id, [send])) });
    const routes = {};
    for (const c of cases) {
      routes[`POST /api/assistant/messages/${c.id}/apply`] = {
        appliedCount: 1,
        results: [{ index: 0, ...c.result }],
        tasks: [],
        stats: stats([]),
        recentUpdates: [],
        messages: boot.messages,
      };
    }
    await withWorkbench(browser, { boot, routes, storage: paneOpen }, async ({ page, server }) => {
      assert.equal(await text(page, '.action-row .action-detail'), '目标：微信');
      assert.equal(await text(page, '.action-row .action-extra'), '发送正文：今晚七点开会');
      for (const c of cases) {
        await page.locator(`.action-card:has(input[data-msg-id="${c.id}"]) .btn-apply`).click();
        await server.waitFor('POST', `/api/assistant/messages/${c.id}/apply`);
        await eventually(async () => assert.equal(await text(page, '#toast'), c.toast));
      }
    });
  });
});

describe('the owner\'s selection of proposals', () => {
  const pending = (id, actions) => message(id, 'assistant', '建议如下', { applied: 0, actions });
  const actions = [createTaskAction('写周报'), createTaskAction('订机票'), createTaskAction('约会议')];
  const ticks = (page, id) =>
    page.locator(`input.action-check[data-msg-id="${id}"]`).evaluateAll((els) => els.map((e) => e.checked));

  test('outlives the redraw and the re-read after a sync event, and is what confirm sends', async () => {
    const boot = bootstrap({ messages: [pending(61, actions), pending(62, actions)] });
    const routes = {
      'POST /api/assistant/messages/61/apply': {
        appliedCount: 2,
        results: [],
        tasks: [],
        stats: stats([]),
        recentUpdates: [],
        messages: [message(61, 'assistant', '建议如下', { applied: 1, canUndo: true, actions }), pending(62, actions)],
      },
    };
    await withWorkbench(browser, { boot, routes, storage: paneOpen }, async ({ page, server, emit }) => {
      await server.waitFor('GET', '/api/system/update');
      await page.clock.pauseAt(new Date('2026-03-04T10:00:00Z'));
      await page.locator('input.action-check[data-msg-id="61"]').nth(1).uncheck();

      // The re-read brings the same messages as new records, and a task, so
      // the redraw can be seen.
      const synced = [task('t_sync', '同步来的事项')];
      server.route('GET /api/bootstrap', bootstrap({ tasks: synced, messages: [pending(61, actions), pending(62, actions)] }));
      await emit('sync', { reason: 'task_updated', channel: 'web' });
      await page.clock.runFor(220);
      await server.waitFor('GET', '/api/bootstrap', 2);
      await eventually(async () => assert.equal(await text(page, '#badge-open-total'), '1'));
      assert.deepEqual(await ticks(page, 61), [true, false, true]);
      assert.deepEqual(await ticks(page, 62), [true, true, true], 'another message keeps its own selection');

      await page.locator('.action-card:has(input[data-msg-id="61"]) .btn-apply').click();
      const [applied] = await server.waitFor('POST', '/api/assistant/messages/61/apply');
      assert.deepEqual(applied.json, { selectedIndices: [0, 2] });
      // Once applied the boxes still show what was confirmed.
      await eventually(async () => assert.equal(await text(page, '.action-state.applied'), '已执行'));
      assert.deepEqual(await ticks(page, 61), [true, false, true]);
    });
  });
});

describe('the feed', () => {
  test('bubbles carry their mode labels, tool chips and memory cards; keeping a memory', async () => {
    const modes = [
      ['voice', '语音'],
      ['wechat', '微信'],
      ['feishu', '飞书'],
      ['brief', '简报'],
      ['job', '巡检'],
      ['note', '归档'],
      ['file', '附件'],
      ['text', '网页'],
      ['stale_topic', '对话'],
    ];
    const suggestions = [
      { category: 'people', title: '王可', content: '负责预算' },
      { category: 'mood', title: '晨会', content: '九点开始' },
      { category: 'rule', title: '红线', content: '不碰周末', saved: true },
    ];
    const boot = bootstrap({
      messages: [
        message(1, 'user', '记一下 <b>预算</b>\n第二行', { inputMode: 'voice' }),
        message(2, 'user', '普通一条'),
        ...modes.map(([mode], i) => message(10 + i, 'assistant', `第 ${i} 条`, { inputMode: mode })),
        message(30, 'assistant', '查了邮件', { usedTools: ['mail.search', 'calendar.list'] }),
        message(31, 'assistant', '值得记住', { memorySuggestions: suggestions }),
      ],
    });
    const saved = suggestions.map((s, i) => (i === 1 ? { ...s, saved: true } : s));
    const routes = {
      'POST /api/assistant/messages/31/save-suggestion': {
        memory: memory(5, '晨会'),
        memories: [memory(5, '晨会')],
        messages: [...boot.messages.slice(0, -1), message(31, 'assistant', '值得记住', { memorySuggestions: saved })],
        stats: stats([]),
      },
    };
    await withWorkbench(browser, { boot, routes, storage: paneOpen }, async ({ page, server }) => {
      assert.deepEqual(await texts(page, '#chat-feed .chat-msg.user .chat-mode'), ['语音指令', '文字指令']);
      const userBody = page.locator('#chat-feed .chat-msg.user .chat-body').first();
      assert.equal(await userBody.textContent(), '记一下 <b>预算</b>\n第二行');
      assert.equal(await userBody.locator('b').count(), 0);
      const modeLabels = await texts(page, '#chat-feed .chat-msg.assistant .chat-mode');
      assert.deepEqual(modeLabels.slice(0, modes.length), modes.map(([, label]) => label));
      assert.deepEqual(await texts(page, '#chat-feed .tool-chip'), ['mail.search', 'calendar.list']);
      assert.deepEqual(
        await page.locator('#chat-feed .tool-chip use').evaluateAll((els) => els.map((e) => e.getAttribute('href'))),
        ['#ico-plug', '#ico-plug'],
      );

      assert.equal(await text(page, '.memory-card-head'), '识别到可沉淀的长期记忆');
      assert.deepEqual(await texts(page, '.memory-row .mem-tag'), ['人物与角色', '背景', '原则与红线']);
      assert.deepEqual(await texts(page, '.memory-row .mem-text'), ['王可：负责预算', '晨会：九点开始', '红线：不碰周末']);
      assert.equal(await page.locator('.memory-row .btn-save-mem').count(), 2);
      assert.equal(await text(page, '.memory-row:nth-child(4) .mem-saved'), '已存入');

      await page.locator('.memory-row').nth(1).locator('.btn-save-mem').click();
      const [sent] = await server.waitFor('POST', '/api/assistant/messages/31/save-suggestion');
      assert.deepEqual(sent.json, { index: 1 });
      await eventually(async () => assert.equal(await page.locator('.memory-row .btn-save-mem').count(), 1));
      assert.equal(await text(page, '#toast'), '已存入个人长期记忆库');

      server.route('POST /api/assistant/messages/31/save-suggestion', reply(500, { error: '记忆写入失败' }));
      await page.locator('.memory-row .btn-save-mem').click();
      await eventually(async () => assert.equal(await text(page, '#toast'), '记忆写入失败'));
    });
  });

  test('the daily brief joins the feed and shows the pane for this page view only', async () => {
    const held = hold();
    const routes = { 'POST /api/assistant/brief': held.promise };
    await withWorkbench(browser, { path: '/tasks', routes }, async ({ page, server, countFetches }) => {
      const collapsed = () => page.locator('#app-shell').evaluate((el) => el.classList.contains('assistant-collapsed'));
      assert.equal(await collapsed(), true);
      await page.evaluate(() => {
        runDailyBrief();
      });
      await eventually(async () => assert.equal(await text(page, '#toast'), '正在结合待办、记忆与挂载资料生成今日简报...'));
      await server.waitFor('POST', '/api/assistant/brief');
      await page.evaluate(() => {
        runDailyBrief();
      });
      assert.equal(await countFetches('POST', '/api/assistant/brief'), 1, 'a second brief waits for the first');

      held.release({ assistantMessage: message(70, 'assistant', '## 今日简报', { inputMode: 'brief' }), fallback: false });
      await eventually(async () => assert.equal(await text(page, '#toast'), '今日简报已更新'));
      assert.equal(await text(page, '#chat-feed .chat-msg.assistant .chat-mode'), '简报');
      assert.equal(await collapsed(), false);
      assert.equal(await page.evaluate(() => localStorage.getItem('orvi_assistant_collapsed')), null);
      assert.equal(await hasClass(page, '#toggle-assistant-btn', 'active'), false);

      server.route('POST /api/assistant/brief', reply(500, { error: '引擎未就绪' }));
      await page.evaluate(() => {
        runDailyBrief();
      });
      await eventually(async () => assert.equal(await text(page, '#toast'), '生成简报失败：引擎未就绪'));
      assert.equal(await page.locator('#chat-feed .chat-msg.assistant').count(), 1);
    });
  });
});

describe('attachments', () => {
  const file = (name, bytes = 'hello') => ({ name, mimeType: 'text/plain', buffer: Buffer.from(bytes) });
  const uploadAnswer = (name) => ({
    userMessage: message(81, 'user', `上传了 ${name}`, { inputMode: 'file' }),
    assistantMessage: message(82, 'assistant', '已归档', { inputMode: 'file' }),
    tasks: [],
    stats: stats([]),
    recentUpdates: [],
    memories: [],
    reminders: [],
    inbox: [{ name, relPath: `2026-03-04/090000-${name}` }],
  });
  // The names of the parts of a multipart body, with the file part's file name.
  const parts = (raw) =>
    [...raw.toString('utf8').matchAll(/name="([^"]+)"(?:; filename="([^"]*)")?/g)].map((m) => (m[2] ? `${m[1]}:${m[2]}` : m[1]));

  test('a file goes up with the pane text, and the same file can go up again', async () => {
    const held = hold();
    const routes = { 'POST /api/assistant/upload': held.promise };
    await withWorkbench(browser, { boot: board(), routes, storage: paneOpen }, async ({ page, server }) => {
      await page.click('#pane-chat-input');
      await mention(page, '#pane-chat-input', 'apo');
      await page.locator('#pane-chat-input').pressSequentially('  帮我总结  ');
      await page.setInputFiles('#pane-file-input', file('minutes.txt'));
      const [first] = await server.waitFor('POST', '/api/assistant/upload');
      assert.deepEqual(parts(first.raw), ['file:minutes.txt', 'message']);
      assert.match(first.raw.toString('utf8'), /name="message"\r\n\r\n帮我总结\r\n/);
      assert.equal(await page.inputValue('#pane-chat-input'), '');
      assert.equal(await page.inputValue('#pane-file-input'), '');
      assert.equal(await text(page, '#live-progress-text'), '正在上传并分析「minutes.txt」…');
      assert.equal(await text(page, '.chat-msg.live-progress .live-channel'), '实时处理中');

      // One at a time: a command waits too.
      await page.fill('#pane-chat-input', '插队');
      await page.keyboard.press('Enter');
      held.release(uploadAnswer('minutes.txt'));
      await eventually(async () => assert.equal(await text(page, '#toast'), '附件「minutes.txt」已归档至本机收件箱并完成分析'));
      assert.deepEqual(await texts(page, '#chat-feed .chat-msg.user .chat-body'), ['上传了 minutes.txt']);
      assert.equal(await page.locator('#chat-feed .chat-msg.live-progress').count(), 0);
      assert.equal(server.calls('POST', '/api/assistant/command').length, 0);
      assert.deepEqual(await texts(page, '#pane-context-refs .ctx-pill-label'), ['Apollo'], 'an upload leaves the references');
      assert.equal(await page.evaluate(() => state.inboxFiles.length), 1);

      server.route('POST /api/assistant/upload', uploadAnswer('minutes.txt'));
      await page.fill('#pane-chat-input', '');
      await page.setInputFiles('#pane-file-input', file('minutes.txt'));
      const [, second] = await server.waitFor('POST', '/api/assistant/upload', 2);
      assert.deepEqual(parts(second.raw), ['file:minutes.txt'], 'no message part for an empty box');
    });
  });

  const failures = [
    { name: 'the service error', answer: reply(413, { error: '文件过大' }), toast: '附件分析失败：文件过大' },
    { name: 'the status', answer: reply(502, {}), toast: '附件分析失败：HTTP 502' },
  ];
  for (const c of failures) {
    test(`a failed upload shows ${c.name}`, async () => {
      const boot = bootstrap({ messages: [message(1, 'assistant', '早上好')] });
      const routes = { 'POST /api/assistant/upload': c.answer, 'POST /api/assistant/command': commandAnswer({ actions: [] }) };
      await withWorkbench(browser, { boot, routes, storage: paneOpen }, async ({ page, server }) => {
        await page.setInputFiles('#pane-file-input', file('notes.txt'));
        await server.waitFor('POST', '/api/assistant/upload');
        await eventually(async () => assert.equal(await text(page, '#toast'), c.toast));
        assert.equal(await page.locator('#chat-feed .chat-msg').count(), 1);
        assert.equal(await page.locator('#chat-feed .chat-msg.live-progress').count(), 0);
        // Both busy flags are cleared again.
        await page.fill('#pane-chat-input', '再试');
        await page.keyboard.press('Enter');
        await server.waitFor('POST', '/api/assistant/command');
      });
    });
  }
});

describe('topics and the empty feed', () => {
  test('an empty feed greets the owner; a new topic draws a divider and drops references', async () => {
    const held = hold();
    const routes = {
      'POST /api/assistant/new-topic': {
        messages: [message(61, 'assistant', '已开启新话题', { inputMode: 'topic_break', createdAt: '2026-03-04T09:30:00Z' })],
        engine: engine(),
      },
      'POST /api/assistant/command': held.promise,
    };
    await withWorkbench(browser, { boot: board(), routes, storage: paneOpen }, async ({ page, server }) => {
      const welcome = await text(page, '#chat-feed .chat-welcome');
      assert.match(welcome, /你好 Ilvo，你可以随时点击顶部麦克风或按 ⌘K 发指令：/);
      assert.match(welcome, /• 新增事项并自动归入四象限与时间看板/);

      await page.click('#pane-chat-input');
      await mention(page, '#pane-chat-input', 'apo');
      await page.click('#command-input');
      await mention(page, '#command-input', 'budget');
      await page.click('#btn-new-topic');
      const [sent] = await server.waitFor('POST', '/api/assistant/new-topic');
      assert.deepEqual(sent.json, {});
      await eventually(async () => assert.match(await text(page, '#chat-feed .chat-divider'), /^开启新话题 · 03-04 09:30$/));
      assert.equal(await text(page, '#toast'), '已开启新话题，短期上下文与底层推理会话已重置');
      assert.equal(await page.locator('.ctx-pill').count(), 0);

      // While a command runs a new topic is refused.
      await page.fill('#pane-chat-input', '慢指令');
      await page.keyboard.press('Enter');
      await server.waitFor('POST', '/api/assistant/command');
      await page.click('#btn-new-topic');
      await eventually(async () => assert.equal(await text(page, '#toast'), '当前指令正在处理中，请稍后再开启新话题'));
      assert.equal(server.calls('POST', '/api/assistant/new-topic').length, 1);
      held.release(commandAnswer({ user: '慢指令', actions: [] }));
      await eventually(async () => assert.equal(await text(page, '#pane-send-btn'), '发送'));
    });
  });
});

describe('mention picker', () => {
  const popoverOpen = (page) => page.isVisible('#mention-popover');
  const labels = (page) => texts(page, '#mention-popover .mention-item .mention-label');

  test('what opens the picker and with which query', async () => {
    const cases = [
      { value: 'a@b', open: false },
      { value: ' @pro', open: true, labels: ['Prosper', 'Improve onboarding'] },
      { value: '@', open: true },
      { value: `@${'x'.repeat(28)}`, open: true, labels: [] },
      { value: `@${'x'.repeat(29)}`, open: false },
      { value: '@pro x', open: false },
      { value: '请看 @项目', open: true, labels: ['Apollo', 'Prosper'] },
      { value: '@q1', open: true, labels: ['Budget review'] },
      { value: '@apollo', open: true, labels: ['Apollo'] },
      { value: '@arch', open: true, labels: [] },
      { value: '@disabled', open: true, labels: [] },
      { value: '@gone', open: true, labels: [] },
      { value: '@done', open: true, labels: [] },
    ];
    await withWorkbench(browser, { boot: board() }, async ({ page }) => {
      for (const c of cases) {
        await page.fill('#command-input', '');
        await page.locator('#command-input').pressSequentially(c.value);
        await eventually(async () => assert.equal(await popoverOpen(page), c.open, c.value));
        if (c.labels) {
          assert.deepEqual(await labels(page), c.labels, c.value);
          if (c.labels.length === 0) {
            assert.equal(await text(page, '#mention-popover .mention-empty'), '未匹配到相关应用、资料、记忆或事项');
          }
        }
      }
    });
  });

  test('candidates come in kind order, ten at most, with their subtitles', async () => {
    await withWorkbench(browser, { boot: board() }, async ({ page }) => {
      await page.locator('#command-input').pressSequentially('@');
      await eventually(async () => assert.equal(await popoverOpen(page), true));
      assert.match(await text(page, '#mention-popover .mention-head'), /^精准引用上下文（应用 \/ 资料 \/ 记忆 \/ 待办）/);
      assert.equal(await text(page, '#mention-popover .mention-hint'), 'Enter 确认');
      assert.deepEqual(await labels(page), [
        'Apollo',
        'Prosper',
        'GitHub',
        'handbook',
        '汇报偏好',
        'Budget review',
        'Improve onboarding',
        'Alpha task',
        'Beta task',
        'Gamma task',
      ]);
      assert.deepEqual((await texts(page, '#mention-popover .mention-kind')).slice(0, 7), ['项目', '项目', '应用', '资料', '记忆', 'Q1', 'Q3']);
      assert.deepEqual((await texts(page, '#mention-popover .mention-sub')).slice(0, 7), [
        '@apollo · 2 未完 / 3 待办 · 产品研发',
        '0 未完 / 0 待办',
        'github · 2 个工具',
        '产品规格',
        '个人偏好 · 先给结论再给数据',
        '经营管理 · 王可 · 2026-03-06',
        '个人事务 · 未指派 · 待排期',
      ]);
    });
  });

  test('arrows move round the list; Enter and Tab pick; Escape closes', async () => {
    await withWorkbench(browser, { boot: board() }, async ({ page }) => {
      const active = () => text(page, '#mention-popover .mention-item.active .mention-label');
      await page.locator('#command-input').pressSequentially('整理 @a');
      await eventually(async () => assert.equal(await popoverOpen(page), true));
      const all = await labels(page);
      assert.equal(await active(), all[0]);
      await page.keyboard.press('ArrowDown');
      assert.equal(await active(), all[1]);
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('ArrowUp');
      assert.equal(await active(), all[all.length - 1], 'up from the first row wraps');
      await page.keyboard.press('ArrowDown');
      assert.equal(await active(), all[0], 'down from the last row wraps');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await eventually(async () => assert.equal(await popoverOpen(page), false));
      assert.equal(await page.inputValue('#command-input'), '整理 ');
      assert.deepEqual(await texts(page, '#top-context-refs .ctx-pill-label'), [all[1]]);
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'command-input');

      await page.locator('#command-input').pressSequentially('@gamma');
      await eventually(async () => assert.equal(await popoverOpen(page), true));
      await page.keyboard.press('Tab');
      await eventually(async () => assert.deepEqual(await texts(page, '#top-context-refs .ctx-pill-label'), [all[1], 'Gamma task']));
      assert.equal(await page.getAttribute('#top-context-refs .ctx-pill:last-child', 'title'), 'Q4 · Gamma task');

      await page.locator('#command-input').pressSequentially('@be');
      await eventually(async () => assert.equal(await popoverOpen(page), true));
      await page.keyboard.press('Escape');
      await eventually(async () => assert.equal(await popoverOpen(page), false));
      assert.equal(await page.inputValue('#command-input'), '整理 @be');

      // A click elsewhere closes it too.
      await page.locator('#command-input').pressSequentially('t');
      await eventually(async () => assert.equal(await popoverOpen(page), true));
      await page.click('#view-stage', { position: { x: 5, y: 5 } });
      await eventually(async () => assert.equal(await popoverOpen(page), false));
    });
  });

  test('references: six at most, each once, removable one by one', async () => {
    await withWorkbench(browser, { boot: board(), storage: paneOpen }, async ({ page }) => {
      await page.click('#pane-chat-input');
      await mention(page, '#pane-chat-input', 'budget');
      await mention(page, '#pane-chat-input', 'budget');
      assert.deepEqual(await texts(page, '#pane-context-refs .ctx-pill-label'), ['Budget review']);
      for (const name of ['alpha', 'beta', 'gamma', 'delta', 'epsilon']) await mention(page, '#pane-chat-input', name);
      assert.equal(await page.locator('#pane-context-refs .ctx-pill').count(), 6);
      await mention(page, '#pane-chat-input', 'zeta');
      await eventually(async () => assert.equal(await text(page, '#toast'), '单轮最多附加 6 条精准上下文'));
      assert.equal(await page.locator('#pane-context-refs .ctx-pill').count(), 6);
      assert.equal(await page.locator('#top-context-refs .ctx-pill').count(), 0, 'the other box keeps its own list');

      const remove = page.locator('#pane-context-refs .ctx-pill').nth(1).locator('button.ctx-pill-x');
      assert.equal(await remove.getAttribute('aria-label'), '移除引用');
      await remove.click();
      assert.deepEqual(await texts(page, '#pane-context-refs .ctx-pill-label'), [
        'Budget review',
        'Beta task',
        'Gamma task',
        'Delta task',
        'Epsilon task',
      ]);
    });
  });

  test('the pane chip inserts an at-sign and opens the picker', async () => {
    await withWorkbench(browser, { boot: board(), storage: paneOpen }, async ({ page }) => {
      await page.fill('#pane-chat-input', '看看');
      await page.locator('.quick-chip', { hasText: '@ 引用上下文' }).click();
      await eventually(async () => assert.equal(await popoverOpen(page), true));
      assert.equal(await page.inputValue('#pane-chat-input'), '看看 @');
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'pane-chat-input');
      await page.locator('#mention-popover .mention-item').nth(2).click();
      await eventually(async () => assert.equal(await popoverOpen(page), false));
      assert.deepEqual(await texts(page, '#pane-context-refs .ctx-pill-label'), ['GitHub']);
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'pane-chat-input');
    });
  });
});
