// The apps page, the built-in apps' guided set-ups and the settings page on
// the real `orvi serve`: MCP apps connected from a template and by hand
// (the fake MCP server over stdio), tested, paused and resumed; the e-mail
// and Feishu/Lark set-ups with the fake outside servers in the home's
// ~/.local/bin; every settings tab saved and read again after a reload,
// keys never shown; and the update panel against a release site on a
// loopback port that serves the fake installer.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { seriousViolations, saveScreenshot } from './support/axe_audit.mjs';
import { call, emptyBoard, withPage as withServicePage } from './support/board.mjs';
import { launchBrowser } from './support/browser.mjs';
import { fakeBinDir } from './support/service.mjs';
import { eventually } from './support/wait.mjs';

const LATEST = '0.10.0';

let browser;
let scratch;
let site;
let service;
before(async () => {
  browser = await launchBrowser();
  scratch = await fs.mkdtemp(path.join(os.tmpdir(), 'orvi-config-'));
  site = await startReleaseSite();
  service = await emptyBoard({
    ORVI_UPDATE_URL: site.manifestUrl,
    ORVI_FAKE_LARK_WAIT_FILE: path.join(scratch, 'signed-in'),
    ORVI_FAKE_INSTALLER_RECORD: path.join(scratch, 'installer.jsonl'),
    ORVI_FAKE_IMAP_RECORD: path.join(scratch, 'imap.jsonl'),
  });
  // The built-in apps find their outside servers here before npx.
  const bin = path.join(service.root, 'home', '.local', 'bin');
  await fs.mkdir(bin, { recursive: true });
  await fs.symlink(path.join(fakeBinDir(), 'fake-imap-mcp'), path.join(bin, 'imap-mcp-server'));
  await fs.symlink(path.join(fakeBinDir(), 'fake-lark-mcp'), path.join(bin, 'lark-mcp'));
});
after(async () => {
  await service?.stop();
  await site?.close();
  await browser?.close();
  if (scratch) await fs.rm(scratch, { recursive: true, force: true });
});

// A release site: the manifest names LATEST for this platform, and the
// download is the fake installer's bytes with their digest.
async function startReleaseSite() {
  const installer = await fs.readFile(path.join(fakeBinDir(), 'fake-installer'));
  const digest = crypto.createHash('sha256').update(installer).digest('hex');
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const origin = `http://127.0.0.1:${server.address().port}`;
    if (req.url === '/releases/latest.json') {
      const manifest = {
        version: LATEST,
        notes: ['看板更快', '修复提醒'],
        linux_amd64: { version: LATEST, exe_url: `${origin}/files/orvi-setup`, exe_sha256: digest },
      };
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(manifest));
    } else if (req.url === '/files/orvi-setup') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': installer.length });
      res.end(installer);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    manifestUrl: `http://127.0.0.1:${server.address().port}/releases/latest.json`,
    requests,
    close: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

const text = async (page, selector) => ((await page.locator(selector).first().textContent()) ?? '').trim();
const texts = (page, selector) => page.locator(selector).evaluateAll((els) => els.map((e) => e.textContent.trim()));
const withPage = (options, body) => withServicePage(browser, service, options, body);
const toastIs = (page, expected) =>
  eventually(async () => assert.equal(await text(page, '#toast'), expected), { timeout: 20000 });
const toastMatches = (page, pattern) =>
  eventually(async () => assert.match(await text(page, '#toast'), pattern), { timeout: 20000 });
const storedApps = async () => (await call(service, 'GET', '/api/mcp-apps')).mcpApps;
const storedSettings = async () => (await call(service, 'GET', '/api/settings')).settings;
const card = (page, id) => page.locator(`.app-card[data-app="${id}"]`);

