// The Telegram and Slack stand-ins the channel tests use, proved against the
// platforms' own client libraries: grammy against the fake Bot API, and
// @slack/web-api with @slack/socket-mode against the fake Slack. Each test
// starts its fake as a program of its own (built into ORVI_FAKE_BIN_DIR).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import readline from 'node:readline';
import { test } from 'node:test';

import { LogLevel, SocketModeClient } from '@slack/socket-mode';
import { WebClient } from '@slack/web-api';
import { Bot } from 'grammy';

const binDir = process.env.ORVI_FAKE_BIN_DIR;
if (!binDir) throw new Error('ORVI_FAKE_BIN_DIR is not set');

// Starts a fake and reads the line with its addresses; it ends when its
// standard input closes.
async function startFake(t, name, args) {
  const child = spawn(path.join(binDir, name), args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = once(child, 'exit');
  t.after(async () => {
    child.stdin.end();
    await exited;
  });
  const lines = readline.createInterface({ input: child.stdout });
  const first = await Promise.race([
    once(lines, 'line').then(([line]) => line),
    exited.then(([code]) => {
      throw new Error(`${name} ended before it served (status ${code})`);
    }),
  ]);
  return JSON.parse(first);
}

async function getJson(url) {
  const res = await fetch(url);
  assert.equal(res.status, 200, url);
  return res.json();
}

async function postJson(url, body) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  assert.equal(res.status, 200, url);
  return res.json();
}

test('grammy reads the bot, receives an update and answers it through the fake Bot API', async (t) => {
  const token = '123456:AAbbCCddEEffGGhhIIjj';
  const { api_base: base } = await startFake(t, 'fake-telegram-server', [token, '4242', 'Orvi_Bot']);
  const bot = new Bot(token, { client: { apiRoot: base } });

  const me = await bot.api.getMe();
  assert.equal(me.id, 4242);
  assert.equal(me.username, 'Orvi_Bot');
  assert.equal(me.is_bot, true);

  const received = new Promise((resolve) => {
    bot.on('message:text', async (ctx) => {
      await ctx.reply(`pong: ${ctx.message.text}`);
      resolve(ctx.message);
    });
  });
  const { update_id: id } = await postJson(`${base}/__fake/updates`, {
    message: {
      message_id: 5,
      from: { id: 111, is_bot: false, first_name: 'Owner' },
      chat: { id: 111, type: 'private' },
      date: 1700000000,
      text: 'ping',
    },
  });
  const running = bot.start({ timeout: 2 });
  const message = await received;
  await bot.stop();
  await running;

  assert.equal(message.text, 'ping');
  assert.equal(message.chat.id, 111);
  const calls = await getJson(`${base}/__fake/calls`);
  const sent = calls.filter((c) => c.method === 'sendMessage');
  assert.equal(sent.length, 1);
  assert.equal(sent[0].params.chat_id, 111);
  assert.equal(sent[0].params.text, 'pong: ping');
  // grammy confirms what it handled by asking for the next offset.
  assert.ok(calls.some((c) => c.method === 'getUpdates' && c.params.offset === id + 1));
  assert.ok(calls.every((c) => c.token === token));
});

test('a wrong token is refused the way the Bot API refuses it', async (t) => {
  const { api_base: base } = await startFake(t, 'fake-telegram-server', ['1:right', '1', 'b']);
  const bot = new Bot('1:wrong', { client: { apiRoot: base } });
  await assert.rejects(bot.api.getMe(), (err) => err.error_code === 401 && /Unauthorized/.test(err.description));
});

test('the Slack clients check the token, post, connect and acknowledge an envelope', async (t) => {
  const botToken = 'xoxb-1111-2222-AbCdEfGhIjKl';
  const appToken = 'xapp-1-A0ORVI-3333-MnOpQrStUv';
  const { api_base: base } = await startFake(t, 'fake-slack-server', [botToken, appToken]);
  const slackApiUrl = `${base}/`;
  const control = base.replace(/\/api$/, '');

  const web = new WebClient(botToken, { slackApiUrl, retryConfig: { retries: 0 } });
  const auth = await web.auth.test();
  assert.equal(auth.user_id, 'UORVIBOT');
  assert.equal(auth.team, 'Orvi Test Team');
  const posted = await web.chat.postMessage({ channel: 'D111', text: 'hello' });
  assert.equal(posted.channel, 'D111');
  assert.match(posted.ts, /^\d+\.\d+$/);
  await web.chat.update({ channel: 'D111', ts: posted.ts, text: 'hello again' });
  await assert.rejects(
    new WebClient('xoxb-wrong', { slackApiUrl, retryConfig: { retries: 0 } }).auth.test(),
    (err) => err.data?.error === 'invalid_auth',
  );

  const client = new SocketModeClient({
    appToken,
    logLevel: LogLevel.ERROR,
    clientOptions: { slackApiUrl, retryConfig: { retries: 0 } },
  });
  const received = new Promise((resolve) => {
    client.on('message', async ({ event, ack }) => {
      await ack();
      resolve(event);
    });
  });
  await client.start();
  const { envelope_id: envelopeId } = await postJson(`${control}/__fake/envelope`, {
    type: 'events_api',
    payload: {
      type: 'event_callback',
      event_id: 'Ev1',
      event: { type: 'message', channel: 'D111', channel_type: 'im', user: 'U111', text: 'hi', ts: '1700000000.000100' },
    },
  });

  const event = await received;
  assert.equal(event.text, 'hi');
  assert.equal(event.user, 'U111');
  assert.deepEqual(await getJson(`${control}/__fake/ack/${envelopeId}`), { acknowledged: true });
  const calls = await getJson(`${control}/__fake/calls`);
  const opened = calls.filter((c) => c.method === 'apps.connections.open');
  assert.ok(opened.length >= 1);
  assert.ok(opened.every((c) => c.token === appToken));
  assert.equal(calls.find((c) => c.method === 'chat.update').params.text, 'hello again');
  await client.disconnect();
});

