// The materials page against a scripted service: the newest item chosen on
// entry, the joined list with its badges, filters and search, uploads of a
// batch (recordings archived as notes, other files sent to the assistant,
// a refused file stopping the batch), drops on and off the page, the
// composer, notes, and the digest of an inbox file: analysis, editing and
// copying, with the service's answers scripted.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { hold, reply } from './support/server.mjs';
import { eventually, settle } from './support/wait.mjs';
import { bootstrap, message, withWorkbench } from './support/workbench.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const text = async (page, selector) => ((await page.locator(selector).first().textContent()) ?? '').trim();
const texts = (page, selector) => page.locator(selector).evaluateAll((els) => els.map((e) => e.textContent.trim()));

function note(name, updatedAt, overrides = {}) {
  return { name, title: name.replace(/\.md$/, ''), size: 120, updatedAt, preview: `${name} 预览`, ...overrides };
}

function inbox(name, kind, updatedAt, overrides = {}) {
  const relPath = `2026-03-04/090000-${name}`;
  return { relPath, name, kind, size: 2048, url: `/inbox/${relPath}`, updatedAt, ...overrides };
}

const NOTE = note('2026-03-03-100000-周会.md', '2026-03-03T10:00:00Z');
const PDF = inbox('报价.pdf', 'pdf', '2026-03-04T08:00:00Z', {
  summary: '报价 **12 万**',
  details: '## 明细\n- 一期',
  keyPoints: ['交付 3 月底', '付款分两期'],
  actionCount: 2,
  memoryCount: 1,
  engine: 'agy',
  analyzedAt: '2026-03-04T08:30:00Z',
});
const IMAGE = inbox('白板.png', 'image', '2026-03-02T08:00:00Z');
const AUDIO = inbox('录音.m4a', 'audio', '2026-03-01T08:00:00Z');

const notesRoute = (notes, files) => ({ notes, inbox: files, notesDir: '/h/notes', inboxDir: '/h/inbox' });

// Drops `files` ([{name, type, text}]) on the element `selector` as a
// browser does: dragenter, dragover, drop, each with the same data.
async function dropFiles(page, selector, files) {
  await page.evaluate(
    ([sel, list]) => {
      const dt = new DataTransfer();
      for (const f of list) dt.items.add(new File([f.text], f.name, { type: f.type }));
      const target = document.querySelector(sel);
      const events = ['dragenter', 'dragover', 'drop'].map((type) => new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
      window.__dropDefaultPrevented = events.map((ev) => {
        target.dispatchEvent(ev);
        return ev.defaultPrevented;
      });
    },
    [selector, files],
  );
}

// The multipart parts a request carried: name -> {filename, text}.
function formParts(record) {
  const type = record.headers['content-type'] ?? '';
  const boundary = /boundary=(.+)$/.exec(type)?.[1];
  assert.ok(boundary, `a multipart request (${type})`);
  const parts = {};
  for (const chunk of record.raw.toString('utf8').split(`--${boundary}`)) {
    const m = /name="([^"]+)"(?:; filename="([^"]*)")?[\s\S]*?\r\n\r\n([\s\S]*)\r\n$/.exec(chunk);
    if (m) parts[m[1]] = { filename: m[2], text: m[3] };
  }
  return parts;
}

