// The apps page against a scripted service: what the generic editor sends
// (arguments, environment lines, a key left empty), the custom templates,
// a failed probe, and the e-mail set-up's presets.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { eventually } from './support/wait.mjs';
import { bootstrap, mcpApp, withWorkbench } from './support/workbench.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const text = async (page, selector) => ((await page.locator(selector).first().textContent()) ?? '').trim();
const toastIs = (page, expected) => eventually(async () => assert.equal(await text(page, '#toast'), expected));

const GITHUB = mcpApp('github', 'GitHub', {
  transport: 'http',
  url: 'https://mcp.example.com/mcp',
  authType: 'bearer',
  authHeader: 'Authorization',
  apiKeySet: true,
  lastStatus: 'error',
  lastError: '401 <b>bad key</b>',
});

describe('the generic editor', () => {
  test('the custom local template starts without id or name; arguments and environment lines are read as stated', async () => {
    const routes = { 'POST /api/mcp-apps': (r) => ({ mcpApps: [mcpApp(r.json.id, r.json.name, r.json)], app: { name: r.json.name } }) };
    await withWorkbench(browser, { path: '/apps/catalog', routes }, async ({ page, server }) => {
      await page.click('.app-template[data-template="custom-stdio"] button');
      await page.waitForSelector('.app-editor');
      assert.equal(await page.inputValue('#app-id'), '');
      assert.equal(await page.inputValue('#app-name'), '');
      assert.equal(await page.inputValue('#app-command'), 'npx');
      assert.equal(await page.inputValue('#app-args'), '-y @modelcontextprotocol/server-filesystem');
      await page.fill('#app-id', ' files ');
      await page.fill('#app-name', '文件');
      await page.fill('#app-args', '  -y   pkg\t/srv/a  ');
      await page.fill('#app-env', 'TOKEN = a=b=c \nno equals sign\n=value only\n  EMPTY=\n');
      await page.click('#app-save-btn');
      await toastIs(page, '已保存并同步「文件」至 agy MCP');
      const sent = server.calls('POST', '/api/mcp-apps')[0].json;
      assert.equal(sent.id, 'files');
      assert.equal(sent.transport, 'stdio');
      assert.equal(sent.autoProbe, false);
      assert.deepEqual(sent.args, ['-y', 'pkg', '/srv/a']);
      assert.deepEqual(sent.env, { TOKEN: 'a=b=c', EMPTY: '' });
      assert.equal(await page.evaluate(() => location.pathname), '/apps');
    });
  });

  test('an existing HTTP app never shows its key; saved with the field empty it sends an empty key, and its probe result is told', async () => {
    const routes = {
      'POST /api/mcp-apps': { mcpApps: [GITHUB], app: { name: 'GitHub' }, probe: { ok: false, error: '401 Unauthorized' } },
    };
    await withWorkbench(browser, { path: '/apps', boot: bootstrap({ mcpApps: [GITHUB] }), routes }, async ({ page, server }) => {
      const card = page.locator('.app-card[data-app="github"]');
      assert.equal(await card.locator('.cfg-dot.bad').count(), 1);
      assert.equal(await text(page, '.app-card .app-error'), '401 <b>bad key</b>');
      assert.match(await card.textContent(), /密钥：已安全保存于本机（脱敏）/);
      await card.locator('.app-edit').click();
      await page.waitForSelector('.app-editor');
      assert.equal(await text(page, '.app-editor .cfg-section-title'), '编辑应用连接 · GitHub');
      assert.equal(await page.inputValue('#app-api-key'), '');
      assert.equal(await page.getAttribute('#app-api-key', 'placeholder'), '留空保持已保存 Key');
      assert.equal(await page.getAttribute('#app-api-key', 'autocomplete'), 'new-password');
      assert.match(await page.locator('label.field', { has: page.locator('#app-api-key') }).textContent(), /（已安全保存，留空保持不变）/);
      await page.click('#app-save-btn');
      await toastIs(page, '配置已保存，但连通测试失败：401 Unauthorized');
      const sent = server.calls('POST', '/api/mcp-apps')[0].json;
      assert.equal(sent.apiKey, '');
      assert.equal(sent.autoProbe, true);
      assert.equal(sent.authHeader, 'Authorization');
    });
  });
});

describe('the e-mail set-up', () => {
  test('a preset fills hosts and ports, the custom one keeps what was typed; the account is sent as typed', async () => {
    const routes = {
      'GET /api/apps/email-mcp/status': { accounts: [], readOnly: true, permission: 'read_only', npxAvailable: true },
      'POST /api/apps/email-mcp/accounts': { accounts: [{ id: 'acc-1', name: 'Outlook 邮箱', user: 'me@outlook.com', host: 'outlook.office365.com' }], testOk: false, message: '已保存，但登录校验失败' },
    };
    await withWorkbench(browser, { path: '/apps/catalog', routes }, async ({ page, server }) => {
      await page.click('.app-template[data-template="email-mcp"] button');
      await page.waitForSelector('#email-provider');
      assert.equal(await page.inputValue('#email-provider'), 'feishu');
      assert.equal(await page.inputValue('#email-host'), 'imap.feishu.cn');
      await page.selectOption('#email-provider', 'outlook');
      assert.equal(await page.inputValue('#email-smtp-port'), '587');
      assert.equal(await page.inputValue('#email-name'), 'Outlook 邮箱');
      await page.fill('#email-host', 'imap.mine.example');
      await page.selectOption('#email-provider', 'custom');
      assert.equal(await page.inputValue('#email-host'), 'imap.mine.example');
      assert.equal(await page.getAttribute('#email-password', 'type'), 'password');

      await page.fill('#email-name', '   ');
      await page.fill('#email-user', ' me@outlook.com ');
      await page.fill('#email-port', '');
      await page.fill('#email-password', ' pass with blanks ');
      await page.click('button:text("加密保存并测试连接")');
      await toastIs(page, '已保存，但登录校验失败');
      const sent = server.calls('POST', '/api/apps/email-mcp/accounts')[0].json;
      assert.equal(sent.name, 'me@outlook.com');
      assert.equal(sent.user, 'me@outlook.com');
      assert.equal(sent.email, 'me@outlook.com');
      assert.equal(sent.host, 'imap.mine.example');
      assert.equal(sent.port, 993);
      assert.equal(sent.smtpPort, 587);
      assert.equal(sent.password, ' pass with blanks ');
      assert.equal(sent.readOnly, true);
      assert.equal(await page.inputValue('#email-password'), '');
    });
  });
});
