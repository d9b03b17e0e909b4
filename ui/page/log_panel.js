/* ==== log panel ==== */
/* The engine's log, or the failure itself when the engine never ran; opened from the error card
   only when the user asks. */
const LogPanel = (() => {
  const { $, api, showFlex, hideEl } = Shared;
  const { T } = Lang;
  const { currentError, errorFromEngine } = ErrorCard;
  const { toggle } = Connection;
  const logPanel = { text: '' };          // the log text last loaded into the log panel

  function showLog() {
    showFlex('logPanel');
    loadLog();
  }
  function hideLog() { hideEl('logPanel'); }
  async function loadLog() {
    const box = $('logContent');
    // A failure before the engine ran (service, sign-in, configuration, files) is told by its own
    // text; the engine's log would only show an earlier run.
    const err = currentError();
    if (err && !errorFromEngine(store.state.errorKind)) {
      logPanel.text = err;
      box.textContent = err;
      box.scrollTop = 0;
      return;
    }
    try {
      const r = await api('/api/log', { cache: 'no-store' });
      logPanel.text = await r.text();
      box.textContent = logPanel.text || T('(пусто)');
      box.scrollTop = box.scrollHeight;
    } catch (e) {
      box.textContent = String((e && e.message) || e);
    }
  }
  async function copyLog() {
    try {
      await navigator.clipboard.writeText(logPanel.text);
    } catch {
      const ta = document.createElement('textarea');
      ta.value = logPanel.text;
      document.body.append(ta);
      ta.select();
      try { document.execCommand('copy'); } catch { /* nothing more to try */ }
      ta.remove();
    }
  }

  $('errorCard').addEventListener('click', showLog);
  $('logCopy').addEventListener('click', copyLog);
  $('logRetry').addEventListener('click', () => { toggle(); hideLog(); });
  $('logClose').addEventListener('click', hideLog);

  return { showLog, hideLog, loadLog };
})();
