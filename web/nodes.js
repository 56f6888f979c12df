// The nodes page: OpenClash's proxy groups with their members and current choice, node selection
// in groups of type Selector, and delay tests whose results are shown on the nodes.
//
// While OpenClash is stopped the service answers from a private core of its own ("prepared"), so
// nodes can be tested and chosen in advance. While OpenClash is being started that core is gone
// and the service answers 503 "正在连接，请稍后刷新节点"; the page says so and asks again by itself.
// The service runs one router change at a time (409 otherwise), so the page sends its selections
// and delay tests one after the other, and offers none while a long change (a sync, a start or
// stop of OpenClash) runs.
//
// When no controller answers at all, the page falls back to the nodes of the installed
// subscription (api/core/subscription-nodes, read from the profile file): names and types only,
// shown read-only with a notice; with no profile installed it points to "更新订阅".
import {
  $, button, el, hasRouterAccess, hooks, icon, onBusyChange, pageHead, request, routerBusy, sendEvent, sessionGone,
  state, toast,
} from './core.js';

const CONNECTING = '正在连接，请稍后刷新节点';
const CONNECTING_RETRY_S = 3;
const CONNECTING_MAX_TRIES = 40;

const GROUP_TYPES = {
  selector: '手动选择',
  urltest: '自动测速',
  fallback: '故障转移',
  loadbalance: '负载均衡',
  relay: '链式代理',
};

const nodes = {
  data: null,              // { groups, proxies, prepared }
  fallback: null,          // { list: [{ name, type }], providersPending, reason } from the profile
  noProfile: null,         // { message }: neither the controller nor a profile answered
  error: '',
  loading: false,
  connecting: null,        // { tries, retryAt } while the service is still connecting
  retryTimer: 0,
  delays: new Map(),       // node name -> { ms } | { failed, message } | { testing } | { queued }
  selecting: '',           // group name of a selection on its way
  chain: Promise.resolve(),
};

export function resetNodes() {
  nodes.data = null;
  nodes.fallback = null;
  nodes.noProfile = null;
  nodes.error = '';
  nodes.delays.clear();
  stopConnectingRetry();
}

// After a new subscription was installed: what was shown belongs to the old one.
export function reloadNodes() {
  resetNodes();
  if (onPage()) void loadNodes();
}

const onPage = () => state.view === 'shell' && state.page === 'nodes';

// Runs router changes of this page one after the other.
function exclusive(fn) {
  const run = nodes.chain.then(fn, fn);
  nodes.chain = run.catch(() => {});
  return run;
}

// ---------------------------------------------------------------------------------------------
// Reading the groups

const isSelector = (group) => typeof group.type === 'string' && group.type.toLowerCase() === 'selector';

function lastDelay(proxy) {
  const history = proxy && Array.isArray(proxy.history) ? proxy.history : [];
  const last = history[history.length - 1];
  return last && Number.isFinite(last.delay) ? last.delay : null;
}

// Groups in the profile's order (the order of GLOBAL's members), GLOBAL itself last.
function parseProxies(data) {
  const proxies = data && typeof data.proxies === 'object' && data.proxies ? data.proxies : null;
  if (!proxies) return null;
  const isGroup = (name) => proxies[name] && Array.isArray(proxies[name].all);
  const order = [];
  const seen = new Set();
  const add = (name) => {
    if (!seen.has(name) && isGroup(name)) {
      seen.add(name);
      order.push(name);
    }
  };
  if (isGroup('GLOBAL')) for (const name of proxies.GLOBAL.all) if (name !== 'GLOBAL') add(name);
  for (const name of Object.keys(proxies)) if (name !== 'GLOBAL') add(name);
  add('GLOBAL');
  const groups = order.map((name) => {
    const p = proxies[name];
    return {
      name,
      type: typeof p.type === 'string' ? p.type : '',
      now: typeof p.now === 'string' ? p.now : '',
      all: p.all.filter((m) => typeof m === 'string'),
    };
  });
  return { groups, proxies, prepared: data.prepared === true };
}

