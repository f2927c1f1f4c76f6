// The knowledge graph against a scripted service: which nodes and edges the
// workbench's lists give, the owner and roster rules, the chart and its
// message when the chart library cannot load, the inspector and its
// document hits, record texts kept as text in labels, tooltips and the
// inspector, and the time a large board takes to draw and settle (printed,
// not asserted).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { hold } from './support/server.mjs';
import { eventually, settle } from './support/wait.mjs';
import { bootstrap, mcpApp, memory, project, task, withWorkbench } from './support/workbench.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const text = async (page, selector) => ((await page.locator(selector).first().textContent()) ?? '').trim();
const texts = (page, selector) => page.locator(selector).evaluateAll((els) => els.map((e) => e.textContent.trim()));

// The graph the page builds from what it holds: node ids and edges with
// their relations.
const graphShape = (page) =>
  page.evaluate(() => {
    const g = buildKnowledgeGraph();
    return {
      nodes: g.nodes.map((n) => n.id),
      edges: Object.fromEntries(g.edges.map((e) => [e.key, e.relation])),
      degree: Object.fromEntries(g.nodes.map((n) => [n.id, n.degree])),
    };
  });

// The chart on the page, once drawn: its subtitle and node names.
const chartShape = (page) =>
  page.evaluate(() => {
    const chart = echarts.getInstanceByDom(document.getElementById('kg-chart'));
    if (!chart) return null;
    const option = chart.getOption();
    return { subtext: option.title[0].subtext, names: option.series[0].data.map((d) => d.name) };
  });

