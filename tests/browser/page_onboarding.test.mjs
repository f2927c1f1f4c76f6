// The onboarding wizard against a scripted service: its three steps and
// their texts in both shell languages, the back end a first run starts
// from, keeping what was typed across steps, the presets and the API test,
// the sectors and starting content, and completing, skipping, failing and
// re-running.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { hold, reply } from './support/server.mjs';
import { eventually, settle } from './support/wait.mjs';
import { bootstrap, engine, memory, settings, stats, task, withWorkbench } from './support/workbench.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const text = async (page, selector) => ((await page.locator(selector).first().textContent()) ?? '').trim();
const texts = (page, selector) => page.locator(selector).evaluateAll((els) => els.map((e) => e.textContent.trim()));
const classes = (page, selector) => page.locator(selector).evaluateAll((els) => els.map((e) => e.className));
const options = (page, selector) =>
  page.locator(`${selector} option`).evaluateAll((els) => els.map((e) => [e.value, e.textContent.trim()]));
const attrs = (page, selector, names) =>
  page.locator(selector).evaluate((el, ns) => Object.fromEntries(ns.map((n) => [n, el.getAttribute(n)])), names);
const shown = (page) => page.isVisible('#onboarding-modal');

const BAILIAN = 'https://dashscope.aliyuncs.com/compatible-mode/v1';
const DEEPSEEK = 'https://api.deepseek.com/v1';
const WORK_SECTORS = ['核心目标', '项目交付', '团队协作', '客户沟通', '产品研发', '个人成长'];

const noAgy = () => engine({ agy: { ok: false, version: '', path: '' }, clis: {} });

// A fresh installation: the settings' own defaults and onboarding not done.
function firstRun({ settings: s = {}, engine: e = engine(), ...rest } = {}) {
  return bootstrap({
    engine: e,
    settings: { onboarding_completed: 'false', ui_lang: 'auto', api_base_url: BAILIAN, api_model: 'qwen-plus', ...s },
    ...rest,
  });
}

// The service's answer to a completion: the fresh lists and settings.
function completed({ settings: s = {}, ...rest } = {}) {
  const tasks = rest.tasks ?? [];
  return {
    ok: true,
    sectors: WORK_SECTORS,
    tasks,
    stats: stats(tasks),
    memories: [],
    recentUpdates: [],
    reminders: [],
    settings: settings({ onboarding_completed: 'true', ...s }),
    engine: engine(),
    ...rest,
  };
}

const COMPLETE = 'POST /api/onboarding/complete';

async function finish(page, server) {
  while ((await page.locator('#onboarding-modal .ob-next').count()) > 0) await page.click('#onboarding-modal .ob-next');
  await page.click('#onboarding-modal .ob-finish');
  const [sent] = await server.waitFor('POST', '/api/onboarding/complete');
  return sent.json;
}