describe('the list', () => {
  test('with a file and a note of the same time the file is shown first; badges, pills and filters', async () => {
    const same = note('2026-03-04-080000-同时.md', PDF.updatedAt);
    await withWorkbench(
      browser,
      { path: '/notes', routes: { 'GET /api/notes': notesRoute([same, NOTE], [PDF, IMAGE, AUDIO]) } },
      async ({ page, server }) => {
        await eventually(async () => assert.equal(await text(page, '.notes-detail-title'), '报价.pdf'));
        assert.equal(server.calls('GET', `/api/notes/${same.name}`).length, 0, 'no note is opened');
        assert.match(await text(page, '.page-title'), /^资料收纳 5 份已收纳/);
        assert.equal(await text(page, '#badge-notes-total'), '5');
        assert.deepEqual(await texts(page, '.notes-pill-row .kn-pill'), ['全部 (5)', '纪要 (2)', '图片 (1)', '文档 (1)', '音频 (1)']);
        assert.deepEqual(await texts(page, '.notes-item-title'), ['2026-03-04-080000-同时', '报价.pdf', '2026-03-03-100000-周会', '白板.png', '录音.m4a']);
        const pdf = page.locator('.notes-item', { hasText: '报价.pdf' });
        assert.equal(await pdf.locator('.notes-badge').textContent(), 'PDF');
        assert.deepEqual(await pdf.locator('.notes-pill').allTextContents(), ['PDF · 2.0 KB', '已提炼摘要', '2 项待办', '1 条记忆']);
        assert.equal(await pdf.evaluate((el) => el.classList.contains('active')), true);

        await page.locator('.notes-pill-row .kn-pill', { hasText: '文档' }).click();
        assert.equal(await page.evaluate(() => location.search), '?type=doc');
        assert.deepEqual(await texts(page, '.notes-item-title'), ['报价.pdf'], 'a PDF counts as a document');
        await page.locator('.notes-pill-row .kn-pill', { hasText: '全部' }).click();
        assert.equal(await page.evaluate(() => location.search), '');

        const search = page.locator('#notes-search');
        await search.fill('两期');
        assert.deepEqual(await texts(page, '.notes-item-title'), ['报价.pdf'], 'the key points are searched');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'notes-search', 'only the list is redrawn');
        await search.fill('没有这种资料');
        assert.equal(await text(page, '.notes-empty'), '暂无匹配资料，将文件拖到页面任意位置即可快速收纳。');
      },
    );
  });

  test('with only a newer note, the note is opened silently and shown', async () => {
    await withWorkbench(
      browser,
      {
        path: '/inbox?type=NOTE',
        routes: {
          'GET /api/notes': notesRoute([note('n.md', '2026-03-04T09:00:00Z')], [IMAGE]),
          'GET /api/notes/n.md': { name: 'n.md', content: '# 会议\n\n- 结论 <b>A</b>' },
        },
      },
      async ({ page }) => {
        assert.equal(await page.evaluate(() => location.pathname + location.search), '/notes?type=note');
        await eventually(async () => assert.equal(await text(page, '.notes-note h1'), '会议'));
        assert.equal(await text(page, '.notes-note li'), '结论 <b>A</b>');
        assert.equal(await page.locator('.notes-note b').count(), 0);
      },
    );
  });

  test('an empty page shows the drop zone and refreshing loads again', async () => {
    await withWorkbench(browser, { path: '/notes' }, async ({ page, server, countFetches }) => {
      await eventually(async () => assert.equal(await text(page, '.notes-dropzone strong'), '拖入任意文件到这里，或点击上方按钮快速收纳'));
      const before = await countFetches('GET', '/api/notes');
      server.route('GET /api/notes', notesRoute([], [IMAGE]));
      await page.locator('.btn[title="刷新列表"]').click();
      await eventually(async () => assert.equal(await countFetches('GET', '/api/notes'), before + 1));
      await eventually(async () => assert.deepEqual(await texts(page, '.notes-item-title'), ['白板.png']));
    });
  });
});

