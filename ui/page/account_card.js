/* ==== the account card: the plan, the Pro button and the Telegram link ==== */
const AccountCard = (() => {
  const { inEnglish, $, readJSON, isObject, txt, api, openUrl, swapText, restoreText, panelOpen, el } = Shared;
  const { T } = Lang;
  const { clientReturned } = Connection;
  const { isStandInSubscription, planOf } = Servers;

  /* The bot's address follows the handle shown in the link-code dialog. */
  const BOT_HANDLE = ($('linkBotName') && $('linkBotName').textContent.trim()) || '@velmovpn_bot';
  const BOT_URL = 'https://t.me/' + BOT_HANDLE.replace(/^@/, '');
  $('linkBot').href = BOT_URL;
  const SUBSCRIPTION_RETRY_MS = 15000;
  const subscriptionRead = { retry: null };   // the next read while the plan is unknown

  function fmtSubDate(v) {
    if (v === null || v === undefined || v === '') return '';
    const d = new Date(v);
    if (isNaN(d.getTime())) return '';
    return d.toLocaleDateString(inEnglish() ? 'en-GB' : 'ru-RU', {day: '2-digit', month: '2-digit', year: 'numeric'});
  }
  function renderSubscription(s) {
    const en = inEnglish();
    const tier = txt(s.tier);
    const pro = tier === 'pro' && s.isActive !== false;
    const expired = tier === 'expired' || (tier === 'pro' && s.isActive === false);
    const tierEl = $('subTier'), meta = $('subMeta');
    // 1. the plan line
    if (pro) {
      tierEl.textContent = 'Pro';
      tierEl.append(el('span', 'sub-active', en ? ' · active' : ' · активна'));
    } else {
      tierEl.textContent = T(expired ? 'Pro истекла' : 'Бесплатно');
      const ended = expired ? fmtSubDate(s.expiresAt) : '';
      if (ended) tierEl.append(el('span', 'sub-active', ' · ' + ended));   // when it ended, as the service says
    }
    // 2. the details line
    if (pro) {
      const parts = [];
      const days = typeof s.days === 'number' ? Math.floor(s.days) : 0;
      if (days > 0) parts.push(en ? days + ' days left' : 'осталось ' + days + ' дн.');
      const date = fmtSubDate(s.expiresAt);
      if (date) parts.push((en ? 'until ' : 'до ') + date);
      const dv = isObject(s.devices) ? s.devices : null;
      if (dv && typeof dv.used === 'number' && typeof dv.limit === 'number')
        parts.push((en ? 'devices ' : 'устройств ') + dv.used + '/' + dv.limit);
      meta.textContent = parts.join(' · ');
    } else {
      // what the service marks: its servers of the Pro tier (the server list marks them too); the
      // number of devices is the service's to say (Pro shows "used/limit" as it sends them)
      meta.textContent = T('Доступны серверы без метки PRO. Pro — все серверы и больше устройств.');
    }
    // 3. the Pro button: renew for a Pro account, current or lapsed; buy otherwise
    if (pro || expired) swapText($('buyProBtn'), T('Продлить Pro в Telegram'));
    else restoreText($('buyProBtn'));
    // 4. Telegram linking
    if (s.linked === true) {
      $('linkTgBtn').style.display = 'none';
      $('subLinked').textContent = T('✓ Telegram привязан');
      $('subLinked').style.display = 'block';
    } else {
      $('linkTgBtn').style.display = '';
      $('subLinked').style.display = 'none';
    }
    // 5. the card's look follows the plan
    $('subCard').classList.toggle('pro', pro);
    $('subCard').classList.toggle('expired', expired);
  }
  /* The plan cannot be known now: say so, and offer nothing that depends on it. */
  function renderSubscriptionUnknown() {
    $('subTier').textContent = T('Тариф сейчас неизвестен');
    $('subMeta').textContent = T('Нет связи с сервером VELMO. Тариф появится, когда связь вернётся.');
    restoreText($('buyProBtn'));
    $('buyProBtn').style.display = 'none';
    $('linkTgBtn').style.display = 'none';
    $('subLinked').style.display = 'none';
    $('subCard').classList.remove('pro', 'expired');
    $('subCard').classList.add('unknown');
  }
  store.subscribe(['subscription', 'lang'], ({subscription}) => {
    if (!subscription) return;   // not read yet: the card as the markup has it
    const s = subscription.reply;
    if (!s) { renderSubscriptionUnknown(); return; }
    $('subCard').classList.remove('unknown');
    $('buyProBtn').style.display = '';
    renderSubscription(s);
  });

  /* Reads the plan; while it cannot be known, asks again later while the settings panel is open. */
  async function loadSubscription() {
    let s;
    try {
      s = await readJSON(await api('/api/subscription'));
      if (!isObject(s)) throw new Error('not an object');
    } catch (e) {
      unknownFor();
      return;
    }
    // the server list's marks follow the plan
    if (isStandInSubscription(s)) { unknownFor({plan: planOf(s)}); return; }
    clearTimeout(subscriptionRead.retry);
    store.set({subscription: {reply: s}, plan: planOf(s)});
  }
  function unknownFor(patch) {
    store.set({...patch, subscription: {reply: null}});
    clearTimeout(subscriptionRead.retry);
    subscriptionRead.retry = setTimeout(() => { if (panelOpen('settingsPanel')) loadSubscription(); }, SUBSCRIPTION_RETRY_MS);
  }
  /* While the settings panel is open the plan is read anew when the client answers again after
     it was gone, and with a switch of language. */
  store.subscribe(['page'], (state, was) => { if (clientReturned(state, was) && panelOpen('settingsPanel')) loadSubscription(); });
  store.subscribe(['lang'], () => { if (panelOpen('settingsPanel')) loadSubscription(); });

  $('buyProBtn').addEventListener('click', () => { openUrl(BOT_URL).catch(() => {}); });

  /* ---- Telegram linking */
  store.subscribe(['linkCommand'], ({linkCommand}) => { $('linkCode').textContent = linkCommand; });
  $('linkTgBtn').addEventListener('click', async () => {
    const b = $('linkTgBtn');
    b.disabled = true;
    swapText(b, T('Получаем код…'));
    try {
      const r = await api('/api/link-code', {method: 'POST'});
      if (!r.ok) throw new Error('status ' + r.status);
      const j = await readJSON(r);
      const code = isObject(j) ? txt(j.code) : '';
      if (!code) throw new Error('no code');
      store.set({linkCommand: '/connect ' + code});
      $('linkModal').classList.add('show');
    } catch (e) {
      $('subLinked').textContent = T('Не удалось получить код, попробуйте позже');
      $('subLinked').style.display = 'block';
    }
    b.disabled = false;
    restoreText(b);
  });
  function closeLinkModal() { $('linkModal').classList.remove('show'); }
  $('linkCopyBtn').addEventListener('click', () => {
    const b = $('linkCopyBtn');
    if (navigator.clipboard) navigator.clipboard.writeText(store.state.linkCommand).catch(() => {});
    swapText(b, T('Скопировано ✓'));
    setTimeout(() => restoreText(b), 1500);
  });
  $('linkOpenBot').addEventListener('click', () => {
    openUrl(BOT_URL + '?text=' + encodeURIComponent(store.state.linkCommand)).catch(() => {});
    closeLinkModal();
  });
  $('linkCloseBtn').addEventListener('click', closeLinkModal);
  $('linkModal').addEventListener('click', e => { if (e.target === $('linkModal')) closeLinkModal(); });

  return { BOT_URL, loadSubscription };
})();