describe('opening on a first run', () => {
  const langs = [
    { lang: 'zh-CN', nav: '全局工作台' },
    { lang: 'en-US', nav: 'Overview' },
  ];
  for (const c of langs) {
    test(`the three steps carry their texts with the shell in ${c.lang}`, async () => {
      const boot = firstRun({ settings: { ui_lang: c.lang }, engine: noAgy() });
      await withWorkbench(browser, { boot }, async ({ page }) => {
        await eventually(async () => assert.equal(await shown(page), true));
        assert.equal(await text(page, '.nav-item[data-page="overview"] .nav-label'), c.nav);
        assert.equal(await text(page, '#onboarding-title'), '欢迎使用 Orvi · 30 秒快速配置');
        assert.equal(await text(page, '.ob-sub'), '100% 本地私密运行，数据仅保存在你的电脑 SQLite 中。');
        assert.deepEqual(await texts(page, '.ob-step'), ['1. 助理形象与称呼', '2. 配置 DeepSeek / AI', '3. 板块与工作区起点']);
        assert.equal(await page.locator('#onboarding-modal .ob-close').count(), 0, 'a first run has no close button');

        // Step 1.
        assert.deepEqual(await classes(page, '.ob-step'), ['ob-step active', 'ob-step ', 'ob-step ']);
        assert.deepEqual(await texts(page, '.ob-avatar-label'), ['Aria', 'Nova', 'Leo', 'Kai', 'O-01', 'Orvi']);
        assert.deepEqual(await texts(page, '.ob-avatar-role'), ['女 · 未来总助', '女 · 未来参谋', '男 · 未来总助', '男 · 极客参谋', '未来仿生人', '极简品牌徽章']);
        assert.deepEqual(await texts(page, '.ob-body .field-label'), ['给你的私人助理起个名字', '希望助理怎么称呼你', '沟通风格', '主题与语言']);
        assert.deepEqual(await attrs(page, '#ob-bot-name', ['maxlength', 'placeholder']), { maxlength: '32', placeholder: '例如：Orvi / Aria / Jarvis' });
        assert.deepEqual(await attrs(page, '#ob-owner-name', ['maxlength', 'placeholder']), { maxlength: '24', placeholder: '例如：你的名字 / 英文名' });
        assert.deepEqual(await options(page, '#ob-bot-style'), [
          ['chief_of_staff', '参谋型 · 结论先行'],
          ['steward', '管家型 · 严谨重节点'],
          ['warm', '陪伴型 · 温和简短'],
        ]);
        assert.deepEqual(await options(page, '#ob-ui-lang'), [['auto', '简体中文'], ['en-US', 'English']]);
        assert.deepEqual(await options(page, '#ob-ui-theme'), [['light', '浅色'], ['dark', '深色'], ['system', '跟随系统']]);
        assert.deepEqual(await texts(page, '.ob-foot .btn'), ['稍后配置', '下一步']);

        // Step 2, without agy.
        await page.click('.ob-next');
        assert.deepEqual(await classes(page, '.ob-step'), ['ob-step done', 'ob-step active', 'ob-step ']);
        assert.equal(await text(page, '.ob-note-head'), '未检测到本机 agy CLI —— 推荐直接使用 DeepSeek / 百炼 API Key');
        assert.deepEqual(await options(page, '#ob-ai-provider'), [
          ['openai_compat', 'DeepSeek / 阿里云百炼 / OpenAI API（无需安装 CLI，支持全套 MCP）'],
          ['agy', '本机 agy CLI（本机未安装）'],
          ['claude', '本机 Claude Code（本机未安装）'],
          ['codex', '本机 Codex CLI（本机未安装）'],
          ['kimi', '本机 Kimi Code（本机未安装）'],
          ['dsh', '本机 DSH CLI（本机未安装）'],
        ]);
        assert.deepEqual(await texts(page, '.ob-chip'), ['DeepSeek V3（推荐）', 'DeepSeek R1', '阿里云百炼', 'OpenAI']);
        const labels = await texts(page, '.ob-body .field-label');
        assert.deepEqual(labels.slice(0, 3), ['选择 AI 推理引擎', 'API Base URL', '模型名称']);
        assert.match(labels[3], /^API Key（.*跳过.*系统设置/);
        assert.deepEqual(await attrs(page, '#ob-api-key', ['type', 'autocomplete', 'placeholder']), {
          type: 'password',
          autocomplete: 'new-password',
          placeholder: '粘贴你的 DeepSeek / 百炼 / OpenAI Key',
        });
        assert.equal(await page.inputValue('#ob-api-key'), '');
        assert.equal(await text(page, '.ob-test'), '测试 API 连通');
        assert.deepEqual(await texts(page, '.ob-foot .btn'), ['上一步', '下一步']);

        // Step 3.
        await page.click('.ob-next');
        assert.deepEqual(await classes(page, '.ob-step'), ['ob-step done', 'ob-step done', 'ob-step active']);
        assert.deepEqual(await texts(page, '.ob-body .section-label'), ['工作区起点', '定制你的业务板块']);
        assert.deepEqual(await texts(page, '.ob-card-title'), ['空白开始（推荐）', '通用职场示例', '保留当前数据']);
        assert.deepEqual(await texts(page, '.ob-card-desc'), [
          '干净的个人空间，仅保留 1 条欢迎引导待办',
          '预置 5 条通用四象限示例任务，方便快速体验',
          '不改动已有待办与记忆，仅保存偏好设置',
        ]);
        assert.deepEqual(await texts(page, '.ob-card.active .ob-card-title'), ['空白开始（推荐）']);
        assert.deepEqual(await texts(page, '.ob-sector-preset'), ['通用职场', '研发工程', '个人效率']);
        assert.deepEqual(await texts(page, '.ob-sector-name'), WORK_SECTORS);
        assert.deepEqual(await attrs(page, '#ob-sector-input', ['maxlength', 'placeholder']), { maxlength: '20', placeholder: '新增板块名，回车或点击添加' });
        assert.equal(await text(page, '.ob-sector-add .btn'), '添加');
        assert.deepEqual(await texts(page, '.ob-foot .btn'), ['上一步', '完成并进入工作台']);
      });
    });
  }

  test('neither the backdrop nor Escape closes a first run', async () => {
    await withWorkbench(browser, { boot: firstRun() }, async ({ page }) => {
      await eventually(async () => assert.equal(await shown(page), true));
      assert.equal(await page.isVisible('#onboarding-modal-backdrop'), true);
      await page.mouse.click(8, 8);
      await page.keyboard.press('Escape');
      await settle(page);
      assert.equal(await shown(page), true);
      assert.equal(await page.isVisible('#onboarding-modal-backdrop'), true);
    });
  });

  const engines = [
    {
      name: 'no agy and the Bailian defaults stored: DeepSeek',
      engine: noAgy(),
      settings: {},
      want: { ai_provider: 'openai_compat', api_base_url: DEEPSEEK, api_model: 'deepseek-chat' },
    },
    {
      name: 'agy ready and the Bailian defaults stored: what is stored',
      engine: engine(),
      settings: {},
      want: { ai_provider: 'agy', api_base_url: BAILIAN, api_model: 'qwen-plus' },
    },
    {
      name: 'agy ready and nothing stored: agy and the DeepSeek address',
      engine: engine(),
      settings: { ai_provider: '', api_base_url: '', api_model: '' },
      want: { ai_provider: 'agy', api_base_url: DEEPSEEK, api_model: 'deepseek-chat' },
    },
    {
      name: 'no agy and an own address and model: those',
      engine: noAgy(),
      settings: { api_base_url: 'http://127.0.0.1:9/v1', api_model: 'local-model' },
      want: { ai_provider: 'openai_compat', api_base_url: 'http://127.0.0.1:9/v1', api_model: 'local-model' },
    },
    {
      name: 'agy ready and another tool chosen: that tool',
      engine: engine(),
      settings: { ai_provider: 'claude' },
      want: { ai_provider: 'claude', api_base_url: BAILIAN, api_model: 'qwen-plus' },
    },
  ];
  for (const c of engines) {
    test(`the back end it starts from with ${c.name}`, async () => {
      const boot = firstRun({ engine: c.engine, settings: c.settings });
      await withWorkbench(browser, { boot, routes: { [COMPLETE]: completed() } }, async ({ page, server }) => {
        await eventually(async () => assert.equal(await shown(page), true));
        await page.click('.ob-next');
        assert.equal(await page.inputValue('#ob-ai-provider'), c.want.ai_provider);
        const body = await finish(page, server);
        assert.deepEqual(
          { ai_provider: body.ai_provider, api_base_url: body.api_base_url, api_model: body.api_model },
          c.want,
        );
      });
    });
  }

  const owners = [
    { name: 'the default owner name on a first run is left empty and sent as "Me"', stored: 'Ilvo', rerun: false, field: '', sent: 'Me' },
    { name: 'an own name on a first run is kept', stored: '小林', rerun: false, field: '小林', sent: '小林' },
    { name: 'the default owner name on a re-run is kept', stored: 'Ilvo', rerun: true, field: 'Ilvo', sent: 'Ilvo' },
  ];
  for (const c of owners) {
    test(`the form of address: ${c.name}`, async () => {
      const boot = c.rerun ? bootstrap({ settings: { owner_name: c.stored } }) : firstRun({ settings: { owner_name: c.stored } });
      await withWorkbench(browser, { boot, routes: { [COMPLETE]: completed() } }, async ({ page, server }) => {
        if (c.rerun) await page.evaluate(() => openOnboardingWizard(true));
        await eventually(async () => assert.equal(await shown(page), true));
        assert.equal(await page.inputValue('#ob-owner-name'), c.field);
        assert.equal((await finish(page, server)).owner_name, c.sent);
      });
    });
  }
});

