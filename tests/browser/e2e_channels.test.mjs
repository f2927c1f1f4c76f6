// The channels page on the real `orvi serve`, each channel against the fake
// of its platform (programs of their own on loopback ports): Telegram, Slack
// and Feishu/Lark configured through their forms and seen connected, WeChat
// bound by its QR code once the fake confirms the login, and pushes from a
// channel's test button and from the push desk arriving at every fake.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs/promises';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';

import { emptyBoard, withPage as withServicePage } from './support/board.mjs';
import { launchBrowser } from './support/browser.mjs';
import { fakeBinDir } from './support/service.mjs';
import { eventually } from './support/wait.mjs';

const TELEGRAM_TOKEN = '123456:fake-telegram-token';
const SLACK_BOT_TOKEN = 'xoxb-fake-bot-token';
const SLACK_APP_TOKEN = 'xapp-fake-app-token';
// What the fake Feishu platform accepts by default.
const FEISHU_APP_ID = 'cli_a1b2c3d4e5f60718';
const FEISHU_APP_SECRET = 'fake-app-secret';
const WECHAT_TOKEN = 'wx-bot-token-1';

let browser;
let service;
const fakes = [];
let telegram;
let slack;
let feishu;
let ilink;

// Starts a fake program and reads its first line (its address); it ends
// when its standard input closes.
async function startFake(name, args = []) {
  const child = spawn(path.join(fakeBinDir(), name), args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = once(child, 'exit');
  fakes.push({ child, exited });
  const lines = readline.createInterface({ input: child.stdout });
  return Promise.race([
    once(lines, 'line').then(([line]) => line.trim()),
    exited.then(([code]) => {
      throw new Error(`${name} ended before it served (status ${code})`);
    }),
  ]);
}

async function fetchJson(url, body) {
  const res = await fetch(url, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(res.status, 200, url);
  return res.json();
}

before(async () => {
  browser = await launchBrowser();
  telegram = JSON.parse(await startFake('fake-telegram-server', [TELEGRAM_TOKEN, '4242', 'Orvi_Bot'])).api_base;
  const slackApi = JSON.parse(await startFake('fake-slack-server', [SLACK_BOT_TOKEN, SLACK_APP_TOKEN])).api_base;
  slack = { api: slackApi, control: slackApi.replace(/\/api$/, '') };
  feishu = await startFake('fake-feishu-server');
  ilink = JSON.parse(await startFake('fake-ilink-server')).api_base;
  // The Slack form has no address field, and Feishu's address is fixed by
  // its domain: the service is pointed at those fakes from its environment.
  service = await emptyBoard({ SLACK_API_BASE: slack.api, FEISHU_BASE_URL: feishu });
  // A new WeChat login asks the iLink address its account's store names (as
  // after a redirect), else the public one.
  const account = path.join(service.root, 'orvi', 'bridge-data', 'wechat', 'ilvo');
  await fs.mkdir(account, { recursive: true });
  await fs.writeFile(path.join(account, 'store.json'), JSON.stringify({ baseUrl: ilink }));
});

after(async () => {
  await service?.stop();
  for (const { child, exited } of fakes) {
    child.stdin.end();
    if (child.exitCode === null && child.signalCode === null) await exited;
  }
  await browser?.close();
});

const text = async (page, selector) => ((await page.locator(selector).first().textContent()) ?? '').trim();
const withPage = (options, body) => withServicePage(browser, service, options, body);
const toastIs = (page, expected) =>
  eventually(async () => assert.equal(await text(page, '#toast'), expected), { timeout: 20000 });
const tabText = (page, channel) => text(page, `.channel-tab[data-channel="${channel}"]`);
const railDot = (page, tab) => page.locator(`.cfg-rail-item[data-tab="${tab}"] .cfg-dot.ok`);

const telegramCalls = () => fetchJson(`${telegram}/__fake/calls`);
const slackCalls = () => fetchJson(`${slack.control}/__fake/calls`);
const feishuRequests = () => fetchJson(`${feishu}/fake/requests`);
const ilinkState = () => fetchJson(`${ilink}/__fake/state`);

// The texts the service sent out through each platform.
const telegramSent = async () =>
  (await telegramCalls()).filter((c) => c.method === 'sendMessage').map((c) => String(c.params.text));
const slackSent = async () =>
  (await slackCalls()).filter((c) => c.method === 'chat.postMessage').map((c) => String(c.params.text));
const feishuSent = async () =>
  (await feishuRequests())
    .filter((r) => r.method === 'POST' && r.path.startsWith('/open-apis/im/v1/messages'))
    .map((r) => String(JSON.parse(r.body).content));
const wechatSent = async () =>
  (await ilinkState()).sent.map((b) => b.msg.item_list.map((i) => i.text_item?.text ?? '').join(''));

describe('the channels page on the real service', () => {
  test('Telegram: a refused token shows its error; the right one connects through the form', async () => {
    await withPage({ path: '/channels/telegram' }, async (page) => {
      await page.fill('#telegram-bot-token', '999:wrong-token');
      await page.fill('#telegram-api-base', telegram);
      await page.click('#telegram-save-btn');
      // The platform's refusal comes back as the toast and above the form.
      const refused = /^Telegram Bot Token 校验失败：.*Unauthorized/;
      await eventually(
        async () => assert.match(await text(page, '.channel-tab[data-channel="telegram"] .cfg-alert'), refused),
        { timeout: 20000 },
      );
      assert.match(await text(page, '#toast'), refused);
      assert.equal(await page.locator('#telegram-save-btn').isDisabled(), false);

      await page.fill('#telegram-bot-token', TELEGRAM_TOKEN);
      await page.fill('#telegram-api-base', telegram);
      await page.fill('#telegram-allowed-ids', '111');
      await page.click('#telegram-save-btn');
      await toastIs(page, 'Telegram 通道已上线！现在可以在 Telegram 私聊你的 Bot 了');
      await eventually(async () => assert.match(await tabText(page, 'telegram'), /官方 Bot API 长轮询在线/));
      const tab = await tabText(page, 'telegram');
      assert.match(tab, /@Orvi_Bot/);
      assert.match(tab, /Owner 白名单：111/);
      assert.equal(tab.includes(TELEGRAM_TOKEN), false);
      assert.equal(await railDot(page, 'telegram').count(), 1);
    });
    const calls = await telegramCalls();
    assert.ok(calls.some((c) => c.method === 'getMe' && c.token === TELEGRAM_TOKEN));
    await eventually(async () => assert.ok((await telegramCalls()).some((c) => c.method === 'getUpdates')), { timeout: 20000 });
  });

  test('Slack and Feishu/Lark connect through their forms', async () => {
    await withPage({ path: '/channels/slack' }, async (page) => {
      await page.fill('#slack-bot-token', SLACK_BOT_TOKEN);
      await page.fill('#slack-app-token', SLACK_APP_TOKEN);
      await page.click('#slack-save-btn');
      await toastIs(page, 'Slack Socket Mode 已上线！现在可以直接 DM 或在频道 @ 机器人了');
      await eventually(async () => assert.match(await tabText(page, 'slack'), /Slack Socket Mode 长连接在线/));
      assert.match(await tabText(page, 'slack'), /Orvi Test Team · @/);
      assert.equal(await railDot(page, 'slack').count(), 1);

      await page.click('.cfg-rail-item[data-tab="feishu"]');
      assert.equal(await page.evaluate(() => location.pathname), '/channels/feishu');
      await page.fill('#feishu-app-id', FEISHU_APP_ID);
      await page.fill('#feishu-app-secret', FEISHU_APP_SECRET);
      await page.click('#feishu-save-btn');
      await toastIs(page, '飞书长连接已上线！现在可以在飞书里给机器人发消息了');
      await eventually(async () => assert.match(await tabText(page, 'feishu'), /WebSocket 长连接在线/));
      assert.match(await tabText(page, 'feishu'), /（飞书中国版）/);
      assert.equal(await railDot(page, 'feishu').count(), 1);
    });
    const opened = (await slackCalls()).filter((c) => c.method === 'apps.connections.open');
    assert.ok(opened.length >= 1 && opened.every((c) => c.token === SLACK_APP_TOKEN));
    assert.ok((await feishuRequests()).some((r) => r.path === '/open-apis/auth/v3/tenant_access_token/internal'));
  });

  test('WeChat: bound by its QR code once the phone confirms the login', async () => {
    await withPage({ path: '/channels/wechat' }, async (page) => {
      assert.match(await tabText(page, 'wechat'), /当前状态：未绑定/);
      await page.click('button:text("生成微信绑定二维码")');
      await eventually(
        async () => assert.match((await page.getAttribute('.wechat-qr-image', 'src')) ?? '', /^data:image\/png;base64,/),
        { timeout: 20000 },
      );
      assert.match(await tabText(page, 'wechat'), /二维码约 480 秒有效/);
      assert.equal((await ilinkState()).qr_codes, 1);

      // The owner scans and confirms on the phone.
      await fetchJson(`${ilink}/__fake/confirm`, { token: WECHAT_TOKEN, user_id: 'wx-owner' });
      await toastIs(page, '微信通道绑定成功，现在可以直接微信发消息给 Orvi！');
      await eventually(async () => assert.match(await tabText(page, 'wechat'), /连接状态：已在线/));
      assert.equal(await page.locator('.wechat-qr-image').count(), 0);
      assert.equal(await railDot(page, 'wechat').count(), 1);
    });
    // The account polls with the token it was given, as the platform wants.
    await eventually(async () => assert.ok((await ilinkState()).polls >= 1), { timeout: 20000 });
    assert.deepEqual((await ilinkState()).header_problems, []);
  });

  test('the overview shows all four connected', async () => {
    await withPage({ path: '/channels' }, async (page) => {
      // The banner's count comes with the start-up data, the cards' tags
      // with the channels' own statuses read after it.
      await eventually(
        async () => {
          assert.match(await text(page, '.cfg-banner'), /在线通道 4 个/);
          const tags = await page
            .locator('.channel-card')
            .evaluateAll((cards) => cards.map((c) => [c.dataset.channel, c.querySelector('.cfg-tag')?.textContent.trim()]));
          assert.deepEqual(tags, [
            ['wechat', '已连接'],
            ['feishu', '已在线'],
            ['telegram', '已在线'],
            ['slack', '已在线'],
          ]);
        },
        { timeout: 20000 },
      );
      assert.equal(await text(page, '.cfg-rail-item[data-tab="overview"] .cfg-rail-badge'), '4');
    });
  });

  test('once the owner has written on each platform, pushes arrive at every one', async () => {
    // The owner writes once on each platform; the service answers each and
    // keeps the conversation as its push target.
    await fetchJson(`${telegram}/__fake/updates`, {
      message: {
        message_id: 5,
        from: { id: 111, is_bot: false, first_name: 'Owner' },
        chat: { id: 111, type: 'private' },
        date: 1700000000,
        text: '你好',
      },
    });
    await fetchJson(`${slack.control}/__fake/envelope`, {
      type: 'events_api',
      payload: {
        type: 'event_callback',
        event_id: 'Ev1',
        event: { type: 'message', channel: 'D111', channel_type: 'im', user: 'U111', text: '你好', ts: '1700000000.000100' },
      },
    });
    await eventually(
      async () =>
        fetchJson(`${feishu}/fake/events`, {
          event: {
            schema: '2.0',
            header: { event_id: 'ev-owner-1', event_type: 'im.message.receive_v1', app_id: FEISHU_APP_ID },
            event: {
              sender: { sender_id: { open_id: 'ou_owner' }, sender_type: 'user' },
              message: {
                message_id: 'om_owner_1',
                chat_id: 'oc_owner',
                chat_type: 'p2p',
                message_type: 'text',
                content: JSON.stringify({ text: '你好' }),
              },
            },
          },
        }),
      { timeout: 20000 },
    );
    await fetchJson(`${ilink}/__fake/messages`, { from: 'wx-owner', text: '你好', context_token: 'ctx-owner' });
    await eventually(
      async () => {
        assert.equal((await telegramSent()).length >= 1, true, 'telegram answer');
        assert.equal((await slackSent()).length >= 1, true, 'slack answer');
        assert.ok((await feishuRequests()).some((r) => r.path === '/open-apis/im/v1/messages/om_owner_1/reply'), 'feishu answer');
        assert.equal((await wechatSent()).length >= 1, true, 'wechat answer');
      },
      { timeout: 60000, interval: 200 },
    );

    await withPage({ path: '/channels/telegram' }, async (page) => {
      await eventually(async () => assert.match(await tabText(page, 'telegram'), /主动推送：已记录会话/), { timeout: 20000 });
      await page.click('.channel-tab[data-channel="telegram"] button:text("发送测试消息")');
      await toastIs(page, '推送成功（已送达 1 个通道）');
      assert.ok((await telegramSent()).some((t) => /^\S+ Telegram channel is online\.$/.test(t)));

      await page.click('.cfg-rail-item[data-tab="overview"]');
      const push = '桌面发信台推送测试：今天 17:00 前确认报价';
      await page.selectOption('#channel-push-target', 'all');
      await page.fill('#channel-push-text', push);
      await page.click('.channel-desk button:text("立即发送")');
      await toastIs(page, '推送成功（已送达 4 个通道）');
      assert.equal(await page.inputValue('#channel-push-text'), '');
      assert.ok((await telegramSent()).includes(push), 'telegram');
      assert.ok((await slackSent()).includes(push), 'slack');
      assert.ok((await feishuSent()).some((c) => c.includes(push)), 'feishu');
      assert.ok((await wechatSent()).includes(push), 'wechat');
    });
    const wechatPush = (await ilinkState()).sent.find((b) => b.msg.item_list[0].text_item?.text.includes('桌面发信台'));
    assert.equal(wechatPush.msg.context_token, 'ctx-owner');
    assert.equal(wechatPush.msg.to_user_id, 'wx-owner');
  });
});
