// The settings page and the Feishu/Lark set-up against a scripted service:
// the engine presets and choices, the avatar picture, the update panel and
// the reload after an install (under the page's clock), the weekly Markdown,
// and the sign-in's port and its ending.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { reply } from './support/server.mjs';
import { eventually, settle } from './support/wait.mjs';
import { bootstrap, withWorkbench } from './support/workbench.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const text = async (page, selector) => ((await page.locator(selector).first().textContent()) ?? '').trim();
const toastIs = (page, expected) => eventually(async () => assert.equal(await text(page, '#toast'), expected));

describe('the engine tab', () => {
  test('a preset chip fills address and model and keeps the API provider; the save sends only its fields', async () => {
    await withWorkbench(browser, { path: '/settings/engine' }, async ({ page, server }) => {
      await page.selectOption('#ai-provider', 'openai_compat');
      await page.waitForSelector('.engine-preset');
      await page.click('.engine-preset:text("DeepSeek R1（推理）")');
      await toastIs(page, '已填入 DeepSeek R1 默认接口（deepseek-reasoner）');
      assert.equal(await page.inputValue('#ai-provider'), 'openai_compat');
      assert.equal(await page.inputValue('#api-model'), 'deepseek-reasoner');
      assert.equal(await page.inputValue('#api-base-url'), 'https://api.deepseek.com/v1');
      await page.fill('#api-key', ' sk-typed ');
      await page.click('.settings-save');
      await toastIs(page, '推理引擎已保存');
      const sent = server.calls('PATCH', '/api/settings')[0].json;
      assert.equal(sent.ai_provider, 'openai_compat');
      assert.equal(sent.api_model, 'deepseek-reasoner');
      assert.equal(sent.api_key, ' sk-typed ');
      assert.equal('agy_effort' in sent, false);
      assert.equal('cli_bin' in sent, false);
    });
  });

  test('a stored effort of "auto" shows the automatic choice', async () => {
    const boot = bootstrap({ settings: { agy_effort: 'auto' } });
    await withWorkbench(browser, { path: '/settings/engine', boot }, async ({ page }) => {
      await page.waitForSelector('#agy-effort');
      assert.equal(await page.inputValue('#agy-effort'), '');
      assert.equal(await page.locator('#agy-effort option:checked').textContent(), '自动 / 不指定（兼容所有模型）');
    });
  });

  test('the API test reports in the foot, not as a toast', async () => {
    const routes = { 'POST /api/settings/test-api': { ok: false, error: 'HTTP 401 <b>denied</b>' } };
    await withWorkbench(browser, { path: '/settings/engine', routes }, async ({ page, server }) => {
      await page.selectOption('#ai-provider', 'openai_compat');
      await page.click('button:text("测试 API 连通")');
      await eventually(async () => assert.equal(await text(page, '#api-test-status'), 'HTTP 401 <b>denied</b>'));
      assert.equal(await page.locator('#api-test-status').evaluate((el) => el.classList.contains('failed')), true);
      assert.deepEqual(Object.keys(server.calls('POST', '/api/settings/test-api')[0].json), ['api_base_url', 'api_key', 'api_model']);
    });
  });
});

describe('the persona tab', () => {
  test('a file that is not a picture is refused; a wide picture becomes its centred square at 128 × 128', async () => {
    await withWorkbench(browser, { path: '/settings' }, async ({ page }) => {
      const previewBefore = await page.locator('#persona-preview').innerHTML();
      await page.setInputFiles('#set-avatar-file', { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') });
      await toastIs(page, '请选择图片文件（PNG / JPG / WebP）');
      assert.equal(await page.locator('#persona-preview').innerHTML(), previewBefore);
      assert.equal(await page.inputValue('#set-avatar-data'), '');

      // 4000 × 1000: red on the outer quarters, green in the middle square.
      const png = await page.evaluate(async () => {
        const c = document.createElement('canvas');
        c.width = 4000;
        c.height = 1000;
        const ctx = c.getContext('2d');
        ctx.fillStyle = '#ff0000';
        ctx.fillRect(0, 0, 4000, 1000);
        ctx.fillStyle = '#00ff00';
        ctx.fillRect(1500, 0, 1000, 1000);
        const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
        return Array.from(new Uint8Array(await blob.arrayBuffer()));
      });
      await page.setInputFiles('#set-avatar-file', { name: 'wide.png', mimeType: 'image/png', buffer: Buffer.from(png) });
      await toastIs(page, '已载入自定义头像，点击下方「保存人格与外观」生效');
      assert.equal(await page.inputValue('#set-avatar-preset'), 'custom');
      const drawn = await page.evaluate(async () => {
        const img = new Image();
        img.src = document.getElementById('set-avatar-data').value;
        await img.decode();
        const c = document.createElement('canvas');
        c.width = img.naturalWidth;
        c.height = img.naturalHeight;
        const ctx = c.getContext('2d');
        ctx.drawImage(img, 0, 0);
        const at = (x, y) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3));
        return { width: img.naturalWidth, height: img.naturalHeight, corner: at(2, 2), middle: at(64, 64), src: img.src.slice(0, 23) };
      });
      assert.equal(drawn.src, 'data:image/jpeg;base64,');
      assert.equal(drawn.width, 128);
      assert.equal(drawn.height, 128);
      // All green: nothing of the red sides is in the square.
      for (const px of [drawn.corner, drawn.middle]) {
        assert.ok(px[0] < 40 && px[1] > 200 && px[2] < 40, JSON.stringify(px));
      }
    });
  });
});

