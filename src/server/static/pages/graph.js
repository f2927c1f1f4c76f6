// The knowledge graph: the memory page's second view. A force-directed chart
// (ECharts, loaded by the page shell) that links the projects, sectors, the
// people and teams named as owners, the long-term memories and, on request,
// the open tasks, beside an inspector of the selected node with its tasks,
// neighbours, memories and matching documents. Built anew from `state` on
// every draw. Every text of a record reaches the chart as plain text: labels
// and tooltips go through formatter functions that escape it.

const GRAPH_KIND_LABEL = {
  project: "项目",
  sector: "板块",
  person: "人物",
  team: "团队 / 角色",
  memory: "记忆",
  task: "待办",
};
const GRAPH_CATEGORIES = [
  { kind: "project", name: "项目", color: "#5470c6" },
  { kind: "sector", name: "板块", color: "#91cc75" },
  { kind: "person", name: "人物", color: "#fac858" },
  { kind: "team", name: "团队 / 角色", color: "#9a60b4" },
  { kind: "memory", name: "长期记忆", color: "#ee6666" },
  { kind: "task", name: "待办事项", color: "#73c0de" },
];
const GRAPH_FILTER_BUTTONS = [
  ["all", "全部"],
  ["project", "项目"],
  ["sector", "板块"],
  ["person", "人物"],
  ["team", "团队 / 角色"],
  ["memory", "记忆"],
];
const QUAD_NODE_COLOR = { q1: "#ef4444", q2: "#6366f1", q3: "#f59e0b", q4: "#64748b" };
const GRAPH_ANCHORS = {
  sector: [-135, -95],
  project: [145, -75],
  person: [165, 120],
  team: [15, 155],
  memory: [-165, 120],
  task: [0, -185],
};