describe('building the graph', () => {
  test('projects, sectors, owners and tasks give their nodes and the first relation of each pair', async () => {
    const boot = bootstrap({
      sectors: ['经营管理', '产品研发', '个人事务'],
      projects: [
        project('p1', '官网改版', { sector: '产品研发', owner: '张三/设计团队' }),
        project('p2', '旧项目', { status: 'archived', owner: '李四' }),
      ],
      tasks: [
        task('t1', '首页', { projectId: 'p1', sector: '产品研发', owner: '王五、待定' }),
        task('t2', '配图', { projectId: 'p1', sector: '产品研发', owner: '财务' }),
        task('t3', '报销', { sector: '个人事务', owner: 'TBD', status: 'done' }),
      ],
    });
    await withWorkbench(browser, { path: '/memory/graph', boot }, async ({ page }) => {
      const g = await graphShape(page);
      assert.deepEqual(g.nodes, [
        'project:p1',
        'sector:产品研发',
        'sector:个人事务',
        'person:张三',
        'team:设计团队',
        'person:王五',
        'team:财务',
      ]);
      assert.deepEqual(g.edges, {
        // The project's own sector comes first, so the tasks' relation is not kept.
        'project:p1--sector:产品研发': '归属板块',
        'person:张三--project:p1': '负责项目',
        'project:p1--team:设计团队': '负责团队/角色',
        'person:王五--project:p1': '参与项目',
        'person:王五--sector:产品研发': '负责事项',
        'project:p1--team:财务': '承接项目',
        'sector:产品研发--team:财务': '归属板块',
      });
      assert.equal(g.degree['project:p1'], 5);
    });
  });

  test('owner texts: placeholders and long texts name nobody, team words make a team', async () => {
    await withWorkbench(browser, { path: '/memory/graph', boot: bootstrap() }, async ({ page }) => {
      const cases = [
        ['张三', 'person'],
        ['  Alice  ', 'person'],
        ['待定', null],
        ['未指派', null],
        ['TBD', null],
        ['n/a', null],
        ['全员', null],
        ['负责人待确认', null],
        ['一二三四五六七八九十一二三四五六七八九十一二三四五', null],
        ['一二三四五六七八九十一二三四五六七八九十一二团队', 'team'],
        ['财务', 'team'],
        ['市场部门', 'team'],
        ['增长团队', 'team'],
        ['产品', 'team'],
        ['产品经理', 'person'],
        ['', null],
      ];
      for (const [owner, kind] of cases) {
        const got = await page.evaluate((o) => classifyOwnerEntity(o), owner);
        assert.equal(got ? got.kind : null, kind, `owner ${JSON.stringify(owner)}`);
      }
    });
  });

  test('people memories name their roster, else their title when it is short and no roster heading', async () => {
    await withWorkbench(browser, { path: '/memory/graph', boot: bootstrap() }, async ({ page }) => {
      const cases = [
        [{ title: '核心团队分工', content: '张三：产品；李四（财务）\n王五: 运维\n张三：重复' }, ['person:张三', 'person:李四', 'person:王五']],
        [{ title: '赵六：客户对接', content: '平时喜欢先看数据' }, ['person:赵六']],
        [{ title: '团队通讯录', content: '没有名字' }, []],
        [{ title: '一位非常非常非常非常非常重要的客户朋友', content: '无' }, []],
        [{ title: '法务', content: '合同都过一遍' }, ['team:法务']],
      ];
      for (const [m, want] of cases) {
        const got = await page.evaluate((mm) => extractPeopleMemoryEntities(mm).map((e) => e.kind + ':' + e.label), m);
        assert.deepEqual(got, want, m.title);
      }
    });
  });

  test('memories link by name, only the first 28 become nodes, and untouched sectors are dropped', async () => {
    const memories = [memory(1, '官网改版的决定', { content: '首页先上' })];
    for (let i = 2; i <= 29; i++) memories.push(memory(i, `记忆 ${i}`));
    memories[28].content = '官网改版';
    const boot = bootstrap({
      sectors: ['经营管理', '产品研发'],
      projects: [project('p1', '官网改版')],
      memories,
      tasks: [task('t1', '首页', { projectId: 'p1', owner: '' }), task('t2', '文案', { sector: '经营管理', owner: '' })],
    });
    await withWorkbench(browser, { path: '/memory/graph', boot }, async ({ page }) => {
      const g = await graphShape(page);
      assert.ok(g.nodes.includes('memory:28'));
      assert.ok(!g.nodes.includes('memory:29'), 'a 29th memory never becomes a node');
      assert.equal(g.edges['memory:1--project:p1'], '关联记忆');
      assert.ok(g.nodes.includes('sector:经营管理'), 'a sector with a task stays');
      assert.ok(!g.nodes.includes('sector:产品研发'), 'a sector nothing touches is not drawn');
    });
  });

  test('task nodes come on request, open only, with their project, sector or owner edges', async () => {
    const boot = bootstrap({
      projects: [project('p1', '官网改版')],
      tasks: [
        task('t1', '一个特别特别长的事项标题超过十八个字符', { projectId: 'p1', owner: '张三' }),
        task('t2', '文案', { sector: '经营管理', owner: '' }),
        task('t3', '已完成', { sector: '经营管理', status: 'done' }),
      ],
    });
    await withWorkbench(browser, { path: '/memory/graph', boot }, async ({ page }) => {
      assert.ok(!(await graphShape(page)).nodes.some((id) => id.startsWith('task:')));
      await page.check('#kg-show-tasks');
      const g = await graphShape(page);
      assert.deepEqual(g.nodes.filter((id) => id.startsWith('task:')), ['task:t1', 'task:t2']);
      assert.equal(g.edges['project:p1--task:t1'], '项目待办');
      assert.equal(g.edges['person:张三--task:t1'], '负责方');
      assert.equal(g.edges['sector:经营管理--task:t2'], '板块待办');
      const label = await page.evaluate(() => buildKnowledgeGraph().nodes.find((n) => n.id === 'task:t1').label);
      assert.equal(label, '一个特别特别长的事项标题超过十八个字…');
      await eventually(async () => assert.equal((await chartShape(page))?.names.includes(label), true));
      assert.equal(await page.evaluate(() => location.search), '', 'the task switch is not in the address');
    });
  });

  test('a kind filter keeps that kind and its neighbours and shows in the address', async () => {
    const boot = bootstrap({
      projects: [project('p1', '官网改版', { owner: '张三' })],
      tasks: [task('t1', '文案', { sector: '经营管理', owner: '李四' })],
    });
    await withWorkbench(browser, { path: '/graph?kind=PERSON', boot }, async ({ page }) => {
      assert.equal(await page.evaluate(() => location.pathname + location.search), '/memory/graph?kind=person');
      assert.deepEqual((await graphShape(page)).nodes, ['project:p1', 'sector:经营管理', 'person:张三', 'person:李四']);
      await page.locator('.kg-filters .kn-pill', { hasText: '记忆' }).click();
      assert.equal(await page.evaluate(() => location.search), '?kind=memory');
      assert.deepEqual((await graphShape(page)).nodes, [], 'no memory: an empty graph');
      await eventually(async () => assert.equal((await chartShape(page))?.subtext, '0 节点 · 0 关系 · 支持拖拽节点与滚轮缩放'));
      assert.equal(await text(page, '.kg-empty'), '暂无可展示的神经元节点，添加项目、待办或记忆后将自动织网。');
      await page.locator('.kg-filters .kn-pill', { hasText: '全部' }).click();
      assert.equal(await page.evaluate(() => location.search), '');
    });
  });
});

