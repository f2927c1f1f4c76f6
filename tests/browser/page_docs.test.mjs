// The documents page and the folder picker against a scripted service:
// entering the page on the first mount, listing folders, previews (HTML and
// PDF never fetched), the search across mounts, opening a hit from another
// page, removing mounts, and the picker's system dialog, local folder
// browser, alias rules and batch mount.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { hold, reply } from './support/server.mjs';
import { eventually, settle } from './support/wait.mjs';
import { bootstrap, mount, stats, withWorkbench } from './support/workbench.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const text = async (page, selector) => ((await page.locator(selector).first().textContent()) ?? '').trim();
const texts = (page, selector) => page.locator(selector).evaluateAll((els) => els.map((e) => e.textContent.trim()));

const MOUNTS = [mount(1, 'docs', { description: '团队文档' }), mount(2, 'old', { exists: false })];

const entry = (alias, relPath, isDir, size = 0) => ({
  name: relPath.split('/').pop(),
  relPath,
  isDir,
  size,
  url: isDir ? '' : `/mounts/${alias}/${relPath}`,
});

// The browse answers of a small folder tree under "docs".
function browse(r) {
  const folder = r.query.path ?? '';
  const alias = r.path.split('/')[3];
  if (alias === 'docs' && folder === '') return { path: '', entries: [entry('docs', 'team', true), entry('docs', 'index.html', false, 900), entry('docs', 'readme.md', false, 2048)] };
  if (alias === 'docs' && folder === 'team') return { path: 'team', entries: [entry('docs', 'team/a.md', false, 10), entry('docs', 'team/plan.PDF', false, 5)] };
  if (alias === 'old') return reply(400, { error: '目录不存在' });
  return { path: folder, entries: [] };
}

const routes = (extra = {}) => ({
  'GET /api/mounts/*': (r) => {
    if (r.path.endsWith('/browse')) return browse(r);
    if (r.path.endsWith('/preview')) return { alias: 'docs', path: r.query.path, ext: '.md', content: `内容 ${r.query.path}`, url: `/mounts/docs/${r.query.path}` };
    return undefined;
  },
  ...extra,
});

