// The web host of the engine rig: a small page that says where each request came from, over
// http and https, plus what the client asks of the outside world through it.
//
//   node scripts/lib/web-host.mjs NAME ADDRESS HTTP_PORT [HTTPS_PORT CERT KEY]
//
//   /generate_204        204, the engine's connectivity check (after WEB_HOST_204_DELAY_MS, default 0)
//   /json/...            the caller's address as public IP service 1 answers (ip-api.com)
//   /?format=json        the caller's address as service 3 answers (api.ipify.org)
//   host "ipwho.*"       the caller's address as service 2 answers (ipwho.is)
//   /bytes/N             N zero bytes (up to 256 MiB), for throughput figures
//   anything else        "velmo web host NAME: you came from <address>" (text/plain)
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';

const [name, address, httpPort, httpsPort, cert, key] = process.argv.slice(2);
if (!name || !address || !httpPort) {
    console.error('usage: node scripts/lib/web-host.mjs NAME ADDRESS HTTP_PORT [HTTPS_PORT CERT KEY]');
    process.exit(2);
}

// N zero bytes in pieces of 64 KiB, each written when the last has drained.
const piece = Buffer.alloc(64 << 10);
function sendZeros(res, n) {
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': n, 'cache-control': 'no-store' });
    let left = n;
    const more = () => {
        while (left > 0) {
            const chunk = left >= piece.length ? piece : piece.subarray(0, left);
            left -= chunk.length;
            if (!res.write(chunk)) return res.once('drain', more);
        }
        res.end();
    };
    more();
}

function answer(req, res) {
    const peer = (req.socket.remoteAddress ?? '').replace(/^::ffff:/, '');
    // One line per request, so a test can tell whether anything reached the host.
    console.log(`${peer} ${req.method} ${req.headers.host ?? ''}${req.url}`);
    const url = new URL(req.url, 'http://host');
    const json = (body) => {
        res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' });
        res.end(JSON.stringify(body));
    };
    if (url.pathname === '/generate_204') {
        setTimeout(() => {
            res.writeHead(204);
            res.end();
        }, Number(process.env.WEB_HOST_204_DELAY_MS ?? 0));
    } else if (/^\/bytes\/[0-9]+$/.test(url.pathname) && Number(url.pathname.slice(7)) <= 256 << 20) {
        sendZeros(res, Number(url.pathname.slice(7)));
    } else if (url.pathname.startsWith('/json')) {
        json({ status: 'success', query: peer, country: 'Testland', countryCode: 'TL', city: name, isp: 'VELMO rig' });
    } else if ((req.headers.host ?? '').startsWith('ipwho.')) {
        json({ ip: peer, success: true, country: 'Testland', country_code: 'TL', city: name,
            connection: { isp: 'VELMO rig' } });
    } else if (url.searchParams.get('format') === 'json') {
        json({ ip: peer });
    } else {
        res.writeHead(200, { 'content-type': 'text/plain; charset=utf-8', 'cache-control': 'no-store' });
        res.end(`velmo web host ${name}: you came from ${peer}\n`);
    }
}

http.createServer(answer).listen(Number(httpPort), address);
if (httpsPort) {
    https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, answer)
        .listen(Number(httpsPort), address);
}
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
