// Voice input against fake speech recognition, microphone and recorder:
// which capture starts, the recording fallback, transcription through the
// service, and the messages of every failure.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { hold, reply } from './support/server.mjs';
import { eventually, settle } from './support/wait.mjs';
import { bootstrap, withWorkbench } from './support/workbench.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const text = async (page, selector) => ((await page.locator(selector).first().textContent()) ?? '').trim();
const hasClass = (page, selector, name) => page.locator(selector).evaluate((el, n) => el.classList.contains(n), name);
const probe = (page) =>
  page.evaluate(() => {
    const t = window.__orviTest;
    const rec = t.recorder();
    const sr = t.recognition();
    return {
      mics: t.getUserMediaCalls,
      tracksStopped: t.tracksStopped,
      recorders: t.recorders.length,
      recorder: rec && { state: rec.state, mimeType: rec.mimeType, timeslice: rec.timeslice },
      recognitions: t.recognitions.length,
      recognition: sr && { lang: sr.lang, continuous: sr.continuous, interim: sr.interimResults, started: sr.started, stops: sr.stopCalls, aborts: sr.abortCalls },
    };
  });
const deliver = (page, bytes) => page.evaluate((n) => window.__orviTest.recorder().deliver(n), bytes);

async function commandUiIdle(page) {
  assert.equal(await hasClass(page, '#mic-btn', 'recording'), false, 'mic idle');
  assert.equal(await hasClass(page, '#command-bar', 'listening'), false, 'bar idle');
  assert.equal(await page.isVisible('#voice-live-bar'), false, 'listening line hidden');
}

async function startRecording(page) {
  await page.click('#mic-btn');
  await eventually(async () => assert.equal((await probe(page)).recorder?.state, 'recording'));
}

