/* ==== onboarding and language ==== */
const Lang = (() => {
  const { inEnglish, $, txt, icon } = Shared;

  /* English texts of the page, by their Russian text. */
  const EN = new Map([
    ["Доступно обновление", "Update available"],
    ["Статистика", "Statistics"],
    ["Настройки", "Settings"],
    ["Обновление", "Update"],
    ["Доступна новая версия", "A new version is available"],
    ["Скачать", "Download"],
    ["Ваш IP", "Your IP"],
    ["Определяется…", "Detecting…"],
    ["Обновить", "Refresh"],
    ["СЕРВЕР", "SERVER"],
    ["ПРОФИЛЬ", "PROFILE"],
    ["Амстердам", "Amsterdam"],
    ["Авто", "Auto"],
    ["Отключён", "Disconnected"],
    ["Нажмите для подключения", "Click to connect"],
    ["Нажмите, чтобы отменить", "Click to cancel"],
    ["Подключение…", "Connecting…"],
    ["Устанавливаем соединение…", "Establishing connection…"],
    ["Подключено", "Connected"],
    ["Соединение защищено", "Connection secured"],
    ["Ошибка", "Error"],
    ["Не удалось подключиться", "Could not connect"],
    ["Telegram прокси", "Telegram proxy"],
    ["Telegram защищён VPN", "Telegram secured by VPN"],
    ["Профиль соединения", "Connection profile"],
    ["Reality SNI — как в мобильном приложении", "Reality SNI — as in the mobile app"],
    ["Выберите SNI-профиль", "Choose an SNI profile"],
    ["Сайты напрямую", "Direct sites"],
    ["Без VPN — раздельное туннелирование", "Without VPN — split tunnelling"],
    ["Сохранить", "Save"],
    ["Поддержка", "Support"],
    ["Ответ в Telegram", "Reply in Telegram"],
    ["Отправить", "Send"],
    ["Опишите проблему: не подключается, медленно, ошибка…", "Describe the problem: won't connect, slow, error…"],
    ["Диагностика", "Diagnostics"],
    ["Проверка соединения и VPN", "Connection and VPN check"],
    ["Запустить проверку", "Run check"],
    ["Выполняется…", "Running…"],
    ["Отправлено", "Sent"],
    ["Получено", "Received"],
    ["Последние сессии", "Recent sessions"],
    ["Нет сессий. Подключитесь к VPN — данные появятся после отключения.", "No sessions. Connect to the VPN — the data appears after you disconnect."],
    ["Загрузка…", "Loading…"],
    ["Ошибка загрузки", "Failed to load"],
    ["Аккаунт и подписка", "Account and subscription"],
    ["Подключение", "Connection"],
    ["Окно и трей", "Window and tray"],
    ["Система", "System"],
    ["Инструменты", "Tools"],
    ["О приложении", "About"],
    ["Оформить Pro в Telegram", "Get Pro in Telegram"],
    ["Продлить Pro в Telegram", "Renew Pro in Telegram"],
    ["Привязать Telegram", "Link Telegram"],
    ["✓ Telegram привязан", "✓ Telegram linked"],
    ["Бесплатно", "Free"],
    ["Pro истекла", "Pro expired"],
    ["Доступны серверы без метки PRO. Pro — все серверы и больше устройств.", "Servers without the PRO mark. Pro — every server and more devices."],
    ["Скопировать код", "Copy code"],
    ["Скопировано ✓", "Copied ✓"],
    ["Код действует 10 минут", "The code is valid for 10 minutes"],
    ["Открыть бот", "Open bot"],
    ["Закрыть", "Close"],
    ["Подключаться при запуске", "Connect at launch"],
    ["Автоподключение через секунду после старта.", "Connects automatically a second after start."],
    ["Kill Switch", "Kill Switch"],
    ["При обрыве VPN интернет блокируется, пока вы не подключитесь снова или не отключите VPN, — трафик не утекает.", "If the VPN drops, the internet stays blocked until you connect again or disconnect the VPN, so no traffic leaks."],
    ["Блокировка рекламы", "Ad blocking"],
    ["DNS AdGuard в sing-box. После включения переподключитесь.", "AdGuard DNS in sing-box. Reconnect after turning it on."],
    ["VK, Яндекс и др. — без VPN (split tunnel).", "VK, Yandex and others — without VPN (split tunnel)."],
    ["Сворачивать в трей", "Minimise to tray"],
    ["При закрытии окна VPN продолжает работать в фоне. Если выключено — крестик завершает VPN полностью.", "When the window is closed, the VPN keeps running in the background. If off, the close button quits the VPN completely."],
    ["Запуск без окна", "Start without window"],
    ["При старте сворачивается в трей. Удобно для фонового режима.", "Starts minimised to the tray. Handy for background use."],
    ["Запускать с Windows", "Start with Windows"],
    ["Добавить VELMO VPN в автозагрузку.", "Add VELMO VPN to the startup programs."],
    ["Проверить интернет, DNS, VPN-туннель и скорость.", "Check the internet, DNS, VPN tunnel and speed."],
    ["Статистика трафика", "Traffic statistics"],
    ["История сессий и месячный итог.", "Session history and monthly total."],
    ["Нажмите, чтобы проверить обновления", "Click to check for updates"],
    ["Проверить", "Check"],
    ["поддержка", "support"],
    ["Папка с логами", "Logs folder"],
    ["Сайт", "Website"],
    ["Сохранено", "Saved"],
    ["Ошибка подключения", "Connection error"],
    ["скопировать", "copy"],
    ["повторить", "retry"],
    ["закрыть", "close"],
    ["Далее", "Next"],
    ["Начать", "Get started"],
    ["Пропустить", "Skip"],
    ["Добро пожаловать", "Welcome"],
    ["Профили соединения", "Connection profiles"],
    ["Всё готово!", "All set!"],
    ["Защита соединения и приватность: ваш трафик надёжно шифруется.", "Connection protection and privacy: your traffic is securely encrypted."],
    ["Выберите профиль соединения, оптимальный для вашей сети, — или оставьте «Авто».", "Choose the connection profile that suits your network best — or keep “Auto”."],
    ["Один клик — и вы под защитой. Привяжите Telegram в настройках, чтобы оформить Pro.", "One click and you are protected. Link Telegram in the settings to get Pro."],
    ["ПРОТОКОЛ", "PROTOCOL"],
    ["Протокол", "Protocol"],
    ["Режим работы туннеля", "Tunnel mode"],
    ["Стандартный", "Standard"],
    ["Усиленный", "Enhanced"],
    ["Переподключаемся…", "Reconnecting…"],
    ["Усиленный, если доступен — иначе Стандартный", "Enhanced if available — otherwise Standard"],
    ["Надёжный протокол с шифрованием трафика", "Reliable protocol with traffic encryption"],
    ["Максимальная защита соединения", "Maximum connection protection"],
    ["Переподключение… попытка ", "Reconnect… attempt "],
    ["Доступность сервисов", "Service availability"],
    ["Проверка доступности сайтов и сервисов", "Check availability of sites and services"],
    ["Проверка доступности сайтов и сервисов.", "Check availability of sites and services."],
    ["Проверяем…", "Checking…"],
    ["Доступен", "Available"],
    ["Недоступен", "Unavailable"],
    ["Проверено через VPN", "Checked through the VPN"],
    ["Проверено напрямую, без VPN", "Checked directly, without the VPN"],
    ["Сервер", "Server"],
    ["Локация подключения", "Connection location"],
    ["Лучший сервер автоматически", "Best server automatically"],
    ["Ошибка страницы", "Page error"],
    ["VELMO не запущен", "VELMO is not running"],
    ["Запустите VELMO и откройте его окно из трея.", "Start VELMO and open its window from the tray."],
    ["Подробнее", "Details"],
    ["VELMO перезапущен", "VELMO was restarted"],
    ["Откройте окно VELMO из трея.", "Open the VELMO window from the tray."],
    ["Не удалось войти в аккаунт VELMO.", "Could not sign in to your VELMO account."],
    ["Нет связи с сервером VELMO. Проверьте интернет.", "No connection to the VELMO server. Check your internet connection."],
    ["Сервер VELMO не выдал настройки подключения.", "The VELMO server did not send the connection settings."],
    ["Настройки устарели — перезапустите VELMO.", "The settings are out of date — restart VELMO."],
    ["Не удалось записать файлы VELMO.", "Could not write VELMO's files."],
    ["В этой сборке нет VPN-движка.", "This build has no VPN engine."],
    ["Не удалось запустить VPN-движок.", "Could not start the VPN engine."],
    ["Порт VPN занят другой программой.", "The VPN port is taken by another program."],
    ["Соединение потеряно. Нажмите кнопку, чтобы подключиться снова.", "Connection lost. Press the button to connect again."],
    ["VPN-движок неожиданно остановился.", "The VPN engine stopped unexpectedly."],
    ["VPN-движок не запустился.", "The VPN engine did not start."],
    ["VPN-движок не ответил вовремя.", "The VPN engine did not respond in time."],
    ["Тариф сейчас неизвестен", "Plan unknown for now"],
    ["Нет связи с сервером VELMO. Тариф появится, когда связь вернётся.", "No connection to the VELMO server. The plan shows once it is back."],
    ["Интернет заблокирован", "Internet blocked"],
    ["Kill Switch не пускает трафик мимо VPN.", "Kill Switch keeps traffic from going around the VPN."],
    ["Нажмите кнопку, чтобы подключиться снова, или отключите VPN — интернет заработает без защиты.", "Press the button to connect again, or disconnect the VPN to use the internet without protection."],
    ["Отключить VPN", "Disconnect VPN"],
    ["Откройте VELMO из трея", "Open VELMO from the tray"],
    [" (нажмите для лога)", " (click for the log)"],
    ["Таймаут", "Timed out"],
    ["IP через VPN", "IP via VPN"],
    ["Не удалось определить", "Could not detect"],
    ["(пусто)", "(empty)"],
    ["Telegram прокси недоступен", "Telegram proxy unavailable"],
    ["Получаем код…", "Getting the code…"],
    ["Не удалось получить код, попробуйте позже", "Could not get the code, try again later"],
    ["Сохранено — переподключите VPN", "Saved — reconnect the VPN"],
    ["Доступна версия ", "Version available: "],
    ["Доступна ", "Available: "],
    ["Скачать ↗", "Download ↗"],
    ["Актуальная версия", "Up to date"],
    ["Готово", "Done"],
    ["Нет соединения", "No connection"],
    ["Политика конфиденциальности", "Privacy policy"],
    ["Пользовательское соглашение", "Terms of use"],
    ["Трафик и сессии", "Traffic and sessions"],
    ["Отправьте этот код боту", "Send this code to the bot"],
    ["— или нажмите «Открыть бот», код подставится сам.", "— or press “Open bot” and the code is filled in for you."],
    ["Обновить пинг", "Refresh ping"],
    ["Подключить / отключить VPN", "Connect / disconnect VPN"],
    ["Назад", "Back"],
    ["Январь", "January"],
    ["Февраль", "February"],
    ["Март", "March"],
    ["Апрель", "April"],
    ["Май", "May"],
    ["Июнь", "June"],
    ["Июль", "July"],
    ["Август", "August"],
    ["Сентябрь", "September"],
    ["Октябрь", "October"],
    ["Ноябрь", "November"],
    ["Декабрь", "December"],
    ["Это окно открыто не клиентом VELMO. Нажмите на значок VELMO в трее (область уведомлений), чтобы открыть его окно.", "This window was not opened by the VELMO client. Click the VELMO icon in the tray (notification area) to open its window."],
    ["Скопировать текст", "Copy text"],
    ["Сообщение не отправлено: нет связи с VELMO. Текст сохранён — отправьте ещё раз, когда VELMO запустится, или напишите боту.", "Message not sent: VELMO is not answering. Your text is kept — send it again once VELMO is running, or write to the bot."],
    ["Сообщение не отправлено: сервис поддержки не ответил. Текст сохранён — отправьте ещё раз позже, скопируйте его или напишите боту.", "Message not sent: the support service did not answer. Your text is kept — send it again later, copy it or write to the bot."],
    ["Повторить", "Retry"],
    ["Проверьте интернет и нажмите «Повторить».", "Check your internet connection and press “Retry”."],
    ["Нажмите «Повторить» через минуту; если не выйдет — напишите в поддержку.", "Press “Retry” in a minute; if it fails again, write to support."],
    ["Выберите другой протокол или сервер и нажмите «Повторить».", "Choose another protocol or server and press “Retry”."],
    ["Нажмите «Повторить»; если не выйдет — перезапустите VELMO.", "Press “Retry”; if it fails again, restart VELMO."],
    ["Нет связи с сервером VELMO.", "No connection to the VELMO server."],
    ["Сервер VELMO ответил ошибкой.", "The VELMO server answered with an error."],
    ["Настройки устарели.", "The settings are out of date."],
    ["Перезапустите VELMO.", "Restart VELMO."],
    ["VPN-движок не найден.", "The VPN engine is missing."],
    ["Переустановите VELMO.", "Reinstall VELMO."],
    ["Освободите место на диске и нажмите «Повторить».", "Free some disk space and press “Retry”."],
    ["Закройте её и нажмите «Повторить».", "Close it and press “Retry”."],
    ["Соединение оборвалось, и переподключиться не удалось.", "The connection dropped and reconnecting failed."],
    ["Сервер VELMO выдал неверные настройки подключения.", "The VELMO server sent faulty connection settings."],
    ["Выберите другой сервер или протокол и нажмите «Повторить»; если не выйдет — напишите в поддержку.",
      "Choose another server or protocol and press “Retry”; if it fails again, write to support."],
    ["Не удалось настроить системный прокси.", "The system proxy could not be set."],
    ["Нажмите «Повторить»; если не выйдет — перезапустите сеанс рабочего стола.",
      "Press “Retry”; if it fails again, restart your desktop session."],
    ["VPN-движок не принял настройки подключения.", "The VPN engine refused the connection settings."],
    ["Не удалось сохранить: VELMO не отвечает", "Could not save: VELMO is not answering"],
    ["Трафик не проходит через этот сервер.", "Traffic does not get through this server."],
    ["Выберите другой протокол или сервер, или запустите диагностику.", "Choose another protocol or server, or run the diagnostics."],
    ["Нет связи через VPN", "VPN not working"],
    ["VPN подключён, но серверы не отвечают", "The VPN is connected but no server answers"],
    ["VELMO не отвечает: настройки не прочитаны и не могут быть сохранены. Запустите VELMO и откройте его окно из трея.", "VELMO is not answering: the settings were not read and cannot be saved. Start VELMO and open its window from the tray."],
    ["Сохранено — подействует при следующем подключении", "Saved — applies from the next connection"],
    ["Выбран: ", "Chosen: "],
    ["не отвечает", "not answering"],
    ["только Pro", "Pro only"],
    ["Серверы с меткой PRO работают только по подписке Pro. Выбрать такой сервер можно, но без Pro трафик через него не пойдёт. Оформить Pro можно в настройках.", "Servers marked PRO work with a Pro subscription only. You can choose one, but without Pro no traffic goes through it. Get Pro in the settings."],
    ["Это сервер Pro: без подписки Pro трафик через него не пойдёт.", "This is a Pro server: without a Pro subscription no traffic goes through it."],
    ["Проверка ещё не запускалась. Она проверит доступ в интернет, DNS, выход трафика через VPN, пинг выбранного сервера, скорость и утечку DNS — около минуты.", "No check has run yet. It tests internet access, DNS, where traffic leaves through the VPN, the chosen server's ping, the speed and DNS leaks — about a minute."],
  ]);
  /* Texts the client writes in Russian, in English: the built-in profiles and the split-tunnel
     groups by their stable ids, the diagnostics rows by their fixed wording (with the figures kept).
     Texts of the service (servers, places, plans) stay as the service sends them. */
  const CLIENT_EN = {
    mask: {auto: 'Auto', gosuslugi: 'Gosuslugi', sber: 'Sberbank', nalog: 'Federal Tax Service', tinkoff: 'T-Bank',
      yandex: 'Yandex', vk: 'VK', okru: 'Odnoklassniki', ozon: 'Ozon', avito: 'Avito', ria: 'RIA Novosti'},
    group: {ru_sites: 'Russian sites', gov_ru: 'Russian government sites', vk: 'VK', yandex: 'Yandex services'},
  };
  const DIAG_EN = new Map([
    ['Интернет', 'Internet'], ['Доступность сети', 'Network access'], ['Разрешение имён', 'Name resolution'],
    ['VPN-туннель', 'VPN tunnel'], ['Трафик вне России', 'Traffic outside Russia'], ['Сервер', 'Server'],
    ['Скорость', 'Speed'], ['Загрузка 1 МБ', '1 MB download'], ['DNS-утечка', 'DNS leak'], ['Нет утечки', 'No leak'], ['Куда уходят запросы имён', 'Where name lookups go'],
    ['VPN не подключён', 'VPN not connected'], ['Не удалось проверить', 'Could not check'],
    ['Трафик идёт через Россию!', 'Traffic goes through Russia!'], ['Возможна DNS-утечка через Россию', 'Possible DNS leak through Russia'],
    ['Утечка не обнаружена', 'No leak found'], ['DNS не работает', 'DNS does not work'], ['Сервер недоступен', 'Server unreachable'],
    ['Не удалось измерить', 'Could not measure'], ['медленно', 'slow'], ['очень медленно', 'very slow'],
    ['нормально', 'fine'], ['отлично', 'excellent'],
  ]);
  /* A name the client gives something with a stable id, in the current language. */
  function clientName(kind, id, ru) {
    const t = CLIENT_EN[kind] || {};
    return inEnglish() && Object.prototype.hasOwnProperty.call(t, id) ? t[id] : ru;
  }
  /* A diagnostics text in the current language: the fixed wording translated, figures as they are. */
  function diagText(s) {
    s = txt(s);
    if (!inEnglish()) return s;
    if (DIAG_EN.has(s)) return DIAG_EN.get(s);
    let m;
    if ((m = /^Пинг (.+)$/.exec(s))) return 'Ping ' + m[1];
    if ((m = /^Нет доступа: (.*)$/s.exec(s))) return 'No access: ' + m[1];
    if ((m = /^(\d+) мс(?: — (.+))?$/.exec(s))) return m[1] + ' ms' + (m[2] ? ' — ' + (DIAG_EN.get(m[2]) || m[2]) : '');
    if ((m = /^([\d.]+) Мбит\/с(?: — (.+))?$/.exec(s))) return m[1] + ' Mbit/s' + (m[2] ? ' — ' + (DIAG_EN.get(m[2]) || m[2]) : '');
    return s;
  }
  /* The page's static texts as found in the markup (the language itself is store.state.lang). */
  const lang = {
    texts: [],      // [text node, text as first found, key]
    attrs: [],      // [element, attribute, value as first found, key]
  };
  /* The Russian text in the current language. */
  function T(s) { return (inEnglish() && EN.has(s)) ? EN.get(s) : s; }

  function initLang() {
    let stored = null;
    try { stored = localStorage.getItem('lang'); } catch (e) { /* no storage */ }
    const word = stored !== null ? (stored === 'en' ? 'en' : 'ru')
      : String(navigator.language || '').toLowerCase().startsWith('en') ? 'en' : 'ru';
    store.set({lang: word});
  }

  const I18N_ATTRS = ['placeholder', 'title', 'aria-label'];
  function captureI18n() {
    if (lang.texts.length || lang.attrs.length) return;
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const p = n.parentNode && n.parentNode.nodeName;
      if (p === 'SCRIPT' || p === 'STYLE') continue;
      const key = n.nodeValue.trim();
      if (key && EN.has(key)) lang.texts.push([n, n.nodeValue, key]);
    }
    document.body.querySelectorAll('[placeholder],[title],[aria-label]').forEach(e => {
      for (const a of I18N_ATTRS) {
        const v = e.getAttribute(a);
        if (v !== null && EN.has(v.trim())) lang.attrs.push([e, a, v, v.trim()]);
      }
    });
  }
  function applyLang() {
    for (const [node, text, key] of lang.texts) node.nodeValue = text.replace(key, () => T(key));
    for (const [e, a, text, key] of lang.attrs) {
      // an attribute the script has since given a value of its own keeps that value
      const now = e.getAttribute(a);
      if (now === text || now === key || now === EN.get(key)) e.setAttribute(a, T(key));
    }
    document.documentElement.lang = store.state.lang;
    $('langBtn').textContent = inEnglish() ? 'RU' : 'EN';
  }

  /* The static texts follow the language; every view that writes texts of its own subscribes to it
     as well, so the switch is one change of state. */
  store.subscribe(['lang'], applyLang);
  $('langBtn').addEventListener('click', () => {
    const word = inEnglish() ? 'ru' : 'en';
    try { localStorage.setItem('lang', word); } catch (e) { /* kept for this page only */ }
    store.set({lang: word});
  });

  /* ---- onboarding */
  const OB = [
    {icon: 'shieldPlain', title: 'Добро пожаловать', text: 'Защита соединения и приватность: ваш трафик надёжно шифруется.'},
    {icon: 'eye', title: 'Профили соединения', text: 'Выберите профиль соединения, оптимальный для вашей сети, — или оставьте «Авто».'},
    {icon: 'power', title: 'Всё готово!', text: 'Один клик — и вы под защитой. Привяжите Telegram в настройках, чтобы оформить Pro.'}
  ];
  const onboarding = { step: 0 };   // the step shown
  function obRender() {
    const step = OB[onboarding.step], last = onboarding.step === OB.length - 1;
    $('obIco').innerHTML = icon(step.icon, 34);
    $('obTitle').textContent = T(step.title);
    $('obSub').textContent = T(step.text);
    document.querySelectorAll('#onboard .ob-dot').forEach((d, i) => d.classList.toggle('on', i === onboarding.step));
    $('obNext').textContent = T(last ? 'Начать' : 'Далее');
    $('obSkip').style.visibility = last ? 'hidden' : 'visible';
  }
  function obFinish() {
    try { localStorage.setItem('onboarded', '1'); } catch (e) { /* shown again next time */ }
    $('onboard').classList.remove('show');
  }
  store.subscribe(['lang'], obRender);
  function startOnboarding() {
    let done = null;
    try { done = localStorage.getItem('onboarded'); } catch (e) { /* no storage */ }
    if (done !== null) return;
    onboarding.step = 0;
    obRender();
    $('onboard').classList.add('show');
  }
  $('obNext').addEventListener('click', () => {
    if (onboarding.step < OB.length - 1) { onboarding.step++; obRender(); } else obFinish();
  });
  $('obSkip').addEventListener('click', obFinish);

  return { clientName, diagText, T, initLang, captureI18n, applyLang, startOnboarding, EN, onboarding,
      obRender };
})();
