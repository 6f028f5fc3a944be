// The page's half of the bridge, injected at document start into the top frame of the
// application's pages. The shell appends the call with the window's label and the page key, so
// the file itself is one function expression: `(<this file>)("settings", "<key>");`. Every
// message starts with the key: the handler is reachable from every frame of the page, and only
// this script (never a frame of another origin) knows it. Without a key (the front end's
// tests) messages are the bare JSON.
//
// Kept in step with parse_message and the *_script functions of bridge.cpp.
((windowLabel, pageKey) => {
  'use strict';
  if (window.__PARLIX__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.parlix;
  const MAX_MESSAGE = 16777216;
  const MAX_PENDING = 4096;

  const keyPrefix = typeof pageKey === 'string' ? pageKey : '';
  const post = (message) => {
    const text = JSON.stringify(message);
    if (text.length > MAX_MESSAGE) throw new Error('message too large');
    handler.postMessage(keyPrefix + text);
  };

  const toBase64 = (bytes) => {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  };
  const fromBase64 = (text) => {
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i += 1) out[i] = s.charCodeAt(i);
    return out.buffer;
  };

  let nextCall = 1;
  const calls = new Map();
  const call = (message) => new Promise((resolve, reject) => {
    const callId = nextCall;
    nextCall += 1;
    calls.set(callId, { resolve, reject });
    try {
      message.callId = callId;
      post(message);
    } catch (e) {
      calls.delete(callId);
      reject(String(e && e.message ? e.message : e));
    }
  });

  const log = (level, message, location) => call({
    kind: 'shell',
    operation: 'log.log',
    args: { level: String(level), message: String(message), location: location == null ? null : String(location) },
  });
  const report = (text) => { log('error', text).catch(() => {}); };

  let nextChannel = 1;
  const channels = new Map();
  class Channel {
    constructor(onmessage) {
      Object.defineProperty(this, 'id', { value: nextChannel, enumerable: true });
      nextChannel += 1;
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      channels.set(this.id, { channel: this, next: 0, pending: new Map() });
    }
    toJSON() { return '__CHANNEL__:' + this.id; }
    close() { channels.delete(this.id); }
  }
  // Messages carry their index; whatever order they arrive in, the handler sees 0, 1, 2, ...
  const deliverChannel = (id, index, value) => {
    const entry = channels.get(id);
    if (!entry || !Number.isInteger(index) || index < entry.next) return;
    entry.pending.set(index, value);
    if (entry.pending.size > MAX_PENDING) {
      // A message that never comes would hold back every later one.
      entry.next = Math.min(...entry.pending.keys());
    }
    while (entry.pending.has(entry.next)) {
      const v = entry.pending.get(entry.next);
      entry.pending.delete(entry.next);
      entry.next += 1;
      try { entry.channel.onmessage(v); } catch (e) { report('channel handler failed: ' + e); }
    }
  };

  const listeners = new Map();
  const listen = async (event, handler) => {
    if (typeof handler !== 'function') throw 'listen needs a handler function';
    event = String(event);
    let entry = listeners.get(event);
    if (!entry) {
      const created = { handlers: new Set(), ready: null };
      created.ready = call({ kind: 'shell', operation: 'event.listen', args: { event } })
        .catch((e) => {
          if (listeners.get(event) === created) listeners.delete(event);
          throw e;
        });
      listeners.set(event, created);
      entry = created;
    }
    await entry.ready;
    const subscription = { handler };
    entry.handlers.add(subscription);
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      entry.handlers.delete(subscription);
      if (entry.handlers.size === 0 && listeners.get(event) === entry) {
        listeners.delete(event);
        call({ kind: 'shell', operation: 'event.unlisten', args: { event } }).catch(() => {});
      }
    };
  };
  const deliverEvent = (event, payload) => {
    const entry = listeners.get(event);
    if (!entry) return;
    for (const subscription of Array.from(entry.handlers)) {
      try { subscription.handler({ event, payload }); } catch (e) { report('event handler failed: ' + e); }
    }
  };

  const receive = (m) => {
    if (!m || typeof m !== 'object') return;
    if (m.type === 'answer') {
      const pending = calls.get(m.callId);
      if (!pending) return;
      calls.delete(m.callId);
      let value;
      try {
        value = typeof m.bytes === 'string' ? fromBase64(m.bytes) : JSON.parse(m.json);
      } catch (e) {
        pending.reject('invalid answer: ' + e.message);
        return;
      }
      if (m.ok) pending.resolve(value); else pending.reject(value);
    } else if (m.type === 'channel' || m.type === 'event') {
      let value;
      try { value = JSON.parse(m.json); } catch (e) { return; }
      if (m.type === 'channel') deliverChannel(m.id, m.index, value);
      else deliverEvent(m.event, value);
    }
  };

  const encodeArgs = (args) => {
    if (args instanceof ArrayBuffer) return { bytes: toBase64(new Uint8Array(args)) };
    if (ArrayBuffer.isView(args)) {
      return { bytes: toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
    }
    return { payload: args === undefined ? {} : args };
  };

  const ANSI = /\u001b\[[0-9;?]*[ -\/]*[@-~]/g;
  const CONSOLE = { trace: 'log', debug: 'debug', info: 'info', warn: 'warn', error: 'error' };

  const api = Object.freeze({
    invoke: (command, args) =>
      call(Object.assign({ kind: 'invoke', command: String(command) }, encodeArgs(args))),
    shell: (operation, args) =>
      call({ kind: 'shell', operation: String(operation), args: args === undefined ? {} : args }),
    listen,
    emit: (event, payload) =>
      api.shell('event.emit', { event: String(event), payload: payload === undefined ? null : payload }),
    emitTo: (target, event, payload) =>
      api.shell('event.emit_to', {
        target: String(target), event: String(event), payload: payload === undefined ? null : payload,
      }),
    Channel,
    log,
    attachConsole: () => listen('log://log', ({ payload }) => {
      const level = payload && payload.level;
      const text = String(payload && payload.message != null ? payload.message : '').replace(ANSI, '');
      console[CONSOLE[level] || 'log'](text);
    }),
    // The label of the window the page runs in ("main", "settings", "update").
    label: String(windowLabel == null ? '' : windowLabel),
    __receive: receive,
  });
  Object.defineProperty(window, '__PARLIX__', { value: api, writable: false, configurable: false });

  document.addEventListener('securitypolicyviolation', (e) => {
    log('warn', 'securitypolicyviolation: ' + e.violatedDirective + ' blocked ' +
        (e.blockedURI || 'inline') + ' at ' + (e.sourceFile || location.href) + ':' + e.lineNumber)
      .catch(() => {});
  }, true);
})