describe('recording capture', () => {
  test('without speech recognition the microphone records and the service transcribes', async () => {
    const routes = { 'POST /api/transcribe': { text: ' 明天下午三点开会 ', engine: 'asr_cli' } };
    await withWorkbench(browser, { routes }, async ({ page, server }) => {
      await page.fill('#command-input', '已有内容');
      await page.clock.pauseAt(new Date('2026-03-04T10:00:00Z'));
      await startRecording(page);
      const p = await probe(page);
      assert.deepEqual(p.mics, [{ audio: true }]);
      assert.equal(p.recorder.mimeType, 'audio/webm');
      assert.equal(p.recorder.timeslice, 250);
      assert.equal(p.recognitions, 0);
      await eventually(async () => assert.equal(await hasClass(page, '#mic-btn', 'recording'), true));
      assert.equal(await hasClass(page, '#command-bar', 'listening'), true);
      assert.equal(await page.isVisible('#voice-live-bar'), true);
      assert.equal(await text(page, '#voice-live-text'), '正在录音（离线转写），说完点停止...');
      await page.clock.runFor(2000);
      assert.equal(await text(page, '#voice-live-text'), '正在录音 2s，说完点击停止按钮转写...');

      await deliver(page, 1000);
      await deliver(page, 500);
      await page.click('#mic-btn');
      const [sent] = await server.waitFor('POST', '/api/transcribe');
      assert.equal(sent.raw.length, 1500);
      assert.match(sent.headers['content-type'], /^audio\/webm/);
      await eventually(async () => assert.equal(await page.inputValue('#command-input'), '已有内容 明天下午三点开会'));
      assert.equal(await text(page, '#toast'), '语音转写完成（本地离线 ASR）');
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'command-input');
      await commandUiIdle(page);
      assert.equal((await probe(page)).tracksStopped, 1);
      await settle(page);
      assert.equal(server.calls('POST', '/api/assistant/command').length, 0, 'the text is not sent');
    });
  });

  test('transcription answers and failures', async () => {
    const cases = [
      { answer: { text: '好的', engine: 'whisper_api' }, value: '好的', toast: '语音转写完成（Whisper API）' },
      { answer: reply(400, { error: 'ffmpeg 不可用' }), value: '', toast: 'ffmpeg 不可用' },
      { answer: reply(502, {}), value: '', toast: '语音转写失败' },
      { answer: { text: '   ', engine: 'asr_cli' }, value: '', toast: '未识别到清晰语音文字' },
    ];
    await withWorkbench(browser, {}, async ({ page, server }) => {
      for (const [i, c] of cases.entries()) {
        await page.fill('#command-input', '');
        server.route('POST /api/transcribe', c.answer);
        await startRecording(page);
        await deliver(page, 800);
        await page.click('#mic-btn');
        await server.waitFor('POST', '/api/transcribe', i + 1);
        await eventually(async () => assert.equal(await text(page, '#toast'), c.toast));
        assert.equal(await page.inputValue('#command-input'), c.value);
        await eventually(() => commandUiIdle(page));
      }
    });
  });

  test('a recording under 400 bytes is not sent', async () => {
    await withWorkbench(browser, {}, async ({ page, server }) => {
      await startRecording(page);
      await deliver(page, 399);
      await page.click('#mic-btn');
      await eventually(async () => assert.equal(await text(page, '#toast'), '未录到有效声音，请靠近麦克风重试'));
      await commandUiIdle(page);
      await settle(page);
      assert.equal(server.calls('POST', '/api/transcribe').length, 0);
      assert.equal((await probe(page)).tracksStopped, 1);
    });
  });

  test('a recorder error releases the microphone', async () => {
    await withWorkbench(browser, {}, async ({ page, server }) => {
      await startRecording(page);
      await page.evaluate(() => window.__orviTest.recorder().fail());
      await eventually(async () => assert.equal(await text(page, '#toast'), '录音过程中发生错误，请重试'));
      await commandUiIdle(page);
      assert.equal((await probe(page)).tracksStopped, 1);
      assert.equal(server.calls('POST', '/api/transcribe').length, 0);
    });
  });

  const micFailures = [
    { name: 'a refused permission', fakes: { microphone: 'NotAllowedError' }, toast: '请允许浏览器访问麦克风权限', asked: 1 },
    { name: 'a busy microphone', fakes: { microphone: 'NotReadableError' }, toast: '无法打开麦克风：microphone refused', asked: 1 },
    { name: 'no microphone interface', fakes: { microphone: 'none' }, toast: '当前浏览器不支持麦克风录制（需 localhost 或 HTTPS）', asked: 0 },
  ];
  for (const c of micFailures) {
    test(`${c.name} is reported`, async () => {
      await withWorkbench(browser, { fakes: c.fakes }, async ({ page }) => {
        await page.click('#mic-btn');
        await eventually(async () => assert.equal(await text(page, '#toast'), c.toast));
        await commandUiIdle(page);
        assert.equal((await probe(page)).mics.length, c.asked);
      });
    });
  }

  test('the pane records with a seconds label; sending a command cancels the capture', async () => {
    const routes = {
      'POST /api/transcribe': { text: '不该出现', engine: 'asr_cli' },
      'POST /api/assistant/command': { userMessage: null, assistantMessage: null, fallback: false },
    };
    await withWorkbench(browser, { routes, storage: { orvi_assistant_collapsed: '0' } }, async ({ page, server }) => {
      await page.clock.pauseAt(new Date('2026-03-04T10:00:00Z'));
      await page.click('#pane-mic-btn');
      await eventually(async () => assert.equal((await probe(page)).recorder?.state, 'recording'));
      await eventually(async () => assert.equal(await text(page, '#pane-mic-label'), '停止 0s'));
      assert.equal(await hasClass(page, '#pane-chat-input', 'listening'), true);
      assert.equal(await hasClass(page, '#mic-btn', 'recording'), false, 'the header stays idle');
      await page.clock.runFor(1000);
      assert.equal(await text(page, '#pane-mic-label'), '停止 1s');

      await deliver(page, 2000);
      await page.fill('#pane-chat-input', '直接发送');
      await page.keyboard.press('Enter');
      await server.waitFor('POST', '/api/assistant/command');
      await eventually(async () => assert.equal(await text(page, '#pane-mic-label'), '语音'));
      assert.equal(await hasClass(page, '#pane-chat-input', 'listening'), false);
      assert.equal((await probe(page)).tracksStopped, 1);
      await page.clock.runFor(1000);
      await settle(page);
      assert.equal(server.calls('POST', '/api/transcribe').length, 0, 'a cancelled recording is dropped');
    });
  });
});