describe('the graph view', () => {
  test('with nothing to draw the chart counts zero and the inspector says so', async () => {
    await withWorkbench(browser, { path: '/memory/graph', boot: bootstrap({ sectors: [] }) }, async ({ page }) => {
      assert.equal(await page.title(), '全局知识图谱 | Orvi');
      assert.equal(await text(page, '.page-title'), '全局知识图谱');
      assert.equal(await text(page, '.vrail-tab.active'), '知识图谱0');
      await eventually(async () => assert.equal((await chartShape(page))?.subtext, '0 节点 · 0 关系 · 支持拖拽节点与滚轮缩放'));
      assert.equal(await text(page, '.kg-empty'), '暂无可展示的神经元节点，添加项目、待办或记忆后将自动织网。');
    });
  });

  test('the inspector shows the first node, loads its documents, and a neighbour chip selects that node', async () => {
    const held = hold();
    const boot = bootstrap({
      sectors: [],
      projects: [project('p1', '#12 官网改版', { owner: '张三', goal: '**三月**上线' })],
      tasks: [task('t1', '首页', { projectId: 'p1', sector: '', owner: '张三', quad: 'q1', dueDate: '2026-03-06' })],
      memories: [memory(3, '官网改版要点', { content: '先做首页' })],
      mcpApps: [mcpApp('pms', 'PMS')],
    });
    await withWorkbench(
      browser,
      {
        path: '/memory/graph',
        boot,
        routes: {
          'GET /api/mounts/search': (r) =>
            r.query.q === '官网改版'
              ? held.promise
              : { hits: [{ alias: 'docs', name: 'a.md', relPath: 'team/a.md', snippet: '张三的周报', url: '/mounts/docs/team/a.md' }] },
        },
      },
      async ({ page, server }) => {
        assert.equal(await text(page, '.kg-node-title'), '#12 官网改版');
        assert.deepEqual(await texts(page, '.kg-figure-value'), ['2', '1/1', '1']);
        assert.equal(await page.locator('.kg-about strong').textContent(), '三月');
        assert.deepEqual(await texts(page, '.kg-buttons .btn'), ['AI 梳理脉络', '打开项目工作台', '联动查 PMS']);
        assert.deepEqual(await texts(page, '.kg-task .tag'), ['Q1', '待办']);
        assert.deepEqual(await texts(page, '.kg-memory'), ['官网改版要点']);
        // The leading "#12 " is not part of the name looked up.
        await server.waitFor('GET', '/api/mounts/search');
        assert.equal(server.calls('GET', '/api/mounts/search')[0].query.q, '官网改版');

        await page.locator('.kg-chip', { hasText: '张三' }).click();
        assert.equal(await text(page, '.kg-node-title'), '张三');
        assert.equal(await page.getAttribute('.kg-chip >> nth=0', 'title'), '负责项目');
        await eventually(async () => assert.deepEqual(await texts(page, '.kg-hit-name'), ['a.md']));
        // The project's late answer is dropped: another node is selected.
        held.release({ hits: [{ alias: 'x', name: 'late.md', relPath: 'late.md', snippet: '', url: '' }] });
        await settle(page);
        assert.deepEqual(await texts(page, '.kg-hit-name'), ['a.md']);
        assert.equal(await text(page, '.kg-hit-path'), '@docs / team/a.md');
      },
    );
  });

  test('typing in the search selects the first matching node', async () => {
    const boot = bootstrap({ sectors: [], projects: [project('p1', '官网改版', { owner: '张三' }), project('p2', '数据平台')] });
    await withWorkbench(
      browser,
      { path: '/memory/graph', boot, routes: { 'GET /api/mounts/search': { hits: [] } } },
      async ({ page }) => {
        await page.fill('#kg-search', '数据');
        await eventually(async () => assert.equal(await text(page, '.kg-node-title'), '数据平台'));
        assert.equal(await text(page, '.kg-hits-empty'), '暂未在挂载目录中匹配到同名文档');
        await page.locator('.btn', { hasText: '重置视图' }).click();
        assert.equal(await page.inputValue('#kg-search'), '');
      },
    );
  });

  test('AI 梳理脉络 asks the assistant about the node from the pane', async () => {
    const boot = bootstrap({ sectors: [], projects: [project('p1', '官网改版')] });
    await withWorkbench(
      browser,
      {
        path: '/memory/graph',
        boot,
        routes: {
          'GET /api/mounts/search': { hits: [] },
          'POST /api/assistant/command': { userMessage: null, assistantMessage: null },
        },
      },
      async ({ page, server }) => {
        await page.locator('.kg-buttons .btn', { hasText: 'AI 梳理脉络' }).click();
        const [call] = await server.waitFor('POST', '/api/assistant/command');
        assert.equal(
          call.json.message,
          '请结合我的个人记忆、待办和挂载资料，帮我梳理「官网改版」的关键脉络、卡点和下一步行动建议。',
        );
        assert.equal(await page.locator('#app-shell').evaluate((el) => el.classList.contains('assistant-collapsed')), false);
      },
    );
  });

  test('texts of records never become markup in labels, tooltips or the inspector', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    const boot = bootstrap({
      sectors: [],
      projects: [project('p1', evil, { owner: evil.slice(0, 20), goal: evil })],
      tasks: [task('t1', `<b>${evil}</b>`, { projectId: 'p1', quad: 'q1' })],
      memories: [memory(1, '{a|x} {b}', { content: evil })],
    });
    await withWorkbench(
      browser,
      { path: '/memory/graph', boot, routes: { 'GET /api/mounts/search': { hits: [] } } },
      async ({ page }) => {
        await page.check('#kg-show-tasks');
        await eventually(async () => assert.ok(await chartShape(page)));
        assert.equal(await text(page, '.kg-node-title'), evil);
        const shape = await page.evaluate(() => {
          const box = document.createElement('div');
          const g = _orviGraphData;
          box.innerHTML = g.nodes.map((_, i) => graphTooltipHtml({ dataType: 'node', dataIndex: i })).join('');
          const chart = echarts.getInstanceByDom(document.getElementById('kg-chart'));
          const data = chart.getOption().series[0].data;
          return {
            elements: box.querySelectorAll('img, b, script').length,
            text: box.textContent,
            labels: data.map((d) => d.label.formatter()),
          };
        });
        assert.equal(shape.elements, 0);
        assert.ok(shape.text.includes(evil));
        assert.ok(shape.labels.includes('{a|x} {b}'), 'a label is given as it stands, not as a template');
        assert.equal(await page.locator('#kg-inspector img, #kg-inspector b').count(), 0);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
      },
    );
  });

  test('without the chart library the chart area says so and the inspector still works', async () => {
    const boot = bootstrap({ sectors: [], projects: [project('p1', '官网改版')] });
    await withWorkbench(
      browser,
      { path: '/memory/graph', boot, routes: { 'GET /api/mounts/search': { hits: [] } } },
      async ({ page }) => {
        await page.route('**/vendor/echarts.min.js', (route) => route.abort());
        await page.reload();
        await page.waitForFunction(() => / \| /.test(document.title));
        await eventually(async () => assert.equal(await text(page, '.kg-missing'), 'ECharts 图谱引擎加载中，请刷新页面重试。'));
        assert.equal(await text(page, '.kg-node-title'), '官网改版');
        // Leaving the view releases nothing that is not there.
        await page.evaluate(() => switchPage('memory'));
        await page.locator('.vrail-tab', { hasText: '全部记忆' }).click();
        assert.equal(await page.locator('.memp-grid, .kn-empty').count(), 1);
      },
    );
  });

  test('leaving the graph view releases the chart', async () => {
    const boot = bootstrap({ projects: [project('p1', '官网改版')] });
    await withWorkbench(
      browser,
      { path: '/memory/graph', boot, routes: { 'GET /api/mounts/search': { hits: [] } } },
      async ({ page }) => {
        await eventually(async () => assert.ok(await chartShape(page)));
        const host = await page.evaluateHandle(() => document.getElementById('kg-chart'));
        await page.locator('.vrail-tab', { hasText: '全部记忆' }).click();
        assert.equal(await page.evaluate((el) => !!echarts.getInstanceByDom(el), host), false);
        assert.equal(await page.evaluate(() => location.pathname), '/memory');
      },
    );
  });
});

