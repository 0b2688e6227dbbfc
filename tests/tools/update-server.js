// HTTPS file server of the update tests, on 127.0.0.1 with a certificate of the test's own CA.
//   node update-server.js CERT KEY ROOT PORTFILE [REQUESTLOG]
// Serves ROOT's files by path (the query is ignored). Beside a file, NAME.status holds another
// status code to answer with, NAME.redirect an address to send the client to, NAME.chunked
// makes the answer go without an announced length, NAME.delay holds seconds to wait before
// answering, and NAME.trickle seconds between single bytes of the body. The chosen port
// is written to PORTFILE once the server listens; each request is appended to REQUESTLOG.
'use strict';
const fs = require('fs');
const https = require('https');
const path = require('path');

const [cert, key, root, portFile, requestLog] = process.argv.slice(2);
const base = path.resolve(root);

const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
  if (requestLog) fs.appendFileSync(requestLog, req.method + ' ' + req.url + '\n');
  let file;
  try {
    file = path.resolve(base, '.' + decodeURIComponent(new URL(req.url, 'https://127.0.0.1').pathname));
  } catch (e) {
    res.writeHead(400).end();
    return;
  }
  if (file !== base && !file.startsWith(base + path.sep)) {
    res.writeHead(403).end();
    return;
  }
  if (fs.existsSync(file + '.redirect')) {
    res.writeHead(302, { Location: fs.readFileSync(file + '.redirect', 'utf8').trim() }).end();
    return;
  }
  if (fs.existsSync(file + '.status')) {
    res.writeHead(parseInt(fs.readFileSync(file + '.status', 'utf8'), 10), { 'Content-Type': 'text/plain' });
    res.end('durum');
    return;
  }
  const seconds = (name) => (fs.existsSync(name) ? parseFloat(fs.readFileSync(name, 'utf8')) : 0);
  const delay = seconds(file + '.delay');
  const trickle = seconds(file + '.trickle');
  setTimeout(() => fs.stat(file, (err, st) => {
    if (err || !st.isFile()) {
      res.writeHead(404).end();
      return;
    }
    const headers = { 'Content-Type': 'application/octet-stream' };
    if (!fs.existsSync(file + '.chunked')) headers['Content-Length'] = st.size;
    res.writeHead(200, headers);
    if (!(trickle > 0)) {
      fs.createReadStream(file).pipe(res);
      return;
    }
    const body = fs.readFileSync(file);
    let at = 0;
    const next = () => {
      if (res.destroyed) return;
      if (at >= body.length) return res.end();
      res.write(body.subarray(at, at + 1));
      at += 1;
      setTimeout(next, trickle * 1000);
    };
    next();
  }), delay * 1000);
});

server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(portFile + '.tmp', String(server.address().port));
  fs.renameSync(portFile + '.tmp', portFile);
});
process.on('SIGTERM', () => process.exit(0));
// a test that dies without stopping its server does not leave it behind
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 1000);
