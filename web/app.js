// Lumeta web UI: login, the signed-in shell and its pages.
//
// The page talks to the service only through same-origin requests under api/. Every POST carries
// the client marker in X-Lumeta-Client and a JSON body; the browser adds Origin itself. Failure
// answers are {"error": "..."} with a message meant for the user, which is shown as it is.
// The page runs under a strict Content-Security-Policy: no inline scripts or style attributes,
// so visibility is switched with the hidden attribute and looks with classes and data attributes.

const CLIENT_MARKER = '@LUMETA_CLIENT_MARKER@';

const NETWORK_ERROR = '无法连接到路由器服务，请检查网络后重试';

// Interaction events the service accepts on api/event.
const EVENTS = new Set([
  'account_blur', 'account_focus', 'action_click', 'api_status_check', 'connection_close',
  'copy_click', 'delay_test', 'dialog_close', 'dialog_open', 'external_link', 'filter_change',
  'form_submit', 'login_invalid', 'login_submit', 'logout_click', 'nav_open', 'node_select',
  'page_leave', 'page_ready', 'password_blur', 'password_focus', 'proxy_toggle', 'refresh_click',
  'search_focus', 'setting_change', 'sort_change', 'ticket_open', 'payment_start',
]);

// Pages of the signed-in shell, in navigation order. A page without `render` is not built yet
// and shows a neutral notice with its summary.
const PAGES = [
  { id: 'overview', title: '概览', icon: 'i-overview', summary: '账户、API 节点与路由器服务的当前状态', render: renderOverview },
  { id: 'nodes', title: '节点', icon: 'i-nodes', summary: '代理分组与节点选择、延迟测试，OpenClash 未运行时也可预先选择' },
  { id: 'connections', title: '连接', icon: 'i-connections', summary: '实时连接与流量，可关闭单个或全部连接' },
  { id: 'rules', title: '规则', icon: 'i-rules', summary: '当前生效的分流规则与代理提供方' },
  { id: 'logs', title: '日志', icon: 'i-logs', summary: '路由器上最近的操作记录' },
  { id: 'plans', title: '订阅套餐', icon: 'i-plans', summary: '订阅信息、套餐购买、订单与支付' },
  { id: 'tickets', title: '工单', icon: 'i-tickets', summary: '提交问题并跟进客服回复' },
  { id: 'account', title: '账户', icon: 'i-account', summary: '账户信息、修改密码、登录 IP 与邀请返利' },
  { id: 'system', title: '系统', icon: 'i-system', summary: '版本检查与在线升级' },
];
const PAGE_BY_ID = new Map(PAGES.map((p) => [p.id, p]));

const LEVELS = {
  healthy: { label: 'API 正常', text: '运行正常' },
  warning: { label: 'API 部分可用', text: '部分节点不可用' },
  critical: { label: 'API 异常', text: '大部分节点不可用' },
  unavailable: { label: 'API 不可用', text: '无法获取 API 节点列表' },
};

const PROBE_REASONS = {
  reachable: '可用',
  invalid_endpoint: '地址无效',
  timeout: '连接超时',
  dns: '域名解析失败',
  network: '网络错误',
  http: 'HTTP 错误',
  invalid_response: '返回数据无效',
};

const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+$/;

const known = (table, key) => typeof key === 'string' && Object.hasOwn(table, key);

const state = {
  view: 'boot',            // boot | fatal | login | shell
  page: 'overview',
  uiConfig: { luciOrigin: '', version: '' },
  session: null,           // answer of api/session while signed in
  apiStatus: null,         // { data } or { error }
  apiStatusLoading: false,
  loginBusy: false,
  retryUntil: 0,           // end of a login wait asked for by the service (ms since epoch)
  retryTimer: 0,
  readySent: false,
  toastTimer: 0,
};

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------------------------
// Requests

function failureMessage(status, data) {
  if (data && typeof data === 'object' && typeof data.error === 'string' && data.error.trim() !== '') {
    return data.error;
  }
  return `请求失败（HTTP ${status}）`;
}

