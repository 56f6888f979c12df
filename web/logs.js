// The logs page: the recent entries of the router's operations log (api/core/logs, oldest first)
// newest on top, with a level filter, a search and a live tail that reads them again every few
// seconds; the whole log as a ZIP through the shell's export.
import {
  $, button, el, formatTime, hasRouterAccess, hooks, icon, lockedCard, pageHead, poll, refreshButton, request, searchBox, selectBox,
  sendEvent, sessionGone, state,
} from './core.js';

const TAIL_MS = 3000;

const LEVELS = [['', '全部级别'], ['info', '信息'], ['error', '错误']];

const logs = { entries: null, error: '', level: '', filter: '', live: true, stop: null };

export function resetLogs() {
  logs.entries = null;
  logs.error = '';
  if (logs.stop) logs.stop();
  logs.stop = null;
}

const onPage = () => state.view === 'shell' && state.page === 'logs';
const str = (v) => (typeof v === 'string' ? v : '');

async function loadLogs() {
  const r = await request('api/core/logs');
  if (!onPage() || sessionGone(r)) return;
  if (r.ok && Array.isArray(r.data)) {
    logs.entries = r.data.filter((e) => e && typeof e === 'object')
      .map((e) => ({ time: str(e.time), level: str(e.level), source: str(e.source), message: str(e.message) }))
      .reverse();
    logs.error = '';
  } else {
    logs.error = r.ok ? '日志数据格式无效' : r.error;
  }
  fillLogs();
}

function fillLogs() {
  const body = $('logs-body');
  if (!body) return;
  const parts = [];
  if (logs.error) parts.push(el('p', { class: 'card-error', role: 'alert' }, icon('i-warning'), el('span', { text: logs.error })));
  if (!logs.entries) {
    if (!logs.error) parts.push(el('p', { class: 'muted', text: '正在读取日志…' }));
    body.replaceChildren(...parts);
    return;
  }
  const needle = logs.filter.trim().toLowerCase();
  const shown = logs.entries.filter((e) => (!logs.level || e.level === logs.level) &&
    (!needle || e.message.toLowerCase().includes(needle) || e.source.toLowerCase().includes(needle)));
  parts.push(el('p', { class: 'muted small', id: 'logs-count', text: `显示 ${shown.length} / ${logs.entries.length} 条最近记录` }));
  parts.push(el('ol', { class: 'log-list', 'aria-label': '最近的操作记录' }, shown.map((e) => el('li', {
    class: 'log-line', data: { level: e.level === 'error' ? 'error' : 'info' },
  },
  el('time', { class: 'log-time', datetime: e.time, text: formatTime(e.time) || e.time }),
  el('span', { class: 'log-level', text: e.level === 'error' ? '错误' : '信息' }),
  el('span', { class: 'log-source', text: e.source }),
  el('span', { class: 'log-message', text: e.message })))));
  if (shown.length === 0) parts.push(el('p', { class: 'muted table-empty', text: '没有符合条件的记录' }));
  body.replaceChildren(...parts);
}

function startTail() {
  if (logs.stop) logs.stop();
  logs.stop = logs.live ? poll(loadLogs, TAIL_MS, onPage) : null;
}

export function renderLogsPage(page) {
  if (!hasRouterAccess()) {
    return el('section', { class: 'page', data: { page: page.id } }, pageHead(page),
      lockedCard('无权查看日志', '仅路由器管理账号可以查看和导出路由器上的操作日志。'));
  }
  const live = el('input', {
    type: 'checkbox', id: 'logs-live', checked: logs.live,
    onchange: (e) => {
      logs.live = e.target.checked;
      sendEvent('setting_change', logs.live ? 'logs-live-on' : 'logs-live-off');
      startTail();
    },
  });
  queueMicrotask(() => {
    fillLogs();
    if (logs.live) startTail();
    else void loadLogs();
  });
  return el('section', { class: 'page', data: { page: page.id } },
    pageHead(page,
      refreshButton('logs', () => void loadLogs()),
      button({ label: '导出 ZIP', iconId: 'i-download', id: 'logs-export', onclick: () => hooks.exportLogs() })),
    el('div', { class: 'toolbar' },
      searchBox({
        id: 'logs-filter', label: '搜索日志', placeholder: '搜索事件或内容', value: logs.filter, target: 'logs',
        oninput: (v) => {
          logs.filter = v;
          fillLogs();
        },
      }),
      selectBox({
        id: 'logs-level', label: '级别', options: LEVELS, value: logs.level,
        onchange: (v) => {
          logs.level = v;
          sendEvent('filter_change', `logs-level-${v || 'all'}`);
          fillLogs();
        },
      }),
      el('label', { class: 'check' }, live, el('span', { text: '实时刷新' }))),
    el('div', { class: 'card', id: 'logs-body' }));
}
