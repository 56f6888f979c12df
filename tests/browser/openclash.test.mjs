// The OpenClash pages end to end: the browser, the test executable and the demo's stand-ins, whose
// router tree runs OpenClash's init script, uci, ubus and a Clash core with its proxy port.
// The tests follow one another on one page: start, mode and connectivity; nodes while OpenClash
// runs; stop and nodes while it is stopped.
import assert from 'node:assert/strict';
import { copyFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  CLIENT_MARKER, TEST_BIN, launchBrowser, signIn, startPeers, startService, waitFor, waitForRecord, watchPage,
} from './harness.mjs';

const LONG = { timeout: 150000 };   // start and stop wait for OpenClash's confirmation

let peers;
let service;
let browser;
let page;
let watch;

before(async () => {
  peers = await startPeers();
  // Delay results the core reports, and a start that takes its time, so that the nodes page can
  // be seen while the service is still connecting.
  await peers.setKnobs({
    core: { delays: { '日本 01': 123, '美国 01': 'timeout' } },
    init_delay_ms: { start: 8000 },
  });
  // The router holds an installed subscription, as a sync leaves it: the private core of the
  // service works from it while OpenClash is stopped.
  const configDir = path.join(peers.routerRoot, 'etc', 'openclash', 'config');
  const profile = path.join(configDir, 'lumeta.yaml');
  await copyFile(path.join(configDir, 'config.yaml'), profile);
  await peers.router('/sbin/uci', ['set', `openclash.config.config_path=${profile}`]);
  await peers.router('/sbin/uci', ['commit', 'openclash']);
  service = await startService({ bin: TEST_BIN, env: peers.serviceEnv });
  browser = await launchBrowser();
  page = await browser.context.newPage();
  watch = await watchPage(page);
  await page.goto(`${service.url}/`);
  await signIn(page, peers.email, peers.password);
});

after(async () => {
  await browser?.close();
  await service?.stop();
  await peers?.stop();
});

const isRecord = (event, target) => (r) => r.event === event && r.method === 'POST' && r.status === 200 &&
  (target === undefined || r.target === target);

const isPost = (pathname) => (req) => req.method() === 'POST' && new URL(req.url()).pathname === pathname;

const tileValue = (key) => page.locator(`#card-openclash .oc-tile[data-key="${key}"] .oc-value`);

// The headers the page set (allHeaders() would wait for the answer, which a start delays).
function assertPostHeaders(req) {
  const headers = req.headers();
  assert.equal(headers['x-lumeta-client'], CLIENT_MARKER);
  assert.equal(headers['content-type'], 'application/json');
}

const group = (name) => page.locator(`#nodes-body .group[data-group="${name}"]`);
const node = (groupName, name) => group(groupName).locator(`.node[data-node="${name}"]`);

async function openNodes() {
  await page.click('#nav >> text=节点');
  await page.locator('.page[data-page="nodes"]').waitFor();
}

async function openOverview() {
  await page.click('#nav >> text=概览');
  await page.locator('#card-openclash').waitFor();
}