// One request to the service. Never throws: a network failure is status 0 with NETWORK_ERROR.
async function request(path, { method = 'GET', body, keepalive = false } = {}) {
  const init = { method, credentials: 'same-origin', cache: 'no-store', headers: {} };
  if (method === 'POST') {
    init.headers['Content-Type'] = 'application/json';
    init.headers['X-Lumeta-Client'] = CLIENT_MARKER;
    init.body = JSON.stringify(body === undefined ? {} : body);
  }
  if (keepalive) init.keepalive = true;
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    return { ok: false, status: 0, data: null, error: NETWORK_ERROR, headers: null };
  }
  let data = null;
  if ((res.headers.get('Content-Type') || '').toLowerCase().includes('application/json')) {
    try {
      data = await res.json();
    } catch {
      data = null;
    }
  }
  return { ok: res.ok, status: res.status, data, error: res.ok ? '' : failureMessage(res.status, data), headers: res.headers };
}

// Event targets may hold only ASCII letters, digits and - . : _ and at most 80 bytes.
function cleanTarget(target) {
  return String(target || '').replace(/[^A-Za-z0-9\-.:_]/g, '_').slice(0, 80);
}

// Reports one interaction to the operations log. Fire and forget: the UI never waits for it,
// and keepalive lets the report outlive a page that is being left.
function sendEvent(event, target = '') {
  if (!EVENTS.has(event)) return;
  const body = { event };
  const cleaned = cleanTarget(target);
  if (cleaned) body.target = cleaned;
  void request('api/event', { method: 'POST', body, keepalive: true });
}

function currentTarget() {
  return state.view === 'shell' ? state.page : state.view;
}

// Seconds to wait from a Retry-After header (delta seconds or an HTTP date); 0 when absent.
function retryAfterSeconds(headers) {
  const value = headers ? (headers.get('Retry-After') || '').trim() : '';
  if (value === '') return 0;
  if (/^\d+$/.test(value)) return Math.min(Number(value), 24 * 3600);
  const at = Date.parse(value);
  if (Number.isNaN(at)) return 0;
  return Math.max(0, Math.min(Math.ceil((at - Date.now()) / 1000), 24 * 3600));
}

// ---------------------------------------------------------------------------------------------
// Small DOM helpers (text is always set through textContent)

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key === 'data') Object.assign(node.dataset, value);
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key === 'hidden') node.hidden = true;
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

function icon(id, extraClass = '') {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', extraClass ? `icon ${extraClass}` : 'icon');
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(SVG_NS, 'use');
  use.setAttribute('href', `#${id}`);
  svg.append(use);
  return svg;
}

function formatTime(text) {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleString('zh-CN', { hour12: false });
}

function toast(message, kind = 'info') {
  const box = $('toast');
  box.textContent = message;
  box.dataset.kind = kind;
  box.hidden = false;
  clearTimeout(state.toastTimer);
  state.toastTimer = setTimeout(() => {
    box.hidden = true;
  }, 4500);
}

// ---------------------------------------------------------------------------------------------
// Views

function showView(name) {
  const views = { boot: 'boot-view', fatal: 'fatal-view', login: 'login-view', shell: 'shell' };
  for (const [view, id] of Object.entries(views)) $(id).hidden = view !== name;
  state.view = name;
}

function markReady() {
  if (state.readySent) return;
  state.readySent = true;
  sendEvent('page_ready', currentTarget());
}

// The LuCI start page on the origin the service hands over; empty when none or not HTTP(S).
function luciURL(origin) {
  if (!origin) return '';
  try {
    const url = new URL(origin);
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return '';
    return `${url.origin}/cgi-bin/luci/`;
  } catch {
    return '';
  }
}

function applyUiConfig() {
  const href = luciURL(state.uiConfig.luciOrigin);
  for (const id of ['login-luci', 'shell-luci']) {
    const link = $(id);
    link.hidden = href === '';
    if (href) link.href = href;
  }
  const version = state.uiConfig.version;
  $('login-version').textContent = version ? `版本 ${version}` : '';
}

async function loadUiConfig() {
  const r = await request('api/ui-config');
  if (r.ok && r.data && typeof r.data === 'object') {
    state.uiConfig.luciOrigin = typeof r.data.luciOrigin === 'string' ? r.data.luciOrigin : '';
    state.uiConfig.version = typeof r.data.version === 'string' ? r.data.version : '';
  }
  applyUiConfig();
}

// Asks the service who is signed in and shows the matching view.
async function loadSession({ notice = '' } = {}) {
  const r = await request('api/session');
  if (r.status === 401) {
    showLogin(notice);
  } else if (r.ok && r.data && typeof r.data === 'object' && typeof r.data.email === 'string') {
    state.session = r.data;
    showShell();
  } else {
    showFatal(r.ok ? '路由器服务返回了无效的会话数据' : r.error);
  }
  markReady();
  return r;
}

