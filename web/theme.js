// The colour theme, applied before the page is first drawn (a classic script in the head): the
// stored choice ("light", "dark" or "system"), else the system's. data-theme on the root element
// holds the theme in effect, data-theme-choice the choice; a "lumeta-theme" event on window with
// the new choice as detail changes and stores it.
(() => {
  const KEY = 'lumeta-theme';
  const root = document.documentElement;
  const media = window.matchMedia('(prefers-color-scheme: dark)');
  const valid = (v) => v === 'light' || v === 'dark' || v === 'system';
  let choice = 'system';
  try {
    const stored = localStorage.getItem(KEY);
    if (valid(stored)) choice = stored;
  } catch {
    // Storage may be refused; the system's theme then applies.
  }
  const apply = () => {
    root.dataset.themeChoice = choice;
    root.dataset.theme = choice === 'system' ? (media.matches ? 'dark' : 'light') : choice;
  };
  apply();
  media.addEventListener('change', apply);
  window.addEventListener('lumeta-theme', (e) => {
    if (!valid(e.detail)) return;
    choice = e.detail;
    try {
      localStorage.setItem(KEY, choice);
    } catch {
      // Not remembered, but applied.
    }
    apply();
  });
})();
