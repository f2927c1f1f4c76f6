// The memory page against a scripted service: the list by category with
// its rail, pinning, the memory modal (create and edit), deleting, the
// Markdown export, distilling candidates from the conversation; and the
// reminder actions other pages call (the modal, done and dismissed, the
// proactive check and the test notice).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { hold, reply } from './support/server.mjs';
import { eventually, settle } from './support/wait.mjs';
import { bootstrap, memory, project, stats, withWorkbench } from './support/workbench.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const text = async (page, selector) => ((await page.locator(selector).first().textContent()) ?? '').trim();
const texts = (page, selector) => page.locator(selector).evaluateAll((els) => els.map((e) => e.textContent.trim()));

const MEMORIES = [
  memory(1, '周会不排在周一', { category: 'rule', pinned: true, content: '**周一**上午只做规划' }),
  memory(2, '张三：产品负责人', { category: 'people', source: '' }),
  memory(3, '喜欢先看结论', { category: 'preference' }),
];

const boot = (overrides = {}) =>
  bootstrap({
    memories: MEMORIES,
    projects: [project('p1', '官网改版'), project('p2', '旧项目', { status: 'archived' })],
    ...overrides,
  });

describe('memory list', () => {
  test('the rail counts each category, the graph tab its nodes, and a category filters the cards', async () => {
    await withWorkbench(browser, { path: '/memory', boot: boot() }, async ({ page }) => {
      assert.equal(await page.title(), '记忆与图谱 | Orvi');
      assert.equal(await text(page, '.page-title'), '个人长期记忆库');
      assert.equal(
        await text(page, '.page-sub'),
        '100% 本地 SQLite 私密存储；置顶记忆会在每次对话/语音时自动注入 Orvi 上下文。',
      );
      // One active project, three sectors and three memories.
      assert.deepEqual(await texts(page, '.vrail-tab'), [
        '知识图谱7',
        '全部记忆3',
        '原则与红线1',
        '人物与角色1',
        '个人偏好1',
        '业务背景0',
        '关键决策0',
      ]);
      assert.deepEqual(await texts(page, '.memp-title'), ['周会不排在周一', '张三：产品负责人', '喜欢先看结论']);
      assert.equal(await page.locator('.memp-card').first().evaluate((el) => el.classList.contains('pinned')), true);
      assert.equal(await page.locator('.memp-content strong').first().textContent(), '周一');
      assert.deepEqual(
        (await texts(page, '.memp-foot')).map((t) => t.replace(/\d\d-\d\d \d\d:\d\d$/, '')),
        ['常驻注入 Orvi 上下文 · 来源：manual', '按需引用 · 来源：manual', '按需引用 · 来源：manual'],
      );
      assert.equal(await page.getAttribute('.memp-pin >> nth=0', 'title'), '已常驻注入 AI（点击取消置顶）');
      assert.equal(await page.getAttribute('.memp-pin >> nth=1', 'title'), '点击设为常驻置顶记忆');

      await page.locator('.vrail-tab', { hasText: '人物与角色' }).click();
      assert.equal(await page.evaluate(() => location.pathname), '/memory/people');
      assert.equal(await page.title(), '个人记忆 · 人物与角色 | Orvi');
      assert.deepEqual(await texts(page, '.memp-title'), ['张三：产品负责人']);
      await page.locator('.vrail-tab', { hasText: '关键决策' }).click();
      assert.equal(await text(page, '.kn-empty'), '当前分类暂无记忆条目');
      await page.goBack();
      await eventually(async () => assert.deepEqual(await texts(page, '.memp-title'), ['张三：产品负责人']));
    });
  });

  test('a memory\'s text is shown as text, never as markup', async () => {
    const evil = memory(9, '<img src=x onerror="window.__pwned=1">', { content: '<script>window.__pwned=2</script>', source: '<b>x</b>' });
    await withWorkbench(browser, { path: '/memory', boot: boot({ memories: [evil] }) }, async ({ page }) => {
      assert.equal(await text(page, '.memp-title'), evil.title);
      assert.equal(await page.locator('.memp-card img, .memp-card script, .memp-card b').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    });
  });

  test('the pin switch sends the opposite and takes the memories', async () => {
    const unpinned = MEMORIES.map((m) => (m.id === 1 ? { ...m, pinned: false } : m));
    await withWorkbench(
      browser,
      { path: '/memory', boot: boot(), routes: { 'PATCH /api/memories/1': { memory: unpinned[0], memories: unpinned } } },
      async ({ page, server, toast }) => {
        await page.locator('.memp-pin').first().click();
        await eventually(async () => assert.equal(await toast().textContent(), '已取消常驻置顶'));
        assert.deepEqual(server.calls('PATCH', '/api/memories/1').map((r) => r.json), [{ pinned: false }]);
        assert.equal(await page.locator('.memp-card.pinned').count(), 0);
      },
    );
  });

  test('the modal creates with its defaults and edits with the stored values', async () => {
    const created = memory(4, '新规则', { content: '内容', pinned: true });
    const edited = { ...MEMORIES[1], title: '张三：技术负责人', pinned: false };
    await withWorkbench(
      browser,
      {
        path: '/memory',
        boot: boot(),
        routes: {
          'POST /api/memories': reply(201, { memory: created, memories: [created, ...MEMORIES], stats: stats() }),
          'PATCH /api/memories/2': { memory: edited, memories: [MEMORIES[0], edited, MEMORIES[2]], stats: stats() },
        },
      },
      async ({ page, server, toast }) => {
        await page.locator('.kn-actions .btn', { hasText: '新增记忆' }).click();
        assert.equal(await page.isVisible('#memory-modal'), true);
        assert.equal(await text(page, '#memory-modal-title'), '新增个人长期记忆');
        assert.equal(await page.inputValue('#mem-category'), 'context');
        assert.equal(await page.inputValue('#mem-pinned'), 'true');
        assert.equal(
          await page.getAttribute('#mem-content', 'placeholder'),
          '写下你想让 Orvi 长期记住的规则、联系人背景、习惯或决策前提...',
        );
        // Blanks only: nothing is sent.
        await page.fill('#mem-title', '   ');
        await page.fill('#mem-content', '内容');
        await page.click('#memory-modal button[type="submit"]');
        await settle(page);
        assert.equal(server.calls('POST', '/api/memories').length, 0);

        await page.fill('#mem-title', ' 新规则 ');
        await page.click('#memory-modal button[type="submit"]');
        await eventually(async () => assert.equal(await toast().textContent(), '已写入本地个人记忆库'));
        assert.deepEqual(server.calls('POST', '/api/memories')[0].json, {
          category: 'context',
          pinned: true,
          title: '新规则',
          content: '内容',
        });
        assert.equal(await page.isVisible('#memory-modal'), false);
        assert.equal(await text(page, '#badge-memories-total'), '4');

        await page.locator('.memp-card', { hasText: '张三' }).locator('.memp-edit').click();
        assert.equal(await text(page, '#memory-modal-title'), '编辑个人长期记忆');
        assert.equal(await page.inputValue('#mem-category'), 'people');
        assert.equal(await page.inputValue('#mem-pinned'), 'false');
        assert.equal(await page.inputValue('#mem-title'), '张三：产品负责人');
        await page.fill('#mem-title', '张三：技术负责人');
        await page.click('#memory-modal button[type="submit"]');
        await eventually(async () => assert.equal(await toast().textContent(), '记忆已更新'));
        assert.deepEqual(server.calls('PATCH', '/api/memories/2')[0].json, {
          category: 'people',
          pinned: false,
          title: '张三：技术负责人',
          content: '张三：产品负责人 的内容',
        });
        assert.ok((await texts(page, '.memp-title')).includes('张三：技术负责人'));
      },
    );
  });

  test('deleting asks first; a refusal keeps the card and a failure shows the service\'s text', async () => {
    let answer = reply(500, { error: '删除记忆失败' });
    await withWorkbench(
      browser,
      { path: '/memory', boot: boot(), routes: { 'DELETE /api/memories/3': () => answer } },
      async ({ page, server, toast }) => {
        const dialogs = [];
        page.on('dialog', (d) => {
          dialogs.push(d.message());
          return dialogs.length === 1 ? d.dismiss() : d.accept();
        });
        const del = page.locator('.memp-card', { hasText: '喜欢先看结论' }).locator('.memp-delete');
        await del.click();
        await settle(page);
        assert.deepEqual(dialogs, ['确定删除这条个人长期记忆吗？']);
        assert.equal(server.calls('DELETE', '/api/memories/3').length, 0);

        await del.click();
        await eventually(async () => assert.equal(await toast().textContent(), '删除记忆失败'));
        assert.equal(await page.locator('.memp-card').count(), 3);

        answer = { deleted: true, memories: MEMORIES.slice(0, 2), stats: stats() };
        await del.click();
        await eventually(async () => assert.equal(await toast().textContent(), '记忆已删除'));
        assert.equal(await page.locator('.memp-card').count(), 2);
      },
    );
  });

  test('the export downloads the memories as Markdown in list order', async () => {
    await withWorkbench(browser, { path: '/memory/people', boot: boot() }, async ({ page, toast }) => {
      const [download] = await Promise.all([
        page.waitForEvent('download'),
        page.locator('.btn', { hasText: '导出 Markdown' }).click(),
      ]);
      assert.equal(download.suggestedFilename(), 'orvi-bot-memories-2026-03-04.md');
      const chunks = [];
      for await (const c of await download.createReadStream()) chunks.push(c);
      assert.equal(
        Buffer.concat(chunks).toString('utf8'),
        [
          '# Orvi 个人长期记忆（2026-03-04）',
          '',
          '## [原则与红线] 周会不排在周一（常驻）',
          '**周一**上午只做规划',
          '',
          '## [人物与角色] 张三：产品负责人',
          '张三：产品负责人 的内容',
          '',
          '## [个人偏好] 喜欢先看结论',
          '喜欢先看结论 的内容',
          '',
        ].join('\n'),
      );
      assert.equal(await toast().textContent(), '已导出个人记忆 Markdown');
    });
  });
});

describe('distilling memories', () => {
  test('no candidates: no panel and the long toast', async () => {
    await withWorkbench(
      browser,
      { path: '/memory', boot: boot(), routes: { 'POST /api/memories/distill': { suggestions: [], engine: 'agy' } } },
      async ({ page, toast }) => {
        await page.locator('.memp-distill').click();
        await eventually(async () =>
          assert.equal(await toast().textContent(), '近期对话中暂无新的长期记忆候选（已有记忆未重复提取）'),
        );
        assert.equal(await page.locator('.memp-candidates').count(), 0);
      },
    );
  });

  test('one run at a time; candidates are kept, ignored or dropped together', async () => {
    const held = hold();
    const suggestions = [
      { category: '', title: '季度目标', content: '先做留存', pinned: true },
      { category: 'people', title: '李四', content: '财务对接人', pinned: false },
    ];
    const saved = memory(7, '季度目标', { content: '先做留存', pinned: true, source: 'ai_distill' });
    await withWorkbench(
      browser,
      {
        path: '/memory',
        boot: boot(),
        routes: {
          'POST /api/memories/distill': held.promise,
          'POST /api/memories': reply(201, { memory: saved, memories: [saved, ...MEMORIES], stats: stats() }),
        },
      },
      async ({ page, server, toast }) => {
        const btn = page.locator('.memp-distill');
        await btn.click();
        await eventually(async () => assert.equal(await text(page, '.memp-distill'), '正在提炼对话记忆...'));
        assert.equal(await btn.isDisabled(), true);
        await page.evaluate(() => distillMemories());
        await settle(page);
        assert.equal(server.calls('POST', '/api/memories/distill').length, 1, 'a second run does not start');

        held.release({ suggestions, engine: 'agy' });
        await eventually(async () => assert.equal(await toast().textContent(), '已提炼出 2 条候选记忆，请确认存入'));
        assert.equal(await text(page, '.memp-distill'), '从近期对话提炼记忆');
        assert.equal(
          await text(page, '.memp-candidates-head span'),
          '从近期对话提炼出 2 条候选长期记忆（确认后写入 SQLite）',
        );
        assert.deepEqual(await texts(page, '.memp-candidate-title'), ['季度目标', '李四']);

        await page.locator('.memp-candidate', { hasText: '季度目标' }).locator('.btn', { hasText: '存入记忆库' }).click();
        await eventually(async () => assert.equal(await toast().textContent(), '已存入记忆库：季度目标'));
        assert.deepEqual(server.calls('POST', '/api/memories')[0].json, {
          category: 'context',
          title: '季度目标',
          content: '先做留存',
          pinned: true,
          source: 'ai_distill',
        });
        assert.deepEqual(await texts(page, '.memp-candidate-title'), ['李四']);

        // Candidates outlive a visit to another page.
        await page.evaluate(() => switchPage('review'));
        await page.evaluate(() => switchPage('memory'));
        assert.deepEqual(await texts(page, '.memp-candidate-title'), ['李四']);
        await page.locator('.memp-candidate .btn', { hasText: '忽略' }).click();
        assert.equal(await page.locator('.memp-candidates').count(), 0);
      },
    );
  });

  test('a failed run shows the service\'s text', async () => {
    await withWorkbench(
      browser,
      {
        path: '/memory',
        boot: boot(),
        routes: { 'POST /api/memories/distill': reply(500, { error: '提炼记忆失败: agy 未就绪' }) },
      },
      async ({ page, toast }) => {
        await page.locator('.memp-distill').click();
        await eventually(async () => assert.equal(await toast().textContent(), '提炼记忆失败: agy 未就绪'));
        assert.equal(await page.locator('.memp-distill').isDisabled(), false);
      },
    );
  });
});

describe('reminders', () => {
  test('the modal opens an hour ahead, its quick buttons set the time, and the minute form is sent', async () => {
    const pending = { id: 5, kind: 'custom', title: '给张三回电话', body: '', remindAt: '2026-03-05 09:00', status: 'pending' };
    await withWorkbench(
      browser,
      {
        path: '/memory',
        boot: boot(),
        routes: { 'POST /api/reminders': reply(201, { reminder: pending, reminders: [pending], stats: stats() }) },
      },
      async ({ page, server, toast }) => {
        await page.evaluate(() => openReminderModal());
        assert.equal(await text(page, '#reminder-modal-title'), '新建本地定时提醒');
        // The page clock stands at 2026-03-04 09:00 UTC.
        assert.equal(await page.inputValue('#rem-time'), '2026-03-04T10:00');
        assert.equal(await page.getAttribute('#rem-time', 'step'), '60');
        const quick = [
          ['15 分钟后', '2026-03-04T09:15'],
          ['3 小时后', '2026-03-04T12:00'],
          ['1 小时后', '2026-03-04T10:00'],
          ['明天 09:00', '2026-03-05T09:00'],
        ];
        for (const [label, value] of quick) {
          await page.locator('.rem-quick .btn', { hasText: label }).click();
          assert.equal(await page.inputValue('#rem-time'), value, label);
        }
        await page.fill('#rem-title', '给张三回电话');
        await page.click('#reminder-modal button[type="submit"]');
        await eventually(async () => assert.equal(await toast().textContent(), '已设定提醒（2026-03-05 09:00）'));
        assert.deepEqual(server.calls('POST', '/api/reminders')[0].json, {
          kind: 'custom',
          title: '给张三回电话',
          body: '',
          remindAt: '2026-03-05 09:00',
          status: 'pending',
        });
        assert.equal(await page.isVisible('#reminder-modal'), false);
        assert.equal(await page.isVisible('#badge-alerts-total'), true);
        assert.equal(await text(page, '#badge-alerts-total'), '1');
      },
    );
  });

  test('done and dismissed change the status; the check and the test notice say how they went', async () => {
    const r = (id, status) => ({ id, kind: 'custom', title: `提醒 ${id}`, remindAt: '2026-03-04 08:00', status });
    let remaining = [r(1, 'fired'), r(2, 'pending')];
    await withWorkbench(
      browser,
      {
        path: '/memory',
        boot: boot({ reminders: remaining }),
        routes: {
          'PATCH /api/reminders/1': () => ({ ok: true, reminders: (remaining = [r(1, 'done'), r(2, 'pending')]), stats: stats() }),
          'PATCH /api/reminders/2': () => ({ ok: true, reminders: (remaining = [r(1, 'done'), r(2, 'dismissed')]), stats: stats() }),
          'POST /api/reminders/check': { reminders: [r(3, 'fired')], report: { summary: '巡检：1 项已过期' }, stats: stats() },
          'POST /api/reminders/test-notify': reply(500, { error: '发送系统通知失败: 没有通知服务' }),
        },
      },
      async ({ page, server, toast }) => {
        assert.equal(await text(page, '#badge-alerts-total'), '2');
        await page.evaluate(() => markReminder(1, 'done'));
        await eventually(async () => assert.equal(await text(page, '#badge-alerts-total'), '1'));
        await page.evaluate(() => markReminder(2, 'dismissed'));
        await eventually(async () => assert.equal(await page.isVisible('#badge-alerts-total'), false));
        assert.deepEqual(server.calls('PATCH', '/api/reminders/1')[0].json, { status: 'done' });
        assert.deepEqual(server.calls('PATCH', '/api/reminders/2')[0].json, { status: 'dismissed' });

        await page.evaluate(() => runProactiveCheck());
        await eventually(async () => assert.equal(await toast().textContent(), '巡检：1 项已过期'));
        assert.deepEqual(server.calls('POST', '/api/reminders/check')[0].json, { createAlert: true, notify: true });
        assert.equal(await text(page, '#badge-alerts-total'), '1');

        await page.evaluate(() => sendTestNotification());
        await eventually(async () => assert.equal(await toast().textContent(), '发送系统通知失败: 没有通知服务'));
      },
    );
  });
});