describe('documents page', () => {
  test('entering lists the first mount\'s root and replaces the address; folders open and go up', async () => {
    await withWorkbench(browser, { path: '/mounts', boot: bootstrap({ mounts: MOUNTS }), routes: routes() }, async ({ page, server }) => {
      await eventually(async () => assert.equal(await page.evaluate(() => location.pathname), '/docs/docs'));
      assert.equal(await page.evaluate(() => history.length - window.__orviTest.historyAtStart), 0, 'replaced, not pushed');
      assert.equal(await page.title(), '挂载资料 · @docs | Orvi');
      assert.equal(await text(page, '.docs-rail-head'), '已挂载资料源（2）');
      assert.deepEqual(await texts(page, '.docs-mount-alias'), ['@docs', '@old']);
      assert.deepEqual(await texts(page, '.docs-mount .tag'), ['已挂载', '目录缺失']);
      assert.deepEqual(await texts(page, '.docs-mount-desc'), ['团队文档', '本地挂载资料目录（自动注入 agy --add-dir）']);
      assert.deepEqual(await texts(page, '.docs-entry'), ['team/目录', 'index.html900 B', 'readme.md2.0 KB']);
      assert.equal(await text(page, '.docs-crumb'), '@docs/');
      assert.equal(await text(page, '.docs-preview-empty strong'), '文档预览');

      await page.locator('.docs-entry', { hasText: 'team' }).click();
      await eventually(async () => assert.equal(await text(page, '.docs-crumb'), '@docs/team'));
      assert.equal(await page.evaluate(() => location.pathname + location.search), '/docs/docs?path=team');
      await page.locator('.docs-files .btn', { hasText: '上一级' }).click();
      await eventually(async () => assert.equal(await text(page, '.docs-crumb'), '@docs/'));
      assert.deepEqual(server.calls('GET', '/api/mounts/docs/browse').map((r) => r.query.path), ['', 'team', '']);

      await page.locator('.docs-mount-main', { hasText: '@old' }).click();
      await eventually(async () => assert.equal(await text(page, '#toast'), '读取目录失败：目录不存在'));
      assert.equal(await text(page, '.docs-empty'), '当前目录为空');
    });
  });

  test('a text file is previewed; HTML and PDF files are never fetched', async () => {
    await withWorkbench(browser, { path: '/docs/docs?path=team', boot: bootstrap({ mounts: MOUNTS }), routes: routes() }, async ({ page, server }) => {
      await eventually(async () => assert.equal(await text(page, '.docs-crumb'), '@docs/team'));
      await page.locator('.docs-entry', { hasText: 'a.md' }).click();
      await eventually(async () => assert.equal(await text(page, '.docs-preview-text'), '内容 team/a.md'));
      assert.equal(await text(page, '.docs-preview .docs-pane-title'), '@docs/team/a.md');
      assert.equal(await page.getAttribute('.docs-preview a', 'href'), '/mounts/docs/team/a.md');
      assert.equal(await page.getAttribute('.docs-preview a', 'target'), '_blank');

      await page.locator('.docs-entry', { hasText: 'plan.PDF' }).click();
      await eventually(async () =>
        assert.equal(await page.locator('.docs-preview-text').textContent(), '该文件为 PDF 文档。\n请点击右上角「新标签打开」获得完整页面渲染。'),
      );
      await page.evaluate(() => previewMountFile('docs', 'index.html'));
      await eventually(async () => assert.match(await text(page, '.docs-preview-text'), /^该文件为 HTML 文档。/));
      assert.deepEqual(server.calls('GET', '/api/mounts/docs/preview').map((r) => r.query.path), ['team/a.md']);

      server.route('GET /api/mounts/*', (r) => (r.path.endsWith('/preview') ? reply(400, { error: '文件过大' }) : browse(r)));
      await page.locator('.docs-entry', { hasText: 'a.md' }).click();
      await eventually(async () => assert.equal(await text(page, '.docs-preview-text'), '文件过大'));
    });
  });

  test('search across mounts: Enter shows the hits, a hit opens its folder and file, and back to browsing', async () => {
    const hits = [{ alias: 'docs', name: 'a.md', relPath: 'team/a.md', snippet: '…季度目标…', url: '/mounts/docs/team/a.md' }];
    await withWorkbench(
      browser,
      {
        path: '/docs',
        boot: bootstrap({ mounts: MOUNTS }),
        routes: routes({ 'GET /api/mounts/search': (r) => ({ hits: r.query.q === '季度目标' ? hits : [] }) }),
      },
      async ({ page, server }) => {
        await eventually(async () => assert.equal(await text(page, '.docs-crumb'), '@docs/'));
        await page.fill('#docs-search', ' 季度目标 ');
        await page.press('#docs-search', 'Enter');
        await eventually(async () => assert.equal(await text(page, '.docs-search-results .docs-pane-title'), '全挂载资料检索结果（1 条）'));
        assert.equal(await text(page, '.docs-hit-path'), '@docs/team/a.md');
        assert.equal(await page.getAttribute('.docs-hit a', 'href'), '/mounts/docs/team/a.md');
        assert.equal(server.calls('GET', '/api/mounts/search')[0].query.q, '季度目标');

        await page.locator('.docs-hit-main').click();
        await eventually(async () => assert.equal(await text(page, '.docs-preview-text'), '内容 team/a.md'));
        assert.equal(await text(page, '.docs-crumb'), '@docs/team');

        await page.fill('#docs-search', '没有');
        await page.locator('.docs-topbar .btn', { hasText: '搜索资料' }).click();
        await eventually(async () => assert.equal(await text(page, '.docs-search-results .kn-empty'), '未找到匹配文件或正文'));
        await page.locator('.docs-search-results .btn', { hasText: '返回目录浏览' }).click();
        assert.equal(await page.inputValue('#docs-search'), '');
        assert.equal(await text(page, '.docs-crumb'), '@docs/team');
      },
    );
  });

  test('a hit opened from another page lands on the documents page with its folder and preview', async () => {
    await withWorkbench(browser, { path: '/memory', boot: bootstrap({ mounts: MOUNTS }), routes: routes() }, async ({ page }) => {
      await page.evaluate(() => openMountPreviewFromHit('docs', 'team/a.md'));
      await eventually(async () => assert.equal(await text(page, '.docs-preview-text'), '内容 team/a.md'));
      assert.equal(await page.evaluate(() => location.pathname + location.search), '/docs/docs?path=team');
      assert.equal(await page.locator('.nav-item.active').getAttribute('data-page'), 'mounts');
    });
  });

  test('removing the active mount falls back to the first left, then to the empty explorer', async () => {
    let left = MOUNTS;
    await withWorkbench(
      browser,
      {
        path: '/docs',
        boot: bootstrap({ mounts: MOUNTS }),
        routes: routes({
          'DELETE /api/mounts/*': (r) => {
            const alias = r.path.split('/').pop();
            left = left.filter((m) => m.alias !== alias);
            return { deleted: true, mounts: left, stats: stats() };
          },
        }),
      },
      async ({ page, server, toast }) => {
        await eventually(async () => assert.equal(await text(page, '.docs-crumb'), '@docs/'));
        const dialogs = [];
        page.on('dialog', (d) => {
          dialogs.push(d.message());
          return d.accept();
        });
        await page.locator('.docs-mount', { hasText: '@docs' }).locator('.docs-mount-remove').click();
        await eventually(async () => assert.equal(await toast().textContent(), '已取消挂载 @docs'));
        assert.deepEqual(dialogs, ['确定取消挂载目录 @docs 吗？（不会删除硬盘上的任何原文件）']);
        await eventually(async () => assert.equal(await text(page, '.docs-crumb'), '@old/'));
        assert.equal(await text(page, '#badge-mounts-total'), '1');

        await page.locator('.docs-mount-remove').click();
        await eventually(async () => assert.equal(await text(page, '.docs-none strong'), '尚未选中任何挂载目录'));
        assert.equal(await text(page, '.docs-rail-empty'), '尚未挂载任何资料目录');
        assert.equal(await page.evaluate(() => location.pathname), '/docs');
        assert.deepEqual(server.calls('DELETE', '/api/mounts/old').length, 1);
      },
    );
  });
});

