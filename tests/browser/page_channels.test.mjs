// The channels page against a scripted service: the engine banner and its
// controls, the overview with the push desk, WeChat bound by its QR code
// (the poll under the page's clock), the Feishu/Lark, Telegram and Slack
// forms and connected views; then the accessibility pass and screenshots of
// every tab in both themes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { seriousViolations, saveScreenshot } from './support/axe_audit.mjs';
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
const texts = (page, selector) => page.locator(selector).evaluateAll((els) => els.map((e) => e.textContent.trim()));
const toastIs = (page, expected) => eventually(async () => assert.equal(await text(page, '#toast'), expected));

const BRIDGE = { reachable: true, connectedCount: 2, watchdogActive: true, channels: [] };
// 2026-03-04 08:00 and 08:20 UTC, as the WeChat records carry them.
const WECHAT_CONNECTED = { user_id: 'ilvo', status: 'connected', connected_at: 1772611200000, last_poll_at: 1772612400000 };
const FEISHU_CONNECTED = {
  status: 'connected',
  configured: true,
  app_id: 'cli_a1b2c3',
  app_id_masked: 'cli_a1***b2c3',
  secret_set: true,
  domain: 'lark',
  allowed_open_ids: ['ou_owner'],
  has_push_target: true,
  connected_at: '2026-03-04T08:00:00Z',
  last_rejected_open_id: 'ou_<b>stranger</b>',
  last_rejected_at: '2026-03-04T08:30:00Z',
};
const TELEGRAM_SAVED = { status: 'error', configured: true, token_set: true, token_masked: '12***:AB', api_base: 'https://api.telegram.org', last_error: 'Unauthorized <b>401</b>' };
const SLACK_IDLE = { status: 'idle', configured: false };

// Routes of a running engine with the given channel statuses.
function bridgeRoutes(overrides = {}) {
  return {
    'GET /api/bridge/status': { bridge: BRIDGE },
    'GET /api/bridge/wechat/status': { user_id: 'ilvo', status: 'idle' },
    'GET /api/bridge/feishu/status': { status: 'idle', configured: false },
    'GET /api/bridge/telegram/status': { status: 'idle', configured: false },
    'GET /api/bridge/slack/status': SLACK_IDLE,
    ...overrides,
  };
}

