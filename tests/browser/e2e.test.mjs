// The workbench served by the real `orvi serve`, each case on a fresh home
// folder of its own, with the fake agent tools on the search path (the fake
// agy answers every command with one task creation): the served files, the
// first-run wizard completed or put off as the owner would, and a command's
// reply applied and undone through the page, and a file attached in the
// pane analysed into the inbox.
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

// Runs `body` with a page on a service of its own, started on a fresh home;
// failures carry the page's errors and the service's output.
async function onFreshHome(body, { beforeOpen } = {}) {
  const service = await startService(SERVICE_ENV);
  const handle = await openPage(browser, { fakes: false, clockTime: null, viewport: { width: 1440, height: 900 } });
  try {
    if (beforeOpen) await beforeOpen(service);
    await handle.page.goto(`${service.origin}/`);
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

const wizardShown = (page) => page.isVisible('#onboarding-modal');

// The owner puts the first-run wizard off, as the workbench offers.
async function putOffWizard(page) {
  await eventually(async () => assert.equal(await wizardShown(page), true, 'a fresh home opens the wizard'));
  await page.click('#onboarding-modal .ob-skip');
  await eventually(async () => assert.equal(await wizardShown(page), false), { timeout: 15000 });
}

describe('served files', () => {
  let service;
  before(async () => {
    service = await startService(SERVICE_ENV);
  });
  after(async () => {
    await service?.stop();
  });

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

describe('first run on a fresh home', () => {
  test('completing the wizard sets up the persona, the back end and the board', async () => {
    await onFreshHome(async (page, service) => {
      await eventually(async () => assert.equal(await wizardShown(page), true));
      await fs.mkdir(artifactsDir, { recursive: true });
      await page.screenshot({ path: path.join(artifactsDir, 'onboarding-1440x900.png') });
      assert.equal(await page.inputValue('#ob-bot-name'), 'Orvi');
      assert.equal(await page.inputValue('#ob-owner-name'), '', 'the starter owner name is not offered');
      await page.fill('#ob-bot-name', 'Nova');
      await page.fill('#ob-owner-name', '小林');
      await page.click('.ob-avatar[data-preset="nova"]');
      await page.selectOption('#ob-bot-style', 'steward');
      await page.selectOption('#ob-ui-theme', 'dark');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');

      // The fake agy answers its version check, so the service reports it ready.
      await page.click('.ob-next');
      assert.equal(await text(page, '.ob-note-head'), '已检测到本机 agy CLI（也可随时切换 DeepSeek / 百炼 API）');
      assert.equal(await page.inputValue('#ob-ai-provider'), 'agy');
      assert.equal(await text(page, '#ob-ai-provider option[value="agy"]'), '本机 agy CLI（已就绪 1.0.0）');
      await page.selectOption('#ob-ai-provider', 'openai_compat');
      await page.locator('.ob-chip', { hasText: 'DeepSeek V3' }).click();
      assert.equal(await page.inputValue('#ob-api-model'), 'deepseek-chat');
      // Nothing listens on the discard port, so the service's own test fails
      // and says so inside the step.
      await page.fill('#ob-api-base-url', 'http://127.0.0.1:9/v1');
      await page.fill('#ob-api-key', 'sk-e2e');
      await page.click('.ob-test');
      await eventually(async () => assert.match(await text(page, '#ob-api-test-status'), /^连接失败/), { timeout: 15000 });
      assert.equal(await page.getAttribute('#ob-api-test-status', 'class'), 'ob-test-status failed');

      await page.click('.ob-next');
      await page.click('.ob-card[data-mode="generic_demo"]');
      await page.locator('.ob-sector-preset', { hasText: '研发工程' }).click();
      await page.fill('#ob-sector-input', '市场拓展');
      await page.press('#ob-sector-input', 'Enter');
      await page.click('.ob-finish');
      await eventually(async () => assert.equal(await wizardShown(page), false), { timeout: 15000 });
      assert.equal(await text(page, '#toast'), 'Orvi 配置完成，欢迎开始使用');

      const { settings } = await getJSON(service, '/api/settings');
      assert.deepEqual(
        Object.fromEntries(
          ['bot_name', 'owner_name', 'bot_avatar_preset', 'bot_style', 'ui_lang', 'ui_theme', 'ai_provider', 'api_base_url', 'api_model', 'api_key', 'api_key_set', 'onboarding_completed'].map((k) => [k, settings[k]]),
        ),
        {
          bot_name: 'Nova',
          owner_name: '小林',
          bot_avatar_preset: 'nova',
          bot_style: 'steward',
          ui_lang: 'auto',
          ui_theme: 'dark',
          ai_provider: 'openai_compat',
          api_base_url: 'http://127.0.0.1:9/v1',
          api_model: 'deepseek-chat',
          api_key: '',
          api_key_set: true,
          onboarding_completed: 'true',
        },
      );
      const boot = await getJSON(service, '/api/bootstrap');
      assert.deepEqual(boot.sectors, ['核心架构', '迭代开发', '线上故障', '代码评审', '技术沉淀', '个人事务', '市场拓展']);
      assert.equal(boot.tasks.length, 5, 'the five example tasks replace the starter board');
      assert.ok(boot.tasks.every((t) => t.owner === '小林'));

      // The page took the answer: board, persona, appearance and back end.
      assert.equal(await text(page, '#badge-open-total'), String(boot.stats.open));
      assert.equal(await text(page, '#badge-memories-total'), String(boot.memories.length));
      assert.equal(await text(page, '#pane-bot-name'), 'Nova');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
      assert.equal(await text(page, '#engine-label'), 'API · deepseek-chat');
      assert.deepEqual(await page.locator('#c-sector option').evaluateAll((els) => els.map((e) => e.value)), boot.sectors);

      await page.reload();
      await page.waitForFunction(() => / \| /.test(document.title), null, { timeout: 15000 });
      assert.equal(await page.title(), '全局工作台 | Nova');
      assert.equal(await wizardShown(page), false, 'a completed onboarding stays closed');
    });
  });

  test('with the shell in English, putting the wizard off keeps the board and the settings', async () => {
    let initial;
    await onFreshHome(
      async (page, service) => {
        assert.equal(await text(page, '.nav-item[data-page="overview"] .nav-label'), 'Overview');
        await eventually(async () => assert.equal(await wizardShown(page), true));
        assert.equal(await text(page, '#onboarding-title'), '欢迎使用 Orvi · 30 秒快速配置', 'the wizard speaks Chinese');
        await page.fill('#ob-bot-name', 'Not sent');
        await putOffWizard(page);
        assert.equal(await text(page, '#toast'), 'Orvi 配置完成，欢迎开始使用');

        const later = await getJSON(service, '/api/bootstrap');
        assert.deepEqual(later.tasks.map((t) => t.id), initial.tasks.map((t) => t.id));
        assert.deepEqual(later.sectors, initial.sectors);
        assert.equal(later.settings.onboarding_completed, 'true');
        assert.equal(later.settings.bot_name, 'Orvi');
        assert.equal(later.settings.ui_lang, 'en-US');
        assert.equal(await page.evaluate(() => document.documentElement.lang), 'en-US');

        await page.reload();
        await page.waitForFunction(() => / \| /.test(document.title), null, { timeout: 15000 });
        assert.equal(await wizardShown(page), false);
        assert.equal(await text(page, '.nav-item[data-page="overview"] .nav-label'), 'Overview');
      },
      {
        beforeOpen: async (service) => {
          const res = await fetch(`${service.origin}/api/settings`, {
            method: 'PATCH',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ ui_lang: 'en-US' }),
          });
          assert.equal(res.status, 200);
          initial = await getJSON(service, '/api/bootstrap');
          assert.equal(initial.settings.onboarding_completed, 'false');
        },
      },
    );
  });
});

describe('workbench on the real service', () => {
  test('start-up, a command, apply and undo', async () => {
    await onFreshHome(async (page, service) => {
      const boot = await getJSON(service, '/api/bootstrap');
      const openBefore = boot.stats.open;
      const tasksBefore = boot.tasks.length;
      assert.ok(tasksBefore > 0, 'a fresh home starts with the starter board');
      assert.equal(await page.evaluate(() => location.pathname), '/overview');

      // Start-up drew the starter data.
      await eventually(async () => assert.equal(await text(page, '#badge-open-total'), String(openBefore)));
      assert.equal(await text(page, '#badge-memories-total'), String(boot.memories.length));
      assert.equal(await text(page, '#badge-updates-total'), String(boot.recentUpdates.length));
      assert.equal(await text(page, '#badge-projects-total'), String(boot.projects.filter((p) => p.status === 'active').length));
      await eventually(async () => assert.equal(await text(page, '#engine-label'), 'agy CLI 1.0.0'));
      assert.equal(await page.locator('#engine-dot').evaluate((el) => el.classList.contains('ok')), true);

      // Putting the wizard off keeps the starter board.
      await putOffWizard(page);
      assert.equal(await text(page, '#badge-open-total'), String(openBefore));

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
      const applied = await getJSON(service, '/api/bootstrap');
      assert.equal(applied.tasks.length, tasksBefore + 1);
      assert.ok(applied.tasks.some((t) => t.title === TASK_TITLE && t.quad === 'q1'));

      await card.locator('.btn-undo').click();
      await eventually(async () => assert.equal(await text(page, '#chat-feed .action-state.undone'), '已撤销'), { timeout: 15000 });
      await eventually(async () => assert.equal(await text(page, '#badge-open-total'), String(openBefore)));
      const undone = await getJSON(service, '/api/bootstrap');
      assert.equal(undone.tasks.length, tasksBefore);
      assert.ok(!undone.tasks.some((t) => t.title === TASK_TITLE));
    });
  });
});

describe('attachments on the real service', () => {
  test('a file attached in the pane is kept in the inbox, analysed and left for the owner to apply', async () => {
    await onFreshHome(async (page, service) => {
      await putOffWizard(page);
      const tasksBefore = (await getJSON(service, '/api/bootstrap')).tasks.length;
      if (await page.locator('#app-shell.assistant-collapsed').count()) await page.click('#toggle-assistant-btn');
      await page.fill('#pane-chat-input', '请提炼要点');
      const content = '# 本周进展\n- 完成季度经营汇报初稿\n';
      await page.setInputFiles('#pane-file-input', { name: '周报.md', mimeType: 'text/markdown', buffer: Buffer.from(content) });

      await eventually(async () => assert.equal(await text(page, '#toast'), '附件「周报.md」已归档至本机收件箱并完成分析'), {
        timeout: 30000,
      });
      assert.match(await text(page, '#chat-feed .chat-msg.user .chat-body'), /\[附件 周报\.md\] 请提炼要点/);
      assert.equal(await page.locator('#chat-feed .action-card').count(), 1, 'the proposal waits in the feed');
      assert.equal(await text(page, '#chat-feed .action-row .action-title'), `新建 ${TASK_TITLE}`);

      const { inbox } = await getJSON(service, '/api/notes');
      assert.equal(inbox.length, 1);
      assert.match(inbox[0].relPath, /^\d{4}-\d{2}-\d{2}\/\d{6}-周报\.md$/);
      assert.equal(inbox[0].kind, 'doc');
      assert.equal(inbox[0].source, 'web');
      assert.equal(inbox[0].actionCount, 1);
      assert.ok(inbox[0].summary, 'the analysis became the digest');
      const stored = await fetch(`${service.origin}/inbox/${inbox[0].relPath.split('/').map(encodeURIComponent).join('/')}`);
      assert.equal(stored.status, 200);
      assert.equal(await stored.text(), content);
      assert.equal((await getJSON(service, '/api/bootstrap')).tasks.length, tasksBefore, 'nothing is applied');
    });
  });
});

describe('settings on the real service', () => {
  test('the header\'s theme and language are kept across a reload', async () => {
    await onFreshHome(async (page, service) => {
      await putOffWizard(page);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');

      await page.click('#quick-theme-btn');
      await page.click('#quick-lang-btn');
      await eventually(async () => {
        const { settings } = await getJSON(service, '/api/settings');
        assert.equal(settings.ui_theme, 'dark');
        assert.equal(settings.ui_lang, 'en-US');
      });

      await page.reload();
      await page.waitForFunction(() => / \| /.test(document.title), null, { timeout: 15000 });
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en-US');
      assert.equal(await text(page, '#quick-lang-label'), 'EN');
    });
  });
});
