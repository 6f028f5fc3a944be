// Loaded by every window of the record-bar window tests: tells the test which page it is and
// every "settings-visibility" it hears.
const P = window.__PARLIX__;
const report = (what, data) => P.invoke('test_report', { what, data: data === undefined ? null : data });

async function main() {
  document.body.dataset.route = location.pathname === '/' ? 'bar' : 'page';
  await P.listen('settings-visibility', (e) => report('settings-visibility', e.payload));
  await report('ready', location.pathname);
}

main().catch((e) => report('error', String(e && e.message ? e.message : e)));
