// Where a subscription sync stands, read from the service's recent-log view (api/core/logs).
// No DOM here: the functions take the list of entries and return plain values.
//
// An entry is {time, level, source, message}; source is the record's event and message reads
// "<subject> <reason> · HTTP <status> · <ms> ms · <request id>". Every record of one sync carries
// the request ID of its POST api/core/sync; the sync opens with "openclash_sync" "started" and
// ends with "openclash_sync" "succeeded" or "failed". The stage records between them name the
// step it is in.

const SEPARATOR = ' \u00b7 ';

// The steps the overview shows, in order.
export const STEPS = ['下载订阅', '校验配置', '安装配置', '重启 OpenClash'];
export const STEP_DOWNLOAD = 0;
export const STEP_CHECK = 1;
export const STEP_INSTALL = 2;
export const STEP_RESTART = 3;

// Stage records that open a step: "source reason" -> step index.
const STEP_OPENERS = new Map([
  ['openclash_sync started', STEP_DOWNLOAD],
  ['subscription_download started', STEP_DOWNLOAD],
  ['subscription_validate started', STEP_CHECK],
  ['subscription_apply started', STEP_INSTALL],
  ['subscription_restart started', STEP_RESTART],
]);

// Stage records that end a sync without success, and the step they end it in (the rollback
// records keep the step reached before them).
const STEP_FAILURES = new Map([
  ['subscription_download failed', STEP_DOWNLOAD],
  ['subscription_validate invalid_yaml', STEP_CHECK],
  ['subscription_validate core_validation_failed', STEP_CHECK],
]);

// What the user reads about a failed sync when the service's own answer is not at hand (after
// a reload): the texts the service gives for the same failures.
const FAILURE_TEXTS = new Map([
  ['subscription_download failed', '订阅获取失败，请查看操作日志中的订阅阶段'],
  ['subscription_validate invalid_yaml', '订阅不是可用的 Clash YAML 配置'],
  ['subscription_validate core_validation_failed', 'OpenClash 原装内核配置校验失败，请先在 OpenClash 中安装内核并检查订阅'],
]);

export const GENERIC_FAILURE = '订阅更新失败，请查看操作日志';

// One entry taken apart; null when it does not have the view's shape. The subject may itself
// contain the separator, so the message is read from its end. `head` is "<subject> <reason>".
export function parseEntry(entry) {
  if (!entry || typeof entry !== 'object') return null;
  const { time, source, message } = entry;
  if (typeof source !== 'string' || typeof message !== 'string') return null;
  const parts = message.split(SEPARATOR);
  if (parts.length < 4) return null;
  const requestId = parts[parts.length - 1].trim();
  const status = /^HTTP (\d{3})$/.exec(parts[parts.length - 3]);
  const ms = /^(-?\d+) ms$/.exec(parts[parts.length - 2]);
  if (!status || !ms || !/^[0-9a-f]{32}$/.test(requestId)) return null;
  // Stage reasons are single codes; the request record's reason is a sentence, which only the
  // whole head keeps.
  const head = parts.slice(0, -3).join(SEPARATOR).trim();
  const reason = head.slice(head.lastIndexOf(' ') + 1);
  return {
    time: typeof time === 'string' ? time : '',
    source,
    head,
    reason,
    status: Number(status[1]),
    ms: Number(ms[1]),
    requestId,
  };
}

function parseAll(entries) {
  if (!Array.isArray(entries)) return [];
  return entries.map(parseEntry).filter(Boolean);
}

// Where the sync with `requestId` stands, from the records of it that are still in the list:
//   state       "running", "succeeded" or "failed"
//   step        index into STEPS of the step it is in (or ended in); -1 with no record of it
//   restarted   whether OpenClash was restarted (a restart record was seen)
//   rollback    "", "restored" or "restore_failed"
//   failure     "source reason" of the stage record that made it fail, or ""
//   startedAt   time text of its "started" record ("" when that has left the list)
//   endedAt     time text of its closing record
export function syncProgress(entries, requestId) {
  const progress = {
    requestId,
    state: 'running',
    step: -1,
    restarted: false,
    rollback: '',
    failure: '',
    startedAt: '',
    endedAt: '',
  };
  for (const r of parseAll(entries)) {
    if (r.requestId !== requestId) continue;
    const key = `${r.source} ${r.reason}`;
    if (STEP_OPENERS.has(key)) {
      progress.step = Math.max(progress.step, STEP_OPENERS.get(key));
      if (key === 'openclash_sync started') progress.startedAt = r.time;
      if (progress.step === STEP_RESTART) progress.restarted = true;
    } else if (STEP_FAILURES.has(key)) {
      progress.step = STEP_FAILURES.get(key);
      progress.failure = key;
    } else if (r.source === 'subscription_rollback') {
      progress.rollback = r.reason;
      if (!progress.failure) progress.failure = key;
    } else if (key === 'subscription_apply succeeded') {
      progress.step = Math.max(progress.step, STEP_INSTALL);
    } else if (key === 'openclash_sync succeeded') {
      progress.state = 'succeeded';
      progress.endedAt = r.time;
    } else if (key === 'openclash_sync failed') {
      progress.state = 'failed';
      progress.endedAt = r.time;
    }
  }
  return progress;
}

// The newest sync in the list (the newest "openclash_sync" "started"), or null.
export function latestSync(entries) {
  const parsed = parseAll(entries);
  for (let i = parsed.length - 1; i >= 0; i -= 1) {
    const r = parsed[i];
    if (r.source === 'openclash_sync' && r.reason === 'started') return syncProgress(entries, r.requestId);
  }
  return null;
}

// The time text of the newest successful sync in the list, or "".
export function lastSuccess(entries) {
  const parsed = parseAll(entries);
  for (let i = parsed.length - 1; i >= 0; i -= 1) {
    const r = parsed[i];
    if (r.source === 'openclash_sync' && r.reason === 'succeeded') return r.time;
  }
  return '';
}

// The message for a failed sync whose answer the page did not receive.
export function failureText(progress) {
  if (progress.rollback === 'restored') return '新配置应用失败，已恢复原来的订阅配置';
  if (progress.rollback === 'restore_failed') return '新配置应用失败，恢复原来的订阅配置未完成，请检查 OpenClash';
  return FAILURE_TEXTS.get(progress.failure) || GENERIC_FAILURE;
}

// A sync runs under the service's action deadline (115 s) plus at most one rollback with a
// deadline of its own (115 s); a "started" record older than this without its closing record
// belongs to a sync the service did not finish (it was stopped), and is not followed.
export const ABANDONED_AFTER_MS = 5 * 60 * 1000;

export function abandoned(progress, nowMs) {
  const started = Date.parse(progress.startedAt);
  return Number.isFinite(started) && Number.isFinite(nowMs) && nowMs - started > ABANDONED_AFTER_MS;
}