describe('the engine and the overview', () => {
  test('a running engine: banner, rail dots, card tags, and the push desk', async () => {
    const routes = bridgeRoutes({
      'GET /api/bridge/wechat/status': WECHAT_CONNECTED,
      'GET /api/bridge/feishu/status': FEISHU_CONNECTED,
      'GET /api/bridge/telegram/status': TELEGRAM_SAVED,
      'POST /api/bridge/send': (r) => ({ ok: true, sentCount: r.json.channel === 'all' ? 3 : undefined }),
    });
    const boot = bootstrap({ settings: { channel_push_target: 'feishu', morning_remind_time: '07:30', bot_name: 'Aria' } });
    await withWorkbench(browser, { path: '/channels', routes, boot }, async ({ page, server }) => {
      await eventually(async () => assert.equal(await text(page, '.channel-card[data-channel="telegram"] .cfg-tag'), '连接异常'));
      assert.equal(await text(page, '.cfg-banner .cfg-tag'), '运行中');
      assert.equal(
        await text(page, '.cfg-banner .page-sub'),
        '内置于 Aria 单二进制进程 · 微信 + 飞书/Lark + Telegram + Slack · 在线通道 2 个 · 常驻守护中',
      );
      assert.deepEqual(await texts(page, '.cfg-banner button'), ['重启通道', '停止']);
      assert.deepEqual(await texts(page, '.channel-card .cfg-tag'), ['已连接', '已在线', '连接异常', '可用通道']);
      assert.equal(await page.locator('.cfg-rail-item.active').getAttribute('data-tab'), 'overview');
      assert.deepEqual(
        await page.locator('.cfg-rail-item .cfg-dot').evaluateAll((els) => els.map((e) => e.className)),
        ['cfg-dot ok', 'cfg-dot ok', 'cfg-dot bad', 'cfg-dot'],
      );
      assert.equal(await server.calls('GET', '/api/bridge/wechat/status')[0].query.user_id, 'ilvo');
      assert.match(await text(page, '.cfg-note'), /状态：已开启 · 目标：feishu（每日 07:30 晨报与提醒触达）。/);

      await page.click('.channel-desk button:text("立即发送")');
      await toastIs(page, '请输入要发送的消息内容');
      assert.equal(server.calls('POST', '/api/bridge/send').length, 0);
      await page.fill('#channel-push-text', '  晚上八点前回电  ');
      await page.click('.channel-desk button:text("立即发送")');
      await toastIs(page, '推送成功（已送达 3 个通道）');
      assert.deepEqual(server.calls('POST', '/api/bridge/send')[0].json, { channel: 'all', text: '晚上八点前回电' });
      assert.equal(await page.inputValue('#channel-push-text'), '');
      // Without a count in the answer one channel is said.
      await page.selectOption('#channel-push-target', 'slack');
      await page.fill('#channel-push-text', '只发 Slack');
      await page.click('.channel-desk button:text("立即发送")');
      await toastIs(page, '推送成功（已送达 1 个通道）');

      await page.click('.channel-card[data-channel="telegram"]');
      assert.equal(await page.evaluate(() => location.pathname), '/channels/telegram');
      await page.click('.cfg-rail-item[data-tab="overview"]');
      await page.click('.channel-desk button:text("推送规则设置")');
      assert.equal(await page.evaluate(() => location.pathname), '/settings/proactive');
    });
  });

  test('a stopped engine offers only the start; its channels are not asked and stay as they were', async () => {
    let running = false;
    const routes = bridgeRoutes({
      'GET /api/bridge/status': () => ({ bridge: running ? BRIDGE : { reachable: false, connectedCount: 0 } }),
      'POST /api/bridge/start': () => {
        running = true;
        return { bridge: BRIDGE };
      },
      'POST /api/bridge/stop': () => {
        running = false;
        return { bridge: { reachable: false } };
      },
      'GET /api/bridge/feishu/status': FEISHU_CONNECTED,
    });
    await withWorkbench(browser, { path: '/channels', routes }, async ({ page, server }) => {
      await page.waitForSelector('.channel-card');
      assert.equal(await text(page, '.cfg-banner .cfg-tag'), '未启动');
      assert.deepEqual(await texts(page, '.cfg-banner button'), ['启动多通道引擎']);
      assert.equal(server.calls('GET', '/api/bridge/feishu/status').length, 0);

      await page.click('.cfg-banner button');
      await toastIs(page, 'orvi-bridge 已就绪');
      assert.deepEqual(await texts(page, '.cfg-banner button'), ['重启通道', '停止']);
      assert.equal(await text(page, '.channel-card[data-channel="feishu"] .cfg-tag'), '已在线');

      await page.click('.cfg-banner button:text("停止")');
      await toastIs(page, 'orvi-bridge 已停止');
      // The last statuses read stay on the page.
      assert.equal(await text(page, '.channel-card[data-channel="feishu"] .cfg-tag'), '已在线');
      assert.equal(server.calls('GET', '/api/bridge/feishu/status').length, 1);
    });
  });

  test('a failed status read says so and leaves the page drawn', async () => {
    const routes = { 'GET /api/bridge/status': reply(502, { error: '本地通道 API 无响应' }) };
    await withWorkbench(browser, { path: '/channels', routes }, async ({ page }) => {
      await toastIs(page, '获取通道桥状态失败：本地通道 API 无响应');
      assert.equal(await text(page, '.cfg-banner .cfg-tag'), '未启动');
    });
  });
});

