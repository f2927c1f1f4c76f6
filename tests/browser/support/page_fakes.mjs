// Runs in the page before any of its scripts (page.addInitScript), so it must
// not use anything outside its own body. It replaces the browser objects the
// workbench takes from the machine with ones the test drives through
// `window.__orviTest`: the live event stream, speech recognition, the
// microphone and the media recorder. It also logs every request the page
// starts, synchronously, so a test can tell what was sent before a timer
// fired and what after.
//
// config: {
//   storage: {key: value}       local storage seeded once per tab
//   speech: 'none' | 'fake'     whether the page finds a speech recogniser
//   speechStartThrows: bool     the recogniser refuses to start
//   microphone: 'ok' | 'none' | error name ('NotAllowedError', ...)
//   recorderTypes: [types]      what MediaRecorder.isTypeSupported accepts
//   stopBytes: number           size of the last piece a stopped recorder delivers
// }
export function installFakes(config) {
  const cfg = {
    speech: 'none',
    microphone: 'ok',
    recorderTypes: ['audio/webm'],
    stopBytes: 0,
    ...config,
  };
  const control = {
    fetchLog: [],
    eventSources: [],
    recognitions: [],
    getUserMediaCalls: [],
    tracksStopped: 0,
    recorders: [],
    // Entries before any page script ran, so a test can tell a replaced
    // entry from a pushed one.
    historyAtStart: history.length,
  };
  Object.defineProperty(window, '__orviTest', { value: control, configurable: false });

  try {
    if (!sessionStorage.getItem('__orviSeeded')) {
      sessionStorage.setItem('__orviSeeded', '1');
      for (const [key, value] of Object.entries(cfg.storage || {})) localStorage.setItem(key, value);
    }
  } catch {
    // A page without storage is a case of its own; the seed then does nothing.
  }

  // --- request log ---------------------------------------------------------
  const pathOf = (url) => {
    try {
      const u = new URL(String(url), location.href);
      return u.pathname + u.search;
    } catch {
      return String(url);
    }
  };
  const realFetch = window.fetch;
  window.fetch = function (input, init) {
    const url = typeof input === 'string' || input instanceof URL ? input : input.url;
    const method = ((init && init.method) || (input && input.method) || 'GET').toUpperCase();
    control.fetchLog.push({ method, path: pathOf(url), at: Date.now() });
    return realFetch.apply(this, arguments);
  };
  const realOpen = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (method, url) {
    this.__orviRequest = { method: String(method).toUpperCase(), path: pathOf(url) };
    return realOpen.apply(this, arguments);
  };
  const realSend = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.send = function () {
    if (this.__orviRequest) control.fetchLog.push({ ...this.__orviRequest, at: Date.now() });
    return realSend.apply(this, arguments);
  };

  // Fires an event both to listeners and to the on<type> property, as the
  // browser's own objects do.
  const fire = (target, type, props) => {
    const event = new Event(type);
    Object.assign(event, props || {});
    target.dispatchEvent(event);
    const handler = target['on' + type];
    if (typeof handler === 'function') handler.call(target, event);
  };

  // --- live event stream ---------------------------------------------------
  class FakeEventSource extends EventTarget {
    constructor(url) {
      super();
      this.url = new URL(String(url), location.href).href;
      this.withCredentials = false;
      this.readyState = 0;
      this.onopen = null;
      this.onmessage = null;
      this.onerror = null;
      control.eventSources.push(this);
      queueMicrotask(() => {
        if (this.readyState === 2) return;
        this.readyState = 1;
        fire(this, 'open');
      });
    }
    close() {
      this.readyState = 2;
    }
    // Delivers one server-sent event; named events reach only their
    // listeners, "message" also onmessage.
    push(type, data) {
      if (this.readyState === 2) return false;
      const text = typeof data === 'string' ? data : JSON.stringify(data);
      const event = new MessageEvent(type, { data: text, origin: location.origin });
      this.dispatchEvent(event);
      if (type === 'message' && typeof this.onmessage === 'function') this.onmessage(event);
      return true;
    }
  }
  FakeEventSource.CONNECTING = 0;
  FakeEventSource.OPEN = 1;
  FakeEventSource.CLOSED = 2;
  window.EventSource = FakeEventSource;
  control.openStreams = () => control.eventSources.filter((s) => s.readyState !== 2);
  control.emit = (type, data) => {
    const streams = control.openStreams();
    for (const s of streams) s.push(type, data);
    return streams.length;
  };

  // --- speech recognition --------------------------------------------------
  class FakeRecognition extends EventTarget {
    constructor() {
      super();
      this.lang = '';
      this.continuous = false;
      this.interimResults = false;
      this.started = false;
      this.finished = false;
      this.stopCalls = 0;
      this.abortCalls = 0;
      control.recognitions.push(this);
    }
    start() {
      if (cfg.speechStartThrows) throw new DOMException('recognition refused', 'InvalidStateError');
      this.started = true;
      queueMicrotask(() => fire(this, 'start'));
    }
    finish() {
      if (this.finished) return;
      this.finished = true;
      queueMicrotask(() => fire(this, 'end'));
    }
    stop() {
      this.stopCalls += 1;
      this.finish();
    }
    abort() {
      this.abortCalls += 1;
      if (this.finished) return;
      fire(this, 'error', { error: 'aborted', message: '' });
      this.finish();
    }
    // pieces: [{transcript, isFinal}], the whole result list so far.
    result(pieces, resultIndex) {
      const results = pieces.map((p) => {
        const alt = { transcript: p.transcript, confidence: 0.9 };
        const r = [alt];
        r.isFinal = !!p.isFinal;
        r.item = (i) => r[i];
        return r;
      });
      results.item = (i) => results[i];
      fire(this, 'result', { resultIndex: resultIndex || 0, results });
    }
    fail(code) {
      fire(this, 'error', { error: code, message: '' });
      this.finish();
    }
  }
  if (cfg.speech === 'fake') {
    window.SpeechRecognition = FakeRecognition;
    window.webkitSpeechRecognition = FakeRecognition;
  } else {
    // The headless browser brings a recogniser that would go to the network.
    delete window.SpeechRecognition;
    delete window.webkitSpeechRecognition;
    window.SpeechRecognition = undefined;
    window.webkitSpeechRecognition = undefined;
  }
  control.recognition = () => control.recognitions[control.recognitions.length - 1];

  // --- microphone and recorder ---------------------------------------------
  const makeStream = () => {
    const track = {
      kind: 'audio',
      readyState: 'live',
      stop() {
        if (this.readyState === 'ended') return;
        this.readyState = 'ended';
        control.tracksStopped += 1;
      },
    };
    return {
      id: 'fake-stream',
      active: true,
      getTracks: () => [track],
      getAudioTracks: () => [track],
      getVideoTracks: () => [],
    };
  };
  const mediaDevices =
    cfg.microphone === 'none'
      ? undefined
      : {
          getUserMedia(constraints) {
            control.getUserMediaCalls.push(constraints);
            if (cfg.microphone !== 'ok') {
              return Promise.reject(new DOMException('microphone refused', cfg.microphone));
            }
            return Promise.resolve(makeStream());
          },
          enumerateDevices: () => Promise.resolve([]),
          addEventListener() {},
          removeEventListener() {},
        };
  Object.defineProperty(Navigator.prototype, 'mediaDevices', {
    configurable: true,
    get: () => mediaDevices,
  });

  class FakeMediaRecorder extends EventTarget {
    constructor(stream, options) {
      super();
      this.stream = stream;
      this.mimeType = (options && options.mimeType) || '';
      this.state = 'inactive';
      this.timeslice = undefined;
      control.recorders.push(this);
    }
    static isTypeSupported(type) {
      return cfg.recorderTypes.includes(type);
    }
    start(timeslice) {
      this.state = 'recording';
      this.timeslice = timeslice;
      queueMicrotask(() => fire(this, 'start'));
    }
    // One piece of recorded data, as the browser delivers every timeslice.
    deliver(bytes) {
      const data = new Blob([new Uint8Array(bytes).fill(65)], { type: this.mimeType || 'audio/webm' });
      fire(this, 'dataavailable', { data });
    }
    stop() {
      if (this.state === 'inactive') return;
      this.state = 'inactive';
      queueMicrotask(() => {
        if (cfg.stopBytes > 0) this.deliver(cfg.stopBytes);
        fire(this, 'stop');
      });
    }
    fail() {
      fire(this, 'error', { error: new DOMException('recorder broke', 'UnknownError') });
    }
    requestData() {}
    pause() {}
    resume() {}
  }
  window.MediaRecorder = cfg.microphone === 'none' ? undefined : FakeMediaRecorder;
  control.recorder = () => control.recorders[control.recorders.length - 1];
}
