// Writes what a real sing-box server beside the client needs, for the demo (scripts/run.sh, on
// loopback) and the engine stage (scripts/test-engine.sh, in network namespaces):
//
//   node scripts/lib/engine-rig.mjs DIR OPTIONS.json
//
// OPTIONS (JSON): engine (sing-box program), address (where the server listens for the client),
// port (TCP: the server-name router in front of the VLESS+REALITY inbounds), hqPort (UDP:
// Hysteria2), innerPort (first of the loopback ports of the REALITY inbounds, one per mask: an
// inbound takes one server name), handshakePort (the local TLS 1.3 server the REALITY inbounds
// borrow their handshakes from), hosts ({name: address}: what the server's own DNS answers),
// resolveOthers (true: other names through the system's resolver, as a real server does),
// routes ([{domain, address, port}]: connections to that name go to that address and port
// instead), certNames (extra names for the test certificate), serverHost (the host the
// service's server list gives every entry; default: address).
//
// Kept across runs in DIR (made at the first one): secrets.json (user id, REALITY key pair,
// Hysteria2 and salamander passwords), ca.pem/ca.key (a test CA) and cert.pem/key.pem (its
// certificate for the Hysteria2 name and certNames; remade when the names change).
// Written at every run: server-rv.json and server-hq.json (two engine processes, so that
// Hysteria2 can be stopped alone), nginx.conf, handshake.conf, service-config.json (the
// "/api/v1/config" reply), service-servers.json ("/api/v1/servers"), ca-bundle.pem (the system
// CAs plus the test CA: SSL_CERT_FILE for the client, so its own HTTPS keeps working) and
// masks.json (the built-in masks: id, server name, short id, inner port).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const [dir, optionsFile] = process.argv.slice(2);
if (!dir || !optionsFile) {
    console.error('usage: node scripts/lib/engine-rig.mjs DIR OPTIONS.json');
    process.exit(2);
}
const o = JSON.parse(fs.readFileSync(optionsFile, 'utf8'));
fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
const file = (name) => path.join(dir, name);
const write = (name, text, mode = 0o600) => {
    const tmp = file(`.${name}.tmp`);
    fs.writeFileSync(tmp, text, { mode });
    fs.renameSync(tmp, file(name));
};
const run = (program, args) => execFileSync(program, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

// The masks as the client has them built in, read from the table itself so the two never drift.
const table = fs.readFileSync(path.join(root, 'tunnel/builtin_masks.cpp'), 'utf8');
const masks = [...table.matchAll(/\{"([a-z0-9]+)", "[^"]*", "[A-Z]*", "([^"]+)", "([0-9a-f]+)"\}/g)]
    .map((m, i) => ({ id: m[1], sni: m[2], shortId: m[3], innerPort: o.innerPort + i }));
if (masks.length !== 17) throw new Error(`read ${masks.length} masks from tunnel/builtin_masks.cpp, not 17`);

const hqSni = 'hq.velmo.test';
let secrets;
try {
    secrets = JSON.parse(fs.readFileSync(file('secrets.json'), 'utf8'));
} catch {
    const pair = run(o.engine, ['generate', 'reality-keypair']);
    secrets = {
        uuid: run(o.engine, ['generate', 'uuid']).trim(),
        privateKey: /PrivateKey:\s*(\S+)/.exec(pair)[1],
        publicKey: /PublicKey:\s*(\S+)/.exec(pair)[1],
        hqPassword: run(o.engine, ['generate', 'rand', '--hex', '16']).trim(),
        obfsPassword: run(o.engine, ['generate', 'rand', '--hex', '16']).trim(),
    };
    write('secrets.json', JSON.stringify(secrets, null, 2) + '\n');
}

// The test CA and one certificate for every name the rig serves over TLS.
const names = [hqSni, ...(o.certNames ?? [])];
const namesText = names.join(',');
let certNames = '';
try { certNames = fs.readFileSync(file('cert.names'), 'utf8'); } catch { /* first run */ }
if (!fs.existsSync(file('ca.pem'))) {
    run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
        '-keyout', file('ca.key'), '-out', file('ca.pem'), '-days', '3650', '-subj', '/CN=VELMO test CA',
        '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
    certNames = '';
}
if (certNames !== namesText || !fs.existsSync(file('cert.pem'))) {
    const ext = file('cert.ext');
    fs.writeFileSync(ext, `basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n` +
        `subjectAltName=${names.map((n) => `DNS:${n}`).join(',')}\n`);
    run('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
        '-keyout', file('key.pem'), '-out', file('cert.csr'), '-subj', `/CN=${hqSni}`]);
    run('openssl', ['x509', '-req', '-in', file('cert.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
        '-CAcreateserial', '-out', file('cert.pem'), '-days', '825', '-extfile', ext]);
    fs.writeFileSync(file('cert.names'), namesText);
}
const systemCas = ['/etc/ssl/certs/ca-certificates.crt'].filter((p) => fs.existsSync(p))
    .map((p) => fs.readFileSync(p, 'utf8')).join('');
write('ca-bundle.pem', systemCas + fs.readFileSync(file('ca.pem'), 'utf8'), 0o644);

const log = { level: 'info', timestamp: true };
const dns = {
    servers: [
        { type: 'hosts', tag: 'hosts', predefined: o.hosts ?? {} },
        ...(o.resolveOthers ? [{ type: 'local', tag: 'system' }] : []),
    ],
    rules: o.resolveOthers ? [{ domain: Object.keys(o.hosts ?? {}), server: 'hosts' }] : [],
    final: o.resolveOthers ? 'system' : 'hosts',
};
const route = {
    default_domain_resolver: { server: o.resolveOthers ? 'system' : 'hosts', strategy: 'prefer_ipv4' },
    rules: [
        ...(o.resolveOthers && Object.keys(o.hosts ?? {}).length
            ? [{ domain: Object.keys(o.hosts), action: 'resolve', server: 'hosts', strategy: 'ipv4_only' }] : []),
        ...(o.routes ?? []).map((r) => ({ domain: [r.domain], action: 'route-options', override_address: r.address,
            override_port: r.port })),
    ],
    final: 'direct',
};
const outbounds = [{ type: 'direct', tag: 'direct' }];

write('server-rv.json', JSON.stringify({
    log, dns, route, outbounds,
    inbounds: masks.map((m) => ({
        type: 'vless', tag: `in-${m.id}`, listen: '127.0.0.1', listen_port: m.innerPort,
        users: [{ uuid: secrets.uuid, flow: 'xtls-rprx-vision' }],
        tls: {
            enabled: true, server_name: m.sni,
            reality: {
                enabled: true, private_key: secrets.privateKey, short_id: [m.shortId],
                handshake: { server: '127.0.0.1', server_port: o.handshakePort },
            },
        },
    })),
}, null, 2) + '\n');

write('server-hq.json', JSON.stringify({
    log, dns, route, outbounds,
    inbounds: [{
        type: 'hysteria2', tag: 'in-hq', listen: o.address, listen_port: o.hqPort,
        obfs: { type: 'salamander', password: secrets.obfsPassword },
        users: [{ password: secrets.hqPassword }],
        tls: { enabled: true, server_name: hqSni, certificate_path: file('cert.pem'), key_path: file('key.pem') },
    }],
}, null, 2) + '\n');

// nginx: the router in front of the REALITY inbounds, by the server name of each ClientHello,
// and the TLS 1.3 server they borrow their handshakes from. Every path is in DIR, so it runs
// as any user.
const stream = (o.nginxModules ?? '/usr/lib/nginx/modules') + '/ngx_stream_module.so';
write('nginx.conf', `load_module ${stream};
pid ${file('nginx.pid')};
error_log ${file('nginx-error.log')} warn;
daemon off;
worker_processes 1;
events { worker_connections 1024; }
stream {
    map $ssl_preread_server_name $velmo_mask_inbound {
${masks.map((m) => `        ${m.sni} 127.0.0.1:${m.innerPort};`).join('\n')}
        default 127.0.0.1:${o.handshakePort};
    }
    server {
        listen ${o.address}:${o.port};
        ssl_preread on;
        proxy_pass $velmo_mask_inbound;
    }
}
http {
    access_log off;
    client_body_temp_path ${file('nginx-tmp')};
    proxy_temp_path ${file('nginx-tmp')};
    fastcgi_temp_path ${file('nginx-tmp')};
    uwsgi_temp_path ${file('nginx-tmp')};
    scgi_temp_path ${file('nginx-tmp')};
    server {
        listen 127.0.0.1:${o.handshakePort} ssl;
        ssl_protocols TLSv1.3;
        ssl_certificate ${file('cert.pem')};
        ssl_certificate_key ${file('key.pem')};
        location / { return 200 "handshake target\\n"; }
    }
}
`);
fs.mkdirSync(file('nginx-tmp'), { recursive: true });

const serverHost = o.serverHost ?? o.address;
write('service-config.json', JSON.stringify({
    server: serverHost, port: o.port, uuid: secrets.uuid, publicKey: secrets.publicKey, flow: 'xtls-rprx-vision',
    masks: [],
    hq: { server: serverHost, port: o.hqPort, password: secrets.hqPassword, sni: hqSni, obfs_type: 'salamander',
        obfs_password: secrets.obfsPassword },
}, null, 2) + '\n');
const server = (id, country, code, city, recommended, tier) =>
    ({ id, country, countryCode: code, city, host: serverHost, isRecommended: recommended, tier });
write('service-servers.json', JSON.stringify([
    server('nl-1', 'Netherlands', 'NL', 'Amsterdam', true, 'free'),
    server('de-1', 'Germany', 'DE', 'Frankfurt', false, 'pro'),
], null, 2) + '\n');
write('masks.json', JSON.stringify(masks, null, 2) + '\n');