describe('uploads', () => {
  test('a recording and a PDF dropped together: the recording becomes a note, the PDF goes to the assistant', async () => {
    const archived = note('2026-03-04-090000-录音.md', '2026-03-04T09:00:00Z');
    const stored = inbox('合同.pdf', 'pdf', '2026-03-04T09:01:00Z');
    await withWorkbench(
      browser,
      {
        path: '/notes',
        routes: {
          'POST /api/notes/archive': {
            note: { name: archived.name, markdown: '# 录音纪要' },
            notes: [archived],
            inbox: [],
            messages: [message(1, 'assistant', '已完成纪要归档')],
          },
          'POST /api/assistant/upload': {
            attachment: stored,
            userMessage: message(2, 'user', '[附件 合同.pdf] 请读取分析并提取关键待办或记忆'),
            assistantMessage: message(3, 'assistant', '合同已读完'),
            inbox: [stored],
          },
        },
      },
      async ({ page, server, toast }) => {
        await dropFiles(page, '#view-stage', [
          { name: '会议.M4A', type: 'audio/mp4', text: 'RIFF' },
          { name: '合同.pdf', type: 'application/pdf', text: '%PDF-1' },
        ]);
        await eventually(async () =>
          assert.equal(await toast().textContent(), '已成功投喂并分析 2 份资料（拆解结果已在右侧对话窗就绪）'),
        );
        assert.deepEqual(await page.evaluate(() => window.__dropDefaultPrevented), [true, true, true]);
        const [archive] = server.calls('POST', '/api/notes/archive');
        assert.deepEqual(formParts(archive), { file: { filename: '会议.M4A', text: 'RIFF' } });
        const [upload] = server.calls('POST', '/api/assistant/upload');
        assert.ok(upload.seq > archive.seq, 'one after another');
        assert.deepEqual(formParts(upload), { file: { filename: '合同.pdf', text: '%PDF-1' } });
        assert.equal(await text(page, '.notes-detail-title'), '合同.pdf', 'the attachment is shown');
        assert.deepEqual(await texts(page, '#chat-feed .chat-msg .chat-body'), ['已完成纪要归档', '[附件 合同.pdf] 请读取分析并提取关键待办或记忆', '合同已读完']);
        assert.equal(await page.locator('#app-shell').evaluate((el) => el.classList.contains('assistant-collapsed')), false);
      },
    );
  });

  test('a refused second file stops the batch, names the file, and keeps the first', async () => {
    const first = inbox('a.txt', 'doc', '2026-03-04T09:00:00Z');
    await withWorkbench(
      browser,
      {
        path: '/notes',
        routes: {
          'POST /api/assistant/upload': (r) =>
            formParts(r).file.filename === 'a.txt'
              ? { attachment: first, inbox: [first] }
              : reply(400, { error: '读取文件内容失败' }),
        },
      },
      async ({ page, server, toast }) => {
        await page.setInputFiles('#notes-file-input', [
          { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('a') },
          { name: 'b.csv', mimeType: 'text/csv', buffer: Buffer.from('b') },
          { name: 'c.md', mimeType: 'text/markdown', buffer: Buffer.from('c') },
        ]);
        await eventually(async () => assert.equal(await toast().textContent(), '资料归档失败：b.csv: 读取文件内容失败'));
        assert.deepEqual(server.calls('POST', '/api/assistant/upload').map((r) => formParts(r).file.filename), ['a.txt', 'b.csv']);
        assert.deepEqual(await texts(page, '.notes-item-title'), ['a.txt']);
        assert.equal(await page.locator('.notes-upload').isDisabled(), false);
      },
    );
  });

  test('a refusal without a text names the road; the composer\'s instruction goes along', async () => {
    await withWorkbench(
      browser,
      { path: '/notes', routes: { 'POST /api/notes/archive': reply(502, {}) } },
      async ({ page, server, toast }) => {
        await page.locator('.kn-actions .btn', { hasText: '快速记一笔' }).click();
        await page.fill('#note-prompt', '  提取报价、时间节点与风险项，另外把所有提到的客户名字都单独列成一张表  ');
        await page.setInputFiles('#notes-file-input', [{ name: 'x.ogg', mimeType: 'audio/ogg', buffer: Buffer.from('o') }]);
        await eventually(async () => assert.equal(await toast().textContent(), '资料归档失败：x.ogg: 归档失败'));
        const parts = formParts(server.calls('POST', '/api/notes/archive')[0]);
        assert.equal(parts.title.text, '提取报价、时间节点与风险项，另外把所有提到的客户名字都单独列成一张表'.slice(0, 48));
      },
    );
  });

  test('a file dropped on another page is neither opened by the browser nor uploaded', async () => {
    await withWorkbench(browser, { path: '/memory' }, async ({ page, server }) => {
      await dropFiles(page, '#view-stage', [{ name: 'a.pdf', type: 'application/pdf', text: '%PDF' }]);
      assert.deepEqual(await page.evaluate(() => window.__dropDefaultPrevented), [true, true, true]);
      await settle(page);
      assert.equal(server.calls('POST', '/api/assistant/upload').length, 0);
      assert.equal(await page.evaluate(() => location.pathname), '/memory');
    });
  });
});

