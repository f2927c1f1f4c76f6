// Records in the shapes the local service answers with, and a harness that
// opens the workbench against the scripted server with the page fakes in
// place.
import { openPage } from './browser.mjs';
import { startServer } from './server.mjs';

export const NOW = '2026-03-04T09:00:00Z';

export function settings(overrides = {}) {
  return {
    ai_provider: 'agy',
    asr_mode: 'browser',
    bot_name: 'Orvi',
    owner_name: 'Ilvo',
    bot_avatar_preset: 'aria',
    bot_style: 'chief_of_staff',
    onboarding_completed: 'true',
    ui_lang: 'zh-CN',
    ui_theme: 'light',
    api_key: '',
    api_key_set: false,
    api_model: 'qwen-plus',
    ...overrides,
  };
}

export function task(id, title, overrides = {}) {
  return {
    id,
    quad: 'q2',
    sector: '个人事务',
    title,
    owner: 'Ilvo',
    due: '',
    dueDate: '',
    status: 'open',
    priority: 0,
    note: '',
    doneItems: [],
    sourceLink: '',
    createdAt: NOW,
    updatedAt: NOW,
    updateCount: 0,
    ...overrides,
  };
}

export function project(id, name, overrides = {}) {
  return {
    id,
    name,
    slug: '',
    sector: '',
    status: 'active',
    color: '#4f46e5',
    owner: 'Ilvo',
    dueDate: '',
    goal: '',
    mountAlias: '',
    externalSource: '',
    externalId: '',
    createdAt: NOW,
    updatedAt: NOW,
    totalTasks: 0,
    openTasks: 0,
    doneTasks: 0,
    blockedTasks: 0,
    ...overrides,
  };
}

export function memory(id, title, overrides = {}) {
  return {
    id,
    category: 'context',
    title,
    content: `${title} 的内容`,
    pinned: false,
    source: 'manual',
    createdAt: NOW,
    updatedAt: NOW,
    ...overrides,
  };
}

export function mount(id, alias, overrides = {}) {
  return {
    id,
    alias,
    path: `/srv/${alias}`,
    description: '',
    enabled: true,
    exists: true,
    createdAt: NOW,
    ...overrides,
  };
}

export function mcpApp(id, name, overrides = {}) {
  return { id, name, description: '', enabled: true, tools: [{ name: 'search' }], ...overrides };
}

export function message(id, role, content, overrides = {}) {
  return {
    id,
    role,
    inputMode: 'text',
    content,
    actions: [],
    applied: 1,
    canUndo: false,
    engine: role === 'assistant' ? 'agy' : '',
    createdAt: NOW,
    ...overrides,
  };
}

export function createTaskAction(title, overrides = {}) {
  return { type: 'create_task', summary: `新建 ${title}`, title, quad: 'q2', sector: '个人事务', ...overrides };
}

export function stats(tasks = []) {
  const open = tasks.filter((t) => t.status !== 'done').length;
  return {
    total: tasks.length,
    open,
    done: tasks.length - open,
    blocked: tasks.filter((t) => t.status === 'blocked').length,
    partialProgress: 0,
    mountsCount: 0,
    memoriesCount: 0,
    projectsCount: 0,
    activeProjectsCount: 0,
    activeAlertsCount: 0,
    byQuad: { q1: 0, q2: 0, q3: 0, q4: 0 },
    bySector: {},
  };
}

export function engine(overrides = {}) {
  const agy = { ok: true, version: '1.4.2 (build 7)', path: '/usr/bin/agy', label: 'Antigravity CLI (agy)' };
  return { activeProvider: 'agy', agy, clis: { agy }, apiConfigured: false, apiModel: 'qwen-plus', ...overrides };
}

// A bootstrap record; lists default to empty, so a test names what it needs.
export function bootstrap(overrides = {}) {
  const tasks = overrides.tasks ?? [];
  return {
    app: 'orvi',
    version: '2026.03.01-v0.9.5',
    dbPath: '/tmp/orvi.db',
    sectors: ['经营管理', '产品研发', '个人事务'],
    projects: [],
    tasks,
    stats: stats(tasks),
    recentUpdates: [],
    messages: [],
    mounts: [],
    memories: [],
    reviews: [],
    reminders: [],
    mcpApps: [],
    bridge: null,
    autostart: null,
    engine: engine(),
    ...overrides,
    settings: settings(overrides.settings),
  };
}

// Opens the workbench at `path` with the given bootstrap record and extra
// routes; waits until start-up has drawn the page (the script sets the
// document title once it has the settings). Returns the page, the server
// and helpers; `close()` releases both and fails on page errors.
export async function openWorkbench(browser, options = {}) {
  const {
    path = '/',
    boot = bootstrap(),
    routes = {},
    fakes,
    storage,
    viewport,
    clockTime,
    timezoneId,
    waitReady = true,
  } = options;
  const server = await startServer({
    'GET /api/bootstrap': boot,
    'GET /api/notes': { notes: [], inbox: [] },
    'GET /api/system/update': { update: { currentVersion: boot.version, updateAvailable: false } },
    'GET /api/settings': { settings: boot.settings, engine: boot.engine },
    'PATCH /api/settings': (r) => ({ settings: { ...boot.settings, ...(r.json ?? {}) }, engine: boot.engine }),
    'GET /api/bridge/status': { bridge: { reachable: false, connectedCount: 0, channels: [] } },
    ...routes,
  });
  const handle = await openPage(browser, { viewport, fakes, storage, clockTime, timezoneId });
  const { page } = handle;
  try {
    await page.goto(server.origin + path);
    if (waitReady) await page.waitForFunction(() => / \| /.test(document.title), null, { timeout: 10000 });
  } catch (err) {
    await handle.close();
    await server.close();
    throw err;
  }
  return {
    page,
    server,
    errors: handle.errors,
    // The requests the page started, in order, as the page saw them.
    fetchLog: () => page.evaluate(() => window.__orviTest.fetchLog.map((e) => `${e.method} ${e.path}`)),
    countFetches: async (method, pathname) =>
      (await page.evaluate(() => window.__orviTest.fetchLog)).filter(
        (e) => e.method === method && e.path.split('?')[0] === pathname,
      ).length,
    emit: (type, data) => page.evaluate(([t, d]) => window.__orviTest.emit(t, d), [type, data]),
    toast: () => page.locator('#toast'),
    async close() {
      try {
        handle.assertNoErrors();
      } finally {
        await handle.close();
        await server.close();
      }
    },
  };
}

// Runs `body` against an opened workbench and always closes it; page errors
// fail the test after the body's own assertions.
export async function withWorkbench(browser, options, body) {
  const wb = await openWorkbench(browser, options);
  let failed = false;
  try {
    await body(wb);
  } catch (err) {
    failed = true;
    if (wb.errors.length && err instanceof Error) err.message += `\npage errors:\n${wb.errors.join('\n')}`;
    throw err;
  } finally {
    if (failed) {
      await wb.close().catch(() => {});
    } else {
      await wb.close();
    }
  }
}