test('start OpenClash with progress, see the nodes page wait for it, switch the mode, check connectivity', async () => {
  await tileValue('running').filter({ hasText: '已停止' }).waitFor();
  assert.equal(await tileValue('connected').textContent(), '未连接');
  assert.equal(await tileValue('profile').textContent(), '已就绪');
  assert.equal(await page.locator('#card-openclash .segment[aria-checked="true"]').getAttribute('data-mode'), 'rule');

  // Start: the card shows progress and polls the status until the service answers.
  let polls = 0;
  const countPolls = (req) => {
    if (new URL(req.url()).pathname === '/api/core/status') polls += 1;
  };
  page.on('request', countPolls);
  const startSent = page.waitForRequest(isPost('/api/core/start'));
  const started = page.waitForResponse((res) => isPost('/api/core/start')(res.request()), LONG);
  await page.click('#openclash-start');
  const startRequest = await startSent;
  assertPostHeaders(startRequest);
  await page.locator('#openclash-progress').waitFor();
  assert.equal(await page.locator('#openclash-start').isDisabled(), true);
  assert.equal(await page.locator('#openclash-phase').textContent(), '正在启动 OpenClash…');

  // Meanwhile the nodes cannot be read: once the service says it is connecting, the nodes page
  // shows that and asks again by itself until the groups arrive.
  await waitFor(async () => {
    const res = await page.request.get(`${service.url}/api/core/proxies`);
    const body = await res.json();
    return res.status() === 503 && body.error === '正在连接，请稍后刷新节点' ? true : undefined;
  }, { timeoutMs: 60000, what: 'the connecting answer' });
  await openNodes();
  await page.locator('#nodes-connecting').filter({ hasText: '正在连接，请稍后刷新节点' }).waitFor();
  await group('节点选择').waitFor(LONG);
  assert.equal(await page.locator('#nodes-connecting').count(), 0);

  // Back on the overview the action is still followed, or already done.
  await openOverview();
  const startAnswer = await started;
  assert.equal(startAnswer.status(), 200);
  const startBody = await startAnswer.json();
  page.off('request', countPolls);
  assert.ok(polls >= 1, 'the card polls the status while the start runs');
  await page.locator('#openclash-outcome').filter({ hasText: 'OpenClash 已启动' }).waitFor();
  await tileValue('running').filter({ hasText: '运行中' }).waitFor();
  assert.equal(await tileValue('connected').textContent(), '已连接');
  assert.equal(await page.locator('#openclash-progress').count(), 0);
  await page.locator('#openclash-stop:enabled').waitFor();
  // The start's own connectivity check of YouTube is shown in its row.
  assert.equal(startBody.connectivity.site, 'youtube');
  const youtube = page.locator('#card-connectivity .site[data-site="youtube"]');
  assert.equal(await youtube.getAttribute('data-tone'), startBody.connectivity.ok ? 'good' : 'bad');
  assert.equal(await youtube.locator('.site-duration').textContent(), `${startBody.connectivity.durationMs} ms`);
  await waitForRecord(service.logPath, isRecord('proxy_toggle', 'start'), 'proxy_toggle start');

  // Proxy mode: the switch is stored in OpenClash's settings and shown.
  const modeSent = page.waitForRequest(isPost('/api/settings'));
  await page.click('#openclash-mode [data-mode="global"]');
  const modeRequest = await modeSent;
  assertPostHeaders(modeRequest);
  assert.deepEqual(JSON.parse(modeRequest.postData()), { mode: 'global' });
  await page.locator('#openclash-mode [data-mode="global"][aria-checked="true"]').waitFor();
  await tileValue('mode').filter({ hasText: '全局模式' }).waitFor();
  assert.equal(await peers.uci('openclash.config.proxy_mode'), 'global');
  await page.locator('#toast').filter({ hasText: '已切换为全局模式' }).waitFor();
  await waitForRecord(service.logPath, isRecord('setting_change', 'mode:global'), 'setting_change');

  // Connectivity through OpenClash's proxy port: every site answers, with its duration.
  await page.click('#connectivity-check');
  await page.locator('#connectivity-check:enabled').waitFor(LONG);
  for (const site of ['google', 'youtube', 'baidu', 'github']) {
    const row = page.locator(`#card-connectivity .site[data-site="${site}"]`);
    assert.equal(await row.getAttribute('data-tone'), 'good', `${site}: ${await row.textContent()}`);
    assert.match(await row.locator('.site-detail').textContent(), /^HTTP (200|204)$/);
    assert.match(await row.locator('.site-duration').textContent(), /^\d+ ms$/);
  }

  await watch.assertClean(assert);
});