describe('composer and notes', () => {
  test('archiving pasted text: blank text refused, a failure keeps the draft, success shows the note', async () => {
    const archived = note('2026-03-04-090000-客户沟通.md', '2026-03-04T09:00:00Z');
    let answer = reply(500, { error: '写入纪要失败' });
    await withWorkbench(
      browser,
      { path: '/notes', routes: { 'POST /api/notes/archive': () => answer } },
      async ({ page, server, toast }) => {
        await page.locator('.kn-actions .btn', { hasText: '快速记一笔' }).click();
        await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement.id), 'note-transcript'));
        await page.fill('#note-transcript', '   ');
        await page.locator('#note-submit').click();
        await eventually(async () => assert.equal(await toast().textContent(), '请上传音频文件或粘贴会议/语音文本'));
        assert.equal(server.calls('POST', '/api/notes/archive').length, 0);

        await page.fill('#note-title', ' 客户沟通 ');
        await page.fill('#note-transcript', ' 客户要求三月底交付 ');
        await page.locator('#note-submit').click();
        await eventually(async () => assert.equal(await toast().textContent(), '归档失败（草稿已保留）：写入纪要失败'));
        assert.equal(await page.inputValue('#note-transcript'), '客户要求三月底交付');

        answer = {
          note: { name: archived.name, markdown: '# 客户沟通\n\n三月底交付' },
          notes: [archived],
          inbox: [],
          assistantMessage: message(9, 'assistant', '纪要', { actions: [{ type: 'create_task' }, { type: 'create_task' }], memorySuggestions: [{ title: 'x' }] }),
          messages: [],
        };
        await page.locator('#note-submit').click();
        await eventually(async () =>
          assert.equal(await toast().textContent(), '纪要归档完成！拆解 2 项待办、提炼 1 条记忆候选（已在右侧对话窗就绪）'),
        );
        assert.deepEqual(server.calls('POST', '/api/notes/archive')[1].json, { title: '客户沟通', transcript: '客户要求三月底交付' });
        assert.equal(await page.locator('.notes-composer').count(), 0);
        assert.equal(await text(page, '.notes-note h1'), '客户沟通');
        await page.locator('.kn-actions .btn', { hasText: '快速记一笔' }).click();
        assert.equal(await page.inputValue('#note-transcript'), '', 'the draft is emptied');
      },
    );
  });

  test('a note is copied, asked about and deleted after a confirmation', async () => {
    const n = note('n.md', '2026-03-04T09:00:00Z');
    await withWorkbench(
      browser,
      {
        path: '/notes',
        routes: {
          'GET /api/notes': notesRoute([n], []),
          'GET /api/notes/n.md': { name: 'n.md', content: '# 纪要\n正文' },
          'DELETE /api/notes/n.md': { deleted: true, notes: [] },
          'POST /api/assistant/command': { userMessage: null, assistantMessage: null },
        },
      },
      async ({ page, server, toast }) => {
        await eventually(async () => assert.equal(await text(page, '.notes-detail-title'), 'n.md'));
        await page.evaluate(() => {
          window.__copied = [];
          Object.defineProperty(navigator.clipboard, 'writeText', { value: async (t) => window.__copied.push(t) });
        });
        await page.locator('.notes-detail .btn', { hasText: '复制 MD' }).click();
        await eventually(async () => assert.equal(await toast().textContent(), '纪要 Markdown 已复制'));
        assert.deepEqual(await page.evaluate(() => window.__copied), ['# 纪要\n正文']);

        await page.locator('.notes-detail .btn', { hasText: 'AI 追问' }).click();
        const [cmd] = await server.waitFor('POST', '/api/assistant/command');
        assert.equal(cmd.json.message, '请结合资料「n.md」帮我提炼核心结论、待办行动项和风险点。');
        assert.deepEqual(cmd.json.contextRefs, [{ kind: 'mount', id: 'n.md', label: 'n.md' }]);

        page.once('dialog', (d) => {
          assert.equal(d.message(), '确定删除归档纪要「n.md」吗？');
          return d.accept();
        });
        await page.locator('.notes-delete').click();
        await eventually(async () => assert.equal(await toast().textContent(), '已删除归档纪要'));
        assert.equal(await page.locator('.notes-dropzone').count(), 1);
      },
    );
  });
});