describe('WeChat', () => {
  const QR = { image: 'data:image/png;base64,iVBORw0KGgo=', url: 'https://ilink.example/qr', expires_in_s: 300 };

  test('bound by its QR code: the poll runs every two seconds until connected, then stops', async () => {
    const answers = [
      { status: 'scanning' },
      { status: 'scanning', qr: QR },
      { status: 'reconnecting' },
      WECHAT_CONNECTED,
    ];
    // Before the bind the account is idle; then the poll reads the answers
    // in turn, and connected from then on.
    let bound = false;
    const routes = bridgeRoutes({
      'POST /api/bridge/wechat/bind': { status: 'scanning' },
      'GET /api/bridge/wechat/status': () => (bound ? answers.shift() ?? WECHAT_CONNECTED : { user_id: 'ilvo', status: 'idle' }),
    });
    await withWorkbench(browser, { path: '/channels/wechat', routes }, async ({ page, server }) => {
      await page.waitForSelector('.channel-tab[data-channel="wechat"]');
      assert.match(await text(page, '.channel-tab .cfg-lines'), /当前状态：未绑定/);
      bound = true;
      await page.click('button:text("生成微信绑定二维码")');
      await server.waitFor('POST', '/api/bridge/wechat/bind');
      assert.deepEqual(server.calls('POST', '/api/bridge/wechat/bind')[0].json, { user_id: 'ilvo' });
      // A code without its picture: the unbound view and its button stay.
      await settle(page);
      assert.equal(await page.locator('.wechat-qr').count(), 0);
      assert.equal(await page.locator('button:text("生成微信绑定二维码")').count(), 1);
      const before = server.calls('GET', '/api/bridge/wechat/status').length;

      await page.clock.runFor(2000);
      await server.waitFor('GET', '/api/bridge/wechat/status', before + 1);
      await settle(page);
      assert.equal(await page.locator('.wechat-qr').count(), 0);

      await page.clock.runFor(2000);
      await page.waitForSelector('.wechat-qr-image');
      assert.equal(await page.getAttribute('.wechat-qr-image', 'src'), QR.image);
      assert.match(await text(page, '.wechat-qr-text'), /二维码约 300 秒有效/);

      // Reconnecting keeps the poll going and reads as unbound.
      await page.clock.runFor(2000);
      await eventually(async () => assert.match(await text(page, '.channel-tab .cfg-lines'), /当前状态：未绑定/));

      await page.clock.runFor(2000);
      await toastIs(page, '微信通道绑定成功，现在可以直接微信发消息给 Orvi！');
      await eventually(async () => assert.match(await text(page, '.channel-tab .cfg-lines'), /连接状态：已在线/));
      // Unix milliseconds read as times.
      assert.match(await text(page, '.channel-tab .cfg-lines'), /绑定时间：03-04 08:00/);
      assert.match(await text(page, '.channel-tab .cfg-lines'), /最近心跳：03-04 08:20/);
      const after = server.calls('GET', '/api/bridge/wechat/status').length;
      await page.clock.runFor(6000);
      await settle(page);
      assert.equal(server.calls('GET', '/api/bridge/wechat/status').length, after);

      await page.click('button:text("发送测试消息")');
      await server.waitFor('POST', '/api/bridge/send');
      assert.deepEqual(server.calls('POST', '/api/bridge/send')[0].json, { channel: 'wechat', text: 'Orvi 微信通道连接正常' });

      page.once('dialog', (d) => {
        assert.equal(d.message(), '确定解绑本机 Orvi 的微信通道吗？');
        d.accept();
      });
      bound = false;
      server.route('POST /api/bridge/wechat/unbind', { ok: true });
      await page.click('button:text("解绑微信")');
      await toastIs(page, '已解绑微信通道');
      assert.match(await text(page, '.channel-tab .cfg-lines'), /当前状态：未绑定/);
    });
  });

  test('leaving the page stops the poll, and coming back does not start it again', async () => {
    let bindAsked = false;
    const routes = bridgeRoutes({
      'POST /api/bridge/wechat/bind': () => {
        bindAsked = true;
        return { status: 'scanning', qr: QR };
      },
      'GET /api/bridge/wechat/status': () => (bindAsked ? { status: 'scanning', qr: QR } : { status: 'idle' }),
    });
    await withWorkbench(browser, { path: '/channels/wechat', routes }, async ({ page, server }) => {
      await server.waitFor('GET', '/api/bridge/slack/status');
      await page.click('button:text("生成微信绑定二维码")');
      await page.waitForSelector('.wechat-qr-image');
      await page.click('.nav-item[data-page="overview"]');
      const asked = server.calls('GET', '/api/bridge/wechat/status').length;
      await page.clock.runFor(6000);
      await settle(page);
      assert.equal(server.calls('GET', '/api/bridge/wechat/status').length, asked);
      await page.click('.nav-item[data-page="channels"]');
      await eventually(async () => assert.equal(server.calls('GET', '/api/bridge/wechat/status').length, asked + 1));
      await page.clock.runFor(6000);
      await settle(page);
      assert.equal(server.calls('GET', '/api/bridge/wechat/status').length, asked + 1);
    });
  });

  test('an expired code and an error say so', async () => {
    for (const [status, expected] of [
      [{ status: 'expired' }, '当前状态：登录已过期，请重新扫码'],
      [{ status: 'error', last_error: '<b>iLink 拒绝</b>' }, '当前状态：异常：<b>iLink 拒绝</b>'],
    ]) {
      const routes = bridgeRoutes({ 'GET /api/bridge/wechat/status': status });
      await withWorkbench(browser, { path: '/channels/wechat', routes }, async ({ page }) => {
        await eventually(async () => assert.equal((await texts(page, '.channel-tab .cfg-lines li'))[0], expected));
        assert.equal(await page.locator('.channel-tab b').count(), 0);
      });
    }
  });
});