describe('MCP apps', () => {
  test('one from a template and one by hand: saved, tested, paused and resumed', async () => {
    await withPage({ path: '/apps' }, async (page) => {
      assert.match(await text(page, '.apps-empty'), /还没有连接任何外部应用/);

      // From the catalog: the local-command template, pointed at the fake server.
      await page.click('.cfg-rail-item[data-tab="catalog"]');
      assert.equal(await page.evaluate(() => location.pathname), '/apps/catalog');
      await page.click('.app-template[data-template="ssh-mcp"] button');
      await page.waitForSelector('.app-editor');
      assert.equal(await page.inputValue('#app-transport'), 'stdio');
      assert.equal(await page.inputValue('#app-id'), 'ssh-mcp');
      await page.fill('#app-command', 'fake-mcp-server');
      await page.fill('#app-args', '--name template');
      await page.click('#app-save-btn');
      await toastMatches(page, /^已保存并同步「.+」至 agy MCP$/);
      await card(page, 'ssh-mcp').waitFor();
      assert.equal(await page.evaluate(() => location.pathname), '/apps');

      // By hand: a new app, switched to a local command.
      await page.click('.cfg-banner button:text("新增应用连接")');
      await page.waitForSelector('.app-editor');
      await page.fill('#app-name', '本地回声');
      await page.fill('#app-id', 'echo-local');
      await page.fill('#app-desc', '把参数原样返回');
      await page.selectOption('#app-transport', 'stdio');
      assert.equal(await page.locator('#app-http-group').isHidden(), true);
      await page.fill('#app-command', 'fake-mcp-server');
      await page.fill('#app-env', 'ECHO_MODE=plain\n无效行');
      await page.click('#app-save-btn');
      await toastIs(page, '已保存并同步「本地回声」至 agy MCP');
      await card(page, 'echo-local').waitFor();

      const stored = await storedApps();
      assert.deepEqual(stored.map((a) => a.id).sort(), ['echo-local', 'ssh-mcp']);
      const byHand = stored.find((a) => a.id === 'echo-local');
      assert.equal(byHand.command, 'fake-mcp-server');
      assert.equal(byHand.description, '把参数原样返回');
      assert.deepEqual(stored.find((a) => a.id === 'ssh-mcp').args, ['--name', 'template']);

      // The probe fills the card with the server's tools.
      await card(page, 'echo-local').locator('.app-test').click();
      await toastMatches(page, /^连通正常（.+ · 发现 \d+ 个工具）$/);
      await eventually(async () => {
        assert.equal(await card(page, 'echo-local').locator('.cfg-dot.ok').count(), 1);
        assert.ok((await texts(page, '.app-card[data-app="echo-local"] .app-tool-name')).includes('echo'));
      });
      await card(page, 'ssh-mcp').locator('.app-test').click();
      await toastMatches(page, /^连通正常/);

      await card(page, 'echo-local').locator('.app-toggle').click();
      await toastIs(page, '已暂停该应用连接');
      await eventually(async () => assert.equal(await text(page, '.app-card[data-app="echo-local"] .app-toggle'), '启用'));
      assert.equal((await storedApps()).find((a) => a.id === 'echo-local').enabled, false);
      assert.equal(await text(page, '.cfg-banner .cfg-tag'), '1 个已启用');
      await card(page, 'echo-local').locator('.app-toggle').click();
      await toastIs(page, '已启用该应用连接并同步 agy');
      assert.equal((await storedApps()).find((a) => a.id === 'echo-local').enabled, true);

      // Opened again, the template shows the saved record, not the template.
      await page.click('.cfg-rail-item[data-tab="catalog"]');
      assert.equal(await text(page, '.app-template[data-template="ssh-mcp"] button'), '修改配置');
      await page.click('.app-template[data-template="ssh-mcp"] button');
      assert.equal(await page.inputValue('#app-command'), 'fake-mcp-server');
      assert.equal(await page.getAttribute('#app-id', 'readonly'), '');

      page.once('dialog', (d) => d.accept());
      await page.click('.cfg-rail-item[data-tab="connected"]');
      await card(page, 'ssh-mcp').locator('.app-remove').click();
      await toastMatches(page, /^已移除应用连接「.+」$/);
      assert.deepEqual((await storedApps()).map((a) => a.id), ['echo-local']);
    });
  });
});

