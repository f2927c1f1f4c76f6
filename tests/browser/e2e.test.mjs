// The workbench served by the real `orvi serve` on a fresh home folder, with
// the fake agy answering every command with one task creation: start-up
// draws the starter board, and a command's reply is applied and undone
// through the page.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPage } from './support/browser.mjs';
import { artifactsDir } from './support/env.mjs';
import { staticFiles } from './support/server.mjs';
import { startService } from './support/service.mjs';
import { eventually } from './support/wait.mjs';

const TASK_TITLE = '准备季度经营汇报';
const FAKE_REPLY = JSON.stringify({
  reply: '好的，已为你拟好一条新事项。',
  actions: [{ type: 'create_task', summary: `新建 ${TASK_TITLE}`, title: TASK_TITLE, quad: 'q1', sector: '经营管理' }],
});

let browser;
let service;
before(async () => {
  service = await startService({ ORVI_FAKE_REPLY: FAKE_REPLY, ORVI_FAKE_VERSION: '1.0.0' });
  browser = await launchBrowser();
});
after(async () => {
  try {
    await browser?.close();
  } finally {
    await service?.stop();
  }
});

const text = async (page, selector) => ((await page.locator(selector).first().textContent()) ?? '').trim();
const getJSON = async (p) => (await fetch(service.origin + p)).json();

describe('served files', () => {
  const cases = [
    { path: '/', shell: true, noStore: true },
    { path: '/tasks/matrix', shell: true, noStore: false },
    { path: '/api/nothing', shell: true, noStore: false },
    { path: '/app.js', type: /javascript/, noStore: true },
    { path: '/i18n.js', type: /javascript/, noStore: true },
    { path: '/styles.css', type: /^text\/css/, noStore: true },
    { path: '/vendor/echarts.min.js', type: /javascript/, noStore: true },
    { path: '/avatars/aria.jpg', type: /^image\/jpeg/, noStore: false },
  ];
  for (const c of cases) {
    test(`GET ${c.path}`, async () => {
      const res = await fetch(service.origin + c.path, { redirect: 'manual' });
      assert.equal(res.status, 200);
      const body = await res.text();
      if (c.shell) {
        assert.match(res.headers.get('content-type') ?? '', /^text\/html/);
        assert.match(body, /id="app-shell"/);
      } else {
        assert.match(res.headers.get('content-type') ?? '', c.type);
        assert.ok(body.length > 0);
      }
      assert.equal(res.headers.get('cache-control') === 'no-store', c.noStore, `Cache-Control: ${res.headers.get('cache-control')}`);
    });
  }

  test('the programs serve the workbench\'s names only; the pages\' scripts come inside /app.js', async () => {
    assert.deepEqual([...(await staticFiles()).keys()].sort(), [
      'app.js',
      'avatars/aria.jpg',
      'avatars/kai.jpg',
      'avatars/leo.jpg',
      'avatars/nova.jpg',
      'avatars/orvi_droid.jpg',
      'i18n.js',
      'index.html',
      'styles.css',
      'vendor/echarts.min.js',
    ]);
    const shell = await (await fetch(`${service.origin}/pages/assistant_chat.js`)).text();
    assert.match(shell, /id="app-shell"/);
    const script = await (await fetch(`${service.origin}/app.js`)).text();
    const core = script.indexOf('const state = {');
    const pane = script.indexOf('function renderChatFeed()');
    assert.ok(core >= 0 && pane > core, 'the core comes first, the pane\'s part after it');
  });

  test('/index.html is sent to /', async () => {
    const res = await fetch(`${service.origin}/index.html`, { redirect: 'manual' });
    assert.ok(res.status >= 300 && res.status < 400, `status ${res.status}`);
    assert.equal(new URL(res.headers.get('location'), service.origin).pathname, '/');
  });
});