describe('keeping what was typed', () => {
  test('fields outlive step changes, an avatar choice and provider changes; the theme applies at once', async () => {
    await withWorkbench(browser, { boot: firstRun(), routes: { [COMPLETE]: completed() } }, async ({ page, server }) => {
      await eventually(async () => assert.equal(await shown(page), true));
      await page.fill('#ob-bot-name', '  Nova  ');
      await page.fill('#ob-owner-name', ' 小林 ');
      await page.selectOption('#ob-bot-style', 'warm');
      await page.selectOption('#ob-ui-lang', 'en-US');
      await page.click('.ob-avatar[data-preset="nova"]');
      assert.equal(await page.getAttribute('.ob-avatar[data-preset="nova"]', 'aria-pressed'), 'true');
      assert.equal(await page.getAttribute('.ob-avatar[data-preset="aria"]', 'aria-pressed'), 'false');
      assert.equal(await page.inputValue('#ob-bot-name'), 'Nova');
      assert.equal(await page.inputValue('#ob-owner-name'), '小林');
      assert.equal(await page.inputValue('#ob-bot-style'), 'warm');
      assert.equal(await page.inputValue('#ob-ui-lang'), 'en-US');
      await page.selectOption('#ob-ui-theme', 'dark');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
      // Only the theme applies before completing.
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');

      await page.click('.ob-next');
      assert.equal(await page.locator('#ob-api-key').count(), 0, 'agy is ready, so no API fields');
      await page.selectOption('#ob-ai-provider', 'openai_compat');
      await page.fill('#ob-api-key', ' sk-typed ');
      await page.fill('#ob-api-model', 'deepseek-reasoner');
      await page.selectOption('#ob-ai-provider', 'codex');
      assert.equal(await page.locator('#ob-api-key').count(), 0);
      await page.selectOption('#ob-ai-provider', 'openai_compat');
      assert.equal(await page.inputValue('#ob-api-key'), 'sk-typed');
      assert.equal(await page.inputValue('#ob-api-model'), 'deepseek-reasoner');

      await page.click('.ob-back');
      assert.equal(await page.inputValue('#ob-bot-name'), 'Nova');
      assert.equal(await page.inputValue('#ob-ui-theme'), 'dark');
      await page.fill('#ob-bot-name', '   ');
      const body = await finish(page, server);
      assert.deepEqual(body, {
        bot_name: 'Orvi',
        owner_name: '小林',
        bot_avatar_preset: 'nova',
        bot_style: 'warm',
        ui_lang: 'en-US',
        ui_theme: 'dark',
        ai_provider: 'openai_compat',
        api_base_url: BAILIAN,
        api_model: 'deepseek-reasoner',
        api_key: 'sk-typed',
        sectors: WORK_SECTORS,
        starterMode: 'blank',
      });
    });
  });

  test('a preset chip fills the address and model and keeps the typed key', async () => {
    const boot = firstRun({ engine: noAgy() });
    await withWorkbench(browser, { boot, routes: { [COMPLETE]: completed() } }, async ({ page, server, toast }) => {
      await eventually(async () => assert.equal(await shown(page), true));
      await page.click('.ob-next');
      await page.fill('#ob-api-key', 'sk-kept');
      const chips = [
        { label: 'DeepSeek R1', url: DEEPSEEK, model: 'deepseek-reasoner', toast: '已填入 DeepSeek R1 默认接口（deepseek-reasoner）' },
        { label: 'OpenAI', url: 'https://api.openai.com/v1', model: 'gpt-4o-mini', toast: '已填入 OpenAI 默认接口（gpt-4o-mini）' },
        { label: '阿里云百炼', url: BAILIAN, model: 'qwen-plus', toast: '已填入 阿里云百炼 默认接口（qwen-plus）' },
      ];
      for (const c of chips) {
        await page.locator('.ob-chip', { hasText: c.label }).click();
        assert.equal(await page.inputValue('#ob-api-base-url'), c.url, c.label);
        assert.equal(await page.inputValue('#ob-api-model'), c.model, c.label);
        assert.equal(await page.inputValue('#ob-api-key'), 'sk-kept', c.label);
        assert.equal(await toast().textContent(), c.toast);
      }
      const body = await finish(page, server);
      assert.equal(body.ai_provider, 'openai_compat');
      assert.equal(body.api_base_url, BAILIAN);
      assert.equal(body.api_model, 'qwen-plus');
      assert.equal(body.api_key, 'sk-kept');
    });
  });

  test('the API test reports beside its button, not in a toast', async () => {
    const cases = [
      { answer: { ok: true, message: '连通成功（模型：deepseek-chat）' }, text: '连通成功（模型：deepseek-chat）', cls: 'ok' },
      { answer: { ok: true }, text: 'API 连通测试成功', cls: 'ok' },
      { answer: { ok: false, error: '鉴权失败（HTTP 401），请检查 API Key 是否正确' }, text: '鉴权失败（HTTP 401），请检查 API Key 是否正确', cls: 'failed' },
      { answer: { ok: false }, text: '连通测试失败', cls: 'failed' },
      { answer: reply(500, { error: '服务暂不可用' }), text: '服务暂不可用', cls: 'failed' },
    ];
    const boot = firstRun({ engine: noAgy() });
    await withWorkbench(browser, { boot }, async ({ page, server, toast }) => {
      await eventually(async () => assert.equal(await shown(page), true));
      await page.click('.ob-next');
      await page.fill('#ob-api-base-url', ' http://127.0.0.1:9/v1 ');
      await page.fill('#ob-api-key', ' sk-test ');
      await page.fill('#ob-api-model', ' m1 ');
      for (const [i, c] of cases.entries()) {
        const answer = hold();
        server.route('POST /api/settings/test-api', answer.promise);
        await page.click('.ob-test');
        const sent = await server.waitFor('POST', '/api/settings/test-api', i + 1);
        assert.deepEqual(sent[i].json, { api_base_url: 'http://127.0.0.1:9/v1', api_key: 'sk-test', api_model: 'm1' });
        assert.equal(await text(page, '#ob-api-test-status'), '正在测试 API 连通性...');
        answer.release(c.answer);
        await eventually(async () => assert.equal(await text(page, '#ob-api-test-status'), c.text));
        assert.equal(await page.getAttribute('#ob-api-test-status', 'class'), `ob-test-status ${c.cls}`);
      }
      assert.equal(await toast().textContent(), '', 'no toast');
      // The outcome stays with the step.
      await page.click('.ob-next');
      await page.click('.ob-back');
      assert.equal(await text(page, '#ob-api-test-status'), '服务暂不可用');
    });
  });
});

