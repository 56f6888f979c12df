// The web UI in a real browser against the real service executable.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  CLIENT_MARKER, CSP, VERSION, launchBrowser, readLog, startService, waitForRecord, watchPage,
} from './harness.mjs';

const LUCI = 'http://192.168.1.1';

let service;
let browser;

before(async () => {
  service = await startService({ luciOrigin: LUCI });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await service?.stop();
});

async function openUI() {
  const page = await browser.context.newPage();
  const watch = await watchPage(page);
  const response = await page.goto(`${service.url}/`);
  return { page, watch, response };
}

const isRecord = (event, target) => (r) => r.event === event && r.method === 'POST' && r.status === 200 &&
  (target === undefined || r.target === target);

test('signed out, the page shows the login form under the strict CSP and logs page_ready and page_leave', async () => {
  const { page, watch, response } = await openUI();
  assert.equal(response.status(), 200);
  assert.equal(response.headers()['content-security-policy'], CSP);

  await page.locator('#login-form').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#shell').isVisible(), false);
  assert.equal(await page.locator('#login-email').isVisible(), true);
  assert.equal(await page.locator('#login-password').getAttribute('type'), 'password');
  assert.equal(await page.locator('#login-submit').isEnabled(), true);
  await page.locator('#login-luci').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#login-luci').getAttribute('href'), `${LUCI}/cgi-bin/luci/`);
  assert.equal(await page.locator('#login-version').textContent(), `版本 ${VERSION}`);

  const ready = await waitForRecord(service.logPath, isRecord('page_ready', 'login'), 'page_ready');
  assert.match(ready.request_id, /^[0-9a-f]{32}$/);
  await watch.assertClean(assert);

  await page.goto('about:blank');
  await waitForRecord(service.logPath, isRecord('page_leave', 'login'), 'page_leave');
  await page.close();

  // A refused origin or client marker would show up as 403: every POST of the page must pass.
  const refused = (await readLog(service.logPath)).filter((r) => r.status === 403);
  assert.deepEqual(refused, []);
});

test('the login form validates, shows the service\'s message and waits out a 429', async () => {
  const { page, watch } = await openUI();
  await page.locator('#login-form').waitFor({ state: 'visible' });
  const loginRequests = [];
  page.on('request', (req) => {
    if (new URL(req.url()).pathname === '/api/login') loginRequests.push(req);
  });

  // Client-side checks: nothing is sent, the first problem is named and reported.
  const cases = [
    { email: '', password: '', message: '请输入邮箱', field: '#login-email', code: 'email_empty' },
    { email: 'not-an-address', password: 'x', message: '请输入有效的邮箱地址', field: '#login-email', code: 'email_format' },
    { email: 'owner@example.com', password: '', message: '请输入密码', field: '#login-password', code: 'password_empty' },
  ];
  for (const c of cases) {
    await page.fill('#login-email', c.email);
    await page.fill('#login-password', c.password);
    await page.click('#login-submit');
    await page.locator('#login-error').filter({ hasText: c.message }).waitFor();
    assert.equal(await page.locator(c.field).getAttribute('aria-invalid'), 'true', c.code);
    await waitForRecord(service.logPath, isRecord('login_invalid', c.code), `login_invalid ${c.code}`);
  }
  assert.equal(loginRequests.length, 0);

  // A real submission: held on its way to show the busy button, then answered by the service,
  // whose failure message the form shows as it is.
  await page.fill('#login-email', '  owner@example.com ');
  await page.fill('#login-password', ' pass word ');
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  await page.route('**/api/login', async (route) => {
    await held;
    await route.continue();
  });
  const answered = page.waitForResponse((res) => new URL(res.url()).pathname === '/api/login');
  await page.click('#login-submit');
  await page.locator('#login-submit.is-busy').waitFor();
  assert.equal(await page.locator('#login-submit').isDisabled(), true);
  release();
  const res = await answered;
  assert.ok(res.status() >= 400, `login without a panel must fail, got ${res.status()}`);
  const failure = await res.json();
  await page.locator('#login-error').filter({ hasText: failure.error }).waitFor();
  assert.equal(await page.locator('#login-error').textContent(), failure.error);
  assert.equal(await page.locator('#login-submit').isEnabled(), true);

  const sent = loginRequests[0];
  assert.equal(loginRequests.length, 1);
  assert.equal(sent.method(), 'POST');
  const headers = await sent.allHeaders();
  assert.equal(headers['x-lumeta-client'], CLIENT_MARKER);
  assert.equal(headers['content-type'], 'application/json');
  assert.deepEqual(JSON.parse(sent.postData()), { email: 'owner@example.com', password: ' pass word ' });
  await waitForRecord(service.logPath, isRecord('login_submit', 'login'), 'login_submit');
  await page.unroute('**/api/login');

  // Too many attempts: the Retry-After wait is counted down and the form comes back by itself.
  await page.route('**/api/login', (route) => route.fulfill({
    status: 429,
    headers: { 'Retry-After': '2', 'Content-Type': 'application/json; charset=utf-8' },
    body: JSON.stringify({ error: '操作频繁，请稍后重试' }),
  }));
  await page.click('#login-submit');
  await page.locator('#login-error').filter({ hasText: /操作频繁，请稍后重试（\d 秒后可重试）/ }).waitFor();
  assert.equal(await page.locator('#login-submit').isDisabled(), true);
  await page.locator('#login-submit:enabled').waitFor();
  assert.equal(await page.locator('#login-error').isVisible(), false);
  assert.equal(await page.locator('#login-notice').textContent(), '现在可以重新登录了');

  await watch.assertClean(assert);
  await page.close();
});