// The nodes of api/core/subscription-nodes; null when the answer has another shape.
function parseSubscriptionNodes(data) {
  if (!data || typeof data !== 'object' || !Array.isArray(data.data)) return null;
  const list = data.data
    .filter((n) => n && typeof n === 'object' && typeof n.name === 'string' && n.name.trim() !== '')
    .map((n) => ({ name: n.name, type: typeof n.type === 'string' ? n.type : '' }));
  return { list, providersPending: data.providersPending === true };
}

// The controller did not answer (`reason`): the installed profile's nodes, or why there are none.
async function loadFallback(reason) {
  const r = await request('api/core/subscription-nodes');
  if (state.view !== 'shell' || sessionGone(r)) return;
  const parsed = r.ok ? parseSubscriptionNodes(r.data) : null;
  if (parsed) {
    nodes.fallback = { ...parsed, reason };
  } else if (r.status === 503) {
    nodes.noProfile = { message: r.error };
  } else {
    nodes.error = reason;
  }
}

function stopConnectingRetry() {
  clearTimeout(nodes.retryTimer);
  nodes.retryTimer = 0;
  nodes.connecting = null;
}

export async function loadNodes({ quiet = false } = {}) {
  if (!hasRouterAccess() || nodes.loading) return;
  clearTimeout(nodes.retryTimer);
  nodes.loading = true;
  if (!quiet) renderNodes();
  const r = await request('api/core/proxies');
  if (state.view !== 'shell' || sessionGone(r)) {
    nodes.loading = false;
    return;
  }
  const parsed = r.ok ? parseProxies(r.data) : null;
  nodes.fallback = null;
  nodes.noProfile = null;
  if (parsed) {
    nodes.data = parsed;
    nodes.error = '';
    stopConnectingRetry();
  } else if (r.status === 503 && r.error === CONNECTING) {
    // OpenClash is being started: ask again shortly, for a while. Groups read before the start
    // may no longer hold, so they go.
    const tries = nodes.connecting ? nodes.connecting.tries + 1 : 1;
    nodes.data = null;
    nodes.error = '';
    nodes.connecting = { tries, retryAt: 0 };
    if (tries < CONNECTING_MAX_TRIES && onPage()) {
      nodes.connecting.retryAt = Date.now() + CONNECTING_RETRY_S * 1000;
      nodes.retryTimer = setTimeout(() => {
        if (onPage()) void loadNodes({ quiet: true });
      }, CONNECTING_RETRY_S * 1000);
    }
  } else if (r.status >= 500) {
    // No controller answers (or its answer is unusable): the installed profile's nodes instead.
    stopConnectingRetry();
    nodes.data = null;
    nodes.error = '';
    await loadFallback(r.ok ? '节点数据格式无效' : r.error);
  } else {
    stopConnectingRetry();
    nodes.data = null;
    nodes.error = r.ok ? '节点数据格式无效' : r.error;
  }
  nodes.loading = false;
  renderNodes();
}

function refresh(target) {
  sendEvent('refresh_click', target);
  nodes.connecting = null;
  void loadNodes();
}

// ---------------------------------------------------------------------------------------------
// Selection and delay tests

async function selectNode(group, name) {
  if (!isSelector(group) || group.now === name || nodes.selecting || routerBusy()) return;
  sendEvent('node_select', 'nodes');
  nodes.selecting = group.name;
  updateGroup(group.name);
  const r = await exclusive(() => request('api/core/select', { method: 'POST', body: { group: group.name, name } }));
  nodes.selecting = '';
  if (sessionGone(r)) return;
  if (r.ok) {
    group.now = name;
    const later = nodes.data && nodes.data.prepared ? '，启动 OpenClash 后生效' : '';
    toast(`「${group.name}」已切换到 ${name}${later}`, 'success');
  } else {
    toast(r.error, 'error');
  }
  updateGroup(group.name);
  if (r.ok) void loadNodes({ quiet: true });
}