describe('sectors and the starting content', () => {
  test('removing down to one: the last chip cannot be removed', async () => {
    await withWorkbench(browser, { boot: firstRun(), routes: { [COMPLETE]: completed() } }, async ({ page, server }) => {
      await eventually(async () => assert.equal(await shown(page), true));
      await page.click('.ob-next');
      await page.click('.ob-next');
      await page.locator('.ob-sector-preset', { hasText: '个人效率' }).click();
      assert.deepEqual(await texts(page, '.ob-sector-name'), ['本周焦点', '工作项目', '学习研究', '健康生活', '财务规划', '随手记']);
      for (let i = 0; i < 5; i++) await page.locator('.ob-sector-remove').first().click();
      assert.deepEqual(await texts(page, '.ob-sector-name'), ['随手记']);
      assert.equal(await page.isDisabled('.ob-sector-remove'), true);
      await page.evaluate(() => removeOnboardingSector(0));
      assert.deepEqual(await texts(page, '.ob-sector-name'), ['随手记']);
      assert.deepEqual((await finish(page, server)).sectors, ['随手记']);
    });
  });

  test('adding: Enter or the button, blanks and repeats ignored, no add while composing', async () => {
    await withWorkbench(browser, { boot: firstRun(), routes: { [COMPLETE]: completed() } }, async ({ page, server }) => {
      await eventually(async () => assert.equal(await shown(page), true));
      await page.click('.ob-next');
      await page.click('.ob-next');
      await page.locator('.ob-sector-preset', { hasText: '研发工程' }).click();
      await page.click('.ob-card[data-mode="generic_demo"]');
      assert.deepEqual(await texts(page, '.ob-card.active .ob-card-title'), ['通用职场示例']);

      await page.fill('#ob-sector-input', ' 市场拓展 ');
      await page.press('#ob-sector-input', 'Enter');
      await page.fill('#ob-sector-input', '   ');
      await page.click('.ob-sector-add .btn');
      await page.fill('#ob-sector-input', '市场拓展');
      await page.click('.ob-sector-add .btn');
      await page.fill('#ob-sector-input', '财务');
      // Held still, so the Enter comes within the composition's window.
      await page.clock.pauseAt(new Date('2026-03-04T10:00:00Z'));
      await page.locator('#ob-sector-input').evaluate((el) => {
        el.dispatchEvent(new CompositionEvent('compositionstart', { bubbles: true, data: '' }));
        el.dispatchEvent(new CompositionEvent('compositionend', { bubbles: true, data: '务' }));
      });
      await page.press('#ob-sector-input', 'Enter');
      assert.equal(await page.inputValue('#ob-sector-input'), '财务', 'the Enter that ends a composition adds nothing');
      const body = await finish(page, server);
      assert.deepEqual(body.sectors, ['核心架构', '迭代开发', '线上故障', '代码评审', '技术沉淀', '个人事务', '市场拓展']);
      assert.equal(body.starterMode, 'generic_demo');
    });
  });
});

