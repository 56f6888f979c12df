// Reading a sync's progress from the recent-log view (web/synclog.js), without a browser: the
// entries are built the way the service formats them.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

// web/ has no package.json of its own, so the module is loaded from its text.
const source = await readFile(path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'synclog.js'), 'utf8');
const {
  abandoned, failureText, lastSuccess, latestSync, parseEntry, syncProgress,
} = await import(`data:text/javascript,${encodeURIComponent(source)}`);

const A = 'a'.repeat(32);
const B = 'b'.repeat(32);
const C = 'c'.repeat(32);

// One entry as the service builds it: "<subject> <reason> · HTTP <status> · <ms> ms · <id>".
function entry(source, reason, status, id, { subject = '', time = '2026-12-16T22:00:00Z', ms = 5 } = {}) {
  const head = `${subject} ${reason}`.trim();
  return { time, level: status < 400 ? 'info' : 'error', source, message: `${head} \u00b7 HTTP ${status} \u00b7 ${ms} ms \u00b7 ${id}` };
}

const started = (id, time) => entry('openclash_sync', 'started', 202, id, { time });
const stages = {
  download: (id) => entry('subscription_download', 'started', 202, id),
  validate: (id) => entry('subscription_validate', 'started', 202, id),
  apply: (id) => entry('subscription_apply', 'started', 202, id),
  restart: (id) => entry('subscription_restart', 'started', 202, id),
  applied: (id) => entry('subscription_apply', 'succeeded', 200, id),
  succeeded: (id, time) => entry('openclash_sync', 'succeeded', 200, id, { time }),
  failed: (id) => entry('openclash_sync', 'failed', 502, id),
};

test('entries: read from the end, so a subject holding the separator or spaces does not matter; other shapes are refused', () => {
  const e = entry('node_selected', 'succeeded', 200, A, { subject: '节点选择 香港 \u00b7 01', ms: 12 });
  assert.deepEqual(parseEntry(e), {
    time: '2026-12-16T22:00:00Z', source: 'node_selected', head: '节点选择 香港 \u00b7 01 succeeded',
    reason: 'succeeded', status: 200, ms: 12, requestId: A,
  });
  // A stage record has no subject: its message starts with a space before the reason.
  assert.equal(parseEntry({ time: 't', source: 'subscription_download', message: ` started \u00b7 HTTP 202 \u00b7 0 ms \u00b7 ${A}` }).reason, 'started');
  for (const bad of [
    null,
    { source: 'x', message: 'started' },
    { source: 'x', message: `started \u00b7 HTTP 2020 \u00b7 0 ms \u00b7 ${A}` },
    { source: 'x', message: 'started \u00b7 HTTP 202 \u00b7 0 ms \u00b7 not-a-request-id' },
    { source: 7, message: `started \u00b7 HTTP 202 \u00b7 0 ms \u00b7 ${A}` },
  ]) assert.equal(parseEntry(bad), null, JSON.stringify(bad));
});

test('progress: each stage record moves the step on; records of other requests and malformed entries are ignored', () => {
  const steps = [
    [[started(A)], 0],
    [[started(A), stages.download(A)], 0],
    [[started(A), stages.download(A), stages.validate(A)], 1],
    [[started(A), stages.download(A), stages.validate(A), stages.apply(A)], 2],
    [[started(A), stages.download(A), stages.validate(A), stages.apply(A), stages.restart(A)], 3],
  ];
  for (const [entries, step] of steps) {
    const noise = [stages.restart(B), { source: 'openclash_sync', message: 'garbage' }, entry('api_status', 'ok', 200, C)];
    const p = syncProgress([...noise, ...entries], A);
    assert.equal(p.step, step);
    assert.equal(p.state, 'running');
    assert.equal(p.restarted, step === 3);
  }
  // The view keeps only the last entries: without its "started" record the sync still has a step.
  const cut = syncProgress([stages.validate(A)], A);
  assert.deepEqual([cut.step, cut.startedAt], [1, '']);
});

test('the newest sync: running, succeeded with or without restart, failed with the stage that failed it', () => {
  const older = [started(C, '2026-12-16T21:00:00Z'), stages.succeeded(C, '2026-12-16T21:00:05Z')];
  const cases = [
    { entries: [started(A, '2026-12-16T22:00:00Z'), stages.download(A), stages.validate(A)], state: 'running', step: 1 },
    { entries: [started(A), stages.download(A), stages.validate(A), stages.apply(A), stages.applied(A), stages.succeeded(A)], state: 'succeeded', step: 2, restarted: false },
    { entries: [started(A), stages.validate(A), stages.apply(A), stages.restart(A), stages.applied(A), stages.succeeded(A)], state: 'succeeded', step: 3, restarted: true },
    { entries: [started(A), stages.download(A), entry('subscription_download', 'failed', 502, A), stages.failed(A)], state: 'failed', step: 0, text: '订阅获取失败，请查看操作日志中的订阅阶段' },
    { entries: [started(A), stages.validate(A), entry('subscription_validate', 'invalid_yaml', 422, A), stages.failed(A)], state: 'failed', step: 1, text: '订阅不是可用的 Clash YAML 配置' },
    { entries: [started(A), stages.validate(A), entry('subscription_validate', 'core_validation_failed', 422, A), stages.failed(A)], state: 'failed', step: 1, text: 'OpenClash 原装内核配置校验失败，请先在 OpenClash 中安装内核并检查订阅' },
    { entries: [started(A), stages.apply(A), stages.restart(A), entry('subscription_rollback', 'restored', 200, A), stages.failed(A)], state: 'failed', step: 3, rollback: 'restored', text: '新配置应用失败，已恢复原来的订阅配置' },
    { entries: [started(A), stages.apply(A), entry('subscription_rollback', 'restore_failed', 500, A), stages.failed(A)], state: 'failed', step: 2, rollback: 'restore_failed', text: '新配置应用失败，恢复原来的订阅配置未完成，请检查 OpenClash' },
    // The request record of the POST comes last; its reason is the user's message.
    { entries: [started(A), stages.failed(A), entry('openclash_sync', '另一个 OpenClash 操作正在执行', 502, A, { subject: 'openclash' })], state: 'failed', step: 0, text: '订阅更新失败，请查看操作日志' },
  ];
  for (const c of cases) {
    const p = latestSync([...older, ...c.entries]);
    const label = c.entries.map((e) => `${e.source} ${parseEntry(e).reason}`).join(', ');
    assert.equal(p.requestId, A, label);
    assert.equal(p.state, c.state, label);
    assert.equal(p.step, c.step, label);
    if ('restarted' in c) assert.equal(p.restarted, c.restarted, label);
    assert.equal(p.rollback, c.rollback || '', label);
    if (c.text) assert.equal(failureText(p), c.text, label);
  }
  assert.equal(latestSync(older).state, 'succeeded');
  assert.equal(latestSync([stages.restart(B)]), null);
  assert.equal(lastSuccess([...older, started(A)]), '2026-12-16T21:00:05Z');
  assert.equal(lastSuccess([started(A)]), '');
});

test('a sync started long ago and never closed is abandoned; one within the service\'s deadlines is not', () => {
  const p = latestSync([started(A, '2026-12-16T22:00:00Z')]);
  assert.equal(abandoned(p, Date.parse('2026-12-16T22:04:00Z')), false);
  assert.equal(abandoned(p, Date.parse('2026-12-16T22:05:01Z')), true);
  // Without its "started" record there is nothing to judge by: it is followed.
  assert.equal(abandoned(syncProgress([stages.validate(A)], A), Date.parse('2027-01-01T00:00:00Z')), false);
});
