// Loaded by every window of the record-bar window tests: tells the test which page it is and
// every "settings-visibility", "settings-route" and "onboarding-completed" it hears.
const P = window.__PARLIX__;
const report = (what, data) => P.invoke('test_report', { what, data: data === undefined ? null : data });

async function main() {
  document.body.dataset.route = location.pathname === '/' ? 'bar' : 'page';
  for (const name of ['settings-visibility', 'settings-route', 'onboarding-completed']) {
    await P.listen(name, (e) => report(name, e.payload));
  }
  await report('ready', location.pathname);
}

main().catch((e) => report('error', String(e && e.message ? e.message : e)));
