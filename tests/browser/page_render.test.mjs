// The page's own text helpers, called in the loaded workbench: the Markdown
// renderer (checked through the DOM it builds), the due-date resolver and
// the escaping and formatting functions.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { openWorkbench } from './support/workbench.mjs';

let browser;
let wb;
before(async () => {
  browser = await launchBrowser();
  // The page clock starts at 2026-03-04 09:00 UTC, a Wednesday.
  wb = await openWorkbench(browser);
});
after(async () => {
  try {
    await wb?.close();
  } finally {
    await browser?.close();
  }
});

// Renders `source` and describes the result: the elements that matter and
// their texts.
function renderShape(source) {
  return wb.page.evaluate((src) => {
    const host = document.createElement('div');
    host.innerHTML = renderMarkdownHtml(src);
    const all = (sel) => [...host.querySelectorAll(sel)];
    const textsOf = (sel) => all(sel).map((e) => e.textContent.trim());
    return {
      html: host.innerHTML,
      text: host.textContent,
      links: all('a').map((a) => ({ text: a.textContent, href: a.getAttribute('href'), target: a.getAttribute('target'), rel: a.getAttribute('rel') ?? '' })),
      strong: textsOf('strong, b'),
      em: textsOf('em, i'),
      strike: textsOf('del, s, strike'),
      code: textsOf('code:not(pre code)'),
      pre: textsOf('pre'),
      headings: all('h1, h2, h3, h4, h5, h6').map((h) => `${h.tagName.toLowerCase()}:${h.textContent.trim()}`),
      hr: all('hr').length,
      quotes: all('blockquote').map((q) => ({ text: q.textContent.trim(), breaks: q.querySelectorAll('br').length })),
      ul: all('ul').map((u) => [...u.children].map((li) => li.textContent.trim())),
      ol: all('ol').map((o) => [...o.children].map((li) => li.textContent.trim())),
      // A check item draws a box: a check box input or an element of its own.
      checks: all('li')
        .filter((li) => li.querySelector('input[type="checkbox"], [class*="check"]'))
        .map((li) => !!li.querySelector('input[type="checkbox"]:checked, .checked, [aria-checked="true"]')),
      paragraphs: all('p').map((p) => ({ text: p.textContent, breaks: p.querySelectorAll('br').length })),
      head: all('table thead th, table tr:first-child th').map((c) => c.textContent.trim()),
      rows: all('table tbody tr').map((r) => [...r.children].map((c) => c.textContent.trim())),
      tables: all('table').length,
      scripts: all('script, img, iframe').length,
    };
  }, source);
}

