/* ==== start-up ==== */
function call(name, ...args) {
  const fn = globalThis[name];
  if (typeof fn === 'function') { try { return fn(...args); } catch (e) { console.error(name, e); } }
}
function startPage() {
  call('startAnimation');         // 1. background canvas
  call('initLang');               // 2. language word
  $('maskLabelStar').style.display = 'inline';   // 3. the profile pill starts as "Авто"
  call('poll');                   // 4. first status poll
  call('startIpLoop');            // 5. IP card now and every 15 s
  call('pollTraffic');            // 6. traffic loop
  call('loadServers');            // 7. server list
  call('loadVersionAndUpdates');  // 8. version and update check
  call('registerWinClose');       // 9. window-close signal
  call('captureI18n');            // 10. static texts in the chosen language
  call('applyLang');
  call('startOnboarding');        // 11. onboarding on first run
}
startPage();
