// The fake Feishu/Lark open platform (tests/fakes/fake_feishu_server.h)
// against the platform's own client library: its REST client gets a tenant
// token and replies to a message, its WSClient opens the long connection,
// receives one "im.message.receive_v1" event and answers it with a response
// frame. If the fake drifted from the platform's protocol, the library would
// not get this far.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { after, before, test } from 'node:test';

import * as lark from '@larksuiteoapi/node-sdk';

const appId = 'cli_a1b2c3d4e5f60718';
const appSecret = 'fake-app-secret';

let fake;
let base;

before(async () => {
  const program = process.env.ORVI_FAKE_FEISHU_SERVER;
  assert.ok(program, 'ORVI_FAKE_FEISHU_SERVER names the fake program');
  fake = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  for await (const chunk of fake.stdout) {
    out += chunk;
    if (out.includes('\n')) break;
  }
  base = out.trim();
  assert.match(base, /^http:\/\/127\.0\.0\.1:\d+$/);
});

after(async () => {
  if (!fake) return;
  fake.stdin.end();
  if (fake.exitCode === null) await once(fake, 'exit');
});

const quiet = { loggerLevel: lark.LoggerLevel.error };

async function eventually(check, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > end) throw err;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function control(method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

test('the REST client gets a tenant token from the fake', async () => {
  const client = new lark.Client({ appId, appSecret, domain: base, ...quiet });
  const res = await client.auth.v3.tenantAccessToken.internal({
    data: { app_id: appId, app_secret: appSecret },
  });
  assert.equal(res.code, 0);
  assert.match(res.tenant_access_token, /^t-fake-\d+$/);
  assert.ok(res.expire > 0);
});

test('the WSClient receives an event over the long connection and answers it', async () => {
  const client = new lark.Client({ appId, appSecret, domain: base, ...quiet });
  const received = [];
  const dispatcher = new lark.EventDispatcher({ ...quiet }).register({
    'im.message.receive_v1': async (data) => {
      received.push(data);
      await client.im.message.reply({
        path: { message_id: data.message.message_id },
        data: { msg_type: 'text', content: JSON.stringify({ text: '收到' }) },
      });
      return { handled: true };
    },
  });
  const ws = new lark.WSClient({ appId, appSecret, domain: base, ...quiet });
  try {
    await ws.start({ eventDispatcher: dispatcher });

    const event = {
      schema: '2.0',
      header: { event_id: 'ev-node-1', event_type: 'im.message.receive_v1', app_id: appId },
      event: {
        sender: { sender_id: { open_id: 'ou_node' }, sender_type: 'user' },
        message: {
          message_id: 'om_node_1',
          chat_id: 'oc_node',
          chat_type: 'p2p',
          message_type: 'text',
          content: JSON.stringify({ text: 'hello from the fake' }),
        },
      },
    };
    // The socket may still be opening: the fake answers 409 until it is.
    const pushed = await eventually(async () => {
      const r = await control('POST', '/fake/events', { event, parts: 2 });
      assert.equal(r.status, 200, JSON.stringify(r.body));
      return r.body.message_id;
    });

    const response = await control('GET', `/fake/responses/${pushed}`);
    assert.equal(response.status, 200);
    assert.equal(response.body.payload.code, 200);
    assert.deepEqual(response.body.payload.answer, { handled: true });
    assert.equal(response.body.headers.message_id, pushed);
    assert.ok('biz_rt' in response.body.headers);

    assert.equal(received.length, 1);
    assert.equal(received[0].message.message_id, 'om_node_1');
    assert.equal(JSON.parse(received[0].message.content).text, 'hello from the fake');

    const requests = (await control('GET', '/fake/requests')).body;
    const reply = requests.find((r) => r.path === '/open-apis/im/v1/messages/om_node_1/reply');
    assert.ok(reply, JSON.stringify(requests));
    assert.match(reply.authorization, /^Bearer t-fake-\d+$/);
    assert.equal(JSON.parse(reply.body).msg_type, 'text');
  } finally {
    ws.close({ force: true });
  }
});