function showFatal(message) {
  state.session = null;
  $('fatal-message').textContent = message;
  showView('fatal');
  document.title = '无法连接 · Lumeta';
}

async function start() {
  showView('boot');
  await Promise.all([loadUiConfig(), loadSession()]);
}

// A request of the shell found the session gone: back to the login form.
function sessionExpired() {
  showLogin('登录已失效，请重新登录');
}

// ---------------------------------------------------------------------------------------------
// Login

function setLoginError(message) {
  const box = $('login-error');
  box.textContent = message;
  box.hidden = message === '';
}

function setLoginNotice(message) {
  const box = $('login-notice');
  box.textContent = message;
  box.hidden = message === '';
}

function updateLoginButton() {
  const button = $('login-submit');
  const waiting = state.retryUntil > Date.now();
  button.disabled = state.loginBusy || waiting;
  button.classList.toggle('is-busy', state.loginBusy);
  const label = button.querySelector('.btn-label');
  if (state.loginBusy) label.textContent = '正在登录…';
  else if (waiting) label.textContent = `请稍候 ${Math.ceil((state.retryUntil - Date.now()) / 1000)} 秒`;
  else label.textContent = '登录';
}

function stopRetryCountdown() {
  clearInterval(state.retryTimer);
  state.retryTimer = 0;
  state.retryUntil = 0;
}

// The service asked to wait before the next attempt: count down, then allow the form again.
function startRetryCountdown(message, seconds) {
  stopRetryCountdown();
  state.retryUntil = Date.now() + seconds * 1000;
  const tick = () => {
    const left = Math.ceil((state.retryUntil - Date.now()) / 1000);
    if (left <= 0) {
      stopRetryCountdown();
      setLoginError('');
      setLoginNotice('现在可以重新登录了');
    } else {
      setLoginError(`${message}（${left} 秒后可重试）`);
    }
    updateLoginButton();
  };
  tick();
  state.retryTimer = setInterval(tick, 250);
}

function showLogin(notice = '') {
  state.session = null;
  state.apiStatus = null;
  $('login-password').value = '';
  setPasswordVisible(false);
  setLoginError('');
  setLoginNotice(notice);
  for (const id of ['login-email', 'login-password']) $(id).removeAttribute('aria-invalid');
  updateLoginButton();
  showView('login');
  document.title = '登录 · Lumeta';
}

function validateLogin(email, password) {
  if (email === '') return { field: 'login-email', code: 'email_empty', message: '请输入邮箱' };
  if (!EMAIL_PATTERN.test(email)) return { field: 'login-email', code: 'email_format', message: '请输入有效的邮箱地址' };
  if (password === '') return { field: 'login-password', code: 'password_empty', message: '请输入密码' };
  return null;
}

async function onLoginSubmit(event) {
  event.preventDefault();
  if (state.loginBusy || state.retryUntil > Date.now()) return;
  const email = $('login-email').value.trim();
  const password = $('login-password').value;
  for (const id of ['login-email', 'login-password']) $(id).removeAttribute('aria-invalid');
  setLoginNotice('');

  const problem = validateLogin(email, password);
  if (problem) {
    sendEvent('login_invalid', problem.code);
    setLoginError(problem.message);
    $(problem.field).setAttribute('aria-invalid', 'true');
    $(problem.field).focus();
    return;
  }

  sendEvent('login_submit', 'login');
  setLoginError('');
  state.loginBusy = true;
  updateLoginButton();
  const r = await request('api/login', { method: 'POST', body: { email, password } });
  state.loginBusy = false;
  updateLoginButton();

  if (r.ok) {
    $('login-password').value = '';
    const s = await loadSession();
    if (s.status === 401) setLoginError('登录成功，但浏览器没有保存会话，请允许此页面使用 Cookie 后重试');
    return;
  }
  const wait = r.status === 429 ? retryAfterSeconds(r.headers) : 0;
  if (wait > 0) startRetryCountdown(r.error, wait);
  else setLoginError(r.error);
}

function setPasswordVisible(visible) {
  const input = $('login-password');
  const toggle = $('password-toggle');
  input.type = visible ? 'text' : 'password';
  toggle.setAttribute('aria-pressed', visible ? 'true' : 'false');
  toggle.setAttribute('aria-label', visible ? '隐藏密码' : '显示密码');
  toggle.querySelector('use').setAttribute('href', visible ? '#i-eye-off' : '#i-eye');
}