describe('digests', () => {
  test('a digest is shown, copied, and edited; an all-blank edit sends nothing', async () => {
    const edited = { ...PDF, summary: '新摘要', keyPoints: ['一', '二'], details: '' };
    await withWorkbench(
      browser,
      {
        path: '/notes',
        routes: {
          'GET /api/notes': notesRoute([], [PDF]),
          'PATCH /api/notes/inbox/digest': { digest: {}, inbox: [edited] },
        },
      },
      async ({ page, server, toast }) => {
        await eventually(async () => assert.equal(await text(page, '.notes-detail-title'), '报价.pdf'));
        assert.equal(await text(page, '.notes-analyze'), '刷新摘要');
        assert.equal(await text(page, '.notes-stored'), '已收纳于本地 ~/.orvi/inbox/2026-03-04/090000-报价.pdf · PDF · 2.0 KB 新标签预览原文件');
        assert.equal(await text(page, '.notes-digest-meta'), 'agy · 拆解 2 项待办 · 提炼 1 条记忆 · 更新于03-04 08:30');
        assert.equal(await page.locator('.notes-digest-summary strong').textContent(), '12 万');
        assert.deepEqual(await texts(page, '.notes-points li'), ['交付 3 月底', '付款分两期']);
        assert.equal(await text(page, '.notes-digest-details h2'), '明细');

        await page.evaluate(() => {
          window.__copied = [];
          Object.defineProperty(navigator.clipboard, 'writeText', { value: async (t) => window.__copied.push(t) });
        });
        await page.locator('.notes-digest .btn', { hasText: '复制摘要' }).click();
        await eventually(async () => assert.equal(await toast().textContent(), '资料摘要已复制'));
        assert.deepEqual(await page.evaluate(() => window.__copied), [
          '【核心摘要】\n报价 **12 万**\n\n【关键要点】\n- 交付 3 月底\n- 付款分两期\n\n【完整拆解】\n## 明细\n- 一期',
        ]);

        await page.locator('.notes-digest .btn', { hasText: '编辑摘要' }).click();
        assert.equal(await page.inputValue('#digest-points'), '交付 3 月底\n付款分两期');
        await page.fill('#digest-summary', '  ');
        await page.fill('#digest-points', '\n  \n');
        await page.fill('#digest-details', ' ');
        await page.locator('.notes-digest-edit .btn-primary').click();
        await eventually(async () => assert.equal(await toast().textContent(), '请至少填写核心摘要或要点内容'));
        assert.equal(server.calls('PATCH', '/api/notes/inbox/digest').length, 0);

        await page.fill('#digest-summary', ' 新摘要 ');
        await page.fill('#digest-points', ' 一 \n\n二\n');
        await page.locator('.notes-digest-edit .btn-primary').click();
        await eventually(async () => assert.equal(await toast().textContent(), '资料摘要与核心信息已保存'));
        assert.deepEqual(server.calls('PATCH', '/api/notes/inbox/digest')[0].json, {
          relPath: PDF.relPath,
          summary: '新摘要',
          details: '',
          keyPoints: ['一', '二'],
        });
        assert.equal(await text(page, '.notes-digest-summary'), '新摘要');
      },
    );
  });

  test('analysis runs once at a time, takes the inbox and messages, and says when it failed', async () => {
    const held = hold();
    const plain = inbox('说明.md', 'doc', '2026-03-04T08:00:00Z');
    const analysed = { ...plain, summary: '三句话', analyzedAt: '2026-03-04T09:05:00Z', engine: 'agy' };
    await withWorkbench(
      browser,
      {
        path: '/notes',
        routes: { 'GET /api/notes': notesRoute([], [plain]), 'POST /api/notes/inbox/analyze': held.promise },
      },
      async ({ page, server, toast }) => {
        await eventually(async () => assert.equal(await text(page, '.notes-digest-none p'), '该资料尚未保存摘要与核心信息'));
        assert.equal(await text(page, '.notes-analyze'), 'AI 拆解');
        await page.locator('.notes-digest-none .btn', { hasText: '手动补充' }).click();
        assert.equal(await page.locator('.notes-digest-edit').count(), 1);
        await page.locator('.notes-analyze').click();
        assert.equal(await page.locator('.notes-digest-edit').count(), 0, 'analysing leaves edit mode');
        assert.equal(await text(page, '.notes-analyze'), '拆解中...');
        assert.equal(await text(page, '.notes-digest-none .btn-primary'), '正在拆解并提炼...');
        await page.evaluate((p) => analyzeInboxMaterial(p), plain.relPath);
        await settle(page);
        assert.equal(server.calls('POST', '/api/notes/inbox/analyze').length, 1);
        assert.deepEqual(server.calls('POST', '/api/notes/inbox/analyze')[0].json, { relPath: plain.relPath });

        held.release({ digest: {}, inbox: [analysed], assistantMessage: message(4, 'assistant', '拆解好了'), messages: [message(4, 'assistant', '拆解好了')] });
        await eventually(async () =>
          assert.equal(await toast().textContent(), '资料 AI 拆解完成，摘要与核心要点已记录在资料下方'),
        );
        assert.equal(await text(page, '.notes-analyze'), '刷新摘要');
        assert.equal(await text(page, '#chat-feed .chat-msg .chat-body'), '拆解好了');

        server.route('POST /api/notes/inbox/analyze', reply(404, { error: '资料文件不存在' }));
        await page.locator('.notes-digest .btn', { hasText: '重新提炼' }).click();
        await eventually(async () => assert.equal(await toast().textContent(), 'AI 拆解失败：资料文件不存在'));
        assert.equal(await text(page, '.notes-analyze'), '刷新摘要');
      },
    );
  });

  test('asking about a file attaches it once and sends the question from the pane', async () => {
    await withWorkbench(
      browser,
      {
        path: '/notes',
        routes: {
          'GET /api/notes': notesRoute([], [IMAGE]),
          'POST /api/assistant/command': { userMessage: null, assistantMessage: null },
        },
      },
      async ({ page, server }) => {
        await eventually(async () => assert.equal(await page.locator('.notes-image').getAttribute('alt'), '白板.png'));
        await page.locator('.notes-detail .btn', { hasText: '在对话中追问' }).click();
        const [cmd] = await server.waitFor('POST', '/api/assistant/command');
        assert.deepEqual(cmd.json.contextRefs, [{ kind: 'mount', id: IMAGE.url, label: '白板.png' }]);
        assert.equal(cmd.json.message, '请结合资料「白板.png」帮我提炼核心结论、待办行动项和风险点。');
      },
    );
  });
});