describe('workbench on the real service', () => {
  test('start-up, a command, apply and undo', async () => {
    const boot = await getJSON('/api/bootstrap');
    const openBefore = boot.stats.open;
    const tasksBefore = boot.tasks.length;
    assert.ok(tasksBefore > 0, 'a fresh home starts with the starter board');

    const handle = await openPage(browser, { fakes: false, clockTime: null, viewport: { width: 1440, height: 900 } });
    const { page } = handle;
    try {
      await page.goto(`${service.origin}/`);
      await page.waitForFunction(() => / \| /.test(document.title), null, { timeout: 15000 });
      assert.equal(await page.evaluate(() => location.pathname), '/overview');

      // Start-up drew the starter data.
      await eventually(async () => assert.equal(await text(page, '#badge-open-total'), String(openBefore)));
      assert.equal(await text(page, '#badge-memories-total'), String(boot.memories.length));
      assert.equal(await text(page, '#badge-updates-total'), String(boot.recentUpdates.length));
      assert.equal(await text(page, '#badge-projects-total'), String(boot.projects.filter((p) => p.status === 'active').length));
      await eventually(async () => assert.equal(await text(page, '#engine-label'), 'agy CLI 1.0.0'));
      assert.equal(await page.locator('#engine-dot').evaluate((el) => el.classList.contains('ok')), true);

      // A fresh home opens the first-run wizard. It is a subject of its own;
      // here the owner is taken to have put it off, so it is hidden the
      // shell's way (class "hidden" on the dialog and its backdrop).
      assert.equal(await page.isVisible('#onboarding-modal'), true, 'the first-run wizard is shown');
      await page.evaluate(() => {
        for (const id of ['onboarding-modal', 'onboarding-modal-backdrop']) document.getElementById(id)?.classList.add('hidden');
      });

      await fs.mkdir(artifactsDir, { recursive: true });
      await page.screenshot({ path: path.join(artifactsDir, 'workbench-1440x900.png') });

      await page.fill('#command-input', `帮我记一下：${TASK_TITLE}`);
      await page.keyboard.press('Enter');
      const card = page.locator('#chat-feed .action-card');
      await eventually(async () => assert.equal(await card.count(), 1), { timeout: 30000 });
      assert.equal(await text(page, '#chat-feed .action-row .action-title'), `新建 ${TASK_TITLE}`);
      assert.equal(await text(page, '#chat-feed .action-row .action-type'), '新增事项');
      assert.match(await text(page, '#chat-feed .chat-msg.user .chat-body'), new RegExp(TASK_TITLE));
      assert.equal(await text(page, '#cmd-send-btn'), '发送');

      await card.locator('.btn-apply').click();
      await eventually(async () => assert.equal(await text(page, '#chat-feed .action-state.applied'), '已执行'), { timeout: 15000 });
      await eventually(async () => assert.equal(await text(page, '#badge-open-total'), String(openBefore + 1)));
      const applied = await getJSON('/api/bootstrap');
      assert.equal(applied.tasks.length, tasksBefore + 1);
      assert.ok(applied.tasks.some((t) => t.title === TASK_TITLE && t.quad === 'q1'));

      await card.locator('.btn-undo').click();
      await eventually(async () => assert.equal(await text(page, '#chat-feed .action-state.undone'), '已撤销'), { timeout: 15000 });
      await eventually(async () => assert.equal(await text(page, '#badge-open-total'), String(openBefore)));
      const undone = await getJSON('/api/bootstrap');
      assert.equal(undone.tasks.length, tasksBefore);
      assert.ok(!undone.tasks.some((t) => t.title === TASK_TITLE));

      handle.assertNoErrors();
    } catch (err) {
      if (handle.errors.length && err instanceof Error) err.message += `\npage errors:\n${handle.errors.join('\n')}`;
      if (err instanceof Error) err.message += `\nservice output:\n${service.output().slice(-4000)}`;
      throw err;
    } finally {
      await handle.close();
    }
  });
});

describe('settings on the real service', () => {
  test('the header\'s theme and language are kept across a reload', async () => {
    const handle = await openPage(browser, { fakes: false, clockTime: null, viewport: { width: 1440, height: 900 } });
    const { page } = handle;
    const hideWizard = () =>
      page.evaluate(() => {
        for (const id of ['onboarding-modal', 'onboarding-modal-backdrop']) document.getElementById(id)?.classList.add('hidden');
      });
    try {
      await page.goto(`${service.origin}/`);
      await page.waitForFunction(() => / \| /.test(document.title), null, { timeout: 15000 });
      await hideWizard();
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');

      await page.click('#quick-theme-btn');
      await page.click('#quick-lang-btn');
      await eventually(async () => {
        const { settings } = await getJSON('/api/settings');
        assert.equal(settings.ui_theme, 'dark');
        assert.equal(settings.ui_lang, 'en-US');
      });

      await page.reload();
      await page.waitForFunction(() => / \| /.test(document.title), null, { timeout: 15000 });
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en-US');
      assert.equal(await text(page, '#quick-lang-label'), 'EN');
      handle.assertNoErrors();
    } finally {
      await handle.close();
    }
  });
});