test('grammy sends a keyboard, handles its press, edits the buttons away and fetches a file', async (t) => {
  const token = '123456:AAbbCCddEEffGGhhIIjj';
  const { api_base: base } = await startFake(t, 'fake-telegram-server', [token, '4242', 'Orvi_Bot']);
  const bot = new Bot(token, { client: { apiRoot: base } });

  const keyboard = { inline_keyboard: [[{ text: '确认执行 (1)', callback_data: 'apply:7' }]] };
  const sent = await bot.api.sendMessage(111, '答复', { reply_markup: keyboard });
  assert.deepEqual(sent.reply_markup, keyboard);
  await assert.rejects(
    bot.api.sendMessage(111, 'x', { reply_markup: { inline_keyboard: [[{ text: 'A', callback_data: 'x'.repeat(65) }]] } }),
    (err) => err.error_code === 400 && /BUTTON_DATA_INVALID/.test(err.description),
  );
  await assert.rejects(bot.api.sendMessage(111, '长'.repeat(4097)), (err) => /too long/.test(err.description));

  const pressed = new Promise((resolve) => {
    bot.on('callback_query:data', async (ctx) => {
      await ctx.answerCallbackQuery({ text: '已确认执行 1 项变更' });
      await ctx.editMessageText('答复\n\n[已确认执行 1 项变更]');
      resolve(ctx.callbackQuery);
    });
  });
  await postJson(`${base}/__fake/updates`, {
    callback_query: {
      id: 'q1',
      from: { id: 111, is_bot: false, first_name: 'Owner' },
      message: { message_id: sent.message_id, chat: { id: 111, type: 'private' }, date: 1700000000, text: '答复' },
      chat_instance: '1',
      data: 'apply:7',
    },
  });
  const running = bot.start({ timeout: 2 });
  const query = await pressed;
  await bot.stop();
  await running;
  assert.equal(query.data, 'apply:7');
  // An edit without a keyboard takes the buttons away, and one that
  // changes nothing is refused.
  assert.deepEqual(await getJson(`${base}/__fake/message?chat_id=111&message_id=${sent.message_id}`), {
    text: '答复\n\n[已确认执行 1 项变更]',
  });
  await assert.rejects(
    bot.api.editMessageText(111, sent.message_id, '答复\n\n[已确认执行 1 项变更]'),
    (err) => /not modified/.test(err.description),
  );
  const answers = (await getJson(`${base}/__fake/calls`)).filter((c) => c.method === 'answerCallbackQuery');
  assert.equal(answers[0].params.callback_query_id, 'q1');

  const added = await fetch(`${base}/__fake/files/voice-1`, { method: 'POST', body: 'OGGDATA' });
  assert.equal(added.status, 200);
  const file = await bot.api.getFile('voice-1');
  assert.equal(file.file_size, 7);
  const download = await fetch(`${base}/file/bot${token}/${file.file_path}`);
  assert.equal(await download.text(), 'OGGDATA');
});

test('the Slack Web API client posts and updates Block Kit messages, and broken blocks are refused', async (t) => {
  const botToken = 'xoxb-1111-2222-AbCdEfGhIjKl';
  const appToken = 'xapp-1-A0ORVI-3333-MnOpQrStUv';
  const { api_base: base } = await startFake(t, 'fake-slack-server', [botToken, appToken]);
  const control = base.replace(/\/api$/, '');
  const web = new WebClient(botToken, { slackApiUrl: `${base}/`, retryConfig: { retries: 0 } });

  const blocks = [
    { type: 'section', text: { type: 'mrkdwn', text: '答复 &amp; more' } },
    {
      type: 'actions',
      elements: [
        { type: 'button', style: 'primary', action_id: 'orvi_apply_actions', value: 'apply:7', text: { type: 'plain_text', text: 'Confirm (1)' } },
        { type: 'button', action_id: 'orvi_save_memory', value: 'mem:7:0', text: { type: 'plain_text', text: 'Save Memory' } },
      ],
    },
    { type: 'context', elements: [{ type: 'mrkdwn', text: 'Orvi' }] },
  ];
  const posted = await web.chat.postMessage({ channel: 'D111', text: '答复 &amp; more', blocks });
  let shown = await getJson(`${control}/__fake/message?channel=D111&ts=${posted.ts}`);
  assert.deepEqual(shown.blocks, blocks);

  const plain = [{ type: 'section', text: { type: 'mrkdwn', text: '答复\n\n_[Applied 1 action(s)]_' } }];
  await web.chat.update({ channel: 'D111', ts: posted.ts, text: '答复', blocks: plain });
  shown = await getJson(`${control}/__fake/message?channel=D111&ts=${posted.ts}`);
  assert.deepEqual(shown.blocks, plain);

  for (const broken of [
    [{ type: 'section', text: { type: 'mrkdwn', text: 'x'.repeat(3001) } }],
    [{ type: 'actions', elements: [{ type: 'button', action_id: 'a', value: 'v', text: { type: 'mrkdwn', text: 'A' } }] }],
  ]) {
    await assert.rejects(
      web.chat.postMessage({ channel: 'D111', text: 'x', blocks: broken }),
      (err) => err.data?.error === 'invalid_blocks',
    );
  }
});