describe('folder picker', () => {
  const dirs = {
    path: '/home/me',
    parent: '/home',
    dirs: [
      { name: 'Docs', path: '/home/me/Docs' },
      { name: '资料', path: '/home/me/资料' },
      { name: 'notes', path: '/home/me/notes' },
    ],
    shortcuts: [{ label: '主目录', path: '/home/me' }, { label: '根目录', path: '/' }],
    mountedPaths: { '/home/me/notes': 'notes' },
  };

  test('the local browser queues folders with their aliases; a mounted one cannot be ticked', async () => {
    await withWorkbench(
      browser,
      {
        path: '/docs',
        boot: bootstrap({ mounts: [mount(1, 'docs'), mount(2, 'notes', { path: '/home/me/notes' })] }),
        routes: routes({ 'GET /api/fs/dirs': (r) => (r.query.path === '/' ? { path: '/', parent: '', dirs: [], shortcuts: dirs.shortcuts, mountedPaths: {} } : dirs) }),
      },
      async ({ page, server }) => {
        await page.locator('.docs-topbar .btn', { hasText: '选择本地目录挂载' }).click();
        assert.equal(await text(page, '#mount-modal-title'), '选择本地资料目录（支持一次多选挂载）');
        await eventually(async () => assert.equal(await text(page, '.pick-path'), '/home/me'));
        assert.equal(server.calls('GET', '/api/fs/dirs')[0].query.path, '');
        assert.deepEqual(await texts(page, '.pick-name'), ['Docs', '资料', 'notes']);
        assert.deepEqual(await texts(page, '.pick-row .tag'), ['已挂载 @notes']);
        assert.equal(await page.locator('.pick-row input[type="checkbox"]').nth(2).isDisabled(), true);
        assert.equal(await text(page, '.pick-confirm'), '确认挂载所选目录');

        // "docs" is taken by a mount, so the folder Docs gets docs-2; a name
        // of symbols only gets dir- and four digits.
        await page.locator('.pick-row input[type="checkbox"]').nth(0).check();
        await page.locator('.pick-row input[type="checkbox"]').nth(1).check();
        const aliases = await page.locator('.pick-alias').evaluateAll((els) => els.map((e) => e.value));
        assert.equal(aliases[0], 'docs-2');
        assert.match(aliases[1], /^dir-\d{4}$/);
        assert.deepEqual(
          await page.locator('.pick-desc').evaluateAll((els) => els.map((e) => e.value)),
          ['Docs 本地资料目录', '资料 本地资料目录'],
        );
        assert.equal(await text(page, '.pick-confirm'), '确认挂载所选 2 个目录');
        assert.equal(await text(page, '.pick-queue-head .pick-title'), '已选待挂载目录（2）');

        await page.locator('.pick-nav .btn', { hasText: '勾选当前目录' }).click();
        await page.locator('.pick-nav .btn', { hasText: '勾选当前目录' }).click();
        assert.deepEqual(await texts(page, '.pick-queued-path'), ['/home/me/Docs', '/home/me/资料', '/home/me'], 'queued once');
        assert.equal((await page.locator('.pick-alias').evaluateAll((els) => els.map((e) => e.value)))[2], 'me');

        await page.locator('.pick-row input[type="checkbox"]').nth(0).uncheck();
        assert.deepEqual(await texts(page, '.pick-queued-path'), ['/home/me/资料', '/home/me']);

        await page.locator('.pick-shortcuts .kn-pill', { hasText: '根目录' }).click();
        await eventually(async () => assert.equal(await text(page, '.pick-path'), '/'));
        assert.equal(await page.locator('.pick-nav .btn', { hasText: '上一级' }).isDisabled(), true);
        assert.equal(await text(page, '.pick-empty'), '当前目录下没有子文件夹（可点上方「勾选当前目录」挂载此目录）');

        await page.locator('.pick-queue-head .btn', { hasText: '清空已选' }).click();
        assert.equal(await page.locator('.pick-queued').count(), 0);
        await page.locator('.pick-confirm').click();
        await eventually(async () => assert.equal(await text(page, '#toast'), '请先选择至少一个本地目录'));
        assert.equal(server.calls('POST', '/api/mounts/batch').length, 0);
      },
    );
  });

  test('the system dialog: cancel, a choice, a failure; confirming mounts the queue and lists the last one', async () => {
    const held = hold();
    let pick = held.promise;
    const added = mount(3, 'projects', { path: '/home/me/projects', description: '项目资料' });
    await withWorkbench(
      browser,
      {
        path: '/docs',
        boot: bootstrap({ mounts: [mount(1, 'docs')] }),
        routes: routes({
          'GET /api/fs/dirs': dirs,
          'POST /api/mounts/pick-folder': () => pick,
          'POST /api/mounts/batch': reply(201, { added: [added], mounts: [mount(1, 'docs'), added], stats: stats() }),
        }),
      },
      async ({ page, server, toast }) => {
        await page.evaluate(() => openMountModal());
        const btn = page.locator('.pick-system');
        await btn.click();
        await eventually(async () => assert.equal(await btn.isDisabled(), true));
        await page.evaluate(() => pickFolderWithSystemDialog());
        await settle(page);
        assert.equal(server.calls('POST', '/api/mounts/pick-folder').length, 1, 'one dialog at a time');
        held.release({ canceled: true, folders: [] });
        await eventually(async () => assert.equal(await toast().textContent(), '已取消选择'));
        assert.equal(await btn.isDisabled(), false);

        pick = reply(400, { error: '打开系统文件夹选择器失败: no display' });
        await btn.click();
        await eventually(async () => assert.equal(await toast().textContent(), '打开系统文件夹选择器失败: no display'));

        pick = { canceled: false, folders: [{ path: '/home/me/projects/', name: 'projects', suggestedAlias: 'projects' }] };
        await btn.click();
        await eventually(async () => assert.equal(await toast().textContent(), '已选中 1 个目录'));
        assert.deepEqual(await texts(page, '.pick-queued-path'), ['/home/me/projects']);
        await page.fill('.pick-desc', '项目资料');

        await page.locator('.pick-confirm').click();
        await eventually(async () => assert.equal(await toast().textContent(), '成功挂载 1 个本地资料目录'));
        assert.deepEqual(server.calls('POST', '/api/mounts/batch')[0].json, {
          items: [{ path: '/home/me/projects', alias: 'projects', description: '项目资料' }],
        });
        assert.equal(await page.isVisible('#mount-modal'), false);
        await eventually(async () => assert.equal(await text(page, '.docs-mount.active .docs-mount-alias'), '@projects'));
        assert.equal(await text(page, '#badge-mounts-total'), '2');
        assert.equal(await page.evaluate(() => location.pathname), '/docs/projects');
      },
    );
  });
});
