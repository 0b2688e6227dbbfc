// Shared by the test pages: results go as lines "name<TAB>status<TAB>value" to the test's
// collector on the loopback address (its port is the page's "c" parameter).
var C = 'http://127.0.0.1:' + new URLSearchParams(location.search).get('c');
var Q = '?c=' + new URLSearchParams(location.search).get('c');

function report(lines) {
  if (!Array.isArray(lines)) lines = [lines];
  return fetch(C + '/r', {method: 'POST', mode: 'no-cors', body: lines.join('\n')});
}

function line(name, status, value) { return name + '\t' + status + '\t' + value; }

function settle(name, p) {
  return Promise.resolve(p).then(function (v) { return line(name, 'ok', JSON.stringify(v)); },
                                 function (e) { return line(name, 'err', e && e.message); });
}

function channel() {
  var w = window.webkit, m = w && w.messageHandlers;
  return m && m.rare;
}

// A message straight on the channel, whatever the body.
function raw(name, body) {
  var h = channel();
  if (!h) return Promise.resolve(line(name, 'nochannel', ''));
  return settle(name, h.postMessage(body));
}

// Every command of the bridge as raw messages, for pages that must be refused.
var ALL = ['exit_app', 'exit_decision', 'mini_enter', 'mini_exit', 'mini_ping', 'screen_list', 'com_list',
           'com_probe', 'scale_open', 'scale_read', 'scale_close', 'printer_list', 'printer_settings',
           'print_receipt', 'drawer_open', 'printer_status', 'pole_show', 'pole_clear', 'device_settings', 'mini_count', 'nope'];
// Arguments that would do something if the command were not refused.
var ALL_ARGS = {exit_decision: {canExit: true}, printer_settings: {set: {printer: 'yabanci', autoPrint: true}},
                print_receipt: {bytes: 'G0BNZXJoYWJhCg==', drawer: true}, pole_show: {lines: ['yabanci']},
                device_settings: {set: {barcodePort: '/dev/ttyACM9', polePort: '/dev/ttyUSB9'}}};

function refusedAll(prefix) {
  return Promise.all(ALL.map(function (c) {
    return raw(prefix + '.' + c, {cmd: c, args: ALL_ARGS[c] || {}});
  }));
}

// What the injected hardening does in this frame.
function hardening(prefix) {
  var out = [];
  var input = document.createElement('input');
  document.body.appendChild(input);
  out.push(line(prefix + '.select.body', 'ok', getComputedStyle(document.body).webkitUserSelect));
  out.push(line(prefix + '.select.input', 'ok', getComputedStyle(input).webkitUserSelect));
  input.remove();
  ['contextmenu', 'dragstart', 'drop'].forEach(function (t) {
    var ev = new MouseEvent(t, {bubbles: true, cancelable: true});
    document.body.dispatchEvent(ev);
    out.push(line(prefix + '.' + t, 'ok', ev.defaultPrevented));
  });
  return out;
}

function globals(prefix) {
  return [line(prefix + '.tauri', 'ok', typeof window.__TAURI__),
          line(prefix + '.version', 'ok', typeof window.__APP_VERSION__)];
}