describe('the data tab', () => {
  const available = { currentVersion: '2026.03.01-v0.9.5', latestVersion: '0.10.0', updateAvailable: true, stage: 'available', highlights: ['更快的看板'] };

  test('an update that cannot be applied here offers no install button', async () => {
    const routes = { 'GET /api/system/update': { update: { ...available, canAutoApply: false } } };
    await withWorkbench(browser, { path: '/settings/data', routes }, async ({ page }) => {
      await eventually(async () => assert.equal(await text(page, '.settings-update .cfg-tag'), '发现新版本 0.10.0'));
      assert.equal(await page.locator('.update-apply').count(), 0);
      assert.equal(await text(page, '.update-highlights'), '更快的看板');
    });
  });

  test('after an install the page reloads at the first health answer, however many fail before it', async () => {
    let healthy = false;
    const routes = {
      'GET /api/system/update': { update: { ...available, canAutoApply: true } },
      'POST /api/system/update/apply': { ok: true, update: { ...available, stage: 'restarting', applying: true } },
      'GET /api/health': () => (healthy ? { ok: true } : reply(503, { error: '重启中' })),
    };
    await withWorkbench(browser, { path: '/settings/data', routes }, async ({ page, server }) => {
      await page.waitForSelector('.update-apply');
      let question = '';
      page.once('dialog', (d) => {
        question = d.message();
        d.accept();
      });
      await page.click('.update-apply');
      await toastIs(page, '校验通过！正在重启到新版本，页面将在几秒后自动刷新...');
      assert.match(question, /^确定下载并升级到 0\.10\.0 吗？\n\n/);
      assert.equal(await page.isDisabled('.update-check'), true);
      await page.clock.runFor(1800 + 1200 * 3);
      await server.waitFor('GET', '/api/health', 3);
      await settle(page);
      const reloaded = page.waitForEvent('load');
      healthy = true;
      await page.clock.runFor(1200);
      await reloaded;
      assert.equal(server.calls('GET', '/api/health').at(-1).headers['cache-control'], 'no-cache');
    });
  });

  test('the weekly Markdown of an empty board has every quadrant, each "（无）"', async () => {
    await withWorkbench(browser, { path: '/settings/data' }, async ({ page }) => {
      await page.evaluate(() => {
        window.__copied = null;
        navigator.clipboard.writeText = async (t) => {
          window.__copied = t;
        };
      });
      await page.click('button:text("复制周会纪要（Markdown）")');
      await toastIs(page, '已复制周会 Markdown 清单');
      const md = await page.evaluate(() => window.__copied);
      const lines = md.split('\n');
      assert.equal(lines[0], '# Orvi · 个人待办与进展（2026-03-04）');
      assert.equal(lines.filter((l) => l.startsWith('## ')).length, 4);
      assert.equal(lines.filter((l) => l === '- （无）').length, 4);
      for (const [i, l] of lines.entries()) if (l.startsWith('## ')) assert.equal(lines[i + 1], '- （无）');
    });
  });
});

describe('the Feishu/Lark set-up', () => {
  const status = (over = {}) => ({
    hasChannelCreds: false,
    npxAvailable: true,
    mcpConfigured: false,
    oauthRunning: false,
    oauthStatus: 'idle',
    port: 3000,
    authorized: false,
    lastError: '',
    ...over,
  });

  test('the port is held between 1024 and 65535, 3000 when it is not a number', async () => {
    const routes = {
      'GET /api/apps/feishu-oauth/status': status(),
      'POST /api/apps/feishu-oauth/login': { oauth: status() },
    };
    await withWorkbench(browser, { path: '/apps/catalog', routes }, async ({ page, server }) => {
      await page.click('.app-template[data-template="feishu-mcp"] button');
      await page.waitForSelector('#fmcp-port');
      for (const [typed, sent] of [['80', 1024], ['', 3000], ['70000', 65535], ['4321', 4321]]) {
        const before = server.calls('POST', '/api/apps/feishu-oauth/login').length;
        await page.fill('#fmcp-port', typed);
        await page.click('button:text("在浏览器中授权登录飞书")');
        const calls = await server.waitFor('POST', '/api/apps/feishu-oauth/login', before + 1);
        assert.equal(calls.at(-1).json.port, sent, `typed ${JSON.stringify(typed)}`);
        await eventually(async () => assert.equal(await page.inputValue('#fmcp-port'), String(sent)));
      }
    });
  });

  test('a sign-in that ends in an error stops the poll and says the error, not the success', async () => {
    let polls = 0;
    const routes = {
      'GET /api/apps/feishu-oauth/status': () =>
        ++polls < 3 ? status({ oauthRunning: true, oauthStatus: 'waiting_browser' }) : status({ oauthStatus: 'error', lastError: '回调端口被占用' }),
      'POST /api/apps/feishu-oauth/login': { oauth: status({ oauthRunning: true, oauthStatus: 'starting' }) },
    };
    await withWorkbench(browser, { path: '/apps/catalog', routes }, async ({ page, server }) => {
      await page.click('.app-template[data-template="feishu-mcp"] button');
      await page.waitForSelector('#fmcp-port');
      await page.click('button:text("在浏览器中授权登录飞书")');
      await toastIs(page, '已拉起本地飞书 OAuth 授权，请在浏览器窗口中点击「同意授权」');
      for (let i = 0; i < 3; i++) await page.clock.runFor(1500);
      await toastIs(page, '回调端口被占用');
      const asked = server.calls('GET', '/api/apps/feishu-oauth/status').length;
      await page.clock.runFor(6000);
      await settle(page);
      assert.equal(server.calls('GET', '/api/apps/feishu-oauth/status').length, asked);
      assert.equal(server.calls('GET', '/api/mcp-apps').length, 0);
      assert.match(await text(page, '.app-wizard'), /回调端口被占用/);
    });
  });
});
