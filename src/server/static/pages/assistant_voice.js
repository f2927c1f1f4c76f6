// Voice input into the two command boxes and the task drawer's progress box:
// the browser's speech recognition where it serves, else a recording that
// the local service transcribes.

// The microphone stream of each recorder, released when the capture ends.
const recorderStreams = new WeakMap();

function voiceInput(target) {
  if (target === "pane") return byId("pane-chat-input");
  if (target === "drawer") return byId("d-progress-input");
  return byId("command-input");
}

function joinText(a, b) {
  return a && b ? a + " " + b : a || b;
}

function releaseStream(stream) {
  if (!stream || typeof stream.getTracks !== "function") return;
  try {
    stream.getTracks().forEach((track) => track.stop());
  } catch (e) {
    // A track that is gone needs no stopping.
  }
}

function stopVoiceTicker() {
  if (state.voiceTimer) {
    clearInterval(state.voiceTimer);
    state.voiceTimer = null;
  }
}

// What the voice controls show, so a redraw of the static texts can restore it.
const voiceUi = { active: false, text: "" };

function setVoiceUiState(active, text) {
  voiceUi.active = !!active;
  voiceUi.text = text || "";
  const mic = byId("mic-btn");
  if (mic) mic.classList.remove("recording");
  setIcon(byId("mic-ico") || mic, "ico-mic");
  const bar = byId("command-bar");
  if (bar) bar.classList.remove("listening");
  const live = byId("voice-live-bar");
  if (live) live.classList.add("hidden");
  const pane = byId("pane-chat-input");
  if (pane) pane.classList.remove("listening");
  setIcon(byId("pane-mic-ico") || byId("pane-mic-btn"), "ico-mic");
  setText("pane-mic-label", tr("pane.voice", null, "语音"));
  setText("d-voice-label", "语音录入");
  if (!active) {
    stopVoiceTicker();
    return;
  }
  const target = state.voiceTarget;
  if (target === "command") {
    if (mic) mic.classList.add("recording");
    setIcon(byId("mic-ico") || mic, "ico-stop");
    if (bar) bar.classList.add("listening");
    if (live) live.classList.remove("hidden");
    setText("voice-live-text", text || "");
  } else if (target === "pane") {
    if (pane) pane.classList.add("listening");
    setIcon(byId("pane-mic-ico") || byId("pane-mic-btn"), "ico-stop");
    setText("pane-mic-label", text || "停止");
  } else if (target === "drawer") {
    setText("d-voice-label", text || "停止录音");
  }
}

function voiceGoIdle() {
  state.voiceActive = false;
  state.voiceStarting = false;
  setVoiceUiState(false);
}

function toggleVoiceFor(target) {
  if (state.voiceStarting || state.voiceTranscribing) return;
  if (state.voiceActive && state.voiceTarget === target) {
    stopVoiceCapture(false);
    return;
  }
  if (state.voiceActive) stopVoiceCapture(true);
  startVoiceCapture(target);
}

function toggleVoiceCapture() {
  toggleVoiceFor("command");
}

function togglePaneVoice() {
  toggleVoiceFor("pane");
}

function startVoiceCapture(target) {
  const session = ++state.voiceSessionId;
  state.voiceTarget = target;
  const mode = String((state.settings || {}).asr_mode || "").trim() || "browser";
  const localReady = !!(state.asr && state.asr.localCliReady);
  if (mode === "cli" || mode === "api" || localReady) {
    startRecordingCapture(session);
    return;
  }
  const Recognition = window.SpeechRecognition || window.webkitSpeechRecognition;
  if (mode === "browser" && Recognition) {
    startRecognitionCapture(session, Recognition);
    return;
  }
  startRecordingCapture(session);
}

