// The knowledge pages on the real `orvi serve`, each case on a fresh home
// folder of its own: memories kept, edited, distilled with the fake agy and
// exported; reminders set, done and dismissed; reviews generated and
// written; the knowledge graph drawn; a recording archived as a note with
// the fake speech command and its inbox file asked about; and a mounted
// folder added through the picker (a fake zenity first on the search
// path), browsed, previewed and searched. Every view gets the
// accessibility pass and its screenshots at 1440x900 and 800x900.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { saveScreenshot, seriousViolations } from './support/axe_audit.mjs';
import { launchBrowser, openPage } from './support/browser.mjs';
import { fakeBinDir, startService } from './support/service.mjs';
import { eventually } from './support/wait.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const FAKE_REPLY = JSON.stringify({
  reply: '# 官网改版周会\n\n- 结论：三月底上线\n- 风险：设计稿未定',
  actions: [],
  memorySuggestions: [{ category: 'preference', title: '周报先给结论', content: '汇报时先说结论再说过程', pinned: false }],
});
const SERVICE_ENV = { ORVI_FAKE_REPLY: FAKE_REPLY, ORVI_FAKE_VERSION: '1.0.0' };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const text = async (page, selector) => ((await page.locator(selector).first().textContent()) ?? '').trim();
const getJSON = async (service, p) => (await fetch(service.origin + p)).json();
const send = (service, method, p, body) =>
  fetch(service.origin + p, { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

// Runs `body` with a page on a service of its own, on a fresh home whose
// first-run wizard is already done; failures carry the page's errors and
// the service's output.
async function onFreshHome(body, { env = {}, beforeOpen, path: start = '/' } = {}) {
  const service = await startService({ ...SERVICE_ENV, ...env });
  const handle = await openPage(browser, { fakes: false, clockTime: null, viewport: { width: 1440, height: 900 } });
  try {
    assert.equal((await send(service, 'PATCH', '/api/settings', { onboarding_completed: 'true' })).status, 200);
    if (beforeOpen) await beforeOpen(service);
    await handle.page.goto(service.origin + start);
    await handle.page.waitForFunction(() => / \| /.test(document.title), null, { timeout: 15000 });
    await body(handle.page, service);
    handle.assertNoErrors();
  } catch (err) {
    if (handle.errors.length && err instanceof Error) err.message += `\npage errors:\n${handle.errors.join('\n')}`;
    if (err instanceof Error) err.message += `\nservice output:\n${service.output().slice(-4000)}`;
    throw err;
  } finally {
    await handle.close();
    await service.stop();
  }
}

// The accessibility pass in both themes and the two screenshots of the view
// on show; `include` names what the view draws.
async function auditView(page, name, include = ['#view-stage']) {
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => {
      ORVI_I18N.applyTheme(t);
      renderMainStage();
    }, theme);
    // Colours change through transitions; the pass reads them once they end.
    await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
    assert.deepEqual(await seriousViolations(page, include), [], `${name} (${theme})`);
  }
  await page.evaluate(() => {
    ORVI_I18N.applyTheme('light');
    renderMainStage();
  });
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
  for (const viewport of [
    { width: 1440, height: 900 },
    { width: 800, height: 900 },
  ]) {
    await page.setViewportSize(viewport);
    await saveScreenshot(page, name);
  }
  await page.setViewportSize({ width: 1440, height: 900 });
}