const OWNER_SPLIT = /[\/,，、+]/;
const OWNER_SKIP_PREFIXES = ["待", "未", "暂", "无", "空", "tbd", "n/a", "none", "todo", "all", "全员", "全体"];
const OWNER_SKIP_WORDS = [
  "待定", "待指定", "待确认", "待认领", "真名", "红线", "闸门", "冻结",
  "门禁", "底线", "原则", "铁律", "规则", "约束", "卡点", "窗口",
];
const TEAM_SUFFIXES = [
  "团队", "小组", "部门", "中心", "委员会", "公司", "事业部", "产研", "研发", "财务", "运维", "法务", "运营", "市场",
  "销售", "人事", "行政", "产品组", "技术组", "负责人", "一号位", "联创", "合伙人", "对接人", "专班", "办公室",
];
const TEAM_NAMES = ["联创", "财务", "运维", "法务", "运营", "市场", "销售", "产研", "研发", "产品", "设计", "测试", "客服", "团队"];
const ROSTER_HEADINGS = ["分工", "角色", "清单", "通讯录", "列表", "映射", "关系", "团队", "汇总", "名单", "协同"];
// A leading name of 1 to 20 characters directly followed by a bracket or colon.
const ROSTER_NAME = /^([^（(：:—-]{1,20})[（(：:]/u;
const ROSTER_TITLE_END = /[：:（(]/u;
const LABEL_NUMBER_PREFIX = /^#\d+\s*/;
// Graphs larger than this are drawn where their starting coordinates put
// them, without the chart's own animated layout, and their starting
// coordinates use the cell grid below.
const LARGE_GRAPH_NODES = 400;
const GRID_CELL = 160;

// The graph of the last draw, for the handlers of the chart and the inspector.
let _orviGraphData = null;
let graphChart = null;
let graphResizeObserver = null;
let graphHighlighted = -1;

function charCount(text) {
  return Array.from(String(text == null ? "" : text)).length;
}

function cutLabel(text, max) {
  const chars = Array.from(String(text == null ? "" : text));
  return chars.length > max ? chars.slice(0, max).join("") + "…" : chars.join("");
}

function classifyOwnerEntity(text) {
  const label = trimText(text);
  if (!label || charCount(label) > 24) return null;
  const lower = label.toLowerCase();
  if (OWNER_SKIP_PREFIXES.some((p) => lower.startsWith(p))) return null;
  if (OWNER_SKIP_WORDS.some((w) => label.includes(w))) return null;
  const team = TEAM_NAMES.includes(label) || TEAM_SUFFIXES.some((s) => label.endsWith(s));
  return { kind: team ? "team" : "person", label };
}

function ownerEntities(owner) {
  return String(owner == null ? "" : owner)
    .split(OWNER_SPLIT)
    .map(classifyOwnerEntity)
    .filter(Boolean);
}

function extractPeopleMemoryEntities(memory) {
  const found = [];
  const seen = new Set();
  const add = (entity) => {
    if (!entity) return;
    const key = entity.kind + ":" + entity.label.toLowerCase();
    if (seen.has(key)) return;
    seen.add(key);
    found.push(entity);
  };
  for (const piece of String((memory && memory.content) || "").split(/[；;\n]/)) {
    const m = ROSTER_NAME.exec(piece.trim());
    if (m) add(classifyOwnerEntity(m[1]));
  }
  if (!found.length) {
    const title = String((memory && memory.title) || "");
    const end = title.search(ROSTER_TITLE_END);
    const head = (end >= 0 ? title.slice(0, end) : title).trim();
    if (charCount(head) <= 16 && !ROSTER_HEADINGS.some((w) => head.includes(w))) add(classifyOwnerEntity(head));
  }
  return found;
}

function graphToken(label) {
  return String(label == null ? "" : label)
    .replace(LABEL_NUMBER_PREFIX, "")
    .toLowerCase();
}

function buildKnowledgeGraph() {
  const nodes = [];
  const byId = new Map();
  const edges = [];
  const edgeKeys = new Set();
  const addNode = (id, kind, label, color, data) => {
    const existing = byId.get(id);
    if (existing) return existing;
    const node = { id, kind, label: String(label == null ? "" : label), color, data, tasks: [], memories: [], degree: 0 };
    byId.set(id, node);
    nodes.push(node);
    return node;
  };
  const addEdge = (a, b, relation) => {
    if (a === b || !byId.has(a) || !byId.has(b)) return;
    const key = a < b ? a + "--" + b : b + "--" + a;
    if (edgeKeys.has(key)) return;
    edgeKeys.add(key);
    edges.push({ key, source: a, target: b, relation });
    byId.get(a).degree++;
    byId.get(b).degree++;
  };
  const take = (node, field, item) => {
    if (!node[field].includes(item)) node[field].push(item);
  };
  const sectorNode = (name) =>
    addNode("sector:" + String(name).toLowerCase(), "sector", name, SECTOR_COLORS[name] || "#6366f1", name);
  const entityNode = (e) =>
    addNode(e.kind + ":" + e.label.toLowerCase(), e.kind, e.label, e.kind === "person" ? "#0ea5e9" : "#9a60b4", e.label);

  const projects = list(state.projects).filter((p) => p && p.status !== "archived");
  for (const p of projects) addNode("project:" + p.id, "project", p.name, p.color || "#22c55e", p);
  for (const s of list(state.sectors)) sectorNode(s);
  for (const p of projects) {
    const pid = "project:" + p.id;
    if (p.sector) addEdge(pid, sectorNode(p.sector).id, "归属板块");
    for (const e of ownerEntities(p.owner)) {
      addEdge(pid, entityNode(e).id, e.kind === "person" ? "负责项目" : "负责团队/角色");
    }
  }

  for (const t of list(state.tasks)) {
    if (!t) continue;
    const sector = t.sector ? sectorNode(t.sector) : null;
    if (sector) take(sector, "tasks", t);
    const project = t.projectId ? byId.get("project:" + t.projectId) : null;
    if (project) {
      take(project, "tasks", t);
      if (sector) addEdge(project.id, sector.id, "关联板块");
    }
    const owners = ownerEntities(t.owner).map((e) => {
      const node = entityNode(e);
      take(node, "tasks", t);
      if (project) addEdge(node.id, project.id, e.kind === "person" ? "参与项目" : "承接项目");
      if (sector) addEdge(node.id, sector.id, e.kind === "person" ? "负责事项" : "归属板块");
      return node;
    });
    if (state.graph.showTasks && t.status !== "done") {
      const node = addNode("task:" + t.id, "task", cutLabel(t.title, 18), QUAD_NODE_COLOR[t.quad] || "#64748b", t);
      if (project) addEdge(node.id, project.id, "项目待办");
      else if (sector) addEdge(node.id, sector.id, "板块待办");
      for (const owner of owners) addEdge(node.id, owner.id, "负责方");
    }
  }

  for (const m of list(state.memories).slice(0, MEMORY_GRAPH_NODE_CAP)) {
    if (!m) continue;
    const node = addNode("memory:" + m.id, "memory", cutLabel(m.title, 16), "#f59e0b", m);
    const hay = (String(m.title || "") + " " + String(m.content || "")).toLowerCase();
    for (const other of nodes.slice()) {
      if (other.kind === "memory" || other.kind === "task") continue;
      const token = graphToken(other.label);
      if (charCount(token) >= 2 && hay.includes(token)) {
        addEdge(node.id, other.id, "关联记忆");
        take(other, "memories", m);
      }
    }
    if (m.category === "people") {
      for (const e of extractPeopleMemoryEntities(m)) {
        const entity = entityNode(e);
        take(entity, "memories", m);
        addEdge(node.id, entity.id, e.kind === "person" ? "人物记忆" : "角色记忆");
      }
    }
  }

  let kept = nodes.filter((n) => !(n.kind === "sector" && n.degree === 0 && !n.tasks.length && !n.memories.length));
  const filter = state.graph.filter;
  if (filter && filter !== "all") {
    const ofKind = new Set(kept.filter((n) => n.kind === filter).map((n) => n.id));
    const stays = new Set(ofKind);
    for (const e of edges) {
      if (ofKind.has(e.source)) stays.add(e.target);
      if (ofKind.has(e.target)) stays.add(e.source);
    }
    kept = kept.filter((n) => stays.has(n.id));
  }
  const keptIds = new Set(kept.map((n) => n.id));
  const keptEdges = edges.filter((e) => keptIds.has(e.source) && keptIds.has(e.target));
  return { nodes: kept, edges: keptEdges, byId };
}

function openTaskCount(tasks) {
  return tasks.filter((t) => t.status !== "done").length;
}

function openQ1Count(tasks) {
  return tasks.filter((t) => t.status !== "done" && t.quad === "q1").length;
}

// Score, hub mark and size of every node.
function scoreGraphNodes(nodes) {
  for (const n of nodes) {
    const blocked = n.tasks.filter((t) => t.status === "blocked").length;
    let score = n.degree * 2.4 + openTaskCount(n.tasks) * 2.2 + openQ1Count(n.tasks) * 4.5 + blocked * 4;
    if (n.kind === "memory" && n.data && n.data.pinned) score += 8;
    if (n.kind === "project") score += 5;
    if (n.kind === "sector") score += 4;
    n.score = score;
  }
  const sorted = nodes.map((n) => n.score).sort((a, b) => b - a);
  const maxScore = Math.max(1, sorted.length ? sorted[0] : 0);
  const place = Math.min(sorted.length - 1, Math.max(4, Math.floor(0.28 * sorted.length)));
  let cut = sorted[place];
  if (!cut) cut = maxScore * 0.55;
  for (const n of nodes) {
    n.hub = n.score >= cut && n.score > 4;
    const share = Math.sqrt(n.score / maxScore);
    n.size = Math.round(n.hub ? 38 + 24 * share : 13 + 16 * share);
    n.radius = n.size / 2;
  }
}

// Starting coordinates: each kind starts around its anchor, then a short
// force simulation of its own pulls linked nodes together before the chart's
// layout takes over. Typed arrays keep the pair loop cheap on large graphs.
function computeLesMiserablesCoords(nodes, edges) {
  const n = nodes.length;
  if (!n) return [];
  const px = new Float64Array(n);
  const py = new Float64Array(n);
  const vx = new Float64Array(n);
  const vy = new Float64Array(n);
  const ax = new Float64Array(n);
  const ay = new Float64Array(n);
  const radius = new Float64Array(n);
  const boost = new Float64Array(n);
  const kind = new Int32Array(n);
  const kinds = Object.keys(GRAPH_ANCHORS);
  const perKind = {};
  const index = new Map();
  nodes.forEach((node, idx) => {
    index.set(node.id, idx);
    const anchor = GRAPH_ANCHORS[node.kind] || [0, 0];
    const k = (perKind[node.kind] = (perKind[node.kind] || 0) + 1);
    const dist = 36 + 44 * Math.sqrt(k);
    const angle = k * 2.3999632 + idx * 0.11;
    ax[idx] = anchor[0];
    ay[idx] = anchor[1];
    px[idx] = anchor[0] + dist * Math.cos(angle);
    py[idx] = anchor[1] + dist * Math.sin(angle);
    radius[idx] = node.radius || 14;
    boost[idx] = Math.min(2.5, 1 + 0.15 * (node.degree || 0));
    kind[idx] = kinds.indexOf(node.kind);
  });
  const links = [];
  for (const e of edges) {
    const s = index.get(e.source);
    const t = index.get(e.target);
    if (s !== undefined && t !== undefined) links.push([s, t]);
  }
  const steps = 180;
  // Past LARGE_GRAPH_NODES the repulsion only looks at nodes in the cells
  // around each node: one pass over all pairs per step would freeze the page
  // for seconds on a board with thousands of open tasks. Far pairs push each
  // other with a force that is a small fraction of one pixel there.
  const useGrid = n > LARGE_GRAPH_NODES;
  const cells = new Map();
  // Cell keys as one number: the coordinates stay far inside ±2^15 cells.
  const cellKey = (cx, cy) => cx * 65536 + cy;
  const repel = (i, j, cooling) => {
    let dx = px[j] - px[i];
    let dy = py[j] - py[i];
    let d2 = dx * dx + dy * dy;
    if (d2 < 1) {
      dx = 0.7;
      dy = 0.5;
      d2 = 0.74;
    }
    const d = Math.sqrt(d2);
    let force = ((kind[i] === kind[j] ? 3800 : 6200) / d2) * cooling;
    const minSep = radius[i] + radius[j] + 30;
    if (d < minSep) force += (minSep - d) * 0.42;
    const fx = (dx / d) * force;
    const fy = (dy / d) * force;
    vx[i] -= fx;
    vy[i] -= fy;
    vx[j] += fx;
    vy[j] += fy;
  };
  for (let step = 0; step < steps; step++) {
    const cooling = Math.max(0.06, 1 - step / steps);
    if (useGrid) {
      cells.clear();
      for (let i = 0; i < n; i++) {
        const key = cellKey(Math.floor(px[i] / GRID_CELL), Math.floor(py[i] / GRID_CELL));
        const cell = cells.get(key);
        if (cell) cell.push(i);
        else cells.set(key, [i]);
      }
      for (let i = 0; i < n; i++) {
        const cx = Math.floor(px[i] / GRID_CELL);
        const cy = Math.floor(py[i] / GRID_CELL);
        for (let ox = -1; ox <= 1; ox++) {
          for (let oy = -1; oy <= 1; oy++) {
            const cell = cells.get(cellKey(cx + ox, cy + oy));
            if (!cell) continue;
            for (const j of cell) if (j > i) repel(i, j, cooling);
          }
        }
      }
    } else {
      for (let i = 0; i < n; i++) for (let j = i + 1; j < n; j++) repel(i, j, cooling);
    }
    for (const [s, t] of links) {
      const dx = px[t] - px[s];
      const dy = py[t] - py[s];
      const len = Math.sqrt(dx * dx + dy * dy) || 1;
      const target = 110 + (radius[s] + radius[t]) * 0.9;
      const pull = (len - target) * 0.028 * cooling;
      const ux = (dx / len) * pull;
      const uy = (dy / len) * pull;
      vx[s] += ux;
      vy[s] += uy;
      vx[t] -= ux;
      vy[t] -= uy;
    }
    for (let i = 0; i < n; i++) {
      vx[i] += (-px[i] * 0.014 * boost[i] + (ax[i] - px[i]) * 0.008) * cooling;
      vy[i] += (-py[i] * 0.014 * boost[i] + (ay[i] - py[i]) * 0.008) * cooling;
      vx[i] *= 0.72;
      vy[i] *= 0.72;
      px[i] += Math.max(-28, Math.min(28, vx[i]));
      py[i] += Math.max(-28, Math.min(28, vy[i]));
    }
  }
  let mx = 0;
  let my = 0;
  for (let i = 0; i < n; i++) {
    mx += px[i];
    my += py[i];
  }
  mx /= n;
  my /= n;
  const out = [];
  for (let i = 0; i < n; i++) {
    out.push({ x: Math.round((px[i] - mx) * 100) / 100, y: Math.round((py[i] - my) * 100) / 100 });
  }
  return out;
}

// ---------------------------------------------------------------------------
// Chart
// ---------------------------------------------------------------------------

function disposeGraphChart() {
  if (graphResizeObserver) {
    graphResizeObserver.disconnect();
    graphResizeObserver = null;
  }
  if (graphChart) {
    try {
      graphChart.dispose();
    } catch (e) {
      // The host is gone already; nothing of the chart is left to release.
    }
    graphChart = null;
  }
  graphHighlighted = -1;
}

function graphTooltipHtml(params) {
  if (params.dataType === "edge") return esc((params.data && params.data.value) || "关联");
  const node = _orviGraphData && _orviGraphData.nodes[params.dataIndex];
  if (!node) return "";
  const category = GRAPH_CATEGORIES.find((c) => c.kind === node.kind);
  const open = openTaskCount(node.tasks);
  const q1 = openQ1Count(node.tasks);
  let text = node.label + " · " + (category ? category.name : node.kind) + (node.hub ? " · 核心重点" : "");
  let line = "关联节点 " + node.degree + " · 未完待办 " + open + "/" + node.tasks.length;
  if (q1 > 0) line += "（含 " + q1 + " 项 Q1）";
  line += " · 记忆 " + node.memories.length;
  return (
    '<div class="kg-tip"><strong>' +
    esc(text) +
    "</strong><br>" +
    esc(line) +
    '<br><span class="kg-tip-hint">点击查看右侧详情 · 拖拽可自由调整节点位置</span></div>'
  );
}

function buildGraphChartOption(graph, coords) {
  const dark = document.documentElement.getAttribute("data-theme") === "dark";
  const categoryIndex = {};
  GRAPH_CATEGORIES.forEach((c, i) => (categoryIndex[c.kind] = i));
  const legend = GRAPH_CATEGORIES.slice(0, state.graph.showTasks ? 6 : 5).map((c) => c.name);
  const data = graph.nodes.map((node, i) => {
    const color = GRAPH_CATEGORIES[categoryIndex[node.kind]].color;
    const q1 = openQ1Count(node.tasks);
    const text = node.hub && q1 > 0 ? node.label + "  (" + q1 + " Q1)" : node.label;
    return {
      id: node.id,
      name: node.label,
      x: coords[i].x,
      y: coords[i].y,
      value: node.degree,
      category: categoryIndex[node.kind],
      symbol: "circle",
      symbolSize: node.size,
      itemStyle: {
        opacity: node.hub ? 1 : node.size >= 22 ? 0.9 : 0.72,
        borderWidth: node.hub ? 3.5 : 1.5,
        borderColor: node.hub ? (dark ? "#f8fafc" : "#ffffff") : dark ? "#0b1120" : "#ffffff",
        shadowBlur: node.hub ? 18 : 4,
        shadowColor: node.hub ? color + "70" : dark ? "rgba(0,0,0,0.35)" : "rgba(15,23,42,0.12)",
      },
      label: {
        show: node.hub || node.size >= 28,
        position: "right",
        // A function, not a template: a record's text is never read as one.
        formatter: () => text,
        fontSize: node.hub ? 13 : 11.5,
        fontWeight: node.hub ? "bold" : "normal",
        color: node.hub ? (dark ? "#f8fafc" : "#0f172a") : dark ? "#cbd5e1" : "#475569",
      },
    };
  });
  const links = graph.edges.map((e) => ({ source: e.source, target: e.target, value: e.relation || "关联" }));
  const large = graph.nodes.length > LARGE_GRAPH_NODES;
  return {
    backgroundColor: "transparent",
    title: {
      text: "Orvi 第二大脑图谱",
      subtext: graph.nodes.length + " 节点 · " + graph.edges.length + " 关系 · 支持拖拽节点与滚轮缩放",
      right: 16,
      bottom: 8,
      textStyle: { fontSize: 13, color: dark ? "#e2e8f0" : "#0f172a" },
      subtextStyle: { fontSize: 11, color: dark ? "#94a3b8" : "#64748b" },
    },
    tooltip: { trigger: "item", confine: true, formatter: graphTooltipHtml },
    legend: {
      top: 8,
      left: "center",
      icon: "circle",
      data: legend,
      textStyle: { color: dark ? "#cbd5e1" : "#475569" },
    },
    animationDuration: 1200,
    animationEasingUpdate: "quinticInOut",
    series: [
      {
        name: "Orvi 知识图谱",
        type: "graph",
        layout: large ? "none" : "force",
        data,
        links,
        categories: GRAPH_CATEGORIES.map((c) => ({ name: c.name, itemStyle: { color: c.color } })),
        force: large
          ? undefined
          : {
              initLayout: "none",
              repulsion: graph.nodes.length > 36 ? 280 : 380,
              edgeLength: [85, 165],
              gravity: 0.11,
              friction: 0.35,
              layoutAnimation: true,
            },
        roam: true,
        scaleLimit: { min: 0.35, max: 3.5 },
        draggable: true,
        top: 52,
        bottom: 44,
        left: 36,
        right: 36,
        labelLayout: { hideOverlap: true },
        edgeLabel: { show: false },
        lineStyle: { color: "source", curveness: 0.28, width: 1.1, opacity: dark ? 0.26 : 0.32 },
        emphasis: {
          focus: "adjacency",
          scale: 1.12,
          label: { show: true, fontWeight: "bold" },
          lineStyle: { width: 5, opacity: 0.92 },
        },
        blur: { itemStyle: { opacity: 0.16 }, lineStyle: { opacity: 0.05 }, label: { opacity: 0.14 } },
      },
    ],
  };
}

function mountGraphChart(host) {
  const graph = _orviGraphData;
  if (!host || !host.isConnected || !graph) return;
  if (typeof echarts === "undefined" || !echarts || typeof echarts.init !== "function") {
    host.innerHTML = '<div class="kg-missing">ECharts 图谱引擎加载中，请刷新页面重试。</div>';
    return;
  }
  disposeGraphChart();
  const chart = echarts.init(host, null, { renderer: "canvas" });
  graphChart = chart;
  chart.setOption(buildGraphChartOption(graph, graph.coords));
  chart.on("click", (params) => {
    if (params && params.dataType === "node" && params.data) selectGraphNode(params.data.id, false);
  });
  if (typeof ResizeObserver === "function") {
    graphResizeObserver = new ResizeObserver(() => {
      if (graphChart === chart) chart.resize();
    });
    graphResizeObserver.observe(host);
  }
}

function highlightGraphNode(nodeId) {
  if (!graphChart || !_orviGraphData) return;
  if (graphHighlighted >= 0) graphChart.dispatchAction({ type: "downplay", seriesIndex: 0, dataIndex: graphHighlighted });
  graphHighlighted = nodeId ? _orviGraphData.nodes.findIndex((n) => n.id === nodeId) : -1;
  if (graphHighlighted >= 0) graphChart.dispatchAction({ type: "highlight", seriesIndex: 0, dataIndex: graphHighlighted });
}

// ---------------------------------------------------------------------------
// Page, tool bar and inspector
// ---------------------------------------------------------------------------

function graphNodeKey(node) {
  return node.kind + ":" + node.label.toLowerCase();
}

function selectedGraphNode() {
  const g = _orviGraphData;
  if (!g) return null;
  return g.nodes.find((n) => n.id === state.graph.selectedId) || null;
}

function renderGraphPage(host) {
  disposeGraphChart();
  if (!host) return;
  const graph = buildKnowledgeGraph();
  scoreGraphNodes(graph.nodes);
  graph.coords = computeLesMiserablesCoords(graph.nodes, graph.edges);
  _orviGraphData = graph;

  let selected = selectedGraphNode();
  let loadHits = false;
  if (!selected && graph.nodes.length) {
    selected = graph.nodes[0];
    state.graph.selectedId = selected.id;
    loadHits = true;
  } else if (selected && state.selectedEntityKey !== graphNodeKey(selected)) {
    loadHits = true;
  }
  const filter = state.graph.filter;
  host.innerHTML =
    '<div class="kg-toolbar"><span class="kg-filters" role="group" aria-label="节点类型">' +
    GRAPH_FILTER_BUTTONS.map(
      ([id, label]) =>
        '<button type="button" class="kn-pill' +
        (filter === id ? " active" : "") +
        '" aria-pressed="' +
        (filter === id ? "true" : "false") +
        '" onclick="setGraphFilter(' +
        jsArg(id) +
        ')">' +
        esc(label) +
        "</button>"
    ).join("") +
    '</span><label class="kg-check"><input id="kg-show-tasks" type="checkbox"' +
    (state.graph.showTasks ? " checked" : "") +
    ' onchange="setGraphShowTasks(this.checked)"> 显示待办节点</label>' +
    '<input id="kg-search" type="search" aria-label="定位节点" placeholder="定位节点..." value="' +
    esc(state.graph.search) +
    '" oninput="searchGraphNode(this.value)"><button type="button" class="btn btn-sm" onclick="resetGraphView()">重置视图</button></div>' +
    '<div class="kg-body"><div id="kg-chart" class="kg-chart"></div><aside id="kg-inspector" class="kg-inspector panel"></aside></div>';
  renderGraphInspector();
  const chartHost = byId("kg-chart");
  requestAnimationFrame(() => {
    if (_orviGraphData !== graph) return;
    mountGraphChart(chartHost);
    if (state.graph.search) searchGraphNode(state.graph.search, true);
  });
  if (loadHits && selected) {
    const id = selected.id;
    setTimeout(() => {
      if (state.graph.selectedId === id) selectGraphNode(id, false);
    }, 25);
  }
}

function setGraphFilter(kind) {
  state.graph.filter = GRAPH_KINDS.includes(kind) ? kind : "all";
  syncURL(false);
  renderMainStage();
}

function setGraphShowTasks(on) {
  state.graph.showTasks = !!on;
  renderMainStage();
}

function resetGraphView() {
  state.graph.search = "";
  renderMainStage();
}

function searchGraphNode(text, quiet) {
  state.graph.search = text == null ? "" : String(text);
  const q = trimText(state.graph.search).toLowerCase();
  const g = _orviGraphData;
  const hit = q && g ? g.nodes.find((n) => n.label.toLowerCase().includes(q)) : null;
  if (!hit) {
    highlightGraphNode("");
    return;
  }
  if (!quiet || state.graph.selectedId !== hit.id) selectGraphNode(hit.id, true);
  else highlightGraphNode(hit.id);
}

function selectGraphNode(nodeId, highlightInChart) {
  const g = _orviGraphData;
  const node = g ? g.nodes.find((n) => n.id === nodeId) : null;
  if (!node) return;
  state.graph.selectedId = node.id;
  renderGraphInspector();
  if (highlightInChart) highlightGraphNode(node.id);
  loadEntityDocHits(graphNodeKey(node));
}

function graphNeighbours(node) {
  const g = _orviGraphData;
  const out = [];
  for (const e of g.edges) {
    const other = e.source === node.id ? e.target : e.target === node.id ? e.source : null;
    if (other === null) continue;
    const n = g.nodes.find((x) => x.id === other);
    if (n) out.push({ node: n, relation: e.relation });
  }
  return out;
}

function pmsAppEnabled() {
  return list(state.mcpApps).some((a) => a && a.id === "pms" && a.enabled);
}

function graphNodeTitle(node) {
  if (node.kind === "task" || node.kind === "memory") return String((node.data && node.data.title) || node.label);
  return node.label;
}

function renderGraphInspector() {
  const box = byId("kg-inspector");
  if (!box) return;
  const node = selectedGraphNode();
  if (!node) {
    box.innerHTML = '<div class="kg-empty">暂无可展示的神经元节点，添加项目、待办或记忆后将自动织网。</div>';
    return;
  }
  const neighbours = graphNeighbours(node);
  const open = openTaskCount(node.tasks);
  const id = jsArg(node.id);
  let about = "";
  if (node.kind === "project" && node.data && node.data.goal) about = node.data.goal;
  if (node.kind === "memory" && node.data) about = node.data.content;
  const buttons = ['<button type="button" class="btn btn-primary btn-sm" onclick="askAIAboutGraphNode(' + id + ', false)">AI 梳理脉络</button>'];
  if (node.kind === "project") {
    buttons.push('<button type="button" class="btn btn-sm" onclick="openGraphProject(' + jsArg(node.data.id) + ')">打开项目工作台</button>');
  }
  if (node.kind === "task") {
    buttons.push('<button type="button" class="btn btn-sm" onclick="openTimelineTask(' + jsArg(node.data.id) + ')">打开待办详情</button>');
  }
  if (pmsAppEnabled() && node.kind !== "memory") {
    buttons.push('<button type="button" class="btn btn-sm" onclick="askAIAboutGraphNode(' + id + ', true)">联动查 PMS</button>');
  }
  const figure = (label, value) =>
    '<div class="kg-figure"><div class="kg-figure-value">' + esc(value) + '</div><div class="kg-figure-label">' + esc(label) + "</div></div>";
  const taskRows = node.tasks
    .slice(0, 12)
    .map((t) => {
      const quad = QUAD_META[t.quad];
      return (
        '<button type="button" class="kg-task" onclick="openTimelineTask(' +
        jsArg(t.id) +
        ')">' +
        (quad ? '<span class="tag tl-quad tl-' + esc(t.quad) + '">' + esc(quad.code) + "</span>" : "") +
        '<span class="tag">' +
        esc(STATUS_LABEL[t.status] || t.status) +
        "</span>" +
        (t.dueDate ? '<span class="kg-task-due">' + esc(t.dueDate) + "</span>" : "") +
        '<span class="kg-task-title">' +
        esc(t.title) +
        "</span></button>"
      );
    })
    .join("");
  const boardLink =
    node.kind === "project"
      ? '<button type="button" class="btn btn-ghost btn-sm" onclick="jumpToTasks({view: \'matrix\', project: ' +
        jsArg(node.data.id) +
        '})">看板查看 ↗</button>'
      : "";
  const chips = neighbours
    .slice(0, 20)
    .map(
      (x) =>
        '<button type="button" class="kg-chip" title="' +
        esc(x.relation) +
        '" onclick="selectGraphNode(' +
        jsArg(x.node.id) +
        ', true)"><span class="kg-dot" style="background:' +
        esc(x.node.color) +
        '"></span>' +
        esc(x.node.label) +
        "</button>"
    )
    .join("");
  const memories =
    node.kind === "memory"
      ? ""
      : '<section class="kg-section"><h3 class="kg-section-head">关联长期记忆（' +
        num(node.memories.length) +
        "）</h3>" +
        node.memories
          .slice(0, 8)
          .map(
            (m) =>
              '<button type="button" class="kg-memory" onclick="openMemoryModal(' +
              jsArg(m.id) +
              ')">' +
              esc(m.title) +
              "</button>"
          )
          .join("") +
        "</section>";
  box.innerHTML =
    '<div class="kg-node-head"><span class="kg-dot" style="background:' +
    esc(node.color) +
    '"></span><h2 class="kg-node-title">' +
    esc(graphNodeTitle(node)) +
    '</h2><span class="tag">' +
    esc(GRAPH_KIND_LABEL[node.kind] || node.kind) +
    '</span></div><div class="kg-figures">' +
    figure("关联节点", String(neighbours.length)) +
    figure("未完/总待办", open + "/" + node.tasks.length) +
    figure("关联记忆", String(node.memories.length)) +
    "</div>" +
    (about ? '<div class="md kg-about">' + renderMarkdownHtml(about) + "</div>" : "") +
    '<div class="kg-buttons">' +
    buttons.join("") +
    '</div><section class="kg-section"><h3 class="kg-section-head">关联事项（' +
    num(node.tasks.length) +
    "）" +
    boardLink +
    "</h3>" +
    taskRows +
    '</section><section class="kg-section"><h3 class="kg-section-head">相连节点（' +
    num(neighbours.length) +
    '）</h3><div class="kg-chips">' +
    chips +
    "</div></section>" +
    memories +
    '<section class="kg-section"><h3 class="kg-section-head">挂载资料命中</h3><div id="kg-doc-hits">' +
    (state.selectedEntityKey === graphNodeKey(node) ? renderEntityDocHitsHtml() : "") +
    "</div></section>";
}

async function loadEntityDocHits(key) {
  const g = _orviGraphData;
  const node = g ? g.nodes.find((n) => graphNodeKey(n) === key) : null;
  state.selectedEntityKey = key;
  state.entityDocHits = [];
  const name = node ? node.label.replace(LABEL_NUMBER_PREFIX, "").trim() : "";
  const redraw = () => {
    const box = byId("kg-doc-hits");
    if (box && state.selectedEntityKey === key) box.innerHTML = renderEntityDocHitsHtml();
  };
  redraw();
  if (charCount(name) < 2) return;
  try {
    const data = await api("/api/mounts/search?q=" + encodeURIComponent(name));
    if (state.selectedEntityKey !== key) return;
    state.entityDocHits = list(data.hits).filter(isObject).slice(0, 6);
    redraw();
  } catch (e) {
    // A failed search leaves the hits box as it was.
  }
}

function renderEntityDocHitsHtml() {
  const hits = list(state.entityDocHits);
  if (!hits.length) return '<div class="kg-hits-empty">暂未在挂载目录中匹配到同名文档</div>';
  return hits
    .map(
      (h) =>
        '<button type="button" class="kg-hit" onclick="openMountPreviewFromHit(' +
        jsArg(h.alias) +
        ", " +
        jsArg(h.relPath) +
        ')"><span class="kg-hit-path">@' +
        esc(h.alias) +
        " / " +
        esc(h.relPath) +
        '</span><span class="kg-hit-name">' +
        esc(h.name) +
        '</span><span class="kg-hit-snippet">' +
        esc(h.snippet) +
        "</span></button>"
    )
    .join("");
}

function openGraphProject(projectId) {
  if (typeof selectProjectInPage === "function") {
    selectProjectInPage(projectId);
    return;
  }
  state.activeProjectId = projectId;
  switchPage("projects");
}

function askAIAboutGraphNode(nodeId, withPms) {
  const node = _orviGraphData ? _orviGraphData.nodes.find((n) => n.id === nodeId) : null;
  if (!node) return;
  const name = graphNodeTitle(node);
  const question = withPms
    ? "请结合 Tormel PMS 实时数据和本地待办/记忆，帮我全面梳理「" + name + "」目前的进展、风险和下一步建议。"
    : "请结合我的个人记忆、待办和挂载资料，帮我梳理「" + name + "」的关键脉络、卡点和下一步行动建议。";
  openAssistantPane();
  const input = byId("pane-chat-input");
  if (!input) return;
  input.value = question;
  submitCommand("text", "pane");
}
