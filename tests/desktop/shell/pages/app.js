// Loaded by every window of the shell tests: subscribes to the test events, exercises commands,
// a channel and the shell, then reports what it saw through the bridge.
const P = window.__PARLIX__;
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));

const report = (what, data) => P.invoke('test_report', { what, data: data === undefined ? null : data });
const settle = (promise) => promise.then((value) => ({ ok: value }), (error) => ({ error }));

const show = (text) => {
  const item = document.createElement('li');
  item.textContent = text;
  document.getElementById('log').appendChild(item);
};

async function main() {
  document.getElementById('path').textContent = location.pathname;
  await P.listen('to-all', (e) => report('event-all', e.payload));
  await P.listen('to-one', (e) => report('event-one', e.payload));
  await P.listen('log://log', (e) => {
    if (String(e.payload.message).includes('log-stream-marker')) report('log', e.payload);
  });

  const echo = await settle(P.invoke('test_echo', { value: 'héllo ✓', n: 7 }));
  const failure = await settle(P.invoke('test_fail'));
  const missing = await settle(P.invoke('no_such_command'));
  const bytes = await settle(P.invoke('test_bytes').then((b) => Array.from(new Uint8Array(b))));

  const received = [];
  const streamed = new Promise((resolve) => {
    const channel = new P.Channel((m) => {
      received.push(m);
      if (received.length === 50) resolve();
    });
    P.invoke('test_stream', { onEvent: channel, count: 50 });
  });
  await streamed;

  show('echo ' + JSON.stringify(echo));
  show('channel ' + received.length + ' messages');
  await report('ready', {
    path: location.pathname,
    echo,
    failure,
    missing,
    bytes,
    channel: received,
    violations,
  });
}

main().catch((e) => report('error', String(e && e.message ? e.message : e)));
