// Every view of the overview, tasks and projects pages on the real
// `orvi serve`, on a board that fills each of them: no serious or critical
// accessibility violation (axe-core) in the theme under test, screenshots at
// 1440×900 and 800×900 in the test artifacts, and no script error in either
// language. ORVI_VIEWS_THEME picks one theme (CTest runs each on its own);
// without it both run.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { AxeBuilder } from '@axe-core/playwright';

import { call, createTask, dateIn, emptyBoard, ready, withPage } from './support/board.mjs';
import { launchBrowser } from './support/browser.mjs';
import { artifactsDir } from './support/env.mjs';

const THEMES = process.env.ORVI_VIEWS_THEME ? [process.env.ORVI_VIEWS_THEME] : ['light', 'dark'];
const WIDE = { width: 1440, height: 900 };
const NARROW = { width: 800, height: 900 };

let browser;
let service;
let projectId;
let taskId;
before(async () => {
  browser = await launchBrowser();
  service = await emptyBoard();
  const { project } = await call(service, 'POST', '/api/projects', { name: '官网改版', slug: 'web', sector: '产品研发', goal: '三月上线' });
  projectId = project.id;
  taskId = (await createTask(service, { title: '首页设计', quad: 'q1', projectId, status: 'blocked', sector: '产品研发' })).id;
  await createTask(service, { title: '昨天该交的', quad: 'q1', dueDate: dateIn(-1), projectId });
  await createTask(service, { title: '今天交付', quad: 'q2', dueDate: dateIn(0), due: '今日' });
  await createTask(service, { title: '下周评审', quad: 'q3', due: '下周' });
  await createTask(service, { title: '早已完成', quad: 'q4', status: 'done', projectId });
  await call(service, 'PATCH', `/api/tasks/${taskId}`, { addDoneItem: '出了两版稿' });
  await call(service, 'POST', `/api/tasks/${taskId}/updates`, { content: '等设计评审', source: 'manual' });
  await call(service, 'POST', '/api/memories', { category: 'decision', title: '官网改版只做中文版', content: '英文版放到下季度', pinned: true });
  await call(service, 'POST', '/api/reminders', { kind: 'custom', title: '给设计师回电', body: '确认排期', remindAt: `${dateIn(1)} 09:00`, status: 'pending' });
  await call(service, 'POST', '/api/assistant/brief');
});
after(async () => {
  await service?.stop();
  await browser?.close();
});

// Each view: where it lives, what shows it is drawn, and what opens on it.
const views = () => [
  { name: 'overview', path: '/overview', ready: '.figure-card' },
  { name: 'tasks-matrix', path: '/tasks/matrix', ready: '.quad-column' },
  { name: 'tasks-timeboard', path: '/tasks/timeboard', ready: '.time-column' },
  { name: 'tasks-priority', path: '/tasks/priority', ready: '.priority-row' },
  { name: 'tasks-sectors', path: '/tasks/sectors', ready: '.task-group' },
  { name: 'tasks-projects', path: '/tasks/projects', ready: '.task-group' },
  { name: 'project-overview', path: `/projects/${projectId}`, ready: '.info-grid' },
  { name: 'project-tasks', path: `/projects/${projectId}?tab=tasks`, ready: '.tab-panel .task-card' },
  { name: 'project-updates', path: `/projects/${projectId}?tab=updates`, ready: '.timeline-row' },
  { name: 'project-knowledge', path: `/projects/${projectId}?tab=knowledge`, ready: '.memory-tile' },
  { name: 'project-autopilot', path: `/projects/${projectId}?tab=autopilot`, ready: '.templates' },
  { name: 'loose-tasks', path: '/projects/none', ready: '.project-head-card' },
  {
    name: 'task-drawer',
    path: '/tasks/matrix',
    ready: '.quad-column',
    open: async (page) => {
      await page.click(`.task-card[data-task-id="${taskId}"]`);
      await page.waitForSelector('#task-drawer:not(.hidden) #d-updates-list .update-row');
    },
  },
  {
    name: 'create-modal',
    path: '/tasks/matrix',
    ready: '.quad-column',
    open: async (page) => {
      await page.click('.new-task-btn');
      await page.waitForSelector('#create-modal:not(.hidden)');
    },
  },
  {
    name: 'project-modal',
    path: `/projects/${projectId}`,
    ready: '.info-grid',
    open: async (page) => {
      await page.click('.project-actions button:text("编辑")');
      await page.waitForSelector('#project-modal:not(.hidden)');
    },
  },
];

async function show(page, view) {
  await page.goto(service.origin + view.path);
  await ready(page);
  await page.waitForSelector(view.ready);
  if (view.open) await view.open(page);
  await settled(page);
}

// Colours and layout are read once the running transitions have ended.
async function settled(page) {
  // Two frames, so that a change just made has started its transitions.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect && a.effect.getTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => {})),
    ),
  );
}

async function seriousViolations(page) {
  const { violations } = await new AxeBuilder({ page }).analyze();
  return violations
    .filter((v) => v.impact === 'critical' || v.impact === 'serious')
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

for (const theme of THEMES) {
  describe(`the ${theme} theme`, () => {
    test('no serious accessibility violation on any view; a screenshot of each at both sizes', async () => {
      await call(service, 'PATCH', '/api/settings', { ui_theme: theme, ui_lang: 'zh-CN' });
      await fs.mkdir(artifactsDir, { recursive: true });
      const shot = (page, view, size) =>
        page.screenshot({
          path: path.join(artifactsDir, `pages-${view.name}-${theme}-${size.width}x${size.height}.png`),
          // The narrow frame scrolls the page, the wide one the view stage.
          fullPage: size === NARROW,
        });
      await withPage(browser, service, { viewport: WIDE }, async (page) => {
        assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
        for (const view of views()) {
          await show(page, view);
          assert.deepEqual(await seriousViolations(page), [], view.name);
          await shot(page, view, WIDE);
          // The narrow frame is the same markup laid out in one column.
          await page.setViewportSize(NARROW);
          await settled(page);
          await shot(page, view, NARROW);
          await page.setViewportSize(WIDE);
        }
      });
    });

    test('in English every view draws without a script error', async () => {
      await call(service, 'PATCH', '/api/settings', { ui_theme: theme, ui_lang: 'en-US' });
      await withPage(browser, service, {}, async (page) => {
        assert.equal(await page.evaluate(() => document.documentElement.lang), 'en-US');
        for (const view of views()) await show(page, view);
        assert.equal(await page.locator('.nav-item[data-page="projects"] .nav-label').textContent(), 'Projects');
      });
    });
  });
}