function bindLogin() {
  $('login-form').addEventListener('submit', onLoginSubmit);
  const email = $('login-email');
  const password = $('login-password');
  email.addEventListener('focus', () => sendEvent('account_focus', 'login-email'));
  email.addEventListener('blur', () => sendEvent('account_blur', 'login-email'));
  password.addEventListener('focus', () => sendEvent('password_focus', 'login-password'));
  password.addEventListener('blur', () => sendEvent('password_blur', 'login-password'));
  for (const input of [email, password]) {
    input.addEventListener('input', () => input.removeAttribute('aria-invalid'));
  }
  $('password-toggle').addEventListener('click', () => {
    const visible = password.type === 'password';
    setPasswordVisible(visible);
    sendEvent('action_click', visible ? 'password-show' : 'password-hide');
  });
}

// ---------------------------------------------------------------------------------------------
// Shell

function showShell() {
  const s = state.session;
  $('shell-email').textContent = s.email;
  $('shell-email').title = s.email;
  const version = typeof s.version === 'string' && s.version ? s.version : state.uiConfig.version;
  $('shell-version').textContent = version ? `v${version}` : '';
  $('banner-owner').hidden = s.routerAccess !== false;
  $('banner-config').hidden = s.configured !== false;

  const exportButton = $('export-logs');
  exportButton.disabled = s.routerAccess === false;
  exportButton.title = s.routerAccess === false ? '仅路由器管理账号可以导出操作日志' : '下载路由器上保留的全部操作日志（ZIP）';

  stopRetryCountdown();
  showView('shell');
  openPage(pageFromHash());
  void loadApiStatus(false);
}

