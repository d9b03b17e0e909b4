/* ==== a desktop whose proxy the client cannot set ==== */
const ProxyNote = (() => {
  const { inEnglish } = Shared;

  /* There "connected" routes nothing until the user points the proxy at the engine by hand: while
     the last status reply names the address ("proxyUnset"), a note under the screen says so. */
  function proxyNoteText(address) {
    return inEnglish()
      ? 'VELMO cannot set this desktop\u2019s proxy: set the SOCKS5 (or HTTP) proxy ' + address +
        ' in your system or browser network settings, otherwise traffic bypasses the VPN.'
      : 'Прокси этого рабочего стола VELMO не настраивает сам: укажите в сетевых настройках системы ' +
        'или браузера прокси SOCKS5 (или HTTP) ' + address + ', иначе трафик идёт мимо VPN.';
  }
  function paintProxyNote() {
    const address = typeof store.state.status.proxyUnset === 'string' ? store.state.status.proxyUnset : '';
    let note = document.getElementById('proxyUnsetNote');
    if (!address) {
      if (note) note.hidden = true;
      return;
    }
    if (!note) {
      note = document.createElement('div');
      note.id = 'proxyUnsetNote';
      note.setAttribute('role', 'status');
      const s = note.style;   // set through the style object: the page admits no inline style text
      s.position = 'fixed'; s.left = '12px'; s.right = '12px'; s.bottom = '12px'; s.zIndex = '50';
      s.padding = '10px 12px'; s.borderRadius = '10px'; s.font = '13px/1.35 system-ui, sans-serif';
      s.background = 'rgba(120, 72, 0, 0.92)'; s.color = '#fff'; s.userSelect = 'text';
      document.body.appendChild(note);
    }
    const text = proxyNoteText(address);
    if (note.textContent !== text) note.textContent = text;
    note.hidden = false;
  }
  store.subscribe(['status', 'lang'], paintProxyNote);

  return { paintProxyNote };
})();