describe('memories, reminders, reviews and the graph on the real service', () => {
  test('kept, edited, distilled, exported; set, done, dismissed; generated and written; drawn', async () => {
    await onFreshHome(
      async (page, service) => {
        const before = (await getJSON(service, '/api/memories')).memories.length;

        // Keep a memory, then edit it.
        await page.locator('.kn-actions .btn', { hasText: '新增记忆' }).click();
        await page.selectOption('#mem-category', 'rule');
        await page.fill('#mem-title', '周一不排会');
        await page.fill('#mem-content', '周一上午只做规划');
        await auditView(page, 'memory-modal', ['#memory-modal']);
        await page.click('#memory-modal button[type="submit"]');
        await eventually(async () => assert.equal(await text(page, '#toast'), '已写入本地个人记忆库'));
        let stored = (await getJSON(service, '/api/memories')).memories.find((m) => m.title === '周一不排会');
        assert.equal(stored.category, 'rule');
        assert.equal(stored.pinned, true);

        await page.locator('.memp-card', { hasText: '周一不排会' }).locator('.memp-edit').click();
        await page.fill('#mem-content', '周一上午只做规划，下午可以排会');
        await page.selectOption('#mem-pinned', 'false');
        await page.click('#memory-modal button[type="submit"]');
        await eventually(async () => assert.equal(await text(page, '#toast'), '记忆已更新'));
        stored = (await getJSON(service, '/api/memories')).memories.find((m) => m.id === stored.id);
        assert.equal(stored.content, '周一上午只做规划，下午可以排会');
        assert.equal(stored.pinned, false);
        await page.locator('.memp-card', { hasText: '周一不排会' }).locator('.memp-pin').click();
        await eventually(async () => assert.equal((await getJSON(service, '/api/memories')).memories.find((m) => m.id === stored.id).pinned, true));

        // A conversation to distil from, then the fake agy's candidate kept.
        await page.fill('#command-input', '我每次汇报都喜欢先给结论');
        await page.keyboard.press('Enter');
        await eventually(async () => assert.match(await text(page, '#chat-feed .chat-msg.assistant .chat-body'), /官网改版周会/), { timeout: 30000 });
        await page.locator('.memp-distill').click();
        await eventually(async () => assert.equal(await text(page, '.memp-candidate-title'), '周报先给结论'), { timeout: 30000 });
        await page.locator('.memp-candidate .btn', { hasText: '存入记忆库' }).click();
        await eventually(async () => assert.equal(await text(page, '#toast'), '已存入记忆库：周报先给结论'));
        const distilled = (await getJSON(service, '/api/memories')).memories.find((m) => m.title === '周报先给结论');
        assert.equal(distilled.source, 'ai_distill');
        assert.equal(distilled.category, 'preference');
        assert.equal((await getJSON(service, '/api/memories')).memories.length, before + 2);

        const [download] = await Promise.all([page.waitForEvent('download'), page.locator('.btn', { hasText: '导出 Markdown' }).click()]);
        assert.match(download.suggestedFilename(), /^orvi-bot-memories-\d{4}-\d{2}-\d{2}\.md$/);
        const chunks = [];
        for await (const c of await download.createReadStream()) chunks.push(c);
        const exported = Buffer.concat(chunks).toString('utf8');
        assert.match(exported, /^# Orvi 个人长期记忆（/);
        assert.ok(exported.includes('## [原则与红线] 周一不排会（常驻）\n周一上午只做规划，下午可以排会\n'));
        assert.ok(exported.includes('## [个人偏好] 周报先给结论\n'));
        await auditView(page, 'memory-list');

        // Two reminders: one done, one dismissed.
        for (const title of ['给张三回电话', '交季度报表']) {
          await page.evaluate(() => openReminderModal());
          await page.fill('#rem-title', title);
          await page.locator('.rem-quick .btn', { hasText: '15 分钟后' }).click();
          if (title === '交季度报表') await auditView(page, 'reminder-modal', ['#reminder-modal']);
          await page.click('#reminder-modal button[type="submit"]');
          // The second toast reads like the first one, which may still be on
          // show: the stored reminder is what tells this one landed.
          await eventually(async () => assert.ok((await getJSON(service, '/api/reminders')).reminders.some((r) => r.title === title)));
          await eventually(async () => assert.match(await text(page, '#toast'), /^已设定提醒（\d{4}-\d{2}-\d{2} \d{2}:\d{2}）$/));
        }
        const reminders = (await getJSON(service, '/api/reminders')).reminders;
        const call = reminders.find((r) => r.title === '给张三回电话');
        const report = reminders.find((r) => r.title === '交季度报表');
        assert.equal(call.status, 'pending');
        assert.match(call.remindAt, /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/);
        await page.evaluate(([a, b]) => markReminder(a, 'done').then(() => markReminder(b, 'dismissed')), [call.id, report.id]);
        await eventually(async () => {
          const now = (await getJSON(service, '/api/reminders')).reminders;
          assert.equal(now.find((r) => r.id === call.id).status, 'done');
          assert.equal(now.find((r) => r.id === report.id).status, 'dismissed');
        });

        // Reviews: one generated, one written by hand and edited.
        await page.locator('.nav-item[data-page="review"]').click();
        await page.locator('.page-head .rev-gen-daily').click();
        await eventually(async () => assert.match(await text(page, '#toast'), /已生成并归档$/), { timeout: 30000 });
        let reviews = (await getJSON(service, '/api/reviews')).reviews;
        assert.equal(reviews.length, 1);
        assert.equal(reviews[0].periodType, 'daily');
        assert.equal(await text(page, '.rev-title'), reviews[0].title);

        await page.locator('.vrail-tab', { hasText: '周复盘' }).click();
        await page.locator('.rev-manual-toggle').click();
        assert.equal(await page.inputValue('#rev-manual-type'), 'weekly');
        await page.fill('#rev-manual-title', '本周手记');
        await page.fill('#rev-manual-content', '## 本周\n- 上线了首页');
        await page.locator('.rev-manual .btn-primary').click();
        await eventually(async () => assert.equal(await text(page, '#toast'), '复盘已保存入档'));
        await page.locator('.rev-mode', { hasText: '编辑' }).click();
        await page.fill('#rev-edit-title', '本周手记（修订）');
        await page.locator('.rev-edit .btn-primary').click();
        await eventually(async () => assert.equal(await text(page, '#toast'), '复盘修改已保存'));
        reviews = (await getJSON(service, '/api/reviews')).reviews;
        const weekly = reviews.find((r) => r.periodType === 'weekly');
        assert.equal(weekly.title, '本周手记（修订）');
        assert.equal(weekly.content, '## 本周\n- 上线了首页');
        await auditView(page, 'review-archive');
        await page.locator('.vrail-tab', { hasText: '进展流水' }).click();
        await auditView(page, 'review-timeline');

        // The graph of the starter board and the memories kept above.
        await page.locator('.nav-item[data-page="memory"]').click();
        await page.locator('.vrail-tab', { hasText: '知识图谱' }).click();
        assert.equal(await page.evaluate(() => location.pathname), '/memory/graph');
        await eventually(async () => {
          const sub = await page.evaluate(() => echarts.getInstanceByDom(document.getElementById('kg-chart'))?.getOption().title[0].subtext);
          assert.match(sub ?? '', /^[1-9]\d* 节点 · \d+ 关系 · 支持拖拽节点与滚轮缩放$/);
        });
        assert.notEqual(await text(page, '.kg-node-title'), '');
        await auditView(page, 'memory-graph');
      },
      { path: '/memory' },
    );
  });
});

describe('materials on the real service', () => {
  test('a recording is archived as a note by the speech command, and its inbox file is asked about', async () => {
    await onFreshHome(
      async (page, service) => {
        await page.setInputFiles('#notes-file-input', [
          { name: 'weekly.m4a', mimeType: 'audio/mp4', buffer: Buffer.from('今天讨论了官网改版的上线时间') },
        ]);
        await eventually(async () => assert.equal(await text(page, '#toast'), '已成功投喂并分析 1 份资料（拆解结果已在右侧对话窗就绪）'), { timeout: 30000 });
        const lists = await getJSON(service, '/api/notes');
        assert.equal(lists.notes.length, 1);
        assert.equal(lists.inbox.length, 1);
        const recording = lists.inbox[0];
        assert.equal(recording.kind, 'audio');
        assert.ok(recording.summary, 'the archived recording carries its digest');
        const note = await getJSON(service, `/api/notes/${encodeURIComponent(lists.notes[0].name)}`);
        assert.ok(note.content.includes('听到：今天讨论了官网改版的上线时间'), 'the fake speech command transcribed the recording');
        assert.equal(await text(page, '.notes-detail-title'), lists.notes[0].name);
        await auditView(page, 'notes-note');

        await page.locator('.notes-item', { hasText: 'weekly.m4a' }).click();
        assert.equal(await page.locator('.notes-audio').getAttribute('src'), recording.url);
        assert.equal(await text(page, '.notes-digest-summary'), recording.summary);
        assert.deepEqual((await page.locator('.notes-item .notes-badge').allTextContents()).sort(), ['纪要', '音频']);
        const served = await fetch(service.origin + recording.url);
        assert.equal(served.status, 200);
        await auditView(page, 'notes-inbox');

        await page.locator('.notes-detail .btn', { hasText: '在对话中追问' }).click();
        await eventually(async () => {
          const { messages } = await getJSON(service, '/api/bootstrap');
          const asked = messages.filter((m) => m.role === 'user' && m.content.includes(`请结合资料「${recording.name}」`));
          assert.equal(asked.length, 1);
        }, { timeout: 30000 });
        await eventually(async () => assert.equal(await page.locator('#chat-feed .chat-msg.user', { hasText: `请结合资料「${recording.name}」` }).count(), 1), { timeout: 30000 });
      },
      {
        path: '/notes',
        beforeOpen: async (service) => {
          const res = await send(service, 'PATCH', '/api/settings', { asr_mode: 'cli', asr_cli_cmd: 'fake-asr {file}' });
          assert.equal(res.status, 200);
        },
      },
    );
  });
});

describe('documents on the real service', () => {
  test('folders added through the system dialog and the local browser, browsed, previewed, searched, removed', async () => {
    const scratch = await fs.mkdtemp(path.join(os.tmpdir(), 'orvi-zenity-'));
    const answerFile = path.join(scratch, 'answer.json');
    const recordFile = path.join(scratch, 'record.jsonl');
    const material = path.join(scratch, 'material');
    await fs.mkdir(path.join(material, 'sub'), { recursive: true });
    await fs.writeFile(path.join(material, 'readme.md'), '# 资料说明\n季度目标：留存提升\n');
    await fs.writeFile(path.join(material, 'sub', 'plan.txt'), '下一步：季度目标拆解到周\n');
    await fs.writeFile(path.join(material, 'page.html'), '<h1>页面</h1>');
    await fs.writeFile(answerFile, JSON.stringify({ out: material + '\n', exit: 0 }));
    try {
      await onFreshHome(
        async (page, service) => {
          // The local browser starts in the owner's home folder.
          await fs.mkdir(path.join(service.root, 'home', 'Projects'), { recursive: true });
          assert.equal(await text(page, '.docs-none strong'), '尚未选中任何挂载目录');
          await page.locator('.docs-topbar .btn', { hasText: '选择本地目录挂载' }).click();
          await eventually(async () => assert.ok((await page.locator('.pick-name').allTextContents()).some((t) => t.trim() === 'Projects')));
          await page.locator('.pick-system').click();
          await eventually(async () => assert.equal(await text(page, '#toast'), '已选中 1 个目录'), { timeout: 15000 });
          const [run] = (await fs.readFile(recordFile, 'utf8')).trim().split('\n').map((l) => JSON.parse(l));
          assert.deepEqual(run.argv.slice(0, 2), ['--file-selection', '--directory']);

          await fs.writeFile(answerFile, JSON.stringify({ out: '', exit: 1 }));
          await page.locator('.pick-system').click();
          await eventually(async () => assert.equal(await text(page, '#toast'), '已取消选择'), { timeout: 15000 });

          await page.locator('.pick-row', { hasText: 'Projects' }).locator('input[type="checkbox"]').check();
          assert.deepEqual(
            await page.locator('.pick-alias').evaluateAll((els) => els.map((e) => e.value)),
            ['material', 'projects'],
          );
          await auditView(page, 'mount-picker', ['#mount-modal']);
          await page.locator('.pick-confirm').click();
          await eventually(async () => assert.equal(await text(page, '#toast'), '成功挂载 2 个本地资料目录'));
          const { mounts } = await getJSON(service, '/api/mounts');
          assert.deepEqual(mounts.map((m) => m.alias).sort(), ['material', 'projects']);
          assert.equal(mounts.find((m) => m.alias === 'material').path, material);

          await page.locator('.docs-mount-main', { hasText: '@material' }).click();
          await eventually(async () => assert.deepEqual((await page.locator('.docs-entry-name').allTextContents()).sort(), ['page.html', 'readme.md', 'sub/']));
          await page.locator('.docs-entry', { hasText: 'readme.md' }).click();
          await eventually(async () => assert.match(await text(page, '.docs-preview-text'), /季度目标：留存提升/));
          const link = await page.getAttribute('.docs-preview a', 'href');
          assert.equal(await (await fetch(service.origin + link)).text(), '# 资料说明\n季度目标：留存提升\n');
          await page.locator('.docs-entry', { hasText: 'page.html' }).click();
          await eventually(async () => assert.match(await text(page, '.docs-preview-text'), /^该文件为 HTML 文档。/));
          await page.locator('.docs-entry', { hasText: 'sub' }).click();
          await eventually(async () => assert.equal(await text(page, '.docs-crumb'), '@material/sub'));
          assert.equal(await page.evaluate(() => location.pathname + location.search), '/docs/material?path=sub');
          await auditView(page, 'docs-browse');

          await page.fill('#docs-search', '季度目标');
          await page.press('#docs-search', 'Enter');
          await eventually(async () => assert.match(await text(page, '.docs-search-results .docs-pane-title'), /^全挂载资料检索结果（[1-9]\d* 条）$/));
          await auditView(page, 'docs-search');
          await page.locator('.docs-hit-main', { hasText: 'plan.txt' }).click();
          await eventually(async () => assert.match(await text(page, '.docs-preview-text'), /拆解到周/));

          page.once('dialog', (d) => d.accept());
          await page.locator('.docs-mount', { hasText: '@projects' }).locator('.docs-mount-remove').click();
          await eventually(async () => assert.equal(await text(page, '#toast'), '已取消挂载 @projects'));
          assert.deepEqual((await getJSON(service, '/api/mounts')).mounts.map((m) => m.alias), ['material']);
        },
        {
          path: '/docs',
          env: {
            PATH: `${path.join(here, 'fakes')}:${fakeBinDir()}:/usr/local/bin:/usr/bin:/bin`,
            ORVI_FAKE_ZENITY_ANSWER: answerFile,
            ORVI_FAKE_ZENITY_RECORD: recordFile,
          },
        },
      );
    } finally {
      await fs.rm(scratch, { recursive: true, force: true });
    }
  });
});