function startRecognitionCapture(session, Recognition) {
  const target = state.voiceTarget;
  const input = voiceInput(target);
  const base = input ? input.value.trim() : "";
  let finalText = "";
  let fellBack = false;
  let rec;
  try {
    rec = new Recognition();
    rec.lang = "zh-CN";
    rec.continuous = true;
    rec.interimResults = true;
  } catch (e) {
    startRecordingCapture(session);
    return;
  }
  // After the switch to recording this session belongs to the recorder, so
  // late events of the dropped recogniser must not touch it.
  const current = () => session === state.voiceSessionId && !fellBack;
  rec.onstart = () => {
    if (!current()) return;
    state.voiceStarting = false;
    state.voiceActive = true;
    setVoiceUiState(true, target === "command" ? "正在实时中文听写，说完点击停止或回车发送..." : "停止");
  };
  rec.onresult = (ev) => {
    if (!current()) return;
    const results = (ev && ev.results) || [];
    let interim = "";
    const from = typeof ev.resultIndex === "number" ? ev.resultIndex : 0;
    for (let i = from; i < results.length; i++) {
      const r = results[i];
      const said = (r && r[0] && r[0].transcript) || "";
      if (r && r.isFinal) finalText += said;
      else interim += said;
    }
    const el = voiceInput(target);
    if (el) el.value = joinText(base, (finalText + interim).trim());
    if (target === "command") {
      const shown = interim.trim();
      setText("voice-live-text", shown ? "识别中：" + shown : "正在聆听...");
    }
  };
  rec.onerror = (ev) => {
    if (!current()) return;
    const code = String((ev && ev.error) || "");
    if (code === "not-allowed" || code === "audio-capture") {
      showToast("请允许浏览器访问麦克风权限", 4000);
      voiceGoIdle();
      return;
    }
    if (code === "network" || code === "service-not-allowed" || code === "language-not-supported") {
      fellBack = true;
      if (state.recognition === rec) state.recognition = null;
      try {
        rec.abort();
      } catch (e) {
        // Already ended.
      }
      showToast("浏览器在线语音不可用，已切换为录音转写模式", 3000);
      startRecordingCapture(session);
      return;
    }
    if (code !== "aborted" && code !== "no-speech") showToast("语音识别出错：" + code, 3500);
    voiceGoIdle();
  };
  rec.onend = () => {
    if (state.recognition === rec) state.recognition = null;
    if (!current()) return;
    voiceGoIdle();
  };
  state.recognition = rec;
  state.voiceStarting = true;
  try {
    rec.start();
  } catch (e) {
    if (state.recognition === rec) state.recognition = null;
    fellBack = true;
    startRecordingCapture(session);
  }
}

function pickRecordingType() {
  const Recorder = window.MediaRecorder;
  if (!Recorder || typeof Recorder.isTypeSupported !== "function") return "";
  const types = ["audio/webm", "audio/webm;codecs=opus", "audio/mp4", "audio/ogg;codecs=opus"];
  for (const type of types) {
    try {
      if (Recorder.isTypeSupported(type)) return type;
    } catch (e) {
      // Treated as unsupported.
    }
  }
  return "";
}

async function startRecordingCapture(session) {
  const media = navigator.mediaDevices;
  if (!media || typeof media.getUserMedia !== "function" || typeof window.MediaRecorder === "undefined") {
    showToast("当前浏览器不支持麦克风录制（需 localhost 或 HTTPS）", 4000);
    if (session === state.voiceSessionId) voiceGoIdle();
    return;
  }
  const target = state.voiceTarget;
  const current = () => session === state.voiceSessionId;
  state.voiceStarting = true;
  state.voiceActive = false;
  let stream = null;
  let recorder;
  let chosen = "";
  try {
    stream = await media.getUserMedia({ audio: true });
    if (!current()) {
      releaseStream(stream);
      return;
    }
    chosen = pickRecordingType();
    recorder = chosen ? new MediaRecorder(stream, { mimeType: chosen }) : new MediaRecorder(stream);
  } catch (e) {
    releaseStream(stream);
    if (!current()) return;
    state.mediaRecorder = null;
    state.audioChunks = [];
    voiceGoIdle();
    const name = e && e.name;
    if (name === "NotAllowedError" || name === "PermissionDeniedError" || name === "SecurityError") {
      showToast("请允许浏览器访问麦克风权限", 4000);
    } else {
      showToast("无法打开麦克风：" + errText(e), 3500);
    }
    return;
  }

  const recType = recorder.mimeType || chosen || "audio/webm";
  const chunks = [];
  let failed = false;
  recorderStreams.set(recorder, stream);
  state.mediaRecorder = recorder;
  state.audioChunks = chunks;

  recorder.ondataavailable = (ev) => {
    if (!current()) return;
    if (ev && ev.data && ev.data.size > 0) chunks.push(ev.data);
  };
  recorder.onerror = () => {
    if (!current()) return;
    failed = true;
    releaseStream(stream);
    state.mediaRecorder = null;
    state.audioChunks = [];
    voiceGoIdle();
    showToast("录音过程中发生错误，请重试", 3500);
  };
  recorder.onstop = () => {
    if (!current() || failed) return;
    releaseStream(stream);
    stopVoiceTicker();
    if (state.mediaRecorder === recorder) state.mediaRecorder = null;
    transcribeRecording(session, target, new Blob(chunks, { type: recType }), recType);
  };

  try {
    recorder.start(250);
  } catch (e) {
    releaseStream(stream);
    state.mediaRecorder = null;
    state.audioChunks = [];
    voiceGoIdle();
    showToast("无法打开麦克风：" + errText(e), 3500);
    return;
  }
  state.voiceStarting = false;
  state.voiceActive = true;
  setVoiceUiState(true, target === "command" ? "正在录音（离线转写），说完点停止..." : "停止 0s");
  const startedAt = Date.now();
  const ticker = setInterval(() => {
    if (!current()) {
      clearInterval(ticker);
      if (state.voiceTimer === ticker) state.voiceTimer = null;
      return;
    }
    const secs = Math.floor((Date.now() - startedAt) / 1000);
    if (target === "command") setText("voice-live-text", "正在录音 " + secs + "s，说完点击停止按钮转写...");
    else if (target === "pane") setText("pane-mic-label", "停止 " + secs + "s");
    else setText("d-voice-label", "停止 " + secs + "s");
  }, 500);
  state.voiceTimer = ticker;
}