describe('the built-in apps\' guided set-ups', () => {
  test('e-mail: an account added, tested and removed; the guard saved', async () => {
    await withPage({ path: '/apps/catalog' }, async (page) => {
      await page.click('.app-template[data-template="email-mcp"] button');
      await page.waitForSelector('#email-provider');
      await eventually(async () => assert.match(await text(page, '.app-wizard'), /尚未添加任何邮箱/));

      await page.selectOption('#email-provider', 'qq');
      assert.equal(await page.inputValue('#email-host'), 'imap.qq.com');
      // A password of blanks is refused before anything is sent.
      await page.fill('#email-user', 'ilvo@qq.com');
      await page.fill('#email-password', '   ');
      await page.click('button:text("加密保存并测试连接")');
      await toastIs(page, '请填写完整的 IMAP 服务器地址、邮箱地址与专用密码 / 授权码');

      await page.fill('#email-password', 'app-pass-123');
      await page.click('button:text("加密保存并测试连接")');
      await toastMatches(page, /邮箱已加密保存并测试完成|已/);
      await eventually(async () => assert.match(await text(page, '.app-wizard'), /ilvo@qq\.com/));
      assert.equal(await page.inputValue('#email-password'), '');
      const status = await call(service, 'GET', '/api/apps/email-mcp/status');
      assert.equal(status.accounts.length, 1);
      assert.equal(status.accounts[0].host, 'imap.qq.com');
      assert.equal(JSON.stringify(status).includes('app-pass-123'), false);

      await page.click('button:text("测试登录")');
      await toastIs(page, 'IMAP 登录校验通过，收件箱连接正常！');

      await page.selectOption('#email-guard', 'read_write');
      await page.click('button:text("保存护栏并同步 agy")');
      await toastMatches(page, /^邮箱 MCP 已保存并连通（发现 \d+ 个工具）$|^已更新邮箱权限护栏并同步至 agy$/);
      assert.equal((await storedApps()).find((a) => a.id === 'email-mcp')?.permission, 'read_write');

      page.once('dialog', (d) => d.accept());
      await page.click('button:text("移除")');
      await toastMatches(page, /^已移除邮箱账号「.+」$/);
      assert.equal((await call(service, 'GET', '/api/apps/email-mcp/status')).accounts.length, 0);
    });
  });

  test('Feishu/Lark: own credentials, the browser sign-in to its end, then saved and probed', async () => {
    await withPage({ path: '/apps/catalog' }, async (page) => {
      await page.click('.app-template[data-template="feishu-mcp"] button');
      await page.waitForSelector('#fmcp-source');
      // No Feishu channel here: only own credentials are offered.
      assert.deepEqual(await page.locator('#fmcp-source option').evaluateAll((o) => o.map((x) => x.value)), ['custom']);
      await page.fill('#fmcp-app-id', 'cli_a1b2c3d4e5');
      await page.fill('#fmcp-app-secret', 'lark-app-secret');
      await page.fill('#fmcp-port', '80');
      await page.locator('#fmcp-port').blur();
      assert.match(await text(page, '.app-wizard'), /http:\/\/localhost:1024\/callback/);

      await page.click('button:text("在浏览器中授权登录飞书")');
      await toastIs(page, '已拉起本地飞书 OAuth 授权，请在浏览器窗口中点击「同意授权」');
      await eventually(async () => assert.match(await text(page, '.app-wizard'), /等待浏览器确认中/), { timeout: 20000 });
      // The owner agrees in the browser: the fake sign-in ends.
      await fs.writeFile(path.join(scratch, 'signed-in'), 'yes');
      await toastIs(page, '飞书用户态授权完成！已自动连接并同步工具清单');
      await eventually(async () => assert.match(await text(page, '.app-wizard'), /已完成用户授权/));
      assert.match(await text(page, '.app-wizard'), /本机已缓存飞书用户登录态/);

      // What was typed is still there for the save.
      await page.click('button:text("保存配置并测试连通")');
      await toastMatches(page, /^已连接「飞书日历与云文档」，发现 \d+ 个 MCP 工具$/);
      await card(page, 'feishu-mcp').waitFor();
      const app = (await storedApps()).find((a) => a.id === 'feishu-mcp');
      assert.equal(app.enabled, true);
      assert.equal(JSON.stringify(app).includes('lark-app-secret'), false);
    });
  });
});

