// The login form: checks before sending, the service's own messages, and the wait that a 429
// with Retry-After asks for.
import { $, retryAfterSeconds, request, sendEvent } from './core.js';

const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+$/;

const login = {
  busy: false,
  retryUntil: 0,           // end of a login wait asked for by the service (ms since epoch)
  retryTimer: 0,
  // Called after the service accepted the credentials; answers like request() for api/session.
  signedIn: async () => ({ status: 0 }),
};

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
  const submit = $('login-submit');
  const waiting = login.retryUntil > Date.now();
  submit.disabled = login.busy || waiting;
  submit.classList.toggle('is-busy', login.busy);
  const label = submit.querySelector('.btn-label');
  if (login.busy) label.textContent = '正在登录…';
  else if (waiting) label.textContent = `请稍候 ${Math.ceil((login.retryUntil - Date.now()) / 1000)} 秒`;
  else label.textContent = '登录';
}

export function stopRetryCountdown() {
  clearInterval(login.retryTimer);
  login.retryTimer = 0;
  login.retryUntil = 0;
}

// The service asked to wait before the next attempt: count down, then allow the form again.
function startRetryCountdown(message, seconds) {
  stopRetryCountdown();
  login.retryUntil = Date.now() + seconds * 1000;
  const tick = () => {
    const left = Math.ceil((login.retryUntil - Date.now()) / 1000);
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
  login.retryTimer = setInterval(tick, 250);
}

function setPasswordVisible(visible) {
  const input = $('login-password');
  const toggle = $('password-toggle');
  input.type = visible ? 'text' : 'password';
  toggle.setAttribute('aria-pressed', visible ? 'true' : 'false');
  toggle.setAttribute('aria-label', visible ? '隐藏密码' : '显示密码');
  toggle.querySelector('use').setAttribute('href', visible ? '#i-eye-off' : '#i-eye');
}

// Resets the form for showing it; the e-mail stays filled in. A running wait keeps counting.
export function resetLoginForm(notice = '') {
  $('login-password').value = '';
  setPasswordVisible(false);
  if (login.retryUntil <= Date.now()) setLoginError('');
  setLoginNotice(notice);
  for (const id of ['login-email', 'login-password']) $(id).removeAttribute('aria-invalid');
  updateLoginButton();
}

function validateLogin(email, password) {
  if (email === '') return { field: 'login-email', code: 'email_empty', message: '请输入邮箱' };
  if (!EMAIL_PATTERN.test(email)) return { field: 'login-email', code: 'email_format', message: '请输入有效的邮箱地址' };
  if (password === '') return { field: 'login-password', code: 'password_empty', message: '请输入密码' };
  return null;
}

async function onLoginSubmit(event) {
  event.preventDefault();
  if (login.busy || login.retryUntil > Date.now()) return;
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
  login.busy = true;
  updateLoginButton();
  const r = await request('api/login', { method: 'POST', body: { email, password } });
  login.busy = false;
  updateLoginButton();

  if (r.ok) {
    $('login-password').value = '';
    stopRetryCountdown();
    const s = await login.signedIn();
    if (s.status === 401) setLoginError('登录成功，但浏览器没有保存会话，请允许此页面使用 Cookie 后重试');
    return;
  }
  // Only the attempt limiter names a wait; other refusals (credentials, the panel's own rate
  // limit, a gateway that is busy) are shown as the service words them.
  const wait = r.status === 429 ? retryAfterSeconds(r.headers) : 0;
  if (wait > 0) {
    startRetryCountdown(r.error, wait);
    return;
  }
  setLoginError(r.error);
  if (r.status === 401) {
    const input = $('login-password');
    input.setAttribute('aria-invalid', 'true');
    input.select();
    input.focus();
  }
}

export function bindLogin({ signedIn }) {
  login.signedIn = signedIn;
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