test('nodes while OpenClash runs: groups, selection in a Selector group, delay results on the nodes', async () => {
  await openNodes();
  await group('节点选择').waitFor(LONG);
  const names = await page.locator('#nodes-body .group').evaluateAll((cards) => cards.map((c) => c.dataset.group));
  assert.deepEqual(names, ['节点选择', '自动选择', '流媒体', '全球直连', 'GLOBAL']);
  assert.equal(await group('节点选择').locator('.group-current').textContent(), '自动选择');
  assert.deepEqual(await group('流媒体').locator('.node-name').allTextContents(), ['节点选择', '香港 01', '日本 01']);
  // A URLTest group chooses by itself.
  assert.equal(await node('自动选择', '日本 01').locator('.node-pick').isDisabled(), true);

  // Select a node.
  const selectSent = page.waitForRequest(isPost('/api/core/select'));
  await node('节点选择', '日本 01').locator('.node-pick').click();
  const selectRequest = await selectSent;
  assertPostHeaders(selectRequest);
  assert.deepEqual(JSON.parse(selectRequest.postData()), { group: '节点选择', name: '日本 01' });
  await node('节点选择', '日本 01').and(page.locator('[data-selected="yes"]')).waitFor();
  await group('节点选择').locator('.group-current').filter({ hasText: '日本 01' }).waitFor();
  assert.equal(await node('节点选择', '自动选择').getAttribute('data-selected'), 'no');
  const proxies = await (await page.request.get(`${service.url}/api/core/proxies`)).json();
  assert.equal(proxies.proxies['节点选择'].now, '日本 01');
  await waitForRecord(service.logPath, isRecord('node_select', 'nodes'), 'node_select');

  // Delay tests: the result shows on the node, in every group that holds it.
  const delaySent = page.waitForRequest(isPost('/api/core/delay'));
  await node('节点选择', '日本 01').locator('.node-delay').click();
  const delayRequest = await delaySent;
  assertPostHeaders(delayRequest);
  assert.deepEqual(JSON.parse(delayRequest.postData()), { name: '日本 01' });
  await node('节点选择', '日本 01').locator('.node-delay-text').filter({ hasText: '123 ms' }).waitFor(LONG);
  assert.equal(await node('自动选择', '日本 01').locator('.node-delay-text').textContent(), '123 ms');
  assert.equal(await node('节点选择', '日本 01').locator('.node-delay').getAttribute('data-tone'), 'good');
  await waitForRecord(service.logPath, isRecord('delay_test', 'node'), 'delay_test');

  // A node whose test times out shows the failure and the service's message.
  await node('节点选择', '美国 01').locator('.node-delay').click();
  const failed = node('节点选择', '美国 01').locator('.node-delay[data-tone="bad"]');
  await failed.waitFor(LONG);
  assert.equal(await failed.locator('.node-delay-text').textContent(), '超时');
  assert.equal(await failed.getAttribute('title'), '节点测速超时或未通过，请重试或更换节点');

  await watch.assertClean(assert);
});

test('stop OpenClash; the nodes are then served by the service\'s private core', async () => {
  await openOverview();
  const stopSent = page.waitForRequest(isPost('/api/core/stop'));
  await page.click('#openclash-stop');
  assertPostHeaders(await stopSent);
  await page.locator('#openclash-outcome').filter({ hasText: 'OpenClash 已停止' }).waitFor(LONG);
  await tileValue('running').filter({ hasText: '已停止' }).waitFor();
  await page.locator('#openclash-start:enabled').waitFor();
  await waitForRecord(service.logPath, isRecord('proxy_toggle', 'stop'), 'proxy_toggle stop');

  const answer = page.waitForResponse((res) => new URL(res.url()).pathname === '/api/core/proxies', LONG);
  await openNodes();
  const res = await answer;
  const body = await res.json();
  assert.equal(res.status(), 200, `nodes while OpenClash is stopped: ${res.status()} ${body.error}`);
  assert.equal(body.prepared, true);
  await page.locator('#nodes-body .banner').filter({ hasText: 'OpenClash 未运行' }).waitFor();
  // The selection made while OpenClash ran is remembered by the service.
  assert.equal(await group('节点选择').locator('.group-current').textContent(), '日本 01');

  await node('节点选择', '香港 01').locator('.node-pick').click();
  await page.locator('#toast').filter({ hasText: '启动 OpenClash 后生效' }).waitFor(LONG);
  await node('节点选择', '香港 01').and(page.locator('[data-selected="yes"]')).waitFor();
  await node('节点选择', '日本 01').locator('.node-delay').click();
  await node('节点选择', '日本 01').locator('.node-delay-text').filter({ hasText: '123 ms' }).waitFor(LONG);

  await watch.assertClean(assert);
});
