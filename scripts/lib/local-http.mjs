// What the scripts that drive the real client (the soak, the kill suite) share about the
// programs they start on loopback.
import http from 'node:http';

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Whether anything answers an HTTP GET of "/" on 127.0.0.1:port.
function answers(port) {
    return new Promise((resolve) => {
        http.get({ host: '127.0.0.1', port, path: '/', agent: false }, (res) => {
            res.resume();
            resolve(true);
        }).on('error', () => resolve(false));
    });
}

// Waits up to limitMs for 127.0.0.1:port to answer, while starting() holds; says whether it did.
export async function waitForHttp(port, limitMs, starting = () => true) {
    const until = Date.now() + limitMs;
    for (;;) {
        if (await answers(port)) return true;
        if (!starting() || Date.now() >= until) return false;
        await sleep(20);
    }
}