describe('targets and sessions', () => {
  test('starting in the pane cancels the header capture; only the pane gets text', async () => {
    const routes = { 'POST /api/transcribe': { text: '写进窗格', engine: 'asr_cli' } };
    await withWorkbench(browser, { routes, storage: { orvi_assistant_collapsed: '0' } }, async ({ page, server }) => {
      await page.clock.pauseAt(new Date('2026-03-04T10:00:00Z'));
      await startRecording(page);
      await deliver(page, 900);
      await page.click('#pane-mic-btn');
      await eventually(async () => assert.equal((await probe(page)).recorders, 2));
      await eventually(async () => assert.equal((await probe(page)).recorder?.state, 'recording'));
      await commandUiIdle(page);
      assert.equal((await probe(page)).tracksStopped, 1, 'the first microphone is released');
      assert.equal(await text(page, '#pane-mic-label'), '停止 0s');

      await deliver(page, 600);
      await page.click('#pane-mic-btn');
      const [sent] = await server.waitFor('POST', '/api/transcribe');
      assert.equal(sent.raw.length, 600, 'the cancelled recording is not part of it');
      await eventually(async () => assert.equal(await page.inputValue('#pane-chat-input'), '写进窗格'));
      assert.equal(await page.inputValue('#command-input'), '');
      assert.equal(await text(page, '#pane-mic-label'), '语音');
      await settle(page);
      assert.equal(server.calls('POST', '/api/transcribe').length, 1);
    });
  });

  test('a drawer transcription that outlives a cancel fills its box but leaves the new capture alone', async () => {
    const held = hold();
    const routes = { 'POST /api/transcribe': held.promise };
    await withWorkbench(browser, { routes }, async ({ page, server }) => {
      await page.clock.pauseAt(new Date('2026-03-04T10:00:00Z'));
      await page.evaluate(() => toggleDrawerVoice());
      await eventually(async () => assert.equal((await probe(page)).recorder?.state, 'recording'));
      await eventually(async () => assert.equal(await text(page, '#d-voice-label'), '停止 0s'));
      await page.clock.runFor(3000);
      assert.equal(await text(page, '#d-voice-label'), '停止 3s');
      await deliver(page, 700);
      await page.evaluate(() => toggleDrawerVoice());
      await server.waitFor('POST', '/api/transcribe');
      await eventually(async () => assert.equal(await text(page, '#d-voice-label'), '正在本地转写语音...'));
      await page.click('#mic-btn');
      await settle(page);
      assert.equal((await probe(page)).recorders, 1, 'no start while transcribing');

      await page.evaluate(() => closeDrawer());
      assert.equal(await text(page, '#d-voice-label'), '语音录入');
      await startRecording(page);
      held.release({ text: '进展顺利', engine: 'whisper_api' });
      await eventually(async () => assert.equal(await page.inputValue('#d-progress-input'), '进展顺利'));
      await settle(page);
      assert.equal(await hasClass(page, '#mic-btn', 'recording'), true, 'the header capture keeps going');
      assert.equal((await probe(page)).recorder.state, 'recording');
    });
  });

  test('sending a command aborts recognition; its late results are dropped', async () => {
    const routes = { 'POST /api/assistant/command': { userMessage: null, assistantMessage: null, fallback: false } };
    await withWorkbench(browser, { routes, fakes: { speech: 'fake' } }, async ({ page, server }) => {
      await page.click('#mic-btn');
      await eventually(async () => assert.equal((await probe(page)).recognition?.started, true));
      await page.evaluate(() => window.__orviTest.recognition().result([{ transcript: '明天开会', isFinal: true }]));
      await eventually(async () => assert.equal(await page.inputValue('#command-input'), '明天开会'));
      await page.focus('#command-input');
      await page.keyboard.press('Enter');
      const [sent] = await server.waitFor('POST', '/api/assistant/command');
      assert.equal(sent.json.message, '明天开会');
      assert.equal((await probe(page)).recognition.aborts, 1);
      await page.evaluate(() => window.__orviTest.recognition().result([{ transcript: '迟到的字', isFinal: true }]));
      await settle(page);
      assert.equal(await page.inputValue('#command-input'), '');
      await commandUiIdle(page);
    });
  });
});