describe('completing and skipping', () => {
  test('"稍后配置" on the first step sends only the starter mode "keep" and closes', async () => {
    await withWorkbench(browser, { boot: firstRun(), routes: { [COMPLETE]: completed() } }, async ({ page, server, toast }) => {
      await eventually(async () => assert.equal(await shown(page), true));
      await page.fill('#ob-bot-name', '不会被发送');
      await page.click('.ob-skip');
      const [sent] = await server.waitFor('POST', '/api/onboarding/complete');
      assert.deepEqual(sent.json, { starterMode: 'keep' });
      await eventually(async () => assert.equal(await shown(page), false));
      assert.equal(await page.isVisible('#onboarding-modal-backdrop'), false);
      assert.equal(await toast().textContent(), 'Orvi 配置完成，欢迎开始使用');
    });
  });

  test('the answer replaces the lists, refills the selects and applies the appearance', async () => {
    const tasks = [task('t_1', '欢迎使用 Orvi', { quad: 'q2', sector: '核心目标' })];
    const answer = completed({
      sectors: ['核心目标', '随手记'],
      tasks,
      stats: stats(tasks),
      memories: [memory(1, '称呼偏好')],
      settings: { bot_name: 'Nova', ui_lang: 'en-US', ui_theme: 'dark' },
      engine: engine({ activeProvider: 'openai_compat', apiConfigured: true, apiModel: 'deepseek-chat' }),
    });
    await withWorkbench(browser, { boot: firstRun(), routes: { [COMPLETE]: answer } }, async ({ page, server, toast }) => {
      await eventually(async () => assert.equal(await shown(page), true));
      await finish(page, server);
      await eventually(async () => assert.equal(await shown(page), false));
      assert.equal(await toast().textContent(), 'Orvi 配置完成，欢迎开始使用');
      const sectorOptions = async (id) => (await options(page, `#${id}`)).map(([v]) => v);
      assert.deepEqual(await sectorOptions('c-sector'), ['核心目标', '随手记']);
      assert.deepEqual(await sectorOptions('proj-sector'), ['', '核心目标', '随手记']);
      assert.equal(await text(page, '#badge-open-total'), '1');
      assert.equal(await text(page, '#badge-memories-total'), '1');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en-US');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
      assert.equal(await text(page, '.nav-item[data-page="overview"] .nav-label'), 'Overview');
      assert.equal(await text(page, '#engine-label'), 'API · deepseek-chat');
      assert.equal(await text(page, '#pane-bot-name'), 'Nova');
      assert.equal(await page.title(), '全局工作台 | Nova');
    });
  });

  test('a failed completion keeps the dialog and what was typed; busy ends', async () => {
    const answer = hold();
    await withWorkbench(browser, { boot: firstRun(), routes: { [COMPLETE]: answer.promise } }, async ({ page, server, toast, countFetches }) => {
      await eventually(async () => assert.equal(await shown(page), true));
      await page.fill('#ob-bot-name', 'Kai');
      await finish(page, server);
      assert.equal(await text(page, '.ob-finish'), '正在初始化...');
      assert.equal(await page.isDisabled('.ob-finish'), true);
      assert.equal(await page.isDisabled('.ob-back'), true);
      await page.locator('.ob-finish').click({ force: true });
      await page.evaluate(() => {
        completeOnboarding(false);
      });
      await settle(page);
      assert.equal(await countFetches('POST', '/api/onboarding/complete'), 1, 'one request while busy');

      answer.release(500, { error: '写入设置失败' });
      await eventually(async () => assert.equal(await toast().textContent(), '初始化失败：写入设置失败'));
      assert.equal(await shown(page), true);
      assert.equal(await text(page, '.ob-finish'), '完成并进入工作台');
      assert.equal(await page.isDisabled('.ob-finish'), false);
      await page.click('.ob-back');
      await page.click('.ob-back');
      assert.equal(await page.inputValue('#ob-bot-name'), 'Kai');

      server.route(COMPLETE, completed());
      await page.click('.ob-skip');
      await eventually(async () => assert.equal(await shown(page), false));
    });
  });

  test('a re-run starts from "keep" and the current sectors; only its close button closes it', async () => {
    const boot = bootstrap({ sectors: ['经营管理', '个人事务'], settings: { bot_name: 'Leo', bot_style: 'custom' } });
    await withWorkbench(browser, { boot, routes: { [COMPLETE]: completed() } }, async ({ page, server }) => {
      assert.equal(await shown(page), false, 'a completed onboarding does not open at start');
      await page.evaluate(() => openOnboardingWizard(true));
      assert.equal(await shown(page), true);
      await page.keyboard.press('Escape');
      assert.equal(await shown(page), true);
      await page.fill('#ob-bot-name', 'Draft');
      await page.click('.ob-next');
      await page.click('#onboarding-modal .ob-close');
      assert.equal(await shown(page), false);
      assert.equal(await page.isVisible('#onboarding-modal-backdrop'), false);

      // Opening again starts over from the stored settings.
      await page.evaluate(() => openOnboardingWizard(true));
      assert.deepEqual(await classes(page, '.ob-step'), ['ob-step active', 'ob-step ', 'ob-step ']);
      assert.equal(await page.inputValue('#ob-bot-name'), 'Leo');
      assert.equal(await page.inputValue('#ob-bot-style'), 'custom', 'a style set elsewhere stays chosen');
      await page.click('.ob-next');
      await page.click('.ob-next');
      assert.deepEqual(await texts(page, '.ob-card.active .ob-card-title'), ['保留当前数据']);
      assert.deepEqual(await texts(page, '.ob-sector-name'), ['经营管理', '个人事务']);
      const body = await finish(page, server);
      assert.equal(body.starterMode, 'keep');
      assert.deepEqual(body.sectors, ['经营管理', '个人事务']);
      assert.equal(body.bot_style, 'custom');
      await eventually(async () => assert.equal(await shown(page), false));
    });
  });
});