async function testDelay(name) {
  const current = nodes.delays.get(name);
  if (current && (current.testing || current.queued)) return;
  if (routerBusy()) return;
  nodes.delays.set(name, { queued: true });
  updateNode(name);
  const r = await exclusive(async () => {
    nodes.delays.set(name, { testing: true });
    updateNode(name);
    return request('api/core/delay', { method: 'POST', body: { name } });
  });
  if (sessionGone(r)) return;
  const delay = r.ok && r.data ? r.data.delay : null;
  if (Number.isFinite(delay) && delay > 0) nodes.delays.set(name, { ms: delay });
  else nodes.delays.set(name, { failed: true, timeout: r.status === 504, message: r.ok ? '测速未通过' : r.error });
  updateNode(name);
}

function testNode(name) {
  sendEvent('delay_test', 'node');
  void testDelay(name);
}

function testGroup(group) {
  sendEvent('delay_test', 'group');
  for (const name of group.all) void testDelay(name);
}

// ---------------------------------------------------------------------------------------------
// Rendering

function delayTone(ms) {
  if (ms < 300) return 'good';
  if (ms < 800) return 'warn';
  return 'bad';
}

// What the delay badge of a node shows: the page's own test first, else the core's last one.
function delayView(name) {
  const d = nodes.delays.get(name);
  if (d && d.testing) return { tone: 'loading', text: '测速中', title: '正在测试延迟' };
  if (d && d.queued) return { tone: 'loading', text: '等待', title: '等待前一个测试完成' };
  if (d && Number.isFinite(d.ms)) return { tone: delayTone(d.ms), text: `${d.ms} ms`, title: '点击重新测速' };
  if (d && d.failed) return { tone: 'bad', text: d.timeout ? '超时' : '失败', title: d.message };
  const last = nodes.data ? lastDelay(nodes.data.proxies[name]) : null;
  if (last !== null && last > 0) return { tone: delayTone(last), text: `${last} ms`, title: '上次测速结果，点击重新测速' };
  if (last === 0) return { tone: 'bad', text: '超时', title: '上次测速未通过，点击重新测速' };
  return { tone: 'none', text: '测速', title: '测试延迟' };
}

function delayBadge(name) {
  const view = delayView(name);
  return el('button', {
    type: 'button',
    class: 'node-delay',
    data: { tone: view.tone },
    title: view.title,
    'aria-label': `${name} 延迟：${view.text}`,
    disabled: view.tone === 'loading' || routerBusy(),
    onclick: () => testNode(name),
  }, view.tone === 'loading' ? el('span', { class: 'spinner spinner-xs', 'aria-hidden': 'true' }) : icon('i-bolt'),
  el('span', { class: 'node-delay-text', text: view.text }));
}

function nodeTile(group, name) {
  const proxy = nodes.data.proxies[name];
  const type = proxy && typeof proxy.type === 'string' ? proxy.type : '';
  const selected = group.now === name;
  const selectable = isSelector(group);
  return el('li', { class: 'node', data: { node: name, selected: selected ? 'yes' : 'no' } },
    el('button', {
      type: 'button',
      class: 'node-pick',
      'aria-pressed': selected ? 'true' : 'false',
      disabled: !selectable || Boolean(nodes.selecting) || routerBusy(),
      title: selectable ? (selected ? '当前选择' : `选择 ${name}`) : '此分组自动选择节点',
      onclick: () => void selectNode(group, name),
    },
    el('span', { class: 'node-name', text: name }),
    el('span', { class: 'node-type', text: proxy && Array.isArray(proxy.all) ? `分组 · ${type}` : type || '—' })),
    delayBadge(name));
}

function groupTypeLabel(type) {
  const key = type.toLowerCase();
  return Object.hasOwn(GROUP_TYPES, key) ? GROUP_TYPES[key] : type || '分组';
}

