// The review page against a scripted service: the archive tabs with list
// and detail, generation (one at a time, the timeline giving way to the
// generated period), manual writing and editing (blank content sends
// nothing), deleting, and the timeline of recent updates with its day
// groups, filters and side panels.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { hold, reply } from './support/server.mjs';
import { eventually, settle } from './support/wait.mjs';
import { bootstrap, stats, task, withWorkbench } from './support/workbench.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const text = async (page, selector) => ((await page.locator(selector).first().textContent()) ?? '').trim();
const texts = (page, selector) => page.locator(selector).evaluateAll((els) => els.map((e) => e.textContent.trim()));

function review(id, periodType, periodKey, overrides = {}) {
  return {
    id,
    periodType,
    periodKey,
    title: `${periodKey} 复盘`,
    summary: `${periodKey} 摘要`,
    content: `## ${periodKey}\n\n- **完成** 一件事`,
    engine: 'agy',
    metrics: { doneInPeriod: 2, updatesInPeriod: 5, openTotal: 7, blockedTotal: 0 },
    createdAt: '2026-03-04T08:00:00Z',
    updatedAt: '2026-03-04T08:00:00Z',
    ...overrides,
  };
}

function update(id, createdAt, overrides = {}) {
  return {
    id,
    taskId: `t${id}`,
    taskTitle: `事项 ${id}`,
    taskQuad: 'q1',
    taskSector: '经营管理',
    content: `进展 ${id}`,
    source: 'manual',
    createdAt,
    ...overrides,
  };
}

const REVIEWS = [
  review(11, 'daily', '2026-03-04'),
  review(12, 'weekly', '2026-W10', { engine: 'manual', metrics: { doneInPeriod: 4, updatesInPeriod: 9, openTotal: 3, blockedTotal: 2 } }),
  review(13, 'monthly', '2026-03', { engine: '' }),
];
const TASKS = [task('t1', '一'), task('t2', '二', { status: 'done' }), task('t3', '三'), task('t4', '四', { status: 'done' })];

