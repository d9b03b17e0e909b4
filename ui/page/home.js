/* ==== the home screen: its fit to the window, the Telegram button, the window-close signal ==== */
/* The home screen's views are modules of their own (the status card, the error card, the IP card,
   the traffic block); the connection and the status poll set the state they render. */
const Home = (() => {
  const { $, toast, readJSON, access, api, closeTopLayer } = Shared;
  const { T } = Lang;
  const { heldBlocked } = StatusCard;
  const { connection, applyState, toggle } = Connection;

  /* The home screen fits its window: when the state shows more than the window holds, the compact
     look takes over; when even that is too tall, the screen scrolls so that the state's main action
     (the power button, or blocked, "Отключить VPN") is wholly in view. Measured afresh after every
     change of size of the screen or of its parts, one frame later. */
  const homeFit = { frame: 0 };
  function mainAction() { return heldBlocked(store.state) ? $('blockDisconnect') : $('powerWrap'); }
  function fitHome() {
    homeFit.frame = 0;
    const sc = $('screen');
    const was = sc.classList.contains('tight');
    sc.classList.remove('tight');
    const over = sc.scrollHeight > sc.clientHeight + 1;
    sc.classList.toggle('tight', over);
    if (!over && !was) return;
    const box = sc.getBoundingClientRect();
    for (const target of [$('powerWrap'), mainAction()]) {
      const r = target.getBoundingClientRect();
      if (r.top < box.top) sc.scrollTop -= box.top - r.top + 4;
      else if (r.bottom > box.bottom) sc.scrollTop += r.bottom - box.bottom + 4;
    }
  }
  function scheduleFit() { if (!homeFit.frame) homeFit.frame = requestAnimationFrame(fitHome); }
  function watchHomeFit() {
    const ro = new ResizeObserver(scheduleFit);
    for (const e of [$('screen'), document.querySelector('.status-below'), $('ipCard'), $('updateBanner'), $('errorCard'), $('blockCard')]) {
      if (e) ro.observe(e);
    }
    $('errorCard').addEventListener('toggle', scheduleFit, true);   // details opened or closed
  }

  /* ---- Telegram button: only web and tg: links are opened */
  function safeExternalLink(link) {
    try {
      const u = new URL(link);
      return ['https:', 'http:', 'tg:'].includes(u.protocol) ? u.href : '';
    } catch { return ''; }
  }
  async function openTelegramProxy() {
    let d;
    try {
      const r = await api('/api/mtproto', { cache: 'no-store' });
      d = await readJSON(r);
    } catch {
      toast(T('Telegram прокси недоступен'), 4000);
      return;
    }
    const link = d && typeof d.link === 'string' ? safeExternalLink(d.link) : '';
    if (link) window.open(link, '_blank', 'noopener');
    else toast(T('Telegram прокси недоступен'), 4000);
  }

  /* ---- window-close signal */
  function registerWinClose() {
    window.addEventListener('pagehide', () => {
      // a beacon carries no headers: the token goes in the address (this route alone takes it so)
      const url = access.token ? '/api/win-close?token=' + encodeURIComponent(access.token) : '/api/win-close';
      try { navigator.sendBeacon(url); } catch { /* the window goes anyway */ }
    });
  }

  $('tunnelProto').addEventListener('click', () => $('protoChip').click());
  $('tunnelServer').addEventListener('click', () => $('serverPill').click());
  $('tunnelDiag').addEventListener('click', () => $('openDiag').click());
  /* Escape closes what is open on top; with nothing open it cancels a connect under way. */
  document.addEventListener('keydown', e => {
    if (e.key !== 'Escape' || e.defaultPrevented) return;
    if (closeTopLayer()) { e.preventDefault(); return; }
    if (store.state.page === 'connecting') { e.preventDefault(); toggle(); }
  });
  $('tgProxyBtn').addEventListener('click', openTelegramProxy);

  // the connection's bookkeeping and its state step, under the home screen's name as well
  return { connection, applyState, watchHomeFit, registerWinClose };
})();