function pageFromHash() {
  const id = decodeURIComponent(location.hash.replace(/^#\/?/, ''));
  return PAGE_BY_ID.has(id) ? id : 'overview';
}

function buildNav() {
  const nav = $('nav');
  nav.replaceChildren(...PAGES.map((page) => el('a', {
    class: 'nav-item',
    href: `#${page.id}`,
    data: { page: page.id },
  }, icon(page.icon), el('span', { class: 'nav-label', text: page.title }))));
}

function openPage(id) {
  const page = PAGE_BY_ID.get(id) || PAGES[0];
  state.page = page.id;
  for (const link of $('nav').querySelectorAll('.nav-item')) {
    if (link.dataset.page === page.id) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  document.title = `${page.title} · Lumeta`;
  renderPage();
}

function renderPage() {
  const page = PAGE_BY_ID.get(state.page);
  const body = page.render ? page.render(page) : renderComingSoon(page);
  $('pages').replaceChildren(body);
}

function pageHead(page, ...actions) {
  return el('header', { class: 'page-head' },
    el('div', { class: 'page-title' },
      el('h1', { text: page.title }),
      el('p', { class: 'muted', text: page.summary })),
    actions.length ? el('div', { class: 'page-actions' }, actions) : null);
}

function renderComingSoon(page) {
  return el('section', { class: 'page', data: { page: page.id } },
    pageHead(page),
    el('div', { class: 'card empty-state' },
      el('div', { class: 'empty-icon' }, icon(page.icon)),
      el('h2', { text: '即将推出' }),
      el('p', { class: 'muted', text: `「${page.title}」页面正在开发中，将在后续版本中提供。` })));
}

// ---------------------------------------------------------------------------------------------
// Overview

function infoRow(label, value, tone = '') {
  return el('div', { class: 'info-row' },
    el('dt', { text: label }),
    el('dd', { class: tone ? `tone-${tone}` : null }, value));
}

function renderOverview(page) {
  const s = state.session;
  const refresh = el('button', {
    type: 'button',
    class: 'btn btn-ghost btn-sm',
    onclick: () => {
      sendEvent('refresh_click', 'overview');
      void refreshOverview();
    },
  }, icon('i-refresh'), el('span', { text: '刷新' }));

  const account = el('article', { class: 'card', 'aria-labelledby': 'card-account-title' },
    el('h2', { class: 'card-title', id: 'card-account-title' }, icon('i-account'), '账户'),
    el('dl', { class: 'info-list' },
      infoRow('登录账号', s.email),
      infoRow('路由器权限', s.routerAccess === false ? '仅查看（非管理账号）' : '管理账号', s.routerAccess === false ? 'warn' : 'good'),
      infoRow('服务配置', s.configured === false ? '尚未配置' : '已配置', s.configured === false ? 'warn' : 'good'),
      infoRow('代理内核', typeof s.runtime === 'string' && s.runtime ? s.runtime : 'OpenClash'),
      infoRow('服务版本', typeof s.version === 'string' && s.version ? s.version : state.uiConfig.version || '未知')));

  const status = el('article', { class: 'card', id: 'card-api', 'aria-labelledby': 'card-api-title' });
  fillApiStatusCard(status);

  const openclash = el('article', { class: 'card card-soon', 'aria-labelledby': 'card-openclash-title' },
    el('h2', { class: 'card-title', id: 'card-openclash-title' }, icon('i-bolt'), 'OpenClash'),
    el('p', { class: 'muted', text: '运行状态、代理模式、启动与停止、订阅同步' }),
    el('span', { class: 'tag', text: '即将推出' }));

  return el('section', { class: 'page', data: { page: page.id } },
    pageHead(page, refresh),
    el('div', { class: 'grid' }, status, account, openclash));
}

async function refreshOverview() {
  const r = await request('api/session');
  if (state.view !== 'shell') return;
  if (r.status === 401) {
    sessionExpired();
    return;
  }
  if (r.ok && r.data && typeof r.data.email === 'string') {
    state.session = r.data;
    showShell();
    return;
  }
  toast(r.ok ? '路由器服务返回了无效的会话数据' : r.error, 'error');
}

function validStatus(data) {
  return data && typeof data === 'object' && typeof data.level === 'string' && Array.isArray(data.endpoints);
}

async function loadApiStatus(force) {
  if (state.apiStatusLoading) return;
  state.apiStatusLoading = true;
  renderApiStatus();
  const r = await request(force ? 'api/status?refresh=1' : 'api/status');
  state.apiStatusLoading = false;
  if (state.view !== 'shell') return;
  if (r.ok && validStatus(r.data)) state.apiStatus = { data: r.data };
  else state.apiStatus = { error: r.ok ? 'API 状态数据无效' : r.error };
  renderApiStatus();
}

function checkApiStatus(target) {
  sendEvent('api_status_check', target);
  void loadApiStatus(true);
}

function renderApiStatus() {
  const badge = $('api-badge');
  const text = $('api-badge-text');
  const st = state.apiStatus;
  if (state.apiStatusLoading) {
    badge.dataset.level = 'loading';
    text.textContent = '正在检测';
  } else if (st && st.data) {
    const level = known(LEVELS, st.data.level) ? st.data.level : 'unavailable';
    badge.dataset.level = level;
    text.textContent = st.data.total > 0 ? `${LEVELS[level].label} ${st.data.reachable}/${st.data.total}` : LEVELS[level].label;
  } else {
    badge.dataset.level = 'unknown';
    text.textContent = 'API 状态未知';
  }
  badge.title = st && st.error ? `${st.error}（点击重试）` : '点击重新检测 API 节点';
  const card = $('card-api');
  if (card) fillApiStatusCard(card);
}

function fillApiStatusCard(card) {
  const st = state.apiStatus;
  const recheck = el('button', {
    type: 'button',
    class: 'btn btn-ghost btn-sm',
    disabled: state.apiStatusLoading,
    onclick: () => checkApiStatus('overview'),
  }, icon('i-refresh'), el('span', { text: '重新检测' }));
  const head = el('div', { class: 'card-head' },
    el('h2', { class: 'card-title', id: 'card-api-title' }, icon('i-nodes'), 'API 节点'),
    recheck);

  let body;
  if (state.apiStatusLoading && !(st && st.data)) {
    body = el('div', { class: 'card-loading' }, el('span', { class: 'spinner spinner-sm' }), el('span', { class: 'muted', text: '正在检测 API 节点…' }));
  } else if (!st || st.error) {
    body = el('p', { class: 'card-error', role: 'alert' }, icon('i-warning'), st ? st.error : '尚未检测');
  } else {
    const d = st.data;
    const level = known(LEVELS, d.level) ? d.level : 'unavailable';
    const percentage = Number.isFinite(d.percentage) ? d.percentage : 0;
    const summary = el('div', { class: 'status-summary', data: { level } },
      el('div', { class: 'status-figure' },
        el('span', { class: 'status-percent', text: d.total > 0 ? `${percentage}%` : '—' }),
        el('span', { class: 'status-level', text: LEVELS[level].text })),
      el('meter', {
        class: 'status-meter', min: 0, max: 100, low: 50, high: 80, optimum: 100, value: percentage,
        'aria-label': 'API 节点可用比例',
      }),
      el('p', { class: 'muted small', text: d.total > 0 ? `${d.reachable} / ${d.total} 个节点可用` : '没有可检测的 API 节点' }),
      d.checkedAt ? el('p', { class: 'muted small' }, icon('i-clock'), ` 检测于 ${formatTime(d.checkedAt)}`) : null);

    const list = el('ul', { class: 'endpoint-list' }, d.endpoints.map((ep) => {
      const reason = known(PROBE_REASONS, ep.reason) ? PROBE_REASONS[ep.reason] : '不可用';
      const detail = ep.reachable
        ? `${ep.latencyMs} ms`
        : (ep.reason === 'http' ? `${reason} ${ep.statusCode}` : reason);
      return el('li', { class: 'endpoint', data: { ok: ep.reachable ? 'yes' : 'no' } },
        el('span', { class: 'dot', 'aria-hidden': 'true' }),
        el('span', { class: 'endpoint-name', text: `节点 ${ep.index}` }),
        el('span', { class: 'endpoint-detail', text: detail }));
    }));
    body = el('div', { class: 'status-body' }, summary, d.endpoints.length ? list : null);
  }
  card.replaceChildren(head, body);
}

// ---------------------------------------------------------------------------------------------
// Shell actions

async function logout() {
  sendEvent('logout_click', 'header');
  const button = $('logout-button');
  button.disabled = true;
  const r = await request('api/logout', { method: 'POST', body: {} });
  if (r.status === 0) {
    button.disabled = false;
    toast(r.error, 'error');
    return;
  }
  // Whatever the logout answered, the service's own view of the session decides what to show.
  const s = await request('api/session');
  button.disabled = false;
  if (s.status === 401) {
    showLogin('已退出登录');
    return;
  }
  toast(r.ok ? '退出登录未生效，请重试' : r.error, 'error');
}

function downloadName(disposition) {
  const match = /filename="?([^";]+)"?/i.exec(disposition || '');
  const name = match ? match[1].replace(/[^A-Za-z0-9._-]/g, '_') : '';
  return name || 'lumeta-operations.zip';
}

// Fetches the ZIP first so that a refusal shows its message instead of replacing the page.
async function exportLogs() {
  sendEvent('action_click', 'logs-export');
  const button = $('export-logs');
  const label = button.querySelector('.btn-label');
  button.disabled = true;
  label.textContent = '正在导出…';
  const finish = () => {
    button.disabled = state.session ? state.session.routerAccess === false : true;
    label.textContent = '导出操作日志';
  };
  let res;
  try {
    res = await fetch('api/logs/export', { credentials: 'same-origin', cache: 'no-store' });
  } catch {
    finish();
    toast(NETWORK_ERROR, 'error');
    return;
  }
  if (!res.ok) {
    let data = null;
    try {
      data = await res.json();
    } catch {
      data = null;
    }
    finish();
    if (res.status === 401) sessionExpired();
    else toast(failureMessage(res.status, data), 'error');
    return;
  }
  let blob;
  try {
    blob = await res.blob();
  } catch {
    finish();
    toast('日志下载中断，请重试', 'error');
    return;
  }
  const url = URL.createObjectURL(blob);
  const link = el('a', { href: url, download: downloadName(res.headers.get('Content-Disposition')), hidden: true });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  finish();
  toast('操作日志已导出', 'success');
}

function bindShell() {
  buildNav();
  $('logout-button').addEventListener('click', () => void logout());
  $('export-logs').addEventListener('click', () => void exportLogs());
  $('api-badge').addEventListener('click', () => checkApiStatus('badge'));
  window.addEventListener('hashchange', () => {
    if (state.view !== 'shell') return;
    const id = pageFromHash();
    if (id === state.page) return;
    sendEvent('nav_open', id);
    openPage(id);
    $('content').focus({ preventScroll: true });
    window.scrollTo(0, 0);
  });
}

// ---------------------------------------------------------------------------------------------
// Start

function bindCommon() {
  for (const id of ['login-luci', 'shell-luci']) {
    $(id).addEventListener('click', () => sendEvent('external_link', 'luci'));
  }
  $('fatal-retry').addEventListener('click', () => {
    sendEvent('refresh_click', 'fatal');
    void start();
  });
  window.addEventListener('pagehide', () => sendEvent('page_leave', currentTarget()));
}

bindCommon();
bindLogin();
bindShell();
void start();