describe('Markdown', () => {
  test('an empty text renders nothing', async () => {
    assert.equal(await wb.page.evaluate(() => renderMarkdownHtml('')), '');
    assert.equal(await wb.page.evaluate(() => renderMarkdownHtml('  \r\n  ')), '');
  });

  test('links open only http, https and local targets', async () => {
    const cases = [
      { src: '[docs](https://example.com/a)', href: 'https://example.com/a' },
      { src: '[old](HTTP://EXAMPLE.COM/)', href: 'HTTP://EXAMPLE.COM/' },
      { src: '[board](/tasks/matrix)', href: '/tasks/matrix' },
      { src: '[x](javascript:void0)', href: null, label: 'x' },
      { src: '[mail](mailto:a@b.c)', href: null, label: 'mail' },
      { src: '[spaced](https://a b)', href: null },
    ];
    for (const c of cases) {
      const r = await renderShape(c.src);
      if (c.href === null) {
        assert.deepEqual(r.links, [], c.src);
        if (c.label) assert.equal(r.text.trim(), c.label, c.src);
      } else {
        assert.equal(r.links.length, 1, c.src);
        assert.equal(r.links[0].href, c.href, c.src);
        assert.equal(r.links[0].target, '_blank', c.src);
        assert.match(r.links[0].rel, /noopener/, c.src);
        assert.match(r.links[0].rel, /noreferrer/, c.src);
      }
    }
  });

  test('inline spans: bold, italic, strike and code, never across a line', async () => {
    const r = await renderShape('**粗** __也粗__ ~~删~~ *斜* `c*d*` 与 **跨\n行**');
    assert.deepEqual(r.strong, ['粗', '也粗']);
    assert.deepEqual(r.em, ['斜']);
    assert.deepEqual(r.strike, ['删']);
    assert.deepEqual(r.code, ['c*d*']);
    assert.match(r.text, /\*\*跨/);
  });

  test('markup in the text is escaped', async () => {
    const r = await renderShape('<script>alert(1)</script> <img src=x onerror=alert(1)> & "q"');
    assert.equal(r.scripts, 0);
    assert.match(r.text, /<script>alert\(1\)<\/script>/);
    assert.match(r.text, /& "q"/);
  });

  test('blocks', async () => {
    const fence = await renderShape('前言\n```js\n**不加粗** <b>x</b>\n  缩进\n```\n后记');
    assert.deepEqual(fence.pre, ['**不加粗** <b>x</b>\n  缩进']);
    assert.deepEqual(fence.strong, []);
    assert.deepEqual(fence.paragraphs.map((p) => p.text), ['前言', '后记']);

    const open = await renderShape('```\n未闭合 *x*');
    assert.deepEqual(open.pre, ['未闭合 *x*']);

    const heads = await renderShape('# 一\n## 二\n#### 四\n##### 五');
    assert.deepEqual(heads.headings, ['h1:一', 'h2:二', 'h4:四']);
    assert.deepEqual(heads.paragraphs.map((p) => p.text), ['##### 五']);

    for (const rule of ['---', '***', '___', '-----']) assert.equal((await renderShape(`a\n\n${rule}\n\nb`)).hr, 1, rule);

    const quote = await renderShape('> 第一行\n> 第二行\n\n正文');
    assert.deepEqual(quote.quotes, [{ text: '第一行第二行', breaks: 1 }]);

    const lists = await renderShape('- [x] 已做\n- [ ] 未做\n* 普通\n• 圆点\n\n1. 一\n2) 二');
    assert.deepEqual(lists.ul, [['已做', '未做', '普通', '圆点']]);
    assert.deepEqual(lists.ol, [['一', '二']]);
    assert.deepEqual(lists.checks, [true, false]);

    const paras = await renderShape('甲\n乙\n\n丙\n# 标题');
    assert.deepEqual(paras.paragraphs, [
      { text: '甲乙', breaks: 1 },
      { text: '丙', breaks: 0 },
    ]);
    assert.deepEqual(paras.headings, ['h1:标题']);
  });

  test('tables take the header width and may have no rows', async () => {
    const r = await renderShape('| 名称 | 状态 |\n|:---|---:|\n| 甲 | 好 | 多余 |\n| 乙 |\n\n后文');
    assert.equal(r.tables, 1);
    assert.deepEqual(r.head, ['名称', '状态']);
    assert.deepEqual(r.rows, [
      ['甲', '好'],
      ['乙', ''],
    ]);
    assert.deepEqual(r.paragraphs.map((p) => p.text), ['后文']);

    const empty = await renderShape('a | b\n--- | ---');
    assert.deepEqual(empty.head, ['a', 'b']);
    assert.deepEqual(empty.rows, []);

    const html = (await renderShape('| a |\n|---|\n| 1 |')).html;
    assert.match(html, /<div[^>]*>\s*<table/, 'the table sits in a wrapper');
  });
});