async function transcribeRecording(session, target, blob, recType) {
  const current = () => session === state.voiceSessionId;
  if (blob.size < 400) {
    voiceGoIdle();
    showToast("未录到有效声音，请靠近麦克风重试", 3000);
    return;
  }
  state.voiceActive = false;
  state.voiceTranscribing = true;
  setVoiceUiState(true, "正在本地转写语音...");
  try {
    const res = await fetch("/api/transcribe", {
      method: "POST",
      headers: { "Content-Type": recType },
      body: blob,
    });
    let data = {};
    try {
      data = await res.json();
    } catch (e) {
      data = {};
    }
    if (!isObject(data)) data = {};
    if (!res.ok) throw new Error(typeof data.error === "string" && data.error ? data.error : "语音转写失败");
    const text = String(data.text == null ? "" : data.text).trim();
    if (!text) throw new Error("未识别到清晰语音文字");
    // Written even after a cancel: the owner spoke it, and nothing is sent.
    const el = voiceInput(target);
    if (el) {
      el.value = joinText(el.value.trim(), text);
      el.focus();
    }
    showToast("语音转写完成（" + (data.engine === "asr_cli" ? "本地离线 ASR" : "Whisper API") + "）");
  } catch (e) {
    showToast(errText(e), 4500);
  } finally {
    if (current()) {
      state.voiceTranscribing = false;
      voiceGoIdle();
    }
  }
}

function stopVoiceCapture(abortOnly) {
  if (abortOnly) {
    state.voiceSessionId++;
    state.voiceStarting = false;
    state.voiceTranscribing = false;
    state.voiceActive = false;
    const rec = state.recognition;
    state.recognition = null;
    if (rec) {
      try {
        rec.abort();
      } catch (e) {
        // Already ended.
      }
    }
    const recorder = state.mediaRecorder;
    state.mediaRecorder = null;
    state.audioChunks = [];
    if (recorder) {
      recorder.ondataavailable = null;
      recorder.onstop = null;
      releaseStream(recorderStreams.get(recorder));
      try {
        if (recorder.state !== "inactive") recorder.stop();
      } catch (e) {
        // Already stopped.
      }
    }
    setVoiceUiState(false);
    return;
  }
  if (state.recognition) {
    state.voiceSessionId++;
    const rec = state.recognition;
    state.recognition = null;
    try {
      rec.stop();
    } catch (e) {
      // Already ended.
    }
    voiceGoIdle();
    return;
  }
  const recorder = state.mediaRecorder;
  if (recorder && recorder.state !== "inactive") {
    try {
      recorder.stop();
      return;
    } catch (e) {
      // Falls through to idle.
    }
  }
  voiceGoIdle();
}
