/* ==== the error card: the connection's failure, or a fault of the page's own ==== */
const ErrorCard = (() => {
  const { $, el } = Shared;
  const { T } = Lang;
  const { retryConnect } = Connection;

  const ERR_SHOWN_CHARS = 180;
  /* Failures the connection reports, by the kind the client gives them ("errorKind" beside the
     text): one short sentence for a person saying what broke, one saying what to do, and whether
     the engine's log tells more (otherwise the text itself is the whole story). The sentences are
     the page's own, in Russian; the language table has them in English. */
  const NEXT_RETRY_NET = 'Проверьте интернет и нажмите «Повторить».';
  const NEXT_RETRY_LATER = 'Нажмите «Повторить» через минуту; если не выйдет — напишите в поддержку.';
  const NEXT_OTHER_ROUTE = 'Выберите другой протокол или сервер и нажмите «Повторить».';
  const NEXT_RETRY = 'Нажмите «Повторить»; если не выйдет — перезапустите VELMO.';
  const ERROR_KINDS = {
    'service-unreachable': { say: 'Нет связи с сервером VELMO.', next: NEXT_RETRY_NET, engine: false },
    'service-error': { say: 'Сервер VELMO ответил ошибкой.', next: NEXT_RETRY_LATER, engine: false },
    'service-no-config': { say: 'Сервер VELMO не выдал настройки подключения.', next: NEXT_RETRY_LATER, engine: false },
    'params-refused': { say: 'Сервер VELMO выдал неверные настройки подключения.',
      next: 'Выберите другой сервер или протокол и нажмите «Повторить»; если не выйдет — напишите в поддержку.', engine: false },
    'config-stale': { say: 'Настройки устарели.', next: 'Перезапустите VELMO.', engine: false },
    'engine-missing': { say: 'VPN-движок не найден.', next: 'Переустановите VELMO.', engine: false },
    'write-failed': { say: 'Не удалось записать файлы VELMO.', next: 'Освободите место на диске и нажмите «Повторить».', engine: false },
    'engine-start-failed': { say: 'Не удалось запустить VPN-движок.', next: NEXT_RETRY, engine: false },
    'port-busy': { say: 'Порт VPN занят другой программой.', next: 'Закройте её и нажмите «Повторить».', engine: false },
    'engine-refused': { say: 'VPN-движок не принял настройки подключения.', next: NEXT_OTHER_ROUTE, engine: true },
    'engine-timeout': { say: 'VPN-движок не ответил вовремя.', next: NEXT_RETRY, engine: true },
    'proxy-unset': { say: 'Не удалось настроить системный прокси.',
      next: 'Нажмите «Повторить»; если не выйдет — перезапустите сеанс рабочего стола.', engine: false },
    'engine-stopped': { say: 'VPN-движок неожиданно остановился.', next: NEXT_RETRY, engine: true },
    'dropped': { say: 'Соединение оборвалось, и переподключиться не удалось.', next: NEXT_RETRY_NET, engine: false },
  };
  function errorKind(kind) { return Object.prototype.hasOwnProperty.call(ERROR_KINDS, kind) ? ERROR_KINDS[kind] : null; }
  /* Whether the engine's log is the place to read about this failure: the engine's own failures,
     and failures of no known kind. */
  function errorFromEngine(kind) { const k = errorKind(kind); return !k || k.engine; }
  function cutError(err) { return Array.from(err).slice(0, ERR_SHOWN_CHARS).join(''); }
  /* The failure shown, when the page is in the error state with a text from the connection. */
  function currentError() {
    const {page, error} = store.state;
    return page === 'error' && typeof error === 'string' ? error : '';
  }

  function retryButton() {
    const b = el('button', 'err-retry', T('Повторить'));
    b.type = 'button';
    b.addEventListener('click', e => { e.stopPropagation(); retryConnect(); });
    return b;
  }
  /* A failure text and its kind; a kind the page does not know shows the text itself, pointing to
     the log. raw: a fault of the page's own (no kind, no Retry). */
  function paint(card, err, kindWord, raw) {
    const kind = raw ? null : errorKind(kindWord);
    if (!kind) {
      const line = el('div', 'err-text', cutError(err) + T(' (нажмите для лога)'));
      card.replaceChildren(line, ...(raw ? [] : [retryButton()]));
    } else {
      const details = document.createElement('details');
      const summary = el('summary', 'err-more', T('Подробнее'));
      summary.addEventListener('click', e => e.stopPropagation());   // opens the details, not the log
      const rawText = el('div', 'err-raw', err);
      details.append(summary, rawText);
      card.replaceChildren(el('div', 'err-lead', T(kind.say)), el('div', 'err-next', T(kind.next)), retryButton(), details);
    }
    card.title = err;
  }
  function render(state) {
    const card = $('errorCard');
    const err = currentError();
    if (state.fault) paint(card, state.fault, '', true);
    else if (err) paint(card, err, state.errorKind, false);
    card.style.display = state.fault || err ? 'block' : 'none';
  }
  store.subscribe(['page', 'error', 'errorKind', 'fault', 'lang'], render);

  /* A fault in the page itself shows where connection errors show (and on the console). */
  function showPageFault(e) {
    console.error(e);
    store.set({fault: T('Ошибка страницы') + ': ' + String((e && e.message) || e)});
  }

  return { errorFromEngine, currentError, showPageFault };
})();