describe('Feishu/Lark, Telegram and Slack', () => {
  test('Feishu: the form refuses an empty id, sends what was typed, and never fills the secret', async () => {
    let saved = false;
    const routes = bridgeRoutes({
      'GET /api/bridge/feishu/status': () =>
        saved ? FEISHU_CONNECTED : { status: 'error', configured: true, app_id: 'cli_old', secret_set: true, domain: 'lark', last_error: '凭据无效 <i>x</i>' },
      'POST /api/bridge/feishu/config': () => {
        saved = true;
        return FEISHU_CONNECTED;
      },
    });
    await withWorkbench(browser, { path: '/channels/feishu', routes }, async ({ page, server }) => {
      await eventually(async () => assert.equal(await page.inputValue('#feishu-app-id'), 'cli_old'));
      assert.equal(await page.inputValue('#feishu-domain'), 'lark');
      assert.equal(await page.inputValue('#feishu-app-secret'), '');
      assert.equal(await page.getAttribute('#feishu-app-secret', 'type'), 'password');
      assert.equal(await page.getAttribute('#feishu-app-secret', 'autocomplete'), 'new-password');
      assert.equal(await page.getAttribute('#feishu-app-secret', 'placeholder'), '留空保持已保存 Secret');
      assert.match(await page.locator('label.field', { has: page.locator('#feishu-app-secret') }).textContent(), /（已保存，留空沿用）/);
      assert.match(await text(page, '.channel-tab .cfg-alert'), /凭据无效 <i>x<\/i>/);
      assert.deepEqual(await texts(page, '#feishu-domain option'), ['飞书中国版（open.feishu.cn）', 'Lark 国际版（open.larksuite.com）']);
      assert.match(await text(page, '.channel-tab details pre'), /"im:message.p2p_msg:readonly"/);

      await page.fill('#feishu-app-id', '   ');
      await page.click('#feishu-save-btn');
      await toastIs(page, '请填写飞书 App ID');
      await page.fill('#feishu-app-id', ' cli_new ');
      await page.fill('#feishu-app-secret', ' s3cret ');
      await page.selectOption('#feishu-domain', 'feishu');
      await page.click('#feishu-save-btn');
      await toastIs(page, '飞书长连接已上线！现在可以在飞书里给机器人发消息了');
      assert.deepEqual(server.calls('POST', '/api/bridge/feishu/config')[0].json, {
        app_id: 'cli_new',
        app_secret: 's3cret',
        domain: 'feishu',
        user_id: 'ilvo',
        connect: true,
      });
      await eventually(async () =>
        assert.match(await text(page, '.channel-tab .cfg-lines'), /应用 ID：cli_a1\*\*\*b2c3（Lark 国际版）/),
      );
    });
  });

  test('Feishu connected: a rejected sender can be let in, the allowlist saved and reset', async () => {
    const routes = bridgeRoutes({
      'GET /api/bridge/feishu/status': FEISHU_CONNECTED,
      'POST /api/bridge/feishu/allowlist': FEISHU_CONNECTED,
    });
    await withWorkbench(browser, { path: '/channels/feishu', routes }, async ({ page, server }) => {
      await page.waitForSelector('.channel-tab .cfg-lines');
      const lines = await texts(page, '.channel-tab .cfg-lines li');
      assert.ok(lines.includes('主人白名单：ou_owner'), lines.join('\n'));
      assert.ok(lines.includes('主动推送：已记录会话目标，可接收晨报与提醒'));
      assert.match(await page.locator('.channel-tab').innerHTML(), /ou_&lt;b&gt;stranger&lt;\/b&gt;/);

      await page.click('button:text("设为允许的主人")');
      await toastIs(page, '飞书主人白名单已更新并立即生效');
      assert.deepEqual(server.calls('POST', '/api/bridge/feishu/allowlist')[0].json, {
        allowed_open_ids: 'ou_owner, ou_<b>stranger</b>',
        reset: false,
      });

      page.once('dialog', (d) => d.accept());
      await page.click('.channel-tab details summary:text("管理主人白名单")');
      await page.click('button:text("重置主人绑定")');
      await toastIs(page, '已重置飞书主人绑定，请私聊机器人发一条消息完成绑定');
      assert.deepEqual(server.calls('POST', '/api/bridge/feishu/allowlist')[1].json, { allowed_open_ids: '', reset: true });

      await page.click('button:text("发送测试消息")');
      await server.waitFor('POST', '/api/bridge/send');
      assert.deepEqual(server.calls('POST', '/api/bridge/send')[0].json, { channel: 'feishu', text: 'Orvi 飞书通道连接正常' });
    });
  });

  test('Telegram: a saved token may be kept; a failure still reads the statuses again', async () => {
    let tries = 0;
    const routes = bridgeRoutes({
      'GET /api/bridge/telegram/status': TELEGRAM_SAVED,
      'POST /api/bridge/telegram/config': () => (++tries === 1 ? reply(400, { error: 'Telegram 拒绝了该 Token' }) : TELEGRAM_SAVED),
    });
    await withWorkbench(browser, { path: '/channels/telegram', routes }, async ({ page, server }) => {
      await eventually(async () => assert.equal(await page.getAttribute('#telegram-bot-token', 'placeholder'), '留空保持已保存 Token'));
      assert.equal(await page.inputValue('#telegram-bot-token'), '');
      // The public address is the default, so the field stays empty.
      assert.equal(await page.inputValue('#telegram-api-base'), '');
      const reads = server.calls('GET', '/api/bridge/status').length;
      await page.fill('#telegram-allowed-ids', ' 123456789 ');
      await page.click('#telegram-save-btn');
      await toastIs(page, 'Telegram 拒绝了该 Token');
      await server.waitFor('GET', '/api/bridge/status', reads + 1);
      assert.deepEqual(server.calls('POST', '/api/bridge/telegram/config')[0].json, {
        bot_token: '',
        api_base: '',
        allowed_user_ids: '123456789',
        connect: true,
      });
      await eventually(async () => assert.equal(await page.isEnabled('#telegram-save-btn'), true));
      assert.equal(await text(page, '#telegram-save-btn'), '保存并启动 Telegram 长轮询');
    });
  });

  test('Slack: both tokens are asked for; clearing asks first', async () => {
    const routes = bridgeRoutes({
      'GET /api/bridge/slack/status': { status: 'idle', configured: true, bot_token_set: true, app_token_set: false },
      'POST /api/bridge/slack/disconnect': SLACK_IDLE,
    });
    await withWorkbench(browser, { path: '/channels/slack', routes }, async ({ page, server }) => {
      await eventually(async () => assert.equal(await page.getAttribute('#slack-bot-token', 'placeholder'), '留空保持已保存 Bot Token'));
      await page.click('#slack-save-btn');
      await toastIs(page, '请同时填写 Slack Bot Token（xoxb-）与 App Token（xapp-）');
      assert.equal(server.calls('POST', '/api/bridge/slack/config').length, 0);

      let asked = '';
      page.once('dialog', (d) => {
        asked = d.message();
        d.accept();
      });
      await page.click('button:text("清除配置")');
      await toastIs(page, '已断开并清除 Slack 配置');
      assert.equal(asked, '确定断开并清除已保存的 Slack Token 吗？');
      assert.deepEqual(server.calls('POST', '/api/bridge/slack/disconnect')[0].json, { clear_config: true });
    });
  });
});

describe('accessibility and screenshots', () => {
  for (const theme of ['light', 'dark']) {
    test(`every tab in the ${theme} theme`, async () => {
      const routes = bridgeRoutes({
        'GET /api/bridge/wechat/status': WECHAT_CONNECTED,
        'GET /api/bridge/feishu/status': FEISHU_CONNECTED,
        'GET /api/bridge/telegram/status': TELEGRAM_SAVED,
      });
      const boot = bootstrap({ settings: { ui_theme: theme } });
      for (const viewport of [{ width: 1440, height: 900 }, { width: 800, height: 900 }]) {
        await withWorkbench(browser, { path: '/channels', routes, boot, viewport }, async ({ page }) => {
          for (const tab of ['overview', 'wechat', 'feishu', 'telegram', 'slack']) {
            await page.click(`.cfg-rail-item[data-tab="${tab}"]`);
            await page.waitForSelector(tab === 'overview' ? '.channel-card' : `.channel-tab[data-channel="${tab}"]`);
            assert.deepEqual(await seriousViolations(page), [], `${tab} ${theme}`);
            await saveScreenshot(page, `channels-${tab}-${theme}`);
          }
        });
      }
    });
  }
});