function groupCard(group) {
  const selecting = nodes.selecting === group.name;
  return el('article', { class: 'card group', data: { group: group.name } },
    el('header', { class: 'group-head' },
      el('div', { class: 'group-title' },
        el('h2', { text: group.name === 'GLOBAL' ? 'GLOBAL（全局模式）' : group.name }),
        el('span', { class: 'tag', data: { kind: isSelector(group) ? 'selector' : 'auto' }, text: groupTypeLabel(group.type) })),
      el('div', { class: 'group-now' },
        selecting ? el('span', { class: 'spinner spinner-xs', 'aria-hidden': 'true' }) : null,
        el('span', { class: 'muted', text: '当前' }),
        el('strong', { class: 'group-current', text: group.now || '—' })),
      button({ label: '测速', iconId: 'i-bolt', disabled: routerBusy(), onclick: () => testGroup(group), title: '依次测试本组全部节点' })),
    el('ul', { class: 'node-grid' }, group.all.map((name) => nodeTile(group, name))));
}

function updateGroup(name) {
  if (!onPage() || !nodes.data) return;
  const group = nodes.data.groups.find((g) => g.name === name);
  for (const card of document.querySelectorAll('#nodes-body .group')) {
    if (card.dataset.group === name && group) card.replaceWith(groupCard(group));
  }
}

function updateNode(name) {
  if (!onPage()) return;
  for (const tileEl of document.querySelectorAll('#nodes-body .node')) {
    if (tileEl.dataset.node === name) tileEl.querySelector('.node-delay').replaceWith(delayBadge(name));
  }
}

function notice(kind, iconId, title, text, ...extra) {
  return el('div', { class: `banner banner-${kind}`, role: 'status' },
    icon(iconId),
    el('div', {}, el('strong', { text: title }), text ? el('span', { class: 'banner-sub', text }) : null, ...extra));
}

// Sends the user to the overview, where the sync runs and shows its progress.
function syncFromNodes() {
  location.hash = '#overview';
  hooks.startSync();
}

function fallbackView(fb) {
  const parts = [
    el('div', { class: 'banner banner-warn', role: 'status', id: 'nodes-fallback' },
      icon('i-warning'),
      el('div', {},
        el('strong', { text: 'OpenClash 内核未响应，以下是已安装订阅中的节点' }),
        el('span', { class: 'banner-sub', text: '节点读取自路由器上已安装的订阅配置，仅供查看：内核恢复响应前不能测速或切换节点。' }),
        fb.reason ? el('span', { class: 'banner-sub', text: `内核未响应的原因：${fb.reason}` }) : null),
      button({ label: '重新连接', iconId: 'i-refresh', busy: nodes.loading, onclick: () => refresh('nodes-fallback'), class: 'btn btn-ghost btn-sm banner-action' })),
  ];
  if (fb.providersPending) {
    parts.push(notice('info', 'i-info', '部分节点来自代理提供方',
      '订阅中的代理提供方（proxy-providers）节点需要内核加载后才能显示。'));
  }
  if (fb.list.length === 0) {
    parts.push(el('div', { class: 'card empty-state' },
      el('div', { class: 'empty-icon' }, icon('i-nodes')),
      el('h2', { text: '订阅中没有可直接列出的节点' }),
      el('p', { class: 'muted', text: '已安装的订阅没有列出节点，请检查订阅或稍后重新更新订阅。' })));
    return parts;
  }
  parts.push(el('article', { class: 'card group', id: 'subscription-nodes' },
    el('header', { class: 'group-head' },
      el('div', { class: 'group-title' },
        el('h2', { text: '已安装订阅的节点' }),
        el('span', { class: 'tag', text: `共 ${fb.list.length} 个` })),
      el('span', { class: 'muted small group-now', text: '只读' })),
    el('ul', { class: 'node-grid' }, fb.list.map((n) => el('li', { class: 'node node-static', data: { node: n.name } },
      el('div', { class: 'node-pick' },
        el('span', { class: 'node-name', title: n.name, text: n.name }),
        el('span', { class: 'node-type', text: n.type || '—' })))))));
  return parts;
}