test('signed in as a non-owner: banner, navigation, status card and logout', async () => {
  // The login route needs a business panel, so the signed-in answers are supplied here; events,
  // logout and everything else go to the service.
  let signedIn = true;
  const context = browser.context;
  const sessionRoute = (route) => (signedIn
    ? route.fulfill({
      status: 200,
      contentType: 'application/json; charset=utf-8',
      body: JSON.stringify({ configured: true, email: 'guest@example.com', routerAccess: false, runtime: 'OpenClash', version: VERSION }),
    })
    : route.continue());
  const statusRoute = (route) => route.fulfill({
    status: 200,
    contentType: 'application/json; charset=utf-8',
    body: JSON.stringify({
      clientVersion: VERSION, configured: true, checkedAt: '2025-01-02T03:04:05.5+08:00', total: 3, reachable: 2,
      percentage: 67, level: 'warning',
      endpoints: [
        { index: 1, reachable: true, latencyMs: 87, reason: 'reachable', statusCode: 200 },
        { index: 2, reachable: false, latencyMs: 10000, reason: 'timeout', statusCode: 502 },
        { index: 3, reachable: true, latencyMs: 140, reason: 'reachable', statusCode: 200 },
      ],
    }),
  });
  await context.route('**/api/session', sessionRoute);
  await context.route('**/api/status', statusRoute);
  const routerRequests = [];
  const noteRouterRequest = (req) => {
    const { pathname } = new URL(req.url());
    if (pathname.startsWith('/api/core/') || pathname === '/api/settings' || pathname === '/api/connectivity') {
      routerRequests.push(pathname);
    }
  };
  context.on('request', noteRouterRequest);
  try {
    const { page, watch } = await openUI();
    await page.locator('#shell').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#login-view').isVisible(), false);
    assert.equal(await page.locator('#shell-email').textContent(), 'guest@example.com');
    await page.locator('#banner-owner').filter({ hasText: '当前账号不是这台路由器的管理账号' }).waitFor();
    assert.equal(await page.locator('#banner-config').isVisible(), false);
    assert.equal(await page.locator('#export-logs').isDisabled(), true);
    assert.equal(await page.locator('#shell-luci').getAttribute('href'), `${LUCI}/cgi-bin/luci/`);

    const labels = await page.locator('#nav .nav-item').allTextContents();
    assert.deepEqual(labels, ['概览', '节点', '连接', '流量', '规则', '代理提供方', '日志', 'API 节点', '订阅套餐', '工单', '账户', '系统']);
    assert.equal(await page.locator('#nav [aria-current="page"]').textContent(), '概览');

    // The endpoint status of the overview and the badge in the header.
    await page.locator('#card-api .status-percent').filter({ hasText: '67%' }).waitFor();
    assert.equal(await page.locator('#api-badge-text').textContent(), 'API 部分可用 2/3');
    assert.equal(await page.locator('#api-badge').getAttribute('data-level'), 'warning');
    assert.deepEqual(await page.locator('#card-api .endpoint-detail').allTextContents(), ['87 ms', '连接超时', '140 ms']);
    await waitForRecord(service.logPath, isRecord('page_ready', 'overview'), 'page_ready overview');

    // OpenClash is the owner's: the cards say so instead of asking the service.
    await page.locator('#card-openclash').filter({ hasText: '仅路由器管理账号可以查看和操作 OpenClash' }).waitFor();
    await page.click('#nav >> text=节点');
    await page.locator('.page[data-page="nodes"] h2').filter({ hasText: '无权查看节点' }).waitFor();
    assert.equal(new URL(page.url()).hash, '#nodes');
    assert.equal(await page.locator('#nav [aria-current="page"]').textContent(), '节点');
    await waitForRecord(service.logPath, isRecord('nav_open', 'nodes'), 'nav_open nodes');

    // The live pages are the owner's too, and ask the service nothing.
    await page.click('#nav >> text=连接');
    await page.locator('.page[data-page="connections"] h2').filter({ hasText: '无权查看连接' }).waitFor();
    assert.equal(await page.locator('#nav [aria-current="page"]').textContent(), '连接');

    // Logout: from then on the service has no session for this browser.
    signedIn = false;
    await page.click('#logout-button');
    await page.locator('#login-form').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#login-notice').textContent(), '已退出登录');
    await waitForRecord(service.logPath, isRecord('logout_click', 'header'), 'logout_click');
    assert.deepEqual(routerRequests, []);

    await watch.assertClean(assert);
    await page.close();
  } finally {
    context.off('request', noteRouterRequest);
    await context.unroute('**/api/session', sessionRoute);
    await context.unroute('**/api/status', statusRoute);
  }
});