describe('review archive', () => {
  test('the head, rail and detail of the first review; a tab lists its type and the figures come from the metrics', async () => {
    const boot = bootstrap({ reviews: REVIEWS, tasks: TASKS, recentUpdates: [update(1, '2026-03-04T08:00:00Z')] });
    await withWorkbench(browser, { path: '/review', boot }, async ({ page }) => {
      assert.equal(await text(page, '.page-sub'), '已归档 3 份历史复盘 · 累计 1 条进展流水 · 总完成率 50%（2/4）');
      assert.deepEqual(await texts(page, '.vrail-tab'), ['全部复盘3', '日复盘1', '周复盘1', '月度复盘1', '进展流水1']);
      assert.deepEqual(await texts(page, '.rev-item-title'), ['2026-03-04 复盘', '2026-W10 复盘', '2026-03 复盘']);
      assert.equal(await text(page, '.rev-title'), '2026-03-04 复盘');
      assert.equal(await page.locator('.rev-content h2').textContent(), '2026-03-04');
      assert.equal(await text(page, '.rev-item-foot span'), '完成 2 · 进展 5');

      await page.locator('.vrail-tab', { hasText: '周复盘' }).click();
      assert.equal(await page.evaluate(() => location.pathname), '/review/weekly');
      assert.equal(await text(page, '.rev-title'), '2026-W10 复盘');
      assert.match(await text(page, '.rev-detail-meta'), /^手工撰写 · 更新于03-04 08:00$/);
      assert.deepEqual(await texts(page, '.rev-figure-value'), ['4', '9', '3', '2']);
      assert.equal(await page.locator('.rev-figure').nth(3).evaluate((el) => el.classList.contains('alarm')), true);

      await page.locator('.vrail-tab', { hasText: '月度复盘' }).click();
      assert.match(await text(page, '.rev-detail-meta'), /^AI · /, 'an empty engine reads as AI');
      assert.equal(await page.locator('.rev-figure.alarm').count(), 0);

      // The raw view shows the Markdown as text.
      await page.locator('.rev-mode', { hasText: 'MD 原文' }).click();
      assert.equal(await page.locator('.rev-raw').textContent(), REVIEWS[2].content);
    });
  });

  test('an empty archive offers the three generations, and generating one shows it', async () => {
    const made = review(21, 'weekly', '2026-W10', { title: '2026 第 10 周复盘' });
    const held = hold();
    await withWorkbench(
      browser,
      { path: '/review/weekly', boot: bootstrap(), routes: { 'POST /api/reviews/generate': held.promise } },
      async ({ page, server, toast }) => {
        assert.equal(await text(page, '.rev-empty'), '该周期下暂无历史复盘，点击上方按钮即可一键生成并永久归档。');
        assert.deepEqual(await texts(page, '.rev-detail-gen .btn'), ['生成今日复盘', '生成本周复盘', '生成本月复盘']);

        await page.locator('.rev-detail-gen .rev-gen-weekly').click();
        await eventually(async () => assert.equal(await text(page, '.rev-detail-gen .rev-gen-weekly'), '正在生成本周复盘...'));
        assert.equal(await toast().textContent(), '正在基于本机待办、进展流水与记忆生成周复盘…');
        assert.equal(await text(page, '.page-head .rev-gen-weekly'), '生成中...');
        assert.deepEqual(
          await page.locator('.page-head .rev-gen').evaluateAll((els) => els.map((e) => e.disabled)),
          [true, true, true],
        );
        await page.evaluate(() => generateReview('daily'));
        await settle(page);
        assert.equal(server.calls('POST', '/api/reviews/generate').length, 1, 'a second generation does not start');
        assert.deepEqual(server.calls('POST', '/api/reviews/generate')[0].json, { periodType: 'weekly', periodKey: '' });

        held.release(reply(201, { review: made, reviews: [made] }));
        await eventually(async () => assert.equal(await toast().textContent(), '2026 第 10 周复盘已生成并归档'));
        assert.equal(await text(page, '.rev-title'), '2026 第 10 周复盘');
        assert.equal(await page.locator('.page-head .rev-gen[disabled]').count(), 0);
      },
    );
  });

  test('generating from the timeline switches to the generated period\'s tab but leaves the address', async () => {
    const made = review(31, 'daily', '2026-03-04');
    await withWorkbench(
      browser,
      {
        path: '/review/timeline',
        boot: bootstrap({ reviews: REVIEWS.slice(1) }),
        routes: { 'POST /api/reviews/generate': reply(201, { review: made, reviews: [made, ...REVIEWS.slice(1)] }) },
      },
      async ({ page, toast }) => {
        await page.locator('.tl-gen .rev-gen-daily').click();
        await eventually(async () => assert.equal(await toast().textContent(), '2026-03-04 复盘已生成并归档'));
        assert.equal(await text(page, '.vrail-tab.active'), '日复盘1');
        assert.equal(await text(page, '.rev-title'), '2026-03-04 复盘');
        assert.equal(await page.evaluate(() => location.pathname), '/review/timeline');
      },
    );
  });

  test('a failed generation says so and frees the buttons', async () => {
    await withWorkbench(
      browser,
      { path: '/review', boot: bootstrap(), routes: { 'POST /api/reviews/generate': reply(500, { error: '引擎超时' }) } },
      async ({ page, toast }) => {
        await page.locator('.page-head .rev-gen-monthly').click();
        await eventually(async () => assert.equal(await toast().textContent(), '生成复盘失败：引擎超时'));
        assert.equal(await page.locator('.page-head .rev-gen[disabled]').count(), 0);
      },
    );
  });

  test('the manual form takes the tab\'s type, refuses blank content, and keeps its type after saving', async () => {
    const saved = review(41, 'monthly', '2026-02', { engine: 'manual', title: '二月复盘' });
    let answer = reply(400, { error: '无效的周期标识' });
    await withWorkbench(
      browser,
      { path: '/review/monthly', boot: bootstrap(), routes: { 'POST /api/reviews': () => answer } },
      async ({ page, server, toast }) => {
        await page.locator('.rev-manual-toggle').click();
        assert.equal(await page.inputValue('#rev-manual-type'), 'monthly');
        assert.equal(await page.getAttribute('#rev-manual-key', 'placeholder'), '如 2026-12-17 / 2026-W51 / 2026-12');
        await page.fill('#rev-manual-content', '   \n  ');
        await page.locator('.rev-manual .btn-primary').click();
        await eventually(async () => assert.equal(await toast().textContent(), '请输入复盘正文内容'));
        assert.equal(server.calls('POST', '/api/reviews').length, 0);

        await page.fill('#rev-manual-key', ' 2026-02 ');
        await page.fill('#rev-manual-title', '二月复盘');
        await page.fill('#rev-manual-content', '本月完成了迁移');
        await page.locator('.rev-manual .btn-primary').click();
        await eventually(async () => assert.equal(await toast().textContent(), '保存复盘失败：无效的周期标识'));
        assert.equal(await page.inputValue('#rev-manual-content'), '本月完成了迁移', 'the draft survives a failure');

        answer = reply(201, { review: saved, reviews: [saved] });
        await page.locator('.rev-manual .btn-primary').click();
        await eventually(async () => assert.equal(await toast().textContent(), '复盘已保存入档'));
        assert.deepEqual(server.calls('POST', '/api/reviews')[1].json, {
          periodType: 'monthly',
          periodKey: '2026-02',
          title: '二月复盘',
          content: '本月完成了迁移',
        });
        assert.equal(await page.locator('.rev-manual').count(), 0);
        assert.equal(await text(page, '.rev-title'), '二月复盘');
        await page.locator('.rev-manual-toggle').click();
        assert.equal(await page.inputValue('#rev-manual-type'), 'monthly');
        assert.equal(await page.inputValue('#rev-manual-content'), '');
      },
    );
  });

  test('typing goes on in the same field across a redraw of the page', async () => {
    await withWorkbench(browser, { path: '/review/weekly', boot: bootstrap() }, async ({ page }) => {
      await page.locator('.rev-manual-toggle').click();
      await page.locator('#rev-manual-content').click();
      await page.keyboard.type('本周');
      // What a "sync" event does to the page it changed.
      await page.evaluate(() => renderMainStage());
      await page.keyboard.type('上线');
      assert.equal(await page.inputValue('#rev-manual-content'), '本周上线');
      assert.equal(await page.evaluate(() => state.manualReviewDraft.content), '本周上线');
    });
  });

  test('editing refuses blank content, saves title and content, and deleting asks first', async () => {
    const edited = { ...REVIEWS[0], title: '新标题', content: '新正文' };
    await withWorkbench(
      browser,
      {
        path: '/review/daily',
        boot: bootstrap({ reviews: REVIEWS }),
        routes: {
          'PATCH /api/reviews/11': { review: edited, reviews: [edited, ...REVIEWS.slice(1)] },
          'DELETE /api/reviews/11': { deleted: true, reviews: REVIEWS.slice(1) },
        },
      },
      async ({ page, server, toast }) => {
        await page.locator('.rev-mode', { hasText: '编辑' }).click();
        assert.equal(await page.inputValue('#rev-edit-title'), '2026-03-04 复盘');
        await page.fill('#rev-edit-content', '  ');
        await page.locator('.rev-edit .btn-primary').click();
        await eventually(async () => assert.equal(await toast().textContent(), '复盘正文不能为空'));
        assert.equal(server.calls('PATCH', '/api/reviews/11').length, 0);

        await page.fill('#rev-edit-title', ' 新标题 ');
        await page.fill('#rev-edit-content', '新正文\n');
        await page.locator('.rev-edit .btn-primary').click();
        await eventually(async () => assert.equal(await toast().textContent(), '复盘修改已保存'));
        assert.deepEqual(server.calls('PATCH', '/api/reviews/11')[0].json, { title: '新标题', content: '新正文' });
        assert.equal(await page.locator('.rev-edit').count(), 0);
        assert.equal(await text(page, '.rev-title'), '新标题');

        const dialogs = [];
        page.on('dialog', (d) => {
          dialogs.push(d.message());
          return d.accept();
        });
        await page.locator('.rev-delete').click();
        await eventually(async () => assert.equal(await toast().textContent(), '已删除复盘记录'));
        assert.deepEqual(dialogs, ['确定删除复盘「新标题」吗？']);
        assert.equal(await text(page, '.rev-empty'), '该周期下暂无历史复盘，点击上方按钮即可一键生成并永久归档。');
      },
    );
  });
});