function noProfileView(np) {
  return el('div', { class: 'card empty-state', id: 'nodes-no-profile' },
    el('div', { class: 'empty-icon' }, icon('i-sync')),
    el('h2', { text: '还没有可显示的节点' }),
    el('p', { class: 'muted', text: 'OpenClash 内核没有响应，也无法读取路由器上已安装的订阅。更新订阅后即可在这里查看节点。' }),
    el('p', { class: 'tone-warn small', id: 'nodes-no-profile-message', text: np.message }),
    button({
      label: '更新订阅',
      kind: 'primary',
      size: '',
      iconId: 'i-sync',
      id: 'nodes-sync',
      disabled: routerBusy(),
      onclick: () => syncFromNodes(),
    }));
}

function fillBody(body) {
  if (!hasRouterAccess()) {
    body.replaceChildren(el('div', { class: 'card empty-state' },
      el('div', { class: 'empty-icon' }, icon('i-lock')),
      el('h2', { text: '无权查看节点' }),
      el('p', { class: 'muted', text: '仅路由器管理账号可以查看和切换 OpenClash 节点。' })));
    return;
  }
  const parts = [];
  if (nodes.connecting) {
    const auto = nodes.connecting.retryAt > 0;
    parts.push(el('div', { class: 'banner banner-info', role: 'status', id: 'nodes-connecting' },
      auto ? el('span', { class: 'spinner spinner-sm', 'aria-hidden': 'true' }) : icon('i-clock'),
      el('div', {},
        el('strong', { text: CONNECTING }),
        el('span', { class: 'banner-sub', text: auto ? 'OpenClash 正在启动，节点列表稍后自动刷新。' : 'OpenClash 仍在启动，请稍后手动刷新。' })),
      button({ label: '立即刷新', iconId: 'i-refresh', busy: nodes.loading, onclick: () => refresh('nodes-connecting'), class: 'btn btn-ghost btn-sm banner-action' })));
  }
  if (nodes.error) {
    parts.push(el('div', { class: 'card-error nodes-error', role: 'alert' },
      icon('i-warning'), el('span', { text: nodes.error }),
      button({ label: '重试', iconId: 'i-refresh', busy: nodes.loading, onclick: () => refresh('nodes-retry') })));
  }
  if (nodes.data) {
    if (nodes.data.prepared) {
      parts.push(notice('info', 'i-info', 'OpenClash 未运行',
        '节点由路由器服务临时启动的内核提供，可以预先测速和选择；所选节点会在启动 OpenClash 后生效。'));
    }
    if (nodes.data.groups.length === 0) {
      parts.push(el('div', { class: 'card empty-state' },
        el('div', { class: 'empty-icon' }, icon('i-nodes')),
        el('h2', { text: '没有代理分组' }),
        el('p', { class: 'muted', text: '当前配置中没有代理分组，请先在概览页更新订阅。' })));
    } else {
      parts.push(el('div', { class: 'groups' }, nodes.data.groups.map(groupCard)));
    }
  } else if (nodes.fallback) {
    parts.push(...fallbackView(nodes.fallback));
  } else if (nodes.noProfile) {
    parts.push(noProfileView(nodes.noProfile));
  } else if (nodes.loading && !nodes.connecting) {
    parts.push(el('div', { class: 'card card-loading' }, el('span', { class: 'spinner spinner-sm' }), el('span', { class: 'muted', text: '正在读取节点…' })));
  }
  body.replaceChildren(...parts);
}

export function renderNodes() {
  const body = $('nodes-body');
  if (body) fillBody(body);
}

export function renderNodesPage(page) {
  const body = el('div', { class: 'nodes-body', id: 'nodes-body' });
  fillBody(body);
  if (hasRouterAccess() && !nodes.loading) queueMicrotask(() => void loadNodes({ quiet: Boolean(nodes.data) }));
  return el('section', { class: 'page', data: { page: page.id } },
    pageHead(page, button({ label: '刷新', iconId: 'i-refresh', id: 'nodes-refresh', onclick: () => refresh('nodes') })),
    body);
}

onBusyChange(renderNodes);