describe('settings', () => {
  test('every tab saved, and read back after a reload; keys never come back', async () => {
    await withPage({ path: '/settings' }, async (page) => {
      // Persona and appearance.
      await page.fill('#set-bot-name', 'Aria');
      await page.fill('#set-owner-name', '老板');
      await page.selectOption('#set-bot-style', 'warm');
      await page.fill('#set-bot-persona', '回复控制在三条以内');
      await page.click('.settings-save');
      await toastIs(page, '人格与外观已保存');

      // The back end: a preset, a key typed once.
      await page.click('.cfg-rail-item[data-tab="engine"]');
      await page.selectOption('#ai-provider', 'openai_compat');
      await page.click('button:text("阿里云百炼（qwen-plus）")');
      assert.equal(await page.inputValue('#api-model'), 'qwen-plus');
      await page.fill('#api-key', 'sk-secret-0001');
      await page.click('.settings-save');
      await toastIs(page, '推理引擎已保存');

      await page.click('.cfg-rail-item[data-tab="voice"]');
      await page.selectOption('#asr-mode', 'api');
      await page.fill('#asr-api-url', 'http://127.0.0.1:9/v1/audio/transcriptions');
      await page.fill('#asr-api-key', 'asr-secret-0002');
      await page.click('.settings-save');
      await toastIs(page, '语音识别已保存');

      await page.click('.cfg-rail-item[data-tab="proactive"]');
      await page.selectOption('#channel-push-target-setting', 'telegram');
      await page.fill('#morning-remind-time', '07:45');
      await page.fill('#stale-days', '5');
      await page.click('.settings-save');
      await toastIs(page, '巡检与推送已保存');

      await page.click('.cfg-rail-item[data-tab="sectors"]');
      await page.fill('#settings-new-sector-input', '市场拓展');
      await page.press('#settings-new-sector-input', 'Enter');
      await toastIs(page, '已新增板块「市场拓展」');

      const s = await storedSettings();
      assert.equal(s.bot_name, 'Aria');
      assert.equal(s.bot_style, 'warm');
      assert.equal(s.ai_provider, 'openai_compat');
      assert.equal(s.api_model, 'qwen-plus');
      assert.equal(s.asr_mode, 'api');
      assert.equal(s.channel_push_target, 'telegram');
      assert.equal(s.morning_remind_time, '07:45');
      assert.equal(s.stale_days, '5');
      assert.equal(JSON.stringify(s).includes('sk-secret-0001'), false);

      // Read again from the service.
      await page.reload();
      await page.waitForFunction(() => / \| /.test(document.title));
      assert.equal(await page.title(), await page.evaluate(() => document.title));
      await page.click('.cfg-rail-item[data-tab="persona"]');
      assert.equal(await page.inputValue('#set-bot-name'), 'Aria');
      assert.equal(await page.inputValue('#set-owner-name'), '老板');
      assert.equal(await page.inputValue('#set-bot-style'), 'warm');
      assert.match(await text(page, '#persona-preview'), /称呼你为「老板」/);
      await page.click('.cfg-rail-item[data-tab="engine"]');
      assert.equal(await page.inputValue('#ai-provider'), 'openai_compat');
      assert.equal(await page.inputValue('#api-base-url'), 'https://dashscope.aliyuncs.com/compatible-mode/v1');
      assert.equal(await page.inputValue('#api-key'), '');
      assert.equal(await page.getAttribute('#api-key', 'type'), 'password');
      assert.equal(await page.getAttribute('#api-key', 'autocomplete'), 'new-password');
      assert.match(await page.locator('label.field', { has: page.locator('#api-key') }).textContent(), /API Key（已保存）/);
      await page.click('.cfg-rail-item[data-tab="voice"]');
      assert.equal(await page.inputValue('#asr-mode'), 'api');
      assert.equal(await page.inputValue('#asr-api-key'), '');
      assert.match(await page.locator('label.field', { has: page.locator('#asr-api-key') }).textContent(), /（已保存）/);
      await page.click('.cfg-rail-item[data-tab="proactive"]');
      assert.equal(await page.inputValue('#channel-push-target-setting'), 'telegram');
      assert.equal(await page.inputValue('#morning-remind-time'), '07:45');
      assert.equal(await page.inputValue('#stale-days'), '5');
      await page.click('.cfg-rail-item[data-tab="sectors"]');
      assert.ok((await texts(page, '.settings-sectors .sector-name')).includes('市场拓展'));
      assert.equal(await page.content().then((html) => html.includes('sk-secret-0001') || html.includes('asr-secret-0002')), false);

      // The privacy switches write their one key each.
      await page.click('.cfg-rail-item[data-tab="data"]');
      await page.click('#switch-telemetry');
      await toastIs(page, '已关闭匿名启动统计（零上报）');
      assert.equal((await storedSettings()).anonymous_telemetry, 'false');
      await eventually(async () => assert.equal(await text(page, '#switch-telemetry'), '已关闭（点击开启）'));
    });
  });

  test('the update panel finds the release, installs it and reloads once the service answers', async () => {
    await withPage({ path: '/settings/data' }, async (page) => {
      assert.match(await text(page, '.settings-update .update-lines'), /^当前版本：\S+/);
      await page.click('.update-check');
      await toastIs(page, `发现新版本 ${LATEST}，可一键安全升级！`);
      await eventually(async () => assert.equal(await text(page, '.settings-update .cfg-tag'), `发现新版本 ${LATEST}`));
      assert.match(await text(page, '.settings-update .update-lines'), new RegExp(`最新线上：${LATEST.replace(/\./g, '\\.')}`));
      assert.ok(site.requests.includes('/releases/latest.json'));
      await page.waitForSelector('#badge-update-avail:not(.hidden)');

      page.once('dialog', (d) => d.accept());
      const reloaded = page.waitForEvent('load', { timeout: 30000 });
      await page.click('.update-apply');
      await reloaded;
      await page.waitForFunction(() => / \| /.test(document.title));
      assert.ok(site.requests.includes('/files/orvi-setup'));
      // The verified installer ran once.
      const runs = (await fs.readFile(path.join(scratch, 'installer.jsonl'), 'utf8')).trim().split('\n');
      assert.equal(runs.length, 1);
    });
  });
});