describe('a large board', () => {
  test('2,000 tasks and 500 memories draw and settle (times printed)', async (t) => {
    const sectors = ['经营管理', '产品研发', '市场销售', '客户成功', '团队建设', '财务法务', '学习成长', '个人事务'];
    const projects = [];
    for (let i = 0; i < 40; i++) projects.push(project(`p${i}`, `项目${i}`, { sector: sectors[i % 8], owner: `负责人${i % 12}` }));
    const tasks = [];
    for (let i = 0; i < 2000; i++) {
      tasks.push(
        task(`t${i}`, `事项 ${i}`, {
          projectId: `p${i % 40}`,
          sector: sectors[i % 8],
          owner: `成员${i % 60}`,
          quad: ['q1', 'q2', 'q3', 'q4'][i % 4],
          status: i % 5 === 0 ? 'done' : i % 7 === 0 ? 'blocked' : 'open',
        }),
      );
    }
    const memories = [];
    for (let i = 0; i < 500; i++) memories.push(memory(i + 1, `记忆 ${i} 项目${i % 40}`, { category: i % 10 ? 'context' : 'people', content: `成员${i % 60}：角色` }));
    await withWorkbench(
      browser,
      { path: '/memory', boot: bootstrap({ sectors, projects, tasks, memories }), routes: { 'GET /api/mounts/search': { hits: [] } } },
      async ({ page }) => {
        // Draws the graph view and waits until the chart's own layout stops
        // moving; answers the milliseconds each part took.
        const drawAndSettle = () =>
          page.evaluate(async () => {
            const started = performance.now();
            const host = document.getElementById('kg-chart');
            if (host) renderGraphPage(document.getElementById('graph-host'));
            else setMemoryView('graph');
            const drawn = performance.now() - started;
            const positions = () => {
              const chart = echarts.getInstanceByDom(document.getElementById('kg-chart'));
              if (!chart) return null;
              const data = chart.getModel().getSeriesByIndex(0).getData();
              let sum = 0;
              for (let i = 0; i < data.count(); i++) {
                const p = data.getItemLayout(i);
                if (p) sum += p[0] * 3 + p[1];
              }
              return sum;
            };
            const wait = (ms) => new Promise((r) => setTimeout(r, ms));
            let last = null;
            for (let i = 0; i < 600; i++) {
              await wait(250);
              const now = positions();
              if (now !== null && now === last) break;
              last = now;
            }
            return { drawn, settled: performance.now() - started, nodes: _orviGraphData.nodes.length };
          });
        const plain = await drawAndSettle();
        t.diagnostic(`graph without task nodes: ${plain.nodes} nodes, drawn in ${plain.drawn.toFixed(0)} ms, settled in ${plain.settled.toFixed(0)} ms`);
        await page.check('#kg-show-tasks');
        const full = await drawAndSettle();
        t.diagnostic(`graph with task nodes: ${full.nodes} nodes, drawn in ${full.drawn.toFixed(0)} ms, settled in ${full.settled.toFixed(0)} ms`);
        assert.ok(full.nodes > 1500, 'the open tasks are drawn');
        // The page still answers once it has settled.
        await page.locator('.kg-filters .kn-pill', { hasText: '项目' }).click();
        assert.equal(await page.evaluate(() => location.search), '?kind=project');
      },
    );
  });
});