describe('speech recognition', () => {
  test('recognised text lands in the box and stays after stop', async () => {
    await withWorkbench(browser, { fakes: { speech: 'fake' } }, async ({ page, server }) => {
      await page.fill('#command-input', '提醒我');
      await page.click('#mic-btn');
      await eventually(async () => assert.equal((await probe(page)).recognition?.started, true));
      const p = await probe(page);
      assert.deepEqual(
        { lang: p.recognition.lang, continuous: p.recognition.continuous, interim: p.recognition.interim },
        { lang: 'zh-CN', continuous: true, interim: true },
      );
      assert.equal(p.mics.length, 0, 'recognition needs no recording');
      await eventually(async () => assert.equal(await text(page, '#voice-live-text'), '正在实时中文听写，说完点击停止或回车发送...'));
      assert.equal(await hasClass(page, '#mic-btn', 'recording'), true);

      await page.evaluate(() => window.__orviTest.recognition().result([{ transcript: '明天开会', isFinal: true }]));
      await eventually(async () => assert.equal(await page.inputValue('#command-input'), '提醒我 明天开会'));
      assert.equal(await text(page, '#voice-live-text'), '正在聆听...');

      await page.evaluate(() =>
        window.__orviTest.recognition().result(
          [
            { transcript: '明天开会', isFinal: true },
            { transcript: '三点', isFinal: false },
          ],
          1,
        ),
      );
      await eventually(async () => assert.equal(await text(page, '#voice-live-text'), '识别中：三点'));
      assert.match(await page.inputValue('#command-input'), /^提醒我 明天开会 ?三点$/);

      await page.click('#mic-btn');
      await eventually(() => commandUiIdle(page));
      assert.equal((await probe(page)).recognition.stops, 1);
      assert.match(await page.inputValue('#command-input'), /^提醒我 明天开会/);
      await settle(page);
      assert.equal(server.calls('POST', '/api/assistant/command').length, 0);
    });
  });

  test('a recogniser error "network" switches to recording without another click', async () => {
    await withWorkbench(browser, { fakes: { speech: 'fake' } }, async ({ page }) => {
      // Held, so that the recording's seconds do not replace the hint.
      await page.clock.pauseAt(new Date('2026-03-04T10:00:00Z'));
      await page.click('#mic-btn');
      await eventually(async () => assert.equal((await probe(page)).recognition?.started, true));
      await page.evaluate(() => window.__orviTest.recognition().fail('network'));
      await eventually(async () => assert.equal((await probe(page)).recorder?.state, 'recording'));
      assert.equal(await text(page, '#toast'), '浏览器在线语音不可用，已切换为录音转写模式');
      assert.deepEqual((await probe(page)).mics, [{ audio: true }]);
      await eventually(async () => assert.equal(await text(page, '#voice-live-text'), '正在录音（离线转写），说完点停止...'));
      assert.equal(await hasClass(page, '#mic-btn', 'recording'), true);

      // Late events of the dropped recogniser leave the recording alone.
      await page.evaluate(() => {
        const sr = window.__orviTest.recognitions[0];
        sr.result([{ transcript: '迟到的字', isFinal: true }]);
        sr.fail('aborted');
      });
      await settle(page);
      assert.equal(await hasClass(page, '#mic-btn', 'recording'), true);
      assert.equal(await text(page, '#voice-live-text'), '正在录音（离线转写），说完点停止...');
      assert.equal(await page.inputValue('#command-input'), '');
      await page.click('#mic-btn');
      await eventually(async () => assert.equal((await probe(page)).recorder.state, 'inactive'));
      await eventually(() => commandUiIdle(page));
    });
  });

  const errors = [
    { code: 'not-allowed', toast: '请允许浏览器访问麦克风权限' },
    { code: 'audio-capture', toast: '请允许浏览器访问麦克风权限' },
    { code: 'bad-grammar', toast: '语音识别出错：bad-grammar' },
    { code: 'no-speech', toast: '' },
    { code: 'aborted', toast: '' },
  ];
  for (const c of errors) {
    test(`a recogniser error "${c.code}" ends the capture`, async () => {
      await withWorkbench(browser, { fakes: { speech: 'fake' } }, async ({ page }) => {
        await page.click('#mic-btn');
        await eventually(async () => assert.equal((await probe(page)).recognition?.started, true));
        await page.evaluate((code) => window.__orviTest.recognition().fail(code), c.code);
        await eventually(async () => assert.equal(await text(page, '#toast'), c.toast));
        await eventually(() => commandUiIdle(page));
        assert.equal((await probe(page)).mics.length, 0);
      });
    });
  }

  const modes = [
    { name: 'asr_mode "cli" records even where recognition exists', mode: 'cli', fakes: { speech: 'fake' }, recognitions: 0, mics: 1 },
    { name: 'asr_mode "api" records too', mode: 'api', fakes: { speech: 'fake' }, recognitions: 0, mics: 1 },
    { name: 'a recogniser that cannot start falls back to recording', mode: 'browser', fakes: { speech: 'fake', speechStartThrows: true }, recognitions: 1, mics: 1 },
  ];
  for (const c of modes) {
    test(c.name, async () => {
      const boot = bootstrap({ settings: { asr_mode: c.mode } });
      await withWorkbench(browser, { boot, fakes: c.fakes }, async ({ page }) => {
        await startRecording(page);
        const p = await probe(page);
        assert.equal(p.recognitions, c.recognitions);
        assert.equal(p.mics.length, c.mics);
      });
    });
  }
});