describe('timeline', () => {
  test('the day of an update is the local one, not the UTC one', async () => {
    // 2026-03-04 09:00 UTC is 17:00 in Shanghai (UTC+8); 16:05 UTC on the
    // 3rd is 00:05 local on the 4th, 15:55 UTC is 23:55 local on the 3rd.
    const updates = [update(1, '2026-03-03T16:05:00Z'), update(2, '2026-03-03T15:55:00Z')];
    await withWorkbench(
      browser,
      { path: '/review/timeline', boot: bootstrap({ recentUpdates: updates }), timezoneId: 'Asia/Shanghai' },
      async ({ page }) => {
        assert.deepEqual(await texts(page, '.tl-group-head'), ['今天（2026-03-04）1 条进展', '昨天（2026-03-03）1 条进展']);
        assert.deepEqual(await texts(page, '.tl-group >> nth=0 >> .tl-task'), ['事项 1']);
      },
    );
  });

  // The page clock stands at 2026-03-04 09:00 in the page's zone (UTC).
  const UPDATES = [
    update(1, '2026-03-04T00:05:00Z', { source: 'ai', taskSector: '产品研发' }),
    update(2, '2026-03-03T23:55:00Z', { source: 'voice' }),
    update(3, '2026-03-01T10:00:00Z', { source: '', taskTitle: '合同', content: '签了 <b>合同</b>' }),
    update(4, '2026-02-20T10:00:00Z', { source: 'seed', taskSector: '' }),
  ];

  test('updates fall into their local days; a stamp just after midnight is today', async () => {
    await withWorkbench(
      browser,
      { path: '/review/timeline', boot: bootstrap({ recentUpdates: UPDATES }) },
      async ({ page }) => {
        assert.deepEqual(await texts(page, '.tl-group-head'), [
          '今天（2026-03-04）1 条进展',
          '昨天（2026-03-03）1 条进展',
          '近 7 天内1 条进展',
          '更早记录1 条进展',
        ]);
        assert.equal(await text(page, '.tl-group >> nth=0 >> .tl-task'), '事项 1');
        assert.equal(await text(page, '.tl-group >> nth=2 >> .tl-content'), '签了 <b>合同</b>');
        assert.deepEqual(await texts(page, '.tl-group >> nth=0 >> .tl-tags .tag'), ['Q1', '产品研发', 'AI 助理']);
        assert.deepEqual(await texts(page, '.tl-group >> nth=2 >> .tl-source'), ['手动记录']);
      },
    );
  });

  test('source, sector and search combine; the side panels count and toggle the filters', async () => {
    await withWorkbench(
      browser,
      { path: '/review/timeline', boot: bootstrap({ recentUpdates: UPDATES, tasks: TASKS }) },
      async ({ page }) => {
        const shown = () => texts(page, '.tl-task');
        assert.equal(await text(page, '.tl-kpi-value'), '3', 'three updates are at most seven days old');
        assert.deepEqual(await texts(page, '#tl-sector option'), ['全部板块', '产品研发', '经营管理']);
        // Sectors by count, each bar at least 12 % wide.
        assert.deepEqual(await texts(page, '.tl-panel >> nth=1 >> .tl-bar-label'), ['经营管理', '产品研发']);
        assert.deepEqual(
          await page.locator('.tl-panel >> nth=1 >> .tl-bar-fill').evaluateAll((els) => els.map((e) => e.style.width)),
          ['50%', '25%'],
        );
        assert.deepEqual(await texts(page, '.tl-panel >> nth=2 >> .tl-bar-count'), ['1 条', '1 条', '1 条', '1 条']);

        await page.locator('.tl-sources .kn-pill', { hasText: '语音录入' }).click();
        assert.deepEqual(await shown(), ['事项 2']);
        await page.locator('.tl-sources .kn-pill', { hasText: '全部来源' }).click();
        await page.selectOption('#tl-sector', '经营管理');
        assert.deepEqual(await shown(), ['事项 2', '合同']);
        await page.fill('#tl-search', '  合同 ');
        await page.press('#tl-search', 'Enter');
        assert.deepEqual(await shown(), ['合同']);
        await page.locator('.tl-sources .kn-pill', { hasText: 'AI 助理' }).click();
        assert.equal(await text(page, '.tl-feed .kn-empty'), '当前筛选条件下暂无进展记录');

        await page.fill('#tl-search', '');
        await page.press('#tl-search', 'Enter');
        await page.locator('.tl-sources .kn-pill', { hasText: '全部来源' }).click();
        await page.locator('.tl-panel >> nth=1 >> .tl-bar', { hasText: '产品研发' }).click();
        assert.deepEqual(await shown(), ['事项 1']);
        await page.locator('.tl-panel >> nth=1 >> .tl-bar', { hasText: '产品研发' }).click();
        assert.equal((await shown()).length, 4, 'a second click clears the sector');
        await page.locator('.tl-panel >> nth=2 >> .tl-bar', { hasText: '初始基线' }).click();
        assert.deepEqual(await shown(), ['事项 4']);
      },
    );
  });

  test('without updates the side panel says there are no sector figures', async () => {
    await withWorkbench(browser, { path: '/review/timeline', boot: bootstrap() }, async ({ page }) => {
      assert.equal(await text(page, '.tl-side-empty'), '暂无板块进展统计');
      assert.equal(await text(page, '.tl-feed .kn-empty'), '当前筛选条件下暂无进展记录');
      assert.deepEqual(
        await page.locator('.tl-panel >> nth=2 >> .tl-bar-fill').evaluateAll((els) => els.map((e) => e.style.width)),
        ['0%', '0%', '0%', '0%'],
      );
    });
  });
});
