// Login end to end: the browser, the test executable and the demo's stand-ins (configuration
// source, business panel with its secure gateway, router tree).
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  CLIENT_MARKER, TEST_BIN, launchBrowser, startPeers, startService, waitForRecord, watchPage,
} from './harness.mjs';

let peers;
let service;
let browser;

before(async () => {
  peers = await startPeers();
  service = await startService({ bin: TEST_BIN, env: peers.serviceEnv });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await service?.stop();
  await peers?.stop();
});

const isRecord = (event, target) => (r) => r.event === event && r.method === 'POST' && r.status === 200 &&
  (target === undefined || r.target === target);

const isLogin = (res) => new URL(res.url()).pathname === '/api/login';

async function openUI() {
  const page = await browser.context.newPage();
  const watch = await watchPage(page);
  await page.goto(`${service.url}/`);
  await page.locator('#login-form').waitFor({ state: 'visible' });
  return { page, watch };
}

test('the demo account signs in through the secure gateway as the router owner and signs out again', async () => {
  const { page, watch } = await openUI();

  // A wrong password: the panel refuses, the form shows the service's message and stays.
  await page.fill('#login-email', peers.email);
  await page.fill('#login-password', 'not-the-password');
  const refused = page.waitForResponse(isLogin);
  await page.click('#login-submit');
  assert.equal((await refused).status(), 401);
  await page.locator('#login-error').filter({ hasText: '登录失败，请检查账号和密码' }).waitFor();
  assert.equal(await page.locator('#login-error').textContent(), '登录失败，请检查账号和密码');
  assert.equal(await page.locator('#login-password').getAttribute('aria-invalid'), 'true');
  assert.equal(await page.locator('#shell').isVisible(), false);

  // The right one: the signed-in shell of the router's owner.
  await page.fill('#login-password', peers.password);
  const accepted = page.waitForResponse(isLogin);
  await page.click('#login-submit');
  const res = await accepted;
  assert.equal(res.status(), 200);
  const headers = await res.request().allHeaders();
  assert.equal(headers['x-lumeta-client'], CLIENT_MARKER);
  assert.equal(headers['content-type'], 'application/json');
  await page.locator('#shell').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#shell-email').textContent(), peers.email);
  assert.equal(await page.locator('#banner-owner').isVisible(), false);
  assert.equal(await page.locator('#banner-config').isVisible(), false);
  assert.equal(await page.locator('#export-logs').isEnabled(), true);
  assert.equal(await page.locator('#login-error').isVisible(), false);
  assert.equal((await readFile(path.join(service.dataDir, 'owner'), 'utf8')), peers.email.toLowerCase());

  // The panel's one endpoint answers: the status card and the header badge say so.
  await page.locator('#card-api .status-percent').filter({ hasText: '100%' }).waitFor();
  assert.equal(await page.locator('#card-api .status-level').textContent(), '运行正常');
  assert.equal(await page.locator('#api-badge').getAttribute('data-level'), 'healthy');
  assert.equal(await page.locator('#api-badge-text').textContent(), 'API 正常 1/1');

  // A re-check asks for a fresh run and is reported as an interaction.
  const forced = page.waitForResponse((r) => {
    const url = new URL(r.url());
    return url.pathname === '/api/status' && url.search === '?refresh=1';
  });
  await page.locator('#card-api button').click();
  assert.equal((await forced).status(), 200);
  await page.locator('#card-api .status-percent').filter({ hasText: '100%' }).waitFor();
  await waitForRecord(service.logPath, isRecord('api_status_check', 'overview'), 'api_status_check');

  // Signing out ends the session at the service: a reload shows the login form again.
  await page.click('#logout-button');
  await page.locator('#login-form').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#login-notice').textContent(), '已退出登录');
  assert.equal(await page.locator('#login-password').inputValue(), '');
  await page.reload();
  await page.locator('#login-form').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#shell').isVisible(), false);
  await waitForRecord(service.logPath, isRecord('logout_click', 'header'), 'logout_click');

  await watch.assertClean(assert);
  await page.close();
});

// Last in this file: the limit holds for a minute for everybody.
test('the service\'s attempt limit reaches the form as a countdown', async () => {
  const { page, watch } = await openUI();
  await page.fill('#login-email', peers.email);
  let limited = null;
  for (let i = 0; i < 12 && !limited; i += 1) {
    await page.fill('#login-password', `wrong-${i}`);
    const answered = page.waitForResponse(isLogin);
    await page.click('#login-submit');
    const res = await answered;
    if (res.status() === 429) limited = res;
    else assert.equal(res.status(), 401);
  }
  assert.ok(limited, 'ten attempts within a minute must be the limit');
  assert.equal(limited.headers()['retry-after'], '60');
  await page.locator('#login-error').filter({ hasText: /^操作频繁，请稍后重试（\d+ 秒后可重试）$/ }).waitFor();
  assert.equal(await page.locator('#login-submit').isDisabled(), true);
  assert.match(await page.locator('#login-submit .btn-label').textContent(), /^请稍候 \d+ 秒$/);
  await watch.assertClean(assert);
  await page.close();
});