// Last, on the records the tests above left: each view in both themes.
describe('accessibility and screenshots', () => {
  const views = [
    { name: 'apps-connected', path: '/apps', ready: '.app-card' },
    { name: 'apps-catalog', path: '/apps/catalog', ready: '.app-template' },
    { name: 'apps-editor', path: '/apps/editor', ready: '.app-editor' },
    { name: 'apps-email', path: '/apps/catalog', open: '.app-template[data-template="email-mcp"] button', ready: '.email-wizard' },
    { name: 'apps-feishu', path: '/apps/catalog', open: '.app-template[data-template="feishu-mcp"] button', ready: '.feishu-wizard' },
    ...['persona', 'engine', 'voice', 'proactive', 'sectors', 'data'].map((tab) => ({
      name: `settings-${tab}`,
      path: tab === 'persona' ? '/settings' : `/settings/${tab}`,
      ready: `.cfg-content[data-form="settings-${tab}"]`,
    })),
  ];
  for (const theme of ['light', 'dark']) {
    test(`no serious violation in the ${theme} theme; a screenshot of each view at both sizes`, async () => {
      await call(service, 'PATCH', '/api/settings', { ui_theme: theme });
      for (const viewport of [{ width: 1440, height: 900 }, { width: 800, height: 900 }]) {
        await withPage({ path: '/', viewport }, async (page) => {
          for (const view of views) {
            await page.goto(service.origin + view.path);
            await page.waitForFunction(() => / \| /.test(document.title));
            if (view.open) await page.click(view.open);
            await page.waitForSelector(view.ready);
            assert.deepEqual(await seriousViolations(page), [], `${view.name} ${theme}`);
            await saveScreenshot(page, `${view.name}-${theme}`);
          }
        });
      }
    });
  }
});
