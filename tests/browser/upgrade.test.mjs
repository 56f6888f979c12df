// The system page's upgrade flow end to end, as root in a network namespace of its own (ctest runs
// this file under `unshare -n -m`): the installed test executable 1.0.0 under a temporary platform
// root, started by the stand-in init script, upgrades to 1.1.0 from the update server; the page
// follows the job through the service's restart to "请重新登录". The release notes carry a script
// that must not run.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { CLIENT_MARKER, TEST_BIN, launchBrowser, readLog, waitFor, watchPage } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const NOTES = '<p id="notes">修复若干问题</p><script>parent.document.title = "pwned"</script>';

let env;
let envInfo;
let browser;
let page;
let watch;

function startEnv() {
  const webDir = process.env.LUMETA_WEB_DIR || path.join(repo, 'build', 'web');
  const proc = spawn('python3', [path.join(repo, 'tests', 'peers', 'upgrade_env.py'), TEST_BIN, webDir], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, LUMETA_UPGRADE_NOTES: NOTES },
  });
  return new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (chunk) => {
      out += chunk;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve({ proc, info: JSON.parse(out.slice(0, nl)) });
    });
    proc.on('exit', (code) => reject(new Error(`upgrade environment exited with ${code}`)));
  });
}

before(async () => {
  ({ proc: env, info: envInfo } = await startEnv());
  browser = await launchBrowser();
  page = await browser.context.newPage();
  watch = await watchPage(page);
  await page.goto(`${envInfo.url}/`);
  // A session as a login issues it (test executable only), then the system page.
  await page.evaluate(async (marker) => {
    await fetch('/__test/session', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Lumeta-Client': marker },
      body: JSON.stringify({ email: 'owner@example.com' }),
    });
  }, CLIENT_MARKER);
  await page.goto(`${envInfo.url}/#system`);
  await page.reload();
});

after(async () => {
  await browser?.close();
  if (env) {
    const exited = new Promise((resolve) => env.on('exit', resolve));
    env.stdin.end();
    await exited;
  }
});

test('upgrade through the restart to "请重新登录"', { timeout: 240000 }, async () => {
  await page.locator('#system-version').waitFor({ state: 'visible' });
  await page.click('#system-check');
  await page.locator('#system-upgrade').waitFor({ state: 'visible', timeout: 60000 });
  assert.equal(await page.locator('#system-upgrade .btn-label').textContent(), '升级到 1.1.0');

  // The release notes are shown in a sandboxed frame; their script never runs.
  const frame = page.locator('iframe.release-notes');
  assert.equal(await frame.getAttribute('sandbox'), '');
  assert.equal(await page.frameLocator('iframe.release-notes').locator('#notes').textContent(), '修复若干问题');
  assert.notEqual(await page.title(), 'pwned');

  await page.click('#system-upgrade');
  await page.click('#upgrade-confirm');
  const seen = new Set();
  await waitFor(async () => {
    const phase = await page.locator('#upgrade-phase').getAttribute('data-phase').catch(() => null);
    if (phase) seen.add(phase);
    return phase === 'succeeded' ? true : undefined;
  }, { timeoutMs: 200000, intervalMs: 200, what: 'the upgrade to succeed' });
  assert.equal(await page.locator('#upgrade-phase').textContent(), '请重新登录');
  // The page showed the job's progress before its end.
  assert.ok(seen.size >= 2, [...seen].join(','));
  await page.locator('#upgrade-relogin').waitFor({ state: 'visible' });

  const ui = await page.evaluate(async () => (await fetch('/api/ui-config')).json());
  assert.equal(ui.version, '1.1.0');
  assert.notEqual(await page.title(), 'pwned');
  const records = await readLog(path.join(envInfo.data, 'logs', 'operations.jsonl'));
  assert.ok(records.some((r) => r.event === 'upgrade_succeeded'));
  await watch.assertClean(assert);

  await page.click('#upgrade-relogin');
  await page.locator('#login-form').waitFor({ state: 'visible' });
});