describe('due dates', () => {
  // Today is 2026-03-04.
  const cases = [
    { task: {}, want: { bucket: 'later', diffDays: 9999, label: '待排期', tagClass: 'tag-due', inferred: false } },
    { task: { due: '尽快' }, want: { bucket: 'later', diffDays: 9999, label: '尽快', tagClass: 'tag-due', inferred: false } },
    { task: { due: '2026/3/9' }, want: { bucket: 'next7', diffDays: 5, label: '5 天后', tagClass: 'tag-due', inferred: false } },
    { task: { due: '2026.3.4' }, want: { bucket: 'today', diffDays: 0, label: '今日到期', tagClass: 'tag-today', inferred: false } },
    { task: { due: '3-9' }, want: { bucket: 'next7', diffDays: 5, label: '3-9', tagClass: 'tag-due', inferred: true } },
    { task: { due: '截止 3/6 前' }, want: { bucket: 'next3', diffDays: 2, label: '截止 3/6 前', tagClass: 'tag-soon', inferred: true } },
    { task: { due: '下周' }, want: { bucket: 'next7', diffDays: 5, label: '下周', tagClass: 'tag-due', inferred: true } },
    { task: { due: '一周内' }, want: { bucket: 'next7', diffDays: 5, label: '一周内', tagClass: 'tag-due', inferred: true } },
    { task: { due: '明天' }, want: { bucket: 'next3', diffDays: 1, label: '明天', tagClass: 'tag-soon', inferred: true } },
    { task: { due: '后天' }, want: { bucket: 'next3', diffDays: 2, label: '后天', tagClass: 'tag-soon', inferred: true } },
    { task: { due: '3  天内' }, want: { bucket: 'next3', diffDays: 2, label: '3  天内', tagClass: 'tag-soon', inferred: true } },
    // A longer count is no short span.
    { task: { due: '13 天内' }, want: { bucket: 'later', diffDays: 9999, label: '13 天内', tagClass: 'tag-due', inferred: false } },
    { task: { due: '17天内' }, want: { bucket: 'later', diffDays: 9999, label: '17天内', tagClass: 'tag-due', inferred: false } },
    { task: { due: '今日' }, want: { bucket: 'today', diffDays: 0, label: '今日到期', tagClass: 'tag-today', inferred: true } },
    { task: { dueDate: '2026-03-01' }, want: { bucket: 'overdue', diffDays: -3, label: '已过期 3 天', tagClass: 'tag-overdue', inferred: false } },
    { task: { dueDate: '2026-03-06' }, want: { bucket: 'next3', diffDays: 2, label: '2 天后', tagClass: 'tag-soon', inferred: false } },
    { task: { dueDate: '2026-03-11' }, want: { bucket: 'next7', diffDays: 7, label: '7 天后', tagClass: 'tag-due', inferred: false } },
    { task: { dueDate: '2026-03-20' }, want: { bucket: 'later', diffDays: 16, label: '2026-03-20', tagClass: 'tag-due', inferred: false } },
    { task: { dueDate: '2026-03-06', due: '明天' }, want: { bucket: 'next3', diffDays: 2, label: '2 天后', tagClass: 'tag-soon', inferred: false } },
    { task: { dueDate: '2026-03-01', status: 'done' }, want: { bucket: 'later', label: '2026-03-01', tagClass: 'tag-due' } },
    { task: { due: '明天', status: 'done' }, want: { bucket: 'later', label: '明天', tagClass: 'tag-due' } },
  ];
  test('resolveTaskSchedule', async () => {
    for (const c of cases) {
      const got = await wb.page.evaluate((t) => resolveTaskSchedule(t), { title: 'x', status: 'open', due: '', dueDate: '', ...c.task });
      const picked = Object.fromEntries(Object.keys(c.want).map((k) => [k, got[k]]));
      assert.deepEqual(picked, c.want, JSON.stringify(c.task));
    }
  });
});

describe('text helpers', () => {
  test('esc, jsArg, fmtSize and fmtTime', async () => {
    const got = await wb.page.evaluate(() => ({
      esc: [esc('<a href="x">&</a>'), esc(0), esc(null), esc(false), esc(undefined), esc(7)],
      jsArg: [jsArg('a"b\u2028c\u2029'), jsArg(null), jsArg("it's")],
      fmtSize: [fmtSize(1023), fmtSize(1536), fmtSize(5 * 1048576)],
      fmtTime: [fmtTime(''), fmtTime('2026-03-04T09:05:00Z'), fmtTime('不是时间的一段很长很长很长的文字')],
    }));
    assert.deepEqual(got.esc, ['&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;', '', '', '', '', '7']);
    assert.deepEqual(got.jsArg, ['&quot;a\\&quot;b\\u2028c\\u2029&quot;', '&quot;&quot;', '&quot;it\'s&quot;']);
    assert.deepEqual(got.fmtSize, ['1023 B', '1.5 KB', '5.0 MB']);
    assert.deepEqual(got.fmtTime, ['', '03-04 09:05', '不是时间的一段很长很长很长的文字'.slice(0, 16)]);
  });
});
