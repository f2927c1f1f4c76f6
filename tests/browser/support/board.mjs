// The real service prepared for the page-level end-to-end tests: a fresh
// home past its first-run wizard with an empty board, records stored
// through the API, and pages opened on it that fail on any script error.
import assert from 'node:assert/strict';

import { openPage } from './browser.mjs';
import { startService } from './service.mjs';

// The fake agy answers every request with this reply and no actions.
export const ASSISTANT_REPLY = '项目当前推进正常，关键卡点在首页设计。';
const SERVICE_ENV = {
  ORVI_FAKE_REPLY: JSON.stringify({ reply: ASSISTANT_REPLY, actions: [] }),
  ORVI_FAKE_VERSION: '1.0.0',
};

// Today plus `days` as YYYY-MM-DD; the service and the browser both keep UTC.
export function dateIn(days) {
  const d = new Date();
  d.setUTCHours(0, 0, 0, 0);
  d.setUTCDate(d.getUTCDate() + days);
  return d.toISOString().slice(0, 10);
}

export async function call(service, method, p, body) {
  const res = await fetch(service.origin + p, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const data = await res.json();
  assert.ok(res.ok, `${method} ${p}: ${res.status} ${JSON.stringify(data)}`);
  return data;
}

// extraEnv: more variables for this service (fakes' settings and the like).
export async function emptyBoard(extraEnv = {}) {
  const service = await startService({ ...SERVICE_ENV, ...extraEnv });
  try {
    await call(service, 'PATCH', '/api/settings', { onboarding_completed: 'true' });
    const { tasks } = await call(service, 'GET', '/api/bootstrap');
    for (const t of tasks) await call(service, 'DELETE', `/api/tasks/${encodeURIComponent(t.id)}`);
  } catch (err) {
    await service.stop();
    throw err;
  }
  return service;
}

export async function createTask(service, fields) {
  return (await call(service, 'POST', '/api/tasks', { sector: '个人事务', owner: 'Ilvo', ...fields })).task;
}

export async function storedTask(service, id) {
  return (await call(service, 'GET', `/api/tasks/${encodeURIComponent(id)}`)).task;
}

// Start-up has drawn the page once the title names the bot.
export async function ready(page) {
  await page.waitForFunction(() => / \| /.test(document.title), null, { timeout: 15000 });
}

// Runs `body` with a page opened at `path`; failures carry the page's errors
// and the service's output, and a script error fails the test.
export async function withPage(browser, service, { path = '/', viewport } = {}, body) {
  const handle = await openPage(browser, { fakes: false, clockTime: null, viewport: viewport ?? { width: 1440, height: 900 } });
  try {
    await handle.page.goto(service.origin + path);
    await ready(handle.page);
    await body(handle.page);
    handle.assertNoErrors();
  } catch (err) {
    if (handle.errors.length && err instanceof Error) err.message += `\npage errors:\n${handle.errors.join('\n')}`;
    if (err instanceof Error) err.message += `\nservice output:\n${service.output().slice(-3000)}`;
    throw err;
  } finally {
    await handle.close();
  }
}
